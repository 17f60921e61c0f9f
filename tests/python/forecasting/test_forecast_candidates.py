"""Candidate choice, selection guards, validation cut-offs, ensemble weights and baseline candidates."""

import json
import math

import pytest

from zandrel import _native as n

NAN = float("nan")
INF = float("inf")


def invalid(message):
    return pytest.raises(ValueError, match="^" + __import__("re").escape("invalid input: " + message) + "$")


# ---- candidate choice


@pytest.mark.parametrize(
    "source, scores, inner, expected",
    [
        ("classical_competition", {"a": 1.0, "b": 1.02, "zandrel_lag": 1.03}, None, "a"),
        ("rank_portfolio", {"shared_drift": 1.0, "zandrel_lag": 1.04}, None, "shared_drift"),
        ("classical_competition_full", {"b": 2.0, "a": 2.0}, None, "a"),
        # robust rule: the simplest name within 5 % of the best
        ("validation", {"a": 1.0, "b": 1.02, "zandrel_lag": 1.03}, None, "zandrel_lag"),
        ("validation", {"shared_drift": 1.0, "zandrel_lag": 1.04}, None, "zandrel_lag"),
        ("validation", {"shared_drift": 1.0, "zandrel_lag": 1.06}, None, "shared_drift"),
        ("validation", {"x": 1.0, "y": 1.0}, None, "x"),
        ("validation", {"shared_drift": 1.04, "shared_half_drift": 1.0}, None, "shared_half_drift"),
        (" classical_competition", {"a": 1.0, "b": 1.02, "zandrel_lag": 1.03}, None, "zandrel_lag"),
        # finite scores only decide while one exists
        ("classical_competition", {"a": NAN, "b": 3.0, "c": -INF}, None, "b"),
        # all non-finite: lowest under the total order
        ("classical_competition", {"a": NAN, "b": INF}, None, "b"),
        ("validation", {"a": NAN, "b": INF}, None, "b"),
        ("hierarchical_reconciliation", {"a": NAN, "b": INF}, None, "b"),
        ("validation", {"b": NAN, "a": NAN}, None, "a"),
        ("validation", {"a": -NAN, "b": -INF}, None, "a"),
        # negative best: the band is empty and the lowest score wins
        ("validation", {"a": -1.0, "b": -2.0, "zandrel_lag": -1.9}, None, "b"),
        # hierarchical rule
        ("hierarchical_reconciliation", {"zandrel_lag": 1.0, "shared_drift": 0.99}, None, "zandrel_lag"),
        ("hierarchical_reconciliation", {"zandrel_lag": 1.0, "shared_drift": 0.96}, None, "shared_drift"),
        ("hierarchical_reconciliation", {"shared_reconciled_autostats_blend": 1.0005, "shared_drift": 1.0}, None,
         "shared_reconciled_autostats_blend"),
        ("hierarchical_reconciliation", {"shared_reconciled_autostats_blend": 1.0005, "shared_drift": 1.0}, 1,
         "shared_reconciled_autostats_blend"),
        ("hierarchical_reconciliation", {"shared_reconciled_autostats_blend": 1.0005, "shared_drift": 1.0}, 2,
         "shared_drift"),
        ("hierarchical_reconciliation", {"zandrel_lag": 10.0, "shared_reconciled_autostats_blend": 9.8, "x": 9.79},
         None, "zandrel_lag"),
        ("hierarchical_reconciliation", {"zandrel_lag": 10.0, "shared_reconciled_autostats_blend": 9.6, "x": 9.595},
         None, "shared_reconciled_autostats_blend"),
        ("hierarchical_reconciliation", {"shared_point_autostats_elapsed_phase_blend": 1.014, "x": 1.0}, None,
         "shared_point_autostats_elapsed_phase_blend"),
        ("hierarchical_reconciliation", {"shared_point_autostats_elapsed_phase_blend": 1.016, "x": 1.0}, None, "x"),
        ("hierarchical_reconciliation",
         {"shared_elapsed_phase_total_reconciled_020": 1.0, "shared_elapsed_phase_total_reconciled_050": 1.01,
          "x": 1.0}, None, "shared_elapsed_phase_total_reconciled_050"),
        ("hierarchical_reconciliation",
         {"shared_elapsed_phase_total_reconciled_050": 1.0, "shared_elapsed_phase_total_reconciled_zz": 1.01}, 3,
         "shared_elapsed_phase_total_reconciled_zz"),
        # equal rank 20 and equal score: the later name wins in the family
        ("hierarchical_reconciliation",
         {"shared_elapsed_phase_total_reconciled_aa": 1.0, "shared_elapsed_phase_total_reconciled_bb": 1.0}, None,
         "shared_elapsed_phase_total_reconciled_bb"),
        # a lag score of zero or below applies no gain condition
        ("hierarchical_reconciliation", {"zandrel_lag": 0.0, "x": 0.0}, None, "x"),
    ],
)
def test_candidate_choice(source, scores, inner, expected):
    assert n.forecast_candidate_choice_value(source, scores, inner) == expected


@pytest.mark.parametrize("source", ["classical_competition", "validation", "hierarchical_reconciliation"])
def test_candidate_choice_errors(source):
    with invalid("candidate selection requires at least one score"):
        n.forecast_candidate_choice_value(source, {})
    with invalid("candidate selection source must be non-empty"):
        n.forecast_candidate_choice_value(" \t\u2003", {"a": 1.0})


def test_candidate_choice_argument_types():
    with pytest.raises(TypeError, match="candidate_scores"):
        n.forecast_candidate_choice_value("x", [("a", 1.0)])
    with pytest.raises(TypeError, match="candidate_scores"):
        n.forecast_candidate_choice_value("x", {1: 1.0})
    assert n.forecast_candidate_choice_value("rank_portfolio", {"a": 2, "b": 1}) == "b"
    with pytest.raises(OverflowError):
        n.forecast_candidate_choice_value("x", {"a": 1.0}, -1)


@pytest.mark.parametrize(
    "name, rank",
    [("zandrel_lag", 0), ("shared_half_drift", 3), ("shared_elapsed_phase_total_reconciled_050", 17),
     ("shared_reconciled_autostats_blend", 19), ("shared_total_reconciled_auto", 20), ("zandrel_point_auto", 24),
     ("", 20), ("Zandrel_lag", 20), (" zandrel_lag", 20), ("other", 20)],
)
def test_complexity_rank(name, rank):
    assert n.forecast_candidate_complexity_rank_value(name) == rank


# ---- catalogue

SHARED = ["shared_seasonal_base", "shared_calendar_dom", "shared_calendar_elapsed_phase", "shared_drift",
          "shared_half_drift", "shared_seasonal_drift", "shared_seasonal_cycle_drift_050",
          "shared_seasonal_cycle_drift_075"]


@pytest.mark.parametrize(
    "model, source, extra",
    [
        ("zandrel_auto_forecast", "rank_portfolio",
         ["shared_market_neutral_zero", "shared_elapsed_phase_rank_blend", "zandrel_point_auto"]),
        ("zandrel_auto_forecast", "classical_competition", ["zandrel_autostats_bank"]),
        ("zandrel_auto_forecast", "classical_competition_full", ["zandrel_autostats_bank"]),
        ("zandrel_auto_forecast", "hierarchical_reconciliation",
         ["zandrel_autostats_bank", "shared_calendar_autostats_blend", "shared_elapsed_phase_total_reconciled_020",
          "shared_elapsed_phase_total_reconciled_035", "shared_elapsed_phase_total_reconciled_050",
          "shared_reconciled_autostats_blend", "shared_point_autostats_elapsed_phase_blend",
          "shared_total_reconciled_auto"]),
        ("zandrel_auto_forecast", "other", []),
    ],
)
def test_selectable_names_for_auto_model(model, source, extra):
    assert n.forecast_selectable_candidate_names_value(model, source) == ["zandrel_lag"] + SHARED + extra


@pytest.mark.parametrize("source", ["rank_portfolio", "hierarchical_reconciliation", "x"])
def test_selectable_names_for_other_models(source):
    assert n.forecast_shared_candidate_names_value() == SHARED
    assert n.forecast_selectable_candidate_names_value("zandrel_lag", source) == SHARED


@pytest.mark.parametrize(
    "model, profile, candidates, expected",
    [
        ("zandrel_auto_forecast", "classical_competition", ["zandrel_auto_forecast", "zandrel_lag"], "zandrel_lag"),
        ("zandrel_auto_forecast", "rank_portfolio", ["zandrel_auto_forecast", "zandrel_lag"], "zandrel_auto_forecast"),
        ("m", "hierarchical_reconciliation", ["shared_drift", "shared_half_drift"], "shared_half_drift"),
        ("m", "p", ["x", "y", "shared_drift"], "shared_drift"),
        ("m", "p", ["x", "y"], "x"),
    ],
)
def test_validation_unavailable_choice(model, profile, candidates, expected):
    assert n.forecast_validation_unavailable_candidate_choice_value(model, profile, candidates) == expected


@pytest.mark.parametrize(
    "model, profile, candidates, message",
    [(" ", "p", ["a"], "model name must not be empty"), ("m", "", ["a"], "validation profile must not be empty"),
     (" ", "", [], "model name must not be empty"),
     ("m", "p", [], "validation fallback requires at least one available candidate")],
)
def test_validation_unavailable_errors(model, profile, candidates, message):
    with invalid(message):
        n.forecast_validation_unavailable_candidate_choice_value(model, profile, candidates)


# ---- guards


def test_lag_origin_guard_report():
    text = n.forecast_lag_origin_consistency_guard_value("c", "v", [1.0, 1.0, 0.0], [0.9, 1.2, 5.0])
    assert json.loads(text) == pytest.approx({
        "candidate": "c", "losing_origin_count": 1, "origin_count": 2,
        "min_relative_gain_vs_lag": -0.2, "mean_relative_gain_vs_lag": -0.05,
        "reason": "candidate_lost_at_least_one_inner_origin_to_lag"})
    assert list(json.loads(text)) == sorted(json.loads(text))
    assert " " not in text


@pytest.mark.parametrize(
    "candidate, source, lag, scores",
    [
        ("c", "v", [1.0, 1.0], [1.2]),  # one usable origin
        ("c", "v", [0.0, 0.0, 0.0], [1.0, 2.0, 3.0]),  # no positive lag score
        ("c", "v", [1.0, 1.0], [0.5, 1.0]),  # never loses
        ("c", "v", [1.0, NAN, 1.0], [2.0, 2.0, NAN]),  # non-finite pairs dropped
        ("c", "hierarchical_reconciliation", [1.0, 1.0], [2.0, 2.0]),
        ("c", "rank_portfolio", [1.0, 1.0], [2.0, 2.0]),
        ("zandrel_lag", "v", [1.0, 1.0], [2.0, 2.0]),
    ],
)
def test_lag_origin_guard_none(candidate, source, lag, scores):
    assert n.forecast_lag_origin_consistency_guard_value(candidate, source, lag, scores) is None


def test_lag_origin_guard_rejects_str():
    with pytest.raises(TypeError, match="lag_scores"):
        n.forecast_lag_origin_consistency_guard_value("c", "v", "12", [1.0])


@pytest.mark.parametrize(
    "forecast, training, allowed",
    [(1000.0, 0.0, True), (1000.5, 10.0, False), (2000.0, 20.0, True), (1000.0, 0.5, True), (1000.5, 0.5, False),
     (5000.0, 50.0, True), (5000.5, 50.0, False), (0.0, -0.0, True)],
)
def test_magnitude_guard(forecast, training, allowed):
    assert n.forecast_magnitude_guard_allows_value(forecast, training) is allowed


@pytest.mark.parametrize(
    "forecast, training, message",
    [(-1.0, 1.0, "forecast magnitude must be finite and non-negative"),
     (NAN, -1.0, "forecast magnitude must be finite and non-negative"),
     (0.0, -1.0, "training magnitude must be finite and non-negative"),
     (0.0, INF, "training magnitude must be finite and non-negative")],
)
def test_magnitude_guard_errors(forecast, training, message):
    with invalid(message):
        n.forecast_magnitude_guard_allows_value(forecast, training)


@pytest.mark.parametrize(
    "selected, scores, magnitudes, training, inner, expected",
    [
        ("a", {}, {}, 1.0, None, "zandrel_lag"),
        ("a", {"a": 1.0}, {}, 1.0, None, "zandrel_lag"),  # no magnitude entry: never kept
        ("a", {"a": 1.0, "b": 2.0}, {"a": 10.0, "b": 10.0}, 1.0, None, "a"),
        # a is too large; b and the lag model pass, and b beats the lag by 4 %
        ("a", {"a": 0.5, "b": 0.96, "zandrel_lag": 1.0}, {"a": 2000.0, "b": 1.0, "zandrel_lag": 1.0}, 1.0, None, "b"),
        ("a", {"a": 0.5, "b": 0.99, "zandrel_lag": 1.0}, {"a": 2000.0, "b": 1.0, "zandrel_lag": 1.0}, 1.0, None,
         "zandrel_lag"),
        ("a", {"a": 1.0, "b": NAN}, {"a": 2000.0, "b": 1.0}, 1.0, None, "zandrel_lag"),
        # no entry reaches the guard, so a bad training magnitude is not examined
        ("a", {"a": NAN}, {"a": 1.0}, -5.0, None, "zandrel_lag"),
    ],
)
def test_stable_magnitude_choice(selected, scores, magnitudes, training, inner, expected):
    assert n.forecast_stable_magnitude_candidate_choice_value(selected, scores, magnitudes, training, inner) == expected


def test_stable_magnitude_choice_guard_error():
    with invalid("training magnitude must be finite and non-negative"):
        n.forecast_stable_magnitude_candidate_choice_value("a", {"a": 1.0}, {"a": 1.0}, -1.0)
    with invalid("forecast magnitude must be finite and non-negative"):
        n.forecast_stable_magnitude_candidate_choice_value("a", {"a": 1.0}, {"a": -1.0}, 1.0)


@pytest.mark.parametrize(
    "baseline, candidate, gain, allowed",
    [(10.0, 9.6, 0.03, True), (10.0, 9.8, 0.03, False), (0.0, -1e-13, 0.1, True), (0.0, -1e-13, 0.11, False),
     (-10.0, -10.5, 0.05, True), (1.0, 1.0, 0.0, True)],
)
def test_displacement(baseline, candidate, gain, allowed):
    assert n.forecast_relative_loss_displacement_allowed_value(baseline, candidate, gain) is allowed


@pytest.mark.parametrize(
    "baseline, candidate, gain, message",
    [(NAN, 1.0, 0.5, "baseline loss must be finite"), (1.0, INF, 2.0, "candidate loss must be finite"),
     (1.0, 1.0, 1.5, "displacement relative gain must be finite and between 0 and 1"),
     (1.0, 1.0, -0.1, "displacement relative gain must be finite and between 0 and 1")],
)
def test_displacement_errors(baseline, candidate, gain, message):
    with invalid(message):
        n.forecast_relative_loss_displacement_allowed_value(baseline, candidate, gain)


@pytest.mark.parametrize(
    "source, season, horizon, spine",
    [("low_frequency_competition", 12, 1, True), ("low_frequency_competition", 1, 7, True),
     ("low_frequency_competition", 1, 6, False), ("low_frequency_competition", 4, 30, False),
     ("classical_competition", 12, 1, False)],
)
def test_requires_lag_spine(source, season, horizon, spine):
    assert n.forecast_requires_lag_spine_value(source, season, horizon) is spine


@pytest.mark.parametrize(
    "source, season, horizon, include",
    [("classical_competition", 7, 1, False), ("classical_competition", 12, 24, True),
     ("classical_competition", 12, 25, False), ("classical_competition", 1, 0, True),
     ("classical_competition", 4, 3, True), ("classical_competition_full", 7, 100, True),
     ("hierarchical_reconciliation", 0, 0, True), ("rank_portfolio", 12, 1, False)],
)
def test_include_autostats(source, season, horizon, include):
    assert n.forecast_include_autostats_candidate_value(source, season, horizon) is include


@pytest.mark.parametrize(
    "selected, gain, confident",
    [("zandrel_raw", 0.5, True), ("zandrel_raw", 0.49, False), ("zandrel_raw", INF, False),
     ("zandrel_raw", None, False), (None, 0.9, False), ("zandrel_lag", 0.9, False)],
)
def test_raw_candidate_confidence(selected, gain, confident):
    assert n.forecast_native_auto_raw_candidate_is_confident_value(selected, gain) is confident
    assert n.forecast_native_auto_raw_candidate_is_confident_value() is False


# ---- ensemble weights


def test_ensemble_weights():
    assert n.forecast_validation_ensemble_weights_value({"a": 0.0, "b": 0.0, "c": 1.0}) == {"a": 0.5, "b": 0.5}
    weights = n.forecast_validation_ensemble_weights_value({"a": 1.0, "b": 2.0})
    assert weights == pytest.approx({"a": 0.8, "b": 0.2}, abs=1e-15)
    scores = {"e": 5.0, "d": 4.0, "c": 3.0, "b": 2.0, "a": 1.0}
    weights = n.forecast_validation_ensemble_weights_value(scores)
    raw = {k: (1.0 / v) ** 2 for k, v in scores.items() if k != "e"}
    total = sum(raw.values())
    assert list(weights) == ["a", "b", "c", "d"]
    assert weights == pytest.approx({k: v / total for k, v in raw.items()}, abs=1e-15)
    # ties on score go to the smaller name when the fifth is cut
    weights = n.forecast_validation_ensemble_weights_value({"e": 1.0, "d": 1.0, "c": 1.0, "b": 1.0, "a": 1.0})
    assert weights == {"a": 0.25, "b": 0.25, "c": 0.25, "d": 0.25}


@pytest.mark.parametrize(
    "scores, message",
    [({}, "validation ensemble requires at least one candidate score"),
     ({" ": 1.0, "a": -1.0}, "validation ensemble candidate names must be non-empty"),
     ({"a": -1.0}, "validation ensemble score for 'a' must be finite and non-negative"),
     ({"a": 1.0, "b": NAN}, "validation ensemble score for 'b' must be finite and non-negative")],
)
def test_ensemble_weight_errors(scores, message):
    with invalid(message):
        n.forecast_validation_ensemble_weights_value(scores)


# ---- cut-offs


@pytest.mark.parametrize(
    "count, horizon, profile, expected",
    [(40, 7, None, [19, 26, 33]), (40, 7, "classical_competition", [19, 26, 33]),
     (40, 7, "hierarchical_reconciliation", [26, 33]), (40, 7, "other", [26, 33]), (20, 7, None, []),
     (9, 7, None, []), (10, 7, None, []), (30, 20, None, []), (60, 20, None, [20, 40]), (0, 1, None, []),
     (2**64 - 1, 2**64 - 1, None, [])],
)
def test_cutoffs(count, horizon, profile, expected):
    assert n.forecast_candidate_validation_cutoff_indices_value(count, horizon, profile) == expected


def test_cutoff_errors():
    with invalid("candidate validation horizon must be positive"):
        n.forecast_candidate_validation_cutoff_indices_value(40, 0)
    with pytest.raises(OverflowError):
        n.forecast_candidate_validation_cutoff_indices_value(-1, 1)


# ---- baseline candidates


@pytest.mark.parametrize(
    "values, step, season, mode, expected",
    [
        ([1, 2, 3, 4], 2, 1, "drift", 6.0), ([1, 2, 3, 4], 2, 1, "half_drift", 5.0),
        ([1, 2, 3, 4], 2, 2, "seasonal_drift", 5.0), ([1, 2, 3, 4], 2, 1, "seasonal_drift", 6.0),
        ([1, 2, 3, 4], 2, 5, "seasonal_drift", 6.0),
        ([1, 2, 3, 4], 2, 2, "seasonal_cycle_drift_050", 4.0),
        ([1, 2, 3, 4], 2, 2, "seasonal_cycle_drift_1e2", 5.0),
        ([1, 2, 3, 4], 2, 2, "seasonal_cycle_drift_x_-50", 2.0),
        ([1, 2, 3, 4], 2, 3, "seasonal_cycle_drift_abc", 4.0),
        ([1, 2, 3, 4], 2, 1, "seasonal_cycle_drift_abc", 4.0),
        ([10, 12, 14], 2, 1, "drift", 18.0),
        ([7], 3, 1, "anything", 7.0),
    ],
)
def test_trend_candidate(values, step, season, mode, expected):
    assert n.forecast_trend_candidate_value(values, step, season, mode) == expected


@pytest.mark.parametrize(
    "values, step, season, mode, message",
    [
        ([], 1, 1, "drift", "trend candidate requires non-empty history"),
        ([1.0], 0, 0, "drift", "trend candidate step must be positive"),
        ([1.0], 1, 0, "drift", "trend candidate season_length must be positive"),
        ([1.0, NAN], 1, 1, "drift", "trend candidate history values must be finite"),
        ([1.0, 2.0], 1, 1, "Drift", "unsupported trend candidate mode 'Drift'"),
        ([1, 2, 3, 4], 2, 2, "seasonal_cycle_drift_abc", "unsupported trend candidate mode 'seasonal_cycle_drift_abc'"),
        ([1, 2, 3, 4], 2, 2, "seasonal_cycle_drift_ 5", "unsupported trend candidate mode 'seasonal_cycle_drift_ 5'"),
        ([1, 2, 3, 4], 2, 2, "seasonal_cycle_drift_inf", "trend candidate forecast must be finite"),
        ([1, 2, 3, 4], 2, 2, "seasonal_cycle_drift_nan", "trend candidate forecast must be finite"),
        ([-1e308, 1e308], 10, 1, "drift", "trend candidate forecast must be finite"),
    ],
)
def test_trend_candidate_errors(values, step, season, mode, message):
    with invalid(message):
        n.forecast_trend_candidate_value(values, step, season, mode)


def test_seasonal_naive_candidate():
    assert n.forecast_seasonal_naive_candidate_value([1.0, 2.0, 3.0], 2) == 2.0
    assert n.forecast_seasonal_naive_candidate_value([1.0, 2.0, 3.0], 7) == 3.0
    assert n.forecast_seasonal_naive_candidate_value([NAN, 2.0, 3.0], 1) == 3.0
    with invalid("seasonal naive candidate requires non-empty history"):
        n.forecast_seasonal_naive_candidate_value([], 0)
    with invalid("seasonal naive candidate season_length must be positive"):
        n.forecast_seasonal_naive_candidate_value([1.0], 0)
    with invalid("seasonal naive candidate forecast must be finite"):
        n.forecast_seasonal_naive_candidate_value([INF, 2.0], 2)
    with pytest.raises(TypeError, match="values"):
        n.forecast_seasonal_naive_candidate_value("12", 1)


@pytest.mark.parametrize(
    "values, days, target, mode, period, expected",
    [
        ([10, 20, 30], [1, 15, 1], 1, "day_of_month", None, 20.0),
        ([10, 20, 30], [1, 15, 1], 2, "day_of_month", None, 30.0),
        ([1, 2, 3, 4, 5, 6, 7, 8], [0] * 8, 9, "day_of_month", None, 2.0),
        ([1, 2, 3, 4, 5], [0] * 5, 0, "elapsed_phase", 2, 3.0),
        ([1, 2, 3, 4, 5, 6], [0] * 6, 0, "elapsed_phase", 3, 2.5),
    ],
)
def test_calendar_profile_candidate(values, days, target, mode, period, expected):
    assert n.forecast_calendar_profile_candidate_value(values, days, target, mode, period) == expected


@pytest.mark.parametrize(
    "values, days, mode, period, message",
    [
        ([], [], "x", None, "calendar profile candidate requires non-empty history"),
        ([1.0], [], "x", None, "calendar profile candidate history values and day indexes must align"),
        ([NAN], [1], "x", None, "calendar profile candidate history values must be finite"),
        ([1.0], [1], "elapsed_phase", None, "elapsed phase calendar profile requires a phase period"),
        ([1.0], [1], "elapsed_phase", 1, "elapsed phase calendar profile period must be at least 2"),
        ([1.0, 2.0], [1], "elapsed_phase", 2, "calendar profile candidate history values and day indexes must align"),
        ([1.0], [1], "weekday", None, "unsupported calendar profile candidate mode 'weekday'"),
        ([1e308, 1e308], [1, 1], "day_of_month", None, "calendar profile candidate forecast must be finite"),
    ],
)
def test_calendar_profile_errors(values, days, mode, period, message):
    with invalid(message):
        n.forecast_calendar_profile_candidate_value(values, days, 1, mode, period)


def test_calendar_profile_day_range():
    with pytest.raises(OverflowError):
        n.forecast_calendar_profile_candidate_value([1.0], [2**32], 1, "day_of_month")
    with pytest.raises(OverflowError):
        n.forecast_calendar_profile_candidate_value([1.0], [1], 2**32, "day_of_month")


def test_weighted_blend_candidate():
    assert n.forecast_weighted_blend_candidate_value([], [], 0.5) == []
    assert n.forecast_weighted_blend_candidate_value([4.0], [8.0], 0.25) == [7.0]
    assert n.forecast_weighted_blend_candidate_value([1.0, 2.0], [3.0, 4.0], 1.0) == [1.0, 2.0]
    assert n.forecast_weighted_blend_candidate_value([1.0, 2.0], [3.0, 4.0], -0.0) == [3.0, 4.0]
    with invalid("weighted blend forecast inputs must have equal length"):
        n.forecast_weighted_blend_candidate_value([1.0], [], 2.0)
    for weight in (1.5, -0.1, NAN):
        with invalid("weighted blend forecast weight must be finite and between 0 and 1"):
            n.forecast_weighted_blend_candidate_value([1.0], [1.0], weight)
    with invalid("weighted blend forecast values must be finite"):
        n.forecast_weighted_blend_candidate_value([1.0, INF], [1.0, 2.0], 0.5)
    with pytest.raises(TypeError, match="secondary_forecast"):
        n.forecast_weighted_blend_candidate_value([1.0], "1", 0.5)
