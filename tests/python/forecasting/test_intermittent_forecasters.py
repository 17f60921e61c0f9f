"""CrostonForecaster, SbaForecaster, TsbForecaster, utility_intermittent_demand_forecast and
forecast_parse_frequency: signatures, construction checks, fit and predict on small panels, the messages,
and agreement with an independent NumPy reading of the three recursions on random intermittent series."""
import inspect
import json
import re

import numpy as np
import pytest

from zandrel import _native as z

CLASSES = {"croston": z.CrostonForecaster, "sba": z.SbaForecaster, "tsb": z.TsbForecaster}


def invalid(message):
    return pytest.raises(ValueError, match="^" + re.escape("invalid input: " + message) + "$")


def frame(values_by_series, **options):
    """Daily rows from 2024-01-01."""
    rows = []
    for series, values in values_by_series.items():
        stamps = np.datetime64("2024-01-01") + np.arange(len(values))
        rows += [(series, str(t), float(v)) for t, v in zip(stamps, values)]
    return z.ForecastFrame(rows, "D", **options)


# ---- an independent reading of the recursions

def reference_level(y, method, alpha, beta):
    """Croston (size over interval from the first demand), SBA (times 1 - alpha / 2) or TSB (size times a
    demand probability smoothed every period from 0); 0 for a series without demand."""
    y = np.asarray(y, dtype=float)
    demands = np.flatnonzero(y > 0)
    if demands.size == 0:
        return 0.0
    if method == "tsb":
        size, prob = y[demands[0]], 0.0
        for v in y:
            if v > 0:
                size += alpha * (v - size)
            prob += beta * (float(v > 0) - prob)
        return size * prob
    size, interval = y[demands[0]], demands[0] + 1.0
    for gap, v in zip(np.diff(demands), y[demands[1:]]):
        size += alpha * (v - size)
        interval += alpha * (gap - interval)
    level = size / interval
    return level * (1 - alpha / 2) if method == "sba" else level


def random_series(rng, n):
    y = rng.gamma(2.0, 3.0, n) * (rng.random(n) < 0.3)
    if rng.random() < 0.1:
        y[:] = 0.0
    return np.round(y, 3)


# ---- signatures and construction

def test_signatures():
    assert z.CrostonForecaster.__text_signature__ == "(alpha=0.2)"
    assert z.SbaForecaster.__text_signature__ == "(alpha=0.2)"
    assert z.TsbForecaster.__text_signature__ == "(alpha=0.2, beta=0.2)"
    for cls in CLASSES.values():
        assert str(inspect.signature(cls.fit)) == "(self, /, frame)"
        assert str(inspect.signature(cls.predict)) == "(self, /, horizon)"
        assert str(inspect.signature(cls.metadata_json)) == "(self, /)"
        assert not hasattr(cls, "save") and not hasattr(cls, "load")
    assert z.utility_intermittent_demand_forecast.__text_signature__ == (
        '(values, horizon, method="croston", alpha=0.1, beta=0.1)')
    assert z.forecast_parse_frequency.__text_signature__ == "(value)"
    names = z.__all__
    assert names.index("AutoARIMAForecaster") < names.index("CrostonForecaster") < names.index("SbaForecaster") \
        < names.index("TsbForecaster") < names.index("KalmanForecaster")
    assert names.index("utility_local_level_kalman_filter") + 1 == names.index("utility_intermittent_demand_forecast")


@pytest.mark.parametrize("name", ["croston", "sba"])
@pytest.mark.parametrize("alpha", [0.0, -0.0, 1.0000001, -0.5, float("nan"), float("inf")])
def test_alpha_out_of_range(name, alpha):
    with invalid("alpha must be in (0, 1]"):
        CLASSES[name](alpha)


def test_construction_checks():
    assert json.loads(z.CrostonForecaster(1.0).metadata_json())["alpha"] == 1.0
    assert json.loads(z.SbaForecaster(5e-324).metadata_json())["alpha"] == 5e-324
    with invalid("alpha must be in (0, 1]"):
        z.TsbForecaster(0.0, 0.0)
    with invalid("beta must be in (0, 1]"):
        z.TsbForecaster(0.5, 0.0)
    with pytest.raises(TypeError, match="beta"):
        z.TsbForecaster(0.0, "x")
    with pytest.raises(TypeError, match="alpha"):
        z.CrostonForecaster(None)
    assert json.loads(z.TsbForecaster(alpha=np.float64(0.5), beta=1).metadata_json())["beta"] == 1.0


def test_unfitted_metadata_and_predict():
    assert z.TsbForecaster().metadata_json() == '{"alpha":0.2,"beta":0.2,"model":"tsb","series_count":null}'
    assert z.CrostonForecaster().metadata_json() == '{"alpha":0.2,"model":"croston","series_count":null}'
    assert z.SbaForecaster().metadata_json() == '{"alpha":0.2,"model":"sba","series_count":null}'
    with invalid("sba forecaster must be fitted"):
        z.SbaForecaster().predict(1)
    with invalid("forecast horizon must be positive"):
        z.SbaForecaster().predict(0)
    with pytest.raises(OverflowError):
        z.SbaForecaster().predict(-1)


# ---- fit and predict

def test_two_series_panel():
    data = frame({"a": [0, 0, 5, 0, 0, 3], "b": [0, 0, 0]})
    model = z.CrostonForecaster(0.1)
    model.fit(data)
    predictions = model.predict(3).predictions()
    # Size 5 -> 4.8 at the second demand, interval 3 stays 3: 1.6; b has no demand.
    assert [p[0] for p in predictions] == ["a"] * 3 + ["b"] * 3
    assert [p[2] for p in predictions] == [1, 2, 3] * 2
    assert [p[1][:10] for p in predictions] == ["2024-01-07", "2024-01-08", "2024-01-09",
                                                "2024-01-04", "2024-01-05", "2024-01-06"]
    assert {p[3] for p in predictions} == {"croston"}
    assert [p[4] for p in predictions[:3]] == pytest.approx([1.6] * 3, rel=1e-15)
    assert [p[4] for p in predictions[3:]] == [0.0] * 3
    assert json.loads(model.metadata_json()) == {"alpha": 0.1, "model": "croston", "series_count": 2}

    for name, cls, expected in (("sba", z.SbaForecaster(0.1), 1.52), ("tsb", z.TsbForecaster(0.1, 0.1), 0.82992)):
        cls.fit(data)
        first = cls.predict(1).predictions()[0]
        assert first[3] == name and first[4] == pytest.approx(expected, rel=1e-14)


def test_fit_failures_in_order_and_keep_the_previous_fit():
    model = z.TsbForecaster()
    model.fit(frame({"a": [0, 2, 0, 1]}))
    before = model.predict(2).predictions()
    missing = frame({"a": [1.0, float("nan"), 2.0]}, allow_missing_targets=True, allow_irregular=True)
    with invalid("tsb requires observed finite targets; drop missing target rows or use a model that supports "
                 "allow_missing_targets"):
        model.fit(missing)
    with invalid("tsb requires a regular ForecastFrame; use a regularized frame or a model that supports irregular "
                 "history"):
        model.fit(frame({"a": [1.0, 2.0]}, allow_irregular=True))
    with invalid("intermittent demand target at row 4 must be non-negative"):
        model.fit(frame({"a": [1, 0], "b": [0, 3, -1, -2]}))
    assert model.predict(2).predictions() == before
    assert json.loads(model.metadata_json())["series_count"] == 1


def test_hostile_horizon_is_a_memory_error():
    model = z.CrostonForecaster()
    model.fit(frame({"a": [0, 1, 0, 2]}))
    with pytest.raises(MemoryError):
        model.predict(2**62)
    with pytest.raises(MemoryError):
        z.utility_intermittent_demand_forecast([1.0], 2**62)


def test_levels_agree_with_numpy_on_random_series():
    rng = np.random.default_rng(66)
    series = {f"s{k:03d}": random_series(rng, int(rng.integers(1, 60))) for k in range(200)}
    data = frame(series)
    for name, model, alpha, beta in (("croston", z.CrostonForecaster(0.15), 0.15, 0.15),
                                     ("sba", z.SbaForecaster(0.3), 0.3, 0.3),
                                     ("tsb", z.TsbForecaster(0.25, 0.05), 0.25, 0.05)):
        model.fit(data)
        levels = {p[0]: p[4] for p in model.predict(1).predictions()}
        for key, y in series.items():
            expected = reference_level(y, name, alpha, beta)
            assert levels[key] == pytest.approx(expected, rel=1e-12, abs=0.0), (name, key)
            if y.any():
                got = z.utility_intermittent_demand_forecast(y, 2, name, alpha, beta)
                assert got == pytest.approx([expected] * 2, rel=1e-12, abs=0.0), (name, key)


# ---- the one-sequence forecast

def test_utility_forecast_values():
    y = [0, 0, 3, 0, 0, 6]
    assert z.utility_intermittent_demand_forecast(y, 2) == pytest.approx([3.3 / 3.0] * 2, rel=1e-15)
    assert z.utility_intermittent_demand_forecast(y, 2, "sba") == pytest.approx([1.045] * 2, rel=1e-15)
    assert z.utility_intermittent_demand_forecast(y, 2, "tsb") == pytest.approx([0.57057] * 2, rel=1e-14)
    result = z.utility_intermittent_demand_forecast(np.array(y, dtype=float), 3, method="croston", alpha=1.0)
    assert isinstance(result, list) and result == [2.0] * 3  # size 6, interval 3


@pytest.mark.parametrize("args, kwargs, message", [
    (([0, 0, 0], 1), {}, "intermittent demand forecast requires at least one non-zero observation"),
    (([0, 0, 0], 1, "sba"), {}, "intermittent demand forecast requires at least one non-zero observation"),
    (([0, 0, 0], 1, "tsb"), {}, "TSB forecast requires at least one non-zero observation"),
    (([-1, float("nan")], 1), {}, "intermittent demand observation at index 1 must be finite"),
    (([1, -1, 2], 1), {}, "intermittent demand observation at index 1 must be non-negative"),
    (([], 0), {}, "intermittent demand forecast horizon must be positive"),
    (([], 1), {}, "intermittent demand forecast requires at least one observation"),
    (([1], 1), {"alpha": 1.5}, "alpha must be in (0, 1]"),
    (([1], 1), {"alpha": 0.0}, "alpha must be in (0, 1]"),
    (([1], 1), {"beta": 0.0}, "beta must be in (0, 1]"),
    (([1], 1, "croston", 0.0, 0.0), {}, "alpha must be in (0, 1]"),
])
def test_utility_forecast_errors(args, kwargs, message):
    with invalid(message):
        z.utility_intermittent_demand_forecast(*args, **kwargs)


def test_utility_method_and_argument_errors():
    for text, shown in (("Croston", '"Croston"'), ("", '""'), ('a"b\n', '"a\\"b\\n"')):
        with pytest.raises(ValueError, match="^" + re.escape("unsupported intermittent demand method " + shown) + "$"):
            z.utility_intermittent_demand_forecast([1.0], 1, text)
    # Arguments convert before the method is matched.
    with pytest.raises(TypeError, match="beta"):
        z.utility_intermittent_demand_forecast([1.0], 1, "nope", 0.1, "x")
    with pytest.raises(TypeError, match="values"):
        z.utility_intermittent_demand_forecast("123", 1)
    with pytest.raises(OverflowError):
        z.utility_intermittent_demand_forecast([1.0], -1)
    with pytest.raises(TypeError, match="horizon"):
        z.utility_intermittent_demand_forecast([1.0], 1.5)


# ---- frequency names

@pytest.mark.parametrize("text, name", [
    ("H", "hourly"), ("h", "hourly"), ("hour", "hourly"), ("hourly", "hourly"),
    ("D", "daily"), ("d", "daily"), ("day", "daily"), ("daily", "daily"),
    ("W", "weekly"), ("w", "weekly"), ("week", "weekly"), ("weekly", "weekly"),
])
def test_parse_frequency(text, name):
    assert z.forecast_parse_frequency(text) == name


@pytest.mark.parametrize("text", ["Day", "DAILY", " D", "", "M"])
def test_parse_frequency_refuses(text):
    with invalid(f"unsupported forecast frequency {text}; expected H, D, or W"):
        z.forecast_parse_frequency(text)
    with pytest.raises(TypeError, match="value"):
        z.forecast_parse_frequency(1)
