"""AutoStatsBank: the expert list by season length, the objective names, construction and predict checks, the
holdout length, scores against NumPy holdout errors, selection on a periodic panel and failed fits."""
import inspect
import json
import re

import numpy as np
import pytest

from zandrel import _native as z

Bank = z.AutoStatsBank


def invalid(message):
    return pytest.raises(ValueError, match="^" + re.escape("invalid input: " + message) + "$")


def plain(message):
    return pytest.raises(ValueError, match="^" + re.escape(message) + "$")


def frame(values_by_series):
    """Daily rows from 2024-01-01."""
    rows = []
    for series, values in values_by_series.items():
        stamps = np.datetime64("2024-01-01") + np.arange(len(values))
        rows += [(series, str(t), float(v)) for t, v in zip(stamps, values)]
    return z.ForecastFrame(rows, "D")


def meta(bank):
    return json.loads(bank.metadata_json())


def score_of(metadata, expert):
    return next(s for s in metadata["classical_bank"]["validation_scores"] if s["expert"] == expert)


# ---- the class and its expert list

def test_signature_and_methods():
    assert str(inspect.signature(Bank)) == "(season_length, validation_window=None, validation_objective='mean_squared_error')"
    assert [m for m in ("fit", "predict", "metadata_json", "save", "load") if hasattr(Bank, m)] == [
        "fit", "predict", "metadata_json"]


@pytest.mark.parametrize("season, count", [(0, 13), (1, 13), (12, 20)])
def test_expert_list_by_season_length(season, count):
    m = meta(Bank(season))
    experts = m["classical_bank"]["experts"]
    assert len(experts) == count
    assert m["season_length"] == season
    assert experts[:13] == [
        {"model": "naive"},
        {"model": "window_average", "window_size": 3},
        {"model": "window_average", "window_size": 7},
        {"alpha": 0.2, "model": "theta", "theta": 2.0},
        {"alpha": 0.5, "model": "theta", "theta": 2.0},
        {"model": "optimized_theta", "season_length": None},
        {"alpha": 0.3, "beta": 0.1, "model": "ets"},
        {"alpha": 0.5, "beta": 0.1, "model": "ets"},
        {"max_d": 1, "max_p": 2, "model": "auto_arima"},
        {"model": "local_level_kalman"},
        {"model": "kalman"},
        {"model": "auto_local_level_kalman"},
        {"model": "auto_kalman"},
    ]
    if count == 20:
        assert experts[13:] == [
            {"model": "seasonal_naive", "season_length": 12},
            {"model": "seasonal_window_average", "season_length": 12, "window_count": 3},
            {"model": "optimized_theta", "season_length": 12},
            {"alpha": 0.3, "beta": 0.1, "gamma": 0.1, "model": "seasonal_ets", "season_length": 12},
            {"alpha": 0.5, "beta": 0.1, "gamma": 0.1, "model": "seasonal_ets", "season_length": 12},
            {"alpha": 0.5, "beta": 0.1, "gamma": 0.3, "model": "seasonal_ets", "season_length": 12},
            {"model": "auto_ets", "season_length": 12},
        ]


def test_unfitted_metadata_and_predict():
    bank = Bank(12, validation_window=3)
    text = bank.metadata_json()
    assert " " not in text
    m = json.loads(text)
    assert list(m) == ["classical_bank", "model", "season_length", "selected_expert"]
    assert m["model"] == "autostats_bank" and m["selected_expert"] is None
    inner = m["classical_bank"]
    assert list(inner) == ["experts", "model", "selected_expert", "validation_objective", "validation_scores",
                           "validation_window"]
    assert inner["model"] == "classical_expert_bank" and inner["selected_expert"] is None
    assert inner["validation_scores"] == [] and inner["validation_window"] == 3
    with invalid("forecaster must be fitted before predict"):
        bank.predict(1)
    with invalid("forecast horizon must be positive"):
        bank.predict(0)


# ---- objectives and construction errors

@pytest.mark.parametrize("name, shown", [
    ("mean_squared_error", "mean_squared_error"), ("MSE", "mean_squared_error"), ("mse", "mean_squared_error"),
    ("Mean-Squared-Error", "mean_squared_error"), ("smape_mase_average", "smape_mase_average"),
    ("OWA-Proxy", "smape_mase_average"), ("SMAPE-MASE-AVERAGE", "smape_mase_average")])
def test_objective_names(name, shown):
    assert meta(Bank(7, validation_objective=name))["classical_bank"]["validation_objective"] == shown


@pytest.mark.parametrize("name, normalised", [("MAE", "mae"), (" mse", " mse"), ("Mean Squared Error", "mean squared error"),
                                              ("ÉMSE", "Émse"), ("", "")])
def test_unsupported_objective_is_refused_with_its_normalised_text(name, normalised):
    with plain(f"unsupported validation_objective {normalised}; expected mean_squared_error or smape_mase_average"):
        Bank(1, validation_objective=name)


def test_argument_errors():
    with pytest.raises(TypeError, match="validation_objective"):
        Bank(1, validation_objective=None)
    with pytest.raises(TypeError, match="season_length"):
        Bank("12")
    with pytest.raises(TypeError):
        Bank()
    with pytest.raises(OverflowError):
        Bank(-1)
    with pytest.raises(OverflowError):
        Bank(1, validation_window=-2)
    with invalid("validation_window must be positive when provided"):
        Bank(12, validation_window=0)
    # The objective is checked before the bank.
    with plain("unsupported validation_objective mae; expected mean_squared_error or smape_mase_average"):
        Bank(12, validation_window=0, validation_objective="MAE")


# ---- fitting

def test_holdout_length_follows_the_shortest_history():
    cases = [(4, 1), (12, 2), (30, 6), (100, 8), (400, 8)]
    for shortest, held in cases:
        bank = Bank(1)
        bank.fit(frame({"a": np.arange(shortest, dtype=float), "b": np.arange(shortest + 7, dtype=float) % 5}))
        for score in meta(bank)["classical_bank"]["validation_scores"]:
            assert score["validation_rows"] == 2 * held, (shortest, score)
    with invalid("classical expert bank requires at least two rows per series for a real holdout"):
        Bank(1).fit(frame({"a": [1.0, 2.0, 3.0], "b": [4.0]}))
    with invalid("classical expert validation_window must be smaller than every series history; minimum history is "
                 "5, got 5"):
        Bank(1, validation_window=5).fit(frame({"a": np.arange(5.0), "b": np.arange(9.0)}))
    bank = Bank(1, validation_window=4)
    bank.fit(frame({"a": np.arange(5.0) ** 2, "b": np.arange(9.0)}))
    assert score_of(meta(bank), {"model": "naive"})["validation_rows"] == 8


def holdout_mse(series, window, forecast):
    errors = []
    for y in series:
        y = np.asarray(y, dtype=float)
        train, held = y[:-window], y[-window:]
        errors.append(forecast(train) - held)
    return float(np.mean(np.concatenate(errors) ** 2))


def test_naive_and_window_average_scores_equal_numpy_holdout_errors():
    rng = np.random.default_rng(3)
    series = [10 + np.cumsum(rng.normal(size=n)) for n in (40, 52, 61)]
    bank = Bank(1)
    bank.fit(frame({f"s{i}": y for i, y in enumerate(series)}))
    m = meta(bank)
    window = 8  # shortest 40: min(40 // 5, 8)
    cases = [({"model": "naive"}, lambda t: np.repeat(t[-1], window)),
             ({"model": "window_average", "window_size": 3}, lambda t: np.repeat(t[-3:].mean(), window)),
             ({"model": "window_average", "window_size": 7}, lambda t: np.repeat(t[-7:].mean(), window))]
    for expert, forecast in cases:
        score = score_of(m, expert)
        expected = holdout_mse(series, window, forecast)
        assert score["mse"] == pytest.approx(expected, rel=1e-12, abs=1e-12)
        assert score["validation_loss"] == score["mse"]
        assert score["validation_rows"] == 3 * window
    losses = [s["validation_loss"] for s in m["classical_bank"]["validation_scores"]]
    assert losses == sorted(losses)
    assert m["selected_expert"] == m["classical_bank"]["selected_expert"] == m["classical_bank"]["validation_scores"][0]["expert"]


def test_smape_mase_objective_with_season_length_zero_uses_seasonality_one():
    series = {"a": [3.0, 1, 4, 1, 5, 9, 2, 6, 5, 3], "b": [2.0, 7, 1, 8, 2, 8, 1, 8, 2, 8]}
    bank = Bank(0, validation_objective="owa_proxy")
    bank.fit(frame(series))
    window = 2
    train = [np.asarray(v)[:-window] for v in series.values()]
    held = np.concatenate([np.asarray(v)[-window:] for v in series.values()])
    forecast = np.concatenate([np.repeat(t[-1], window) for t in train])
    scale = np.concatenate([np.abs(np.diff(t)) for t in train]).mean()
    errors = np.abs(forecast - held)
    smape = np.mean(2 * errors / (np.abs(forecast) + np.abs(held)))
    score = score_of(meta(bank), {"model": "naive"})
    assert score["validation_loss"] == pytest.approx(0.5 * (smape + errors.mean() / scale), rel=1e-12)
    assert score["mse"] == pytest.approx(np.mean(errors ** 2), rel=1e-12)


def test_periodic_panel_selects_seasonal_naive_and_repeats_the_last_season():
    season = np.array([5.0, 7, 3, 9, 4, 8, 6, 2, 10, 1, 11, 12])
    series = {f"s{k}": np.tile(season + 3 * k, 5) for k in range(3)}
    bank = Bank(12)
    bank.fit(frame(series))
    m = meta(bank)
    assert m["selected_expert"] == {"model": "seasonal_naive", "season_length": 12}
    first = m["classical_bank"]["validation_scores"][0]
    assert first["expert"] == m["selected_expert"] and first["validation_loss"] == 0.0 and first["mse"] == 0.0
    result = bank.predict(15)
    predictions = result.predictions()
    assert len(predictions) == 45
    assert {p[3] for p in predictions} == {"autostats_bank"}
    for k in range(3):
        got = [p[4] for p in predictions if p[0] == f"s{k}"]
        np.testing.assert_array_equal(got, np.tile(season + 3 * k, 2)[:15])
    last = [p for p in predictions if p[0] == "s0"]
    assert last[0][1].startswith("2024-03-01") and [p[2] for p in last] == list(range(1, 16))


def test_fit_errors_name_the_bank_and_keep_the_earlier_selection():
    bank = Bank(1)
    bank.fit(frame({"a": [1.0, 2.0, 3.0, 4.0, 5.0, 6.0]}))
    before = bank.metadata_json()
    prediction = bank.predict(2).predictions()
    nan_frame = z.ForecastFrame([("a", "2024-01-01", 1.0), ("a", "2024-01-02", float("nan"))], "D",
                                allow_missing_targets=True)
    with invalid("autostats_bank requires observed finite targets; drop missing target rows or use a model that "
                 "supports allow_missing_targets"):
        bank.fit(nan_frame)
    with invalid("classical expert bank requires at least two rows per series for a real holdout"):
        bank.fit(frame({"a": [1.0, 2.0, 3.0], "b": [1.0]}))
    assert bank.metadata_json() == before
    assert bank.predict(2).predictions() == prediction


def test_hostile_horizon_is_a_memory_error():
    bank = Bank(1)
    bank.fit(frame({"a": [1.0, 2.0, 3.0, 4.0, 5.0, 6.0]}))
    with pytest.raises(MemoryError):
        bank.predict(2**62)
    with pytest.raises(OverflowError):
        bank.predict(-1)


def test_ctrl_c_stops_a_long_fit_and_keeps_the_bank_unfitted():
    from isolated_run import assert_prints_ok

    script = '''
import json, os, subprocess
import numpy as np
import zandrel._native as z
rng = np.random.default_rng(0)
days = [str(np.datetime64("2020-01-01") + k) for k in range(120)]
rows = [(f"s{i}", days[k], float(v)) for i in range(3000) for k, v in enumerate(np.cumsum(rng.normal(size=120)))]
frame = z.ForecastFrame(rows, "D")
bank = z.AutoStatsBank(12)
# scoring twenty experts on three thousand series takes many seconds
subprocess.Popen(["sh", "-c", "sleep 0.3; kill -INT %d" % os.getpid()])
try:
    bank.fit(frame)
except KeyboardInterrupt:
    assert json.loads(bank.metadata_json())["selected_expert"] is None
    print("ok")
else:
    raise SystemExit("not interrupted")
'''
    assert_prints_ok(script, timeout=120)
