"""WeightedEnsembleForecaster: signature, member conversion and the order of its checks, weight
normalisation, members as independent copies, the combined forecast against the members' own forecasts
(points, intervals, the dense path), failures of the combination and the binding to the creating thread."""
import datetime
import json
import math
import re
import threading

import numpy as np
import pytest

from zandrel import _native as z

Ensemble = z.WeightedEnsembleForecaster
UNSENDABLE = "_native::NativeWeightedEnsembleForecaster is unsendable, but sent to another thread"
NOT_NATIVE = "WeightedEnsembleForecaster members must be native forecasting models"
BANK = "AutoStatsBank cannot be cloned into WeightedEnsembleForecaster"


def invalid(message):
    return pytest.raises(ValueError, match="^" + re.escape("invalid input: " + message) + "$")


def plain(message):
    return pytest.raises(ValueError, match="^" + re.escape(message) + "$")


def day(k):
    return (datetime.date(2024, 1, 1) + datetime.timedelta(days=k)).isoformat()


def frame(values_by_series):
    rows = [(s, day(k), float(v)) for s, values in values_by_series.items() for k, v in enumerate(values)]
    return z.ForecastFrame(rows, "D")


def panel(length=24, series=("a", "b", "c")):
    t = np.arange(length)
    return {s: 10 + 3 * i + 0.4 * t + 2 * np.sin(2 * np.pi * t / 7 + i) for i, s in enumerate(series)}


def means(result):
    return {(s, ts, h): v for s, ts, h, _, v in result.predictions()}


def weights(model):
    return json.loads(model.metadata_json())["weights"]


def fitted(model, data):
    model.fit(data)
    return model


def test_signature_methods_and_registration():
    assert "WeightedEnsembleForecaster" + Ensemble.__text_signature__ == \
        'WeightedEnsembleForecaster(members, backend="cpu")'
    assert [m for m in ("fit", "predict", "metadata_json") if hasattr(Ensemble, m)] == \
        ["fit", "predict", "metadata_json"]
    assert Ensemble.fit.__text_signature__ == "($self, frame)"
    assert Ensemble.predict.__text_signature__ == "($self, horizon)"
    assert Ensemble.metadata_json.__text_signature__ == "($self)"
    names = z.__all__
    assert names.index("RectifiedRecursiveForecaster") + 1 == names.index("WeightedEnsembleForecaster")


@pytest.mark.parametrize("given, expected", [
    ([1.0, 3.0], [0.25, 0.75]),
    ([2.0, 6.0], [0.25, 0.75]),
    ([2.0, 0.0, 6.0], [0.25, 0.0, 0.75]),
    ([1e-300, 3e-300], [0.25, 0.75]),
    ([1e308, 1.5e308], [0.4, 0.6]),
    ([5, -0.0], [1.0, 0.0]),
])
def test_weights_are_normalised_by_the_largest_then_the_sum(given, expected):
    names = [f"m{i}" for i in range(len(given))]
    model = Ensemble([(n, z.NaiveForecaster(), w) for n, w in zip(names, given)])
    got = weights(model)
    assert list(got) == sorted(names)
    for n, e in zip(names, expected):
        assert got[n] == pytest.approx(e, abs=1e-15)
    assert math.fsum(got.values()) == pytest.approx(1.0, abs=1e-15)


def test_metadata_shape_and_backend():
    model = Ensemble([("theta", z.ThetaForecaster(), 3.0), ("naive", z.NaiveForecaster(), 1.0)])
    text = model.metadata_json()
    assert " " not in text
    meta = json.loads(text)
    assert list(meta) == ["backend", "model", "weights"]
    assert meta["model"] == "weighted_ensemble"
    assert meta["backend"]["requested"] == "cpu" and meta["backend"]["selected"] == "cpu"
    assert list(meta["backend"]) == ["available", "requested", "selected"]
    model.fit(frame(panel()))
    assert model.metadata_json() == text


def backend_message():
    with pytest.raises(ValueError) as raised:
        z.ZandrelDirectForecaster(backend="nope")
    return str(raised.value)


@pytest.mark.parametrize("members, message", [
    ([], "weighted ensemble requires at least one member"),
    ([("a", z.NaiveForecaster(), 1.0), ("a", z.ThetaForecaster(), 1.0)],
     "duplicate weighted ensemble member name 'a'"),
    ([(" \t", z.NaiveForecaster(), 1.0)], "weighted ensemble member names must be non-empty"),
    ([("", z.NaiveForecaster(), 1.0)], "weighted ensemble member names must be non-empty"),
    ([("a", z.NaiveForecaster(), 0.0), ("b", z.NaiveForecaster(), 0.0)],
     "weighted ensemble requires at least one positive weight"),
    ([("a", z.NaiveForecaster(), 1.0), ("b", z.NaiveForecaster(), -1.0)],
     "weighted ensemble weights must be finite and non-negative"),
    ([("a", z.NaiveForecaster(), float("nan"))], "weighted ensemble weights must be finite and non-negative"),
    ([("a", z.NaiveForecaster(), float("inf"))], "weighted ensemble weights must be finite and non-negative"),
    # per member in order: the name of the second is checked after the weight of the first
    ([("a", z.NaiveForecaster(), -1.0), (" ", z.NaiveForecaster(), 1.0)],
     "weighted ensemble weights must be finite and non-negative"),
])
def test_core_checks_in_order(members, message):
    with invalid(message):
        Ensemble(members)


def test_backend_is_checked_before_the_member_count():
    with pytest.raises(ValueError, match="^" + re.escape(backend_message()) + "$"):
        Ensemble([], backend="nope")


@pytest.mark.parametrize("members, message", [
    ([("a", z.LocalLevelKalmanForecaster(), 1.0)], NOT_NATIVE),
    ([("a", z.AutoKalmanForecaster(), 1.0)], NOT_NATIVE),
    ([("a", z.CrostonForecaster(), 1.0)], NOT_NATIVE),
    ([("a", z.AutoForecastModel(), 1.0)], NOT_NATIVE),
    ([("a", z.ForecastFrame([("a", day(0), 1.0)], "D"), 1.0)], NOT_NATIVE),
    ([("a", "naive", 1.0)], NOT_NATIVE),
    ([("a", z.NaiveForecaster(), 1.0), ("b", z.AutoStatsBank(7), 1.0)], BANK),
    # every class check comes before any name or weight check
    ([(" ", z.NaiveForecaster(), -1.0), ("b", z.LocalLevelKalmanForecaster(), 1.0)], NOT_NATIVE),
    ([("a", z.NaiveForecaster(), -1.0), ("a", z.AutoStatsBank(7), 1.0)], BANK),
])
def test_member_classes_are_refused_without_prefix(members, message):
    with plain(message):
        Ensemble(members)


def test_member_tuple_shapes():
    with pytest.raises(TypeError, match="^" + re.escape(
            "argument 'members': 'list' object cannot be converted to 'PyTuple'") + "$"):
        Ensemble([["a", z.NaiveForecaster(), 1.0]])
    with pytest.raises(TypeError, match="members"):
        Ensemble("abc")
    with pytest.raises(TypeError, match="members"):
        Ensemble([(1, z.NaiveForecaster(), 1.0)])
    with pytest.raises(TypeError, match="members"):
        Ensemble([("a", z.NaiveForecaster(), "heavy")])
    with plain("expected tuple of length 3, but got tuple of length 2"):
        Ensemble([("a", z.NaiveForecaster())])
    with pytest.raises(TypeError, match="backend"):
        Ensemble([("a", z.NaiveForecaster(), 1.0)], backend=None)
    # any sequence of tuples will do
    assert list(weights(Ensemble((("a", z.NaiveForecaster(), 2),)))) == ["a"]


def test_names_compare_untrimmed():
    assert sorted(weights(Ensemble([("a", z.NaiveForecaster(), 1.0), ("a ", z.NaiveForecaster(), 1.0)]))) == \
        ["a", "a "]


def test_forecast_is_the_weighted_sum_of_the_members_own_forecasts():
    data = frame(panel())
    sources = [("naive", z.NaiveForecaster, 2.0), ("theta", z.ThetaForecaster, 0.0),
               ("seasonal", lambda: z.SeasonalNaiveForecaster(7), 6.0), ("ets", z.ETSForecaster, 1.0)]
    model = Ensemble([(n, make(), w) for n, make, w in sources])
    model.fit(data)
    result = model.predict(5)
    got = means(result)
    assert {m for *_, m, _ in result.predictions()} == {"weighted_ensemble"}
    expected = {}
    for name, make, w in sources:
        own = means(fitted(make(), data).predict(5))
        for key, v in own.items():
            expected[key] = expected.get(key, 0.0) + w / 9.0 * v
    assert got.keys() == expected.keys() and len(got) == 15
    for key in got:
        assert got[key] == pytest.approx(expected[key], rel=1e-12, abs=1e-12)
    assert result.columns() == ["series_id", "timestamp", "horizon", "model", "prediction"]


def test_zero_weight_members_are_neither_fitted_nor_forecast():
    data = frame(panel(length=20))
    # a season of 50 cannot fit 20 rows, and a never-fitted member cannot predict: both unused
    model = Ensemble([("naive", z.NaiveForecaster(), 1.0), ("season", z.SeasonalNaiveForecaster(50), 0.0)])
    model.fit(data)
    assert means(model.predict(2)) == pytest.approx(means(fitted(z.NaiveForecaster(), data).predict(2)))
    assert weights(model) == {"naive": 1.0, "season": 0.0}


def test_members_are_copies_of_the_objects_given():
    data, other = frame(panel()), frame(panel(length=30))
    fitted_source = fitted(z.ThetaForecaster(), data)
    unfitted_source = z.NaiveForecaster()
    model = Ensemble([("theta", fitted_source, 1.0)])
    before = means(model.predict(3))  # a fitted source gives a fitted member
    assert before == means(fitted_source.predict(3))
    fitted_source.fit(other)
    assert means(model.predict(3)) == before
    assert means(fitted_source.predict(3)) != before

    model = Ensemble([("naive", unfitted_source, 1.0)])
    with invalid("forecaster must be fitted before predict"):
        model.predict(1)
    model.fit(data)
    with invalid("forecaster must be fitted before predict"):
        unfitted_source.predict(1)
    unfitted_source.fit(other)
    assert means(model.predict(2)) == means(fitted(z.NaiveForecaster(), data).predict(2))


def test_the_same_object_twice_becomes_two_copies():
    data = frame(panel())
    source = z.ThetaForecaster()
    model = Ensemble([("x", source, 1.0), ("y", source, 1.0)])
    model.fit(data)
    assert weights(model) == {"x": 0.5, "y": 0.5}
    expected = means(fitted(z.ThetaForecaster(), data).predict(2))
    got = means(model.predict(2))
    for key in expected:
        assert got[key] == pytest.approx(expected[key], rel=1e-14)
    with invalid("forecaster must be fitted before predict"):
        source.predict(1)


def test_a_held_member_object_is_not_copied():
    # an object under an exclusive borrow (being fitted on another thread) fails every class test
    data = frame(panel(length=300, series=[f"s{i}" for i in range(150)]))
    source = z.AutoARIMAForecaster()
    errors, copies = [], 0
    worker = threading.Thread(target=source.fit, args=(data,))
    worker.start()
    while worker.is_alive() and not errors:
        try:
            Ensemble([("a", source, 1.0)])
            copies += 1
        except ValueError as e:
            errors.append(str(e))
    worker.join()
    assert errors == [NOT_NATIVE]
    Ensemble([("a", source, 1.0)]).predict(1)  # once released, the fitted object copies


def test_predict_errors():
    data = frame(panel())
    model = Ensemble([("naive", z.NaiveForecaster(), 1.0), ("theta", z.ThetaForecaster(), 1.0)])
    with invalid("forecaster must be fitted before predict"):
        model.predict(2)
    model.fit(data)
    with invalid("forecast horizon must be positive"):
        model.predict(0)
    with pytest.raises(OverflowError):
        model.predict(-1)
    with pytest.raises(MemoryError):
        model.predict(2**62)
    with pytest.raises(TypeError, match="frame"):
        model.fit("frame")


def test_a_member_forecasting_other_series_fails_the_combination():
    full, short = frame(panel()), frame(panel(series=("a", "b")))
    model = Ensemble([("all", fitted(z.NaiveForecaster(), full), 1.0),
                      ("some", fitted(z.NaiveForecaster(), short), 1.0)])
    with invalid("ensemble member 'some' produced a mismatched forecast index"):
        model.predict(2)


def test_a_failed_fit_changes_no_member():
    data = frame(panel(length=30))
    model = Ensemble([("naive", fitted(z.NaiveForecaster(), data), 1.0),
                      ("season", fitted(z.SeasonalNaiveForecaster(26), data), 1.0)])
    before = means(model.predict(2))
    shorter = frame({s: v[::-1][:24] for s, v in panel(length=30).items()})
    with invalid("series a has 24 rows; seasonal_naive requires at least 26 rows for one complete requested "
                 "season"):
        model.fit(shorter)
    # the naive member fitted on the new frame too, but its fit was not kept
    assert means(model.predict(2)) == before


def test_a_direct_member_forecasts_one_step():
    data = frame(panel(length=40))
    source = z.ZandrelDirectForecaster(fit_horizon=7, lags=[1, 2], n_estimators=0)
    model = Ensemble([("direct", source, 1.0)])
    model.fit(data)
    own = z.ZandrelDirectForecaster(fit_horizon=1, lags=[1, 2], n_estimators=0)
    own.fit(data)
    assert means(model.predict(1)) == pytest.approx(means(own.predict(1)), rel=1e-12)
    with invalid("direct forecaster was fitted for 1 horizons but 2 were requested"):
        model.predict(2)
    with pytest.raises(ValueError):
        source.predict(1)  # the object itself stays unfitted


def test_intervals_are_weighted_sums_and_must_match():
    data = frame(panel(length=40))
    a = z.PiecewiseLinearSeasonalForecaster(prediction_interval_levels=[0.8])
    b = z.PiecewiseLinearSeasonalForecaster(prediction_interval_levels=[0.8], changepoints=5)
    model = Ensemble([("a", a, 1.0), ("b", b, 3.0)])
    model.fit(data)
    result = model.predict(3)
    table = json.loads(result.to_json())
    own = [json.loads(fitted(m, data).predict(3).to_json()) for m in (a, b)]
    assert table["columns"] == own[0]["columns"]
    for k, record in enumerate(table["records"]):
        for column in ("prediction", "prediction_lower_p80", "prediction_upper_p80"):
            expected = 0.25 * own[0]["records"][k][column] + 0.75 * own[1]["records"][k][column]
            assert record[column] == pytest.approx(expected, rel=1e-12)

    mixed = Ensemble([("a", fitted(z.PiecewiseLinearSeasonalForecaster(prediction_interval_levels=[0.8]),
                                   data), 1.0),
                      ("naive", fitted(z.NaiveForecaster(), data), 1.0)])
    with invalid("ensemble member 'naive' produced mismatched interval levels or indices"):
        mixed.predict(2)
    levels = Ensemble([("a", fitted(z.PiecewiseLinearSeasonalForecaster(prediction_interval_levels=[0.8]),
                                    data), 1.0),
                       ("b", fitted(z.PiecewiseLinearSeasonalForecaster(prediction_interval_levels=[0.9]),
                                    data), 1.0)])
    with invalid("ensemble member 'b' produced mismatched interval levels or indices"):
        levels.predict(2)


def long_series(length=30):
    t = np.arange(length)
    return frame({"s": 5.0 + 0.3 * t + np.sin(t / 3.0)})


@pytest.mark.parametrize("horizon, dense", [(8191, False), (8192, True)])
def test_large_combinations_off_cpu_use_single_precision(horizon, dense):
    # two members: 2 x 8191 = 16382 forecasts stay in f64, 2 x 8192 = 16384 go to the dense kernel in f32
    data = long_series()
    theta, naive = fitted(z.ThetaForecaster(), data), fitted(z.NaiveForecaster(), data)
    t_means = np.array([v for *_, v in theta.predict(horizon).predictions()])
    n_means = np.array([v for *_, v in naive.predict(horizon).predictions()])
    exact = 0.25 * n_means + 0.75 * t_means
    single = (np.float32(0.25) * n_means.astype(np.float32) +
              np.float32(0.75) * t_means.astype(np.float32)).astype(np.float64)
    for backend in ("cpu", "metal"):
        model = Ensemble([("n", naive, 1.0), ("t", theta, 3.0)], backend=backend)
        got = np.array([v for *_, v in model.predict(horizon).predictions()])
        if dense and backend == "metal":
            np.testing.assert_allclose(got, single, rtol=1e-6)
            assert np.all(got == got.astype(np.float32).astype(np.float64))
        else:
            np.testing.assert_allclose(got, exact, rtol=1e-15, atol=0)


def test_objects_stay_on_their_creating_thread():
    data = frame(panel())
    model = Ensemble([("naive", z.NaiveForecaster(), 1.0)])
    model.fit(data)
    seen = {}

    def call(name, *args):
        try:
            getattr(model, name)(*args)
        except BaseException as e:  # the panic exception is not an Exception
            seen[name] = e

    for name, args in [("fit", (data,)), ("predict", (2,)), ("metadata_json", ())]:
        worker = threading.Thread(target=call, args=(name, *args))
        worker.start()
        worker.join()
        assert not isinstance(seen[name], Exception), name
        assert UNSENDABLE in str(seen[name])
    assert len(model.predict(2).predictions()) == 6


SHORT_LAGS = dict(lags=[1, 2], rolling_windows=[2], n_estimators=4, learning_rate=0.3, max_depth=2,
                  min_samples_leaf=2)
ACCEPTED = [
    lambda: z.NaiveForecaster(),
    lambda: z.SeasonalNaiveForecaster(7),
    lambda: z.ThetaForecaster(),
    lambda: z.OptimizedThetaForecaster(),
    lambda: z.PiecewiseLinearSeasonalForecaster(prediction_interval_levels=[0.8]),
    lambda: z.ETSForecaster(),
    lambda: z.ArimaForecaster(),
    lambda: z.AutoARIMAForecaster(max_p=1, max_q=1),
    lambda: z.KalmanForecaster(),
    lambda: z.ZandrelLagForecaster(**SHORT_LAGS),
    lambda: z.ZandrelDirectForecaster(**SHORT_LAGS),
    lambda: z.RectifiedRecursiveForecaster(**SHORT_LAGS),
]


@pytest.mark.parametrize("make", ACCEPTED)
def test_every_accepted_class_is_copied_with_its_fit(make):
    data = frame(panel(length=40))
    source = make()
    source.fit(data)
    model = Ensemble([("m", source, 1.0)])
    own = json.loads(source.predict(1).to_json())
    got = json.loads(model.predict(1).to_json())  # before any fit of the ensemble
    assert got["columns"] == own["columns"]
    for mine, theirs in zip(got["records"], own["records"]):
        assert mine["model"] == "weighted_ensemble"
        for column in got["columns"][4:]:
            assert mine[column] == pytest.approx(theirs[column], rel=1e-12, abs=1e-12)
    # an unfitted object gives an unfitted member
    with pytest.raises(ValueError):
        Ensemble([("m", make(), 1.0)]).predict(1)
