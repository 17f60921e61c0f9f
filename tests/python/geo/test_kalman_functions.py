"""The two Kalman utility functions: JSON documents and their key orders, worked values, errors, and the filtered
level of the local-level model against the textbook recursions in NumPy."""
import inspect
import json
import math

import numpy as np
import pytest

from zandrel import _native as z


def textbook_local_level(y, q, r):
    level, variance = y[0], r
    levels = []
    for value in y[1:]:
        prior = variance + q
        gain = prior / (prior + r)
        level = level + gain * (value - level)
        variance = (1 - gain) * prior
        levels.append(level)
    return np.array(levels)


def test_signatures():
    assert str(inspect.signature(z.utility_kalman_filter)) == (
        "(values, level_process_variance=0.05, trend_process_variance=0.005, observation_variance=1.0, horizon=0, "
        "interval_z=1.959963984540054)"
    )
    assert str(inspect.signature(z.utility_local_level_kalman_filter)) == (
        "(values, level_process_variance=0.05, observation_variance=1.0, horizon=0, interval_z=1.959963984540054)"
    )


def test_single_observation():
    document = json.loads(z.utility_local_level_kalman_filter([3.0]))
    d = document["diagnostics"]
    assert d["aic"] == 4 and d["log_likelihood"] == 0 and d["fitted_count"] == 0
    for key in ("bic", "mse", "rmse", "mae", "mean_standardized_innovation", "max_abs_standardized_innovation"):
        assert d[key] is None
    assert document["estimates"] == []
    assert document["smoothed_states"] == [{"level": 3.0, "step": 0, "variance": 1.0}]
    assert document["final_state"] == {"level": 3.0, "variance": 1.0}


def test_local_level_steps_and_numpy_agreement():
    rng = np.random.default_rng(3)
    y = np.cumsum(rng.normal(size=60)) + rng.normal(scale=0.5, size=60)
    q, r = 0.3, 0.8
    text = z.utility_local_level_kalman_filter(list(y), q, r, horizon=2)
    assert " " not in text
    document = json.loads(text)
    assert list(document) == ["diagnostics", "estimates", "final_state", "forecast", "forecast_distribution",
                              "smoothed_states"]
    first = document["estimates"][0]
    assert list(first) == ["fitted", "gain", "innovation", "innovation_variance", "level", "log_likelihood",
                           "observed", "prior_level", "prior_variance", "residual", "standardized_innovation",
                           "step", "variance"]
    assert first["prior_variance"] == pytest.approx(q + r)
    assert first["innovation_variance"] == pytest.approx(q + 2 * r)
    assert first["fitted"] == first["prior_level"] and first["residual"] == first["innovation"]
    levels = np.array([step["level"] for step in document["estimates"]])
    np.testing.assert_allclose(levels, textbook_local_level(y, q, r), rtol=0, atol=1e-12)
    assert document["forecast"] == [document["final_state"]["level"]] * 2
    assert list(document["forecast_distribution"][0]) == ["lower", "mean", "step", "upper", "variance"]
    assert list(document["diagnostics"]) == ["aic", "bic", "fitted_count", "interval_z", "log_likelihood", "mae",
                                             "max_abs_standardized_innovation", "mean_standardized_innovation",
                                             "mse", "observation_count", "rmse"]


def test_local_linear_trend_forecast_variance():
    q_l, q_t, r = 0.2, 0.01, 0.7
    document = json.loads(z.utility_kalman_filter([1.0, 2.1, 2.9, 4.2, 5.0], q_l, q_t, r, horizon=3))
    final = document["final_state"]
    p = final["covariance"]
    assert document["forecast_distribution"][0]["variance"] == pytest.approx(
        p[0][0] + p[0][1] + p[1][0] + p[1][1] + q_l + r)
    assert document["forecast"][2] == pytest.approx(final["level"] + 3 * final["trend"])
    assert len(document["estimates"][0]) == 20
    assert document["estimates"][0]["innovation_variance"] == pytest.approx(2 * r + q_l + r)


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: z.utility_kalman_filter([1.0]), "invalid input: local linear kalman filter requires at least two "
                                                 "observations"),
        (lambda: z.utility_kalman_filter([1.0, 2.0], trend_process_variance=0.0),
         "invalid input: trend_process_variance must be positive and finite"),
        (lambda: z.utility_local_level_kalman_filter([1.0, 2.0, 3.0, math.nan]),
         "invalid input: kalman observation at index 3 must be finite"),
        (lambda: z.utility_local_level_kalman_filter([]),
         "invalid input: local level kalman filter requires at least one observation"),
        (lambda: z.utility_local_level_kalman_filter([1.0, 2.0], horizon=1, interval_z=-1.0),
         "invalid input: kalman forecast interval_z must be finite and non-negative"),
    ],
)
def test_errors(call, message):
    with pytest.raises(ValueError) as info:
        call()
    assert str(info.value) == message


def test_horizon_zero_never_examines_interval_z():
    document = json.loads(z.utility_local_level_kalman_filter([1.0, 2.0], horizon=0, interval_z=-1.0))
    assert document["forecast"] == [] and document["forecast_distribution"] == []
    assert document["diagnostics"]["interval_z"] == -1.0


def test_both_functions_run_with_their_defaults():
    values = [1.0, 1.5, 2.5, 2.0, 3.5]
    trend = json.loads(z.utility_kalman_filter(values))
    level = json.loads(z.utility_local_level_kalman_filter(values))
    assert trend["forecast"] == [] and level["forecast"] == []
    assert trend["diagnostics"]["observation_count"] == 5 and level["diagnostics"]["fitted_count"] == 4
    assert trend["diagnostics"]["interval_z"] == 1.959963984540054
