"""NBeatsForecaster and NHiTSForecaster: signatures, constructor checks and their order, fit and predict
messages, failed refits, metadata, and forecasts on the cpu against a NumPy reproduction of the whole model
(windows, scaler, initial weights, per-sample SGD and the recursive forecast)."""
import datetime
import inspect
import json
import math
import re

import numpy as np
import pytest

from zandrel import _native as z

NBeats = z.NBeatsForecaster
NHiTS = z.NHiTSForecaster
DAY = datetime.timedelta(days=1)
START = datetime.datetime(2024, 1, 1)


def invalid_argument(message):
    return pytest.raises(ValueError, match="^" + re.escape("invalid argument: " + message) + "$")


def invalid(message):
    return pytest.raises(ValueError, match="^" + re.escape("invalid input: " + message) + "$")


def stamp(moment):
    return moment.strftime("%Y-%m-%dT%H:%M:%S")


def frame(values_by_series, frequency="D", step=DAY):
    rows = []
    for series, values in values_by_series.items():
        rows += [(series, stamp(START + k * step), float(v)) for k, v in enumerate(values)]
    return z.ForecastFrame(rows, frequency)


# ---- the model written out in NumPy, every step in plain f64


def pool(values, k):
    return np.array([np.mean(values[i:i + k]) for i in range(0, len(values), k)])


def reference_forecast(series, input_size, hidden_size, epochs, learning_rate, horizon, pooling=None):
    ids = sorted(series)
    rows = np.array([v for sid in ids for v in series[sid]], dtype=float)
    mean = sum(rows) / len(rows)
    scale = math.sqrt(sum((v - mean) ** 2 for v in rows) / len(rows))
    scale = scale if scale > 1e-12 else 1e-12

    def net_input(window):
        scaled = (np.asarray(window, dtype=float) - mean) / scale
        return pool(scaled, pooling) if pooling else scaled

    pairs = []
    for sid in ids:
        v = series[sid]
        for j in range(input_size, len(v)):
            pairs.append((net_input(v[j - input_size:j]), (v[j] - mean) / scale))

    width = math.ceil(input_size / pooling) if pooling else input_size
    phase = 0.031 if pooling else 0.017
    w1 = (np.sin((np.arange(width * hidden_size) + 1) * phase) / width).reshape(hidden_size, width)
    b1 = np.zeros(hidden_size)
    w2 = np.cos((np.arange(hidden_size) + 3) * phase) / hidden_size
    b2 = 0.0
    for _ in range(epochs):
        for x, t in pairs:
            a = np.tanh(b1 + w1 @ x)
            e = (b2 + a @ w2 - t) * 2
            step = learning_rate * e
            old_w2 = w2.copy()
            w2 = w2 - a * step
            b2 -= step
            g = e * old_w2 * (1 - a * a) * learning_rate
            b1 = b1 - g
            w1 = w1 - np.outer(g, x)

    forecasts = {}
    for sid in ids:
        window = list(series[sid][-input_size:])
        out = []
        for _ in range(horizon):
            x = net_input(window)
            value = (b2 + np.tanh(b1 + w1 @ x) @ w2) * scale + mean
            out.append(value)
            window = window[1:] + [value]
        forecasts[sid] = out
    return forecasts


PANEL = {
    "b": [3.0, 5.0, 4.0, 6.0, 8.0, 7.0, 9.0, 11.0, 10.0, 12.0, 13.0, 12.5],
    "a": [20.0, 18.0, 19.0, 17.0, 16.0, 18.0, 15.0, 14.0, 16.0, 13.0],
}


@pytest.mark.parametrize(
    "make, settings, pooling, name",
    [
        (NBeats, dict(input_size=4, hidden_size=5, epochs=7, learning_rate=0.05), None, "nbeats"),
        (NHiTS, dict(input_size=5, hidden_size=6, epochs=6, learning_rate=0.04, pooling_size=2), 2, "nhits"),
        (NHiTS, dict(input_size=4, hidden_size=3, epochs=5, learning_rate=0.03, pooling_size=4), 4, "nhits"),
    ],
)
def test_cpu_forecasts_match_a_numpy_reproduction(make, settings, pooling, name):
    model = make(**settings, backend="cpu")
    model.fit(frame(PANEL))
    horizon = 4
    got = model.predict(horizon).predictions()
    settings = {k: v for k, v in settings.items() if k != "pooling_size"}
    want = reference_forecast(PANEL, **settings, horizon=horizon, pooling=pooling)
    assert len(got) == 2 * horizon
    for sid in ("a", "b"):
        last = START + (len(PANEL[sid]) - 1) * DAY
        rows = [p for p in got if p[0] == sid]
        assert [p[2] for p in rows] == [1, 2, 3, 4]
        assert [p[1] for p in rows] == [stamp(last + h * DAY) for h in range(1, horizon + 1)]
        assert {p[3] for p in rows} == {name}
        assert [p[4] for p in rows] == pytest.approx(want[sid], rel=1e-12, abs=1e-12)


def test_second_step_window_ends_with_the_first_forecast():
    # input_size 2 and one series 10, 20, 30: step 2 reads (30, first forecast). A model fitted on the same
    # series extended by that forecast is not the same model, so check through the reproduction's windows.
    model = NBeats(input_size=2, hidden_size=3, epochs=4, learning_rate=0.1, backend="cpu")
    model.fit(frame({"s": [10.0, 20.0, 30.0]}, "H", datetime.timedelta(hours=1)))
    got = model.predict(2).predictions()
    assert [(p[1], p[2]) for p in got] == [("2024-01-01T03:00:00", 1), ("2024-01-01T04:00:00", 2)]
    want = reference_forecast({"s": [10.0, 20.0, 30.0]}, 2, 3, 4, 0.1, 2)["s"]
    assert [p[4] for p in got] == pytest.approx(want, rel=1e-12)
    # A reproduction fed a different second window gives a different second value.
    assert got[1][4] != pytest.approx(got[0][4], rel=1e-6)


def test_weekly_frames_step_by_weeks():
    model = NHiTS(input_size=2, hidden_size=2, epochs=2, pooling_size=1, backend="cpu")
    model.fit(frame({"w": [1.0, 2.0, 4.0, 3.0]}, "W", datetime.timedelta(weeks=1)))
    assert [p[1] for p in model.predict(2).predictions()] == ["2024-01-29T00:00:00", "2024-02-05T00:00:00"]


@pytest.mark.parametrize("make", [NBeats, NHiTS])
def test_refits_and_fresh_objects_give_identical_forecasts(make):
    f = frame(PANEL)
    first = make(input_size=4, epochs=5, backend="cpu")
    first.fit(f)
    once = first.predict(3).to_json()
    first.fit(frame({"x": [1.0, 9.0, 2.0, 8.0, 3.0, 7.0]}))
    first.fit(f)
    other = make(input_size=4, epochs=5, backend="cpu")
    other.fit(f)
    assert first.predict(3).to_json() == once == other.predict(3).to_json()


def test_constant_series_forecasts_the_constant():
    model = NBeats(input_size=3, epochs=3, backend="cpu")
    model.fit(frame({"c": [5.0] * 8}))
    # scale 1e-12: the network output moves the forecast by at most a few 1e-12
    assert [p[4] for p in model.predict(3).predictions()] == pytest.approx([5.0] * 3, abs=1e-9)


@pytest.mark.parametrize("make", [NBeats, NHiTS])
def test_default_backend_trains_in_single_precision(make):
    # "auto" runs the f32 device: the forecast follows the f64 one to f32 rounding of a few epochs.
    f = frame(PANEL)
    cpu = make(input_size=4, hidden_size=6, epochs=5, backend="cpu")
    device = make(input_size=4, hidden_size=6, epochs=5)
    assert json.loads(device.metadata_json())["backend"]["selected"] != "cpu"
    cpu.fit(f)
    device.fit(f)
    want = [p[4] for p in cpu.predict(3).predictions()]
    got = [p[4] for p in device.predict(3).predictions()]
    assert got == pytest.approx(want, rel=1e-4)
    assert got != want


# ---- construction


def test_signatures_and_methods():
    assert NBeats.__text_signature__ == "(input_size=8, hidden_size=16, epochs=80, learning_rate=0.01, backend=None)"
    assert NHiTS.__text_signature__ == (
        "(input_size=12, hidden_size=16, epochs=80, learning_rate=0.01, pooling_size=2, backend=None)"
    )
    for cls in (NBeats, NHiTS):
        assert str(inspect.signature(cls.fit)) == "(self, /, frame)"
        assert str(inspect.signature(cls.predict)) == "(self, /, horizon)"
        assert str(inspect.signature(cls.metadata_json)) == "(self, /)"
        assert not hasattr(cls, "save") and not hasattr(cls, "load")


def test_metadata_before_fit_lists_the_settings():
    text = NBeats(backend="cpu").metadata_json()
    assert text == (
        '{"backend":{"available":' + json.dumps(json.loads(text)["backend"]["available"], separators=(",", ":"))
        + ',"requested":"cpu","selected":"cpu"},"epochs":80,"hidden_size":16,"input_size":8,'
        '"learning_rate":0.01,"model":"nbeats"}'
    )
    meta = json.loads(NHiTS().metadata_json())
    assert list(meta) == ["backend", "epochs", "hidden_size", "input_size", "learning_rate", "model", "pooling_size"]
    assert meta["model"] == "nhits" and meta["input_size"] == 12 and meta["pooling_size"] == 2
    assert meta["backend"]["requested"] == "auto" and "cpu" in meta["backend"]["available"]
    custom = json.loads(NHiTS(6, 3, 9, 0.5, 4, "cpu").metadata_json())
    assert [custom[k] for k in ("input_size", "hidden_size", "epochs", "learning_rate", "pooling_size")] == [
        6, 3, 9, 0.5, 4]


def test_metadata_is_the_same_after_fit():
    model = NBeats(input_size=2, epochs=1, backend="cpu")
    before = model.metadata_json()
    model.fit(frame({"a": [1.0, 2.0, 3.0]}))
    assert model.metadata_json() == before


@pytest.mark.parametrize(
    "make, kwargs, message",
    [
        (NBeats, dict(input_size=0, hidden_size=0, epochs=0), "input_size must be positive"),
        (NBeats, dict(hidden_size=0, epochs=0), "hidden_size must be positive"),
        (NBeats, dict(epochs=0, learning_rate=0.0), "epochs must be positive"),
        (NBeats, dict(learning_rate=0.0), "learning_rate must be finite and positive"),
        (NBeats, dict(learning_rate=-1), "learning_rate must be finite and positive"),
        (NBeats, dict(learning_rate=math.inf), "learning_rate must be finite and positive"),
        (NBeats, dict(learning_rate=math.nan), "learning_rate must be finite and positive"),
        (NHiTS, dict(pooling_size=0), "pooling_size must be between 1 and input_size"),
        (NHiTS, dict(pooling_size=13), "pooling_size must be between 1 and input_size"),
        (NHiTS, dict(input_size=3, pooling_size=4), "pooling_size must be between 1 and input_size"),
        (NHiTS, dict(learning_rate=-1, pooling_size=0), "learning_rate must be finite and positive"),
        (NHiTS, dict(input_size=0, pooling_size=0), "input_size must be positive"),
    ],
)
def test_constructor_checks_in_order(make, kwargs, message):
    with invalid_argument(message):
        make(**kwargs, backend="cpu")
    with invalid_argument(message):
        make(**kwargs)


def test_accepted_edges_of_the_settings():
    assert json.loads(NBeats(learning_rate=5e-324).metadata_json())["learning_rate"] == 5e-324
    for pooling in (1, 5, 12):
        NHiTS(pooling_size=pooling)
    NBeats(learning_rate=2)  # an int converts
    assert NBeats(backend=None).metadata_json() == NBeats().metadata_json()


def test_pooling_to_one_value_feeds_the_window_mean():
    # pooling_size == input_size: the network sees one value, the window mean.
    model = NHiTS(input_size=3, hidden_size=2, epochs=3, pooling_size=3, backend="cpu")
    model.fit(frame(PANEL))
    want = reference_forecast(PANEL, 3, 2, 3, 0.01, 2, pooling=3)
    got = model.predict(2).predictions()
    assert [p[4] for p in got if p[0] == "a"] == pytest.approx(want["a"], rel=1e-12)


def test_backend_is_checked_before_any_size():
    with pytest.raises(ValueError, match=r"^invalid argument: unknown compute backend nope; expected auto, cpu"):
        NBeats(input_size=0, backend="nope")
    with pytest.raises(ValueError, match=r"^invalid argument: unknown compute backend nope"):
        NHiTS(pooling_size=0, backend="nope")


@pytest.mark.parametrize(
    "kwargs, error",
    [
        (dict(input_size=None), TypeError),
        (dict(hidden_size=1.5), TypeError),
        (dict(epochs=None), TypeError),
        (dict(learning_rate=None), TypeError),
        (dict(learning_rate="0.1"), TypeError),
        (dict(input_size=-1), OverflowError),
        (dict(backend=3), TypeError),
    ],
)
def test_constructor_argument_types(kwargs, error):
    with pytest.raises(error):
        NBeats(**kwargs)
    with pytest.raises(error):
        NHiTS(**kwargs)
    if error is TypeError:
        with pytest.raises(TypeError):
            NHiTS(pooling_size=None)


# ---- fit and predict failures


@pytest.mark.parametrize("make, name", [(NBeats, "NBeatsForecaster"), (NHiTS, "NHiTSForecaster")])
def test_predict_checks_horizon_then_fitted(make, name):
    model = make(input_size=2, pooling_size=2, backend="cpu") if make is NHiTS else make(input_size=2)
    with invalid("forecast horizon must be positive"):
        model.predict(0)
    with invalid(f"{name} must be fit before predict"):
        model.predict(3)
    model.fit(frame({"a": [1.0, 2.0, 3.0, 5.0]}))
    with invalid("forecast horizon must be positive"):
        model.predict(0)
    with pytest.raises(OverflowError):
        model.predict(-1)
    with pytest.raises(TypeError):
        model.predict(1.0)


def test_short_series_fails_fit_and_keeps_the_earlier_state():
    model = NBeats(epochs=3, backend="cpu")
    with invalid("invalid argument: series 'b' needs more than 8 rows"):
        model.fit(frame({"a": list(range(12)), "b": list(range(8)), "c": list(range(3))}))
    with invalid("NBeatsForecaster must be fit before predict"):
        model.predict(1)
    model.fit(frame(PANEL))
    before = model.predict(3).to_json()
    with invalid("invalid argument: series 'a' needs more than 8 rows"):
        model.fit(frame({"a": list(range(8)), "z": list(range(20))}))
    assert model.predict(3).to_json() == before


def test_non_finite_targets_fail_in_the_scaler():
    rows = [("a", stamp(START + k * DAY), v) for k, v in enumerate([1.0, 2.0, math.nan, 4.0, 5.0])]
    f = z.ForecastFrame(rows, "D", allow_missing_targets=True)
    with invalid("invalid argument: scaler values must be finite"):
        NHiTS(input_size=2, backend="cpu").fit(f)


def test_horizons_beyond_the_calendar_or_the_step_limit():
    model = NBeats(input_size=1, hidden_size=2, epochs=1, backend="cpu")
    model.fit(frame({"a": [1.0, 2.0]}))
    with invalid("forecast horizon is too large"):
        model.predict(2**31)
    with invalid("forecast horizon is too large"):
        model.predict(2**64 - 1)
    late = NBeats(input_size=1, hidden_size=2, epochs=1, backend="cpu")
    late.fit(z.ForecastFrame([("a", "9999-12-24", 1.0), ("a", "9999-12-31", 2.0)], "W"))
    # weekly steps from the end of year 9999 leave the calendar (year 32767) after about 1.19 million
    with invalid("forecast timestamp overflow"):
        late.predict(1_200_000)


def test_fit_takes_a_forecast_frame_only():
    with pytest.raises(TypeError):
        NBeats().fit([("a", "2024-01-01", 1.0)])


@pytest.mark.parametrize("make", [NBeats, NHiTS])
def test_training_failure_on_the_device_keeps_the_earlier_state(make):
    # Targets near the float limit overflow the scaler's sum: the scaled windows are infinite and the device's
    # training kernel refuses them. The forecaster still holds its earlier fit, network included.
    model = make(input_size=2, hidden_size=3, epochs=3, pooling_size=1) if make is NHiTS else make(
        input_size=2, hidden_size=3, epochs=3)
    model.fit(frame(PANEL))
    before = model.predict(2).to_json()
    with invalid("invalid argument: tanh-MLP training inputs and targets must be finite and rectangular"):
        model.fit(frame({"big": [1.7e308] * 5}))
    assert model.predict(2).to_json() == before


@pytest.mark.parametrize("kwargs", [dict(input_size=2**63, hidden_size=2**63), dict(hidden_size=2**62),
                                    dict(input_size=2**53 + 1, hidden_size=2)])
def test_networks_beyond_memory_are_memory_errors(kwargs):
    for make in (NBeats, NHiTS):
        with pytest.raises(MemoryError):
            make(**kwargs, backend="cpu")
