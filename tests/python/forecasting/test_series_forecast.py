"""utility_series_forecast: model names and aliases, the parameter readers and their messages, the order of
failures, its own defaults, and agreement with the forecaster classes on the same one-series frame."""
import inspect
import re

import numpy as np
import pytest

from zandrel import _native as z

forecast = z.utility_series_forecast


def invalid(message):
    return pytest.raises(ValueError, match="^" + re.escape("invalid input: " + message) + "$")


def single_frame(values):
    stamps = np.datetime64("1970-01-01") + np.arange(len(values))
    return z.ForecastFrame([("__single__", str(t), float(v)) for t, v in zip(stamps, values)], "D")


def class_forecast(model, values, horizon):
    model.fit(single_frame(values))
    return [p[4] for p in model.predict(horizon).predictions()]


VALUES = [3.0, 4.5, 4.0, 6.0, 5.5, 7.0, 8.5, 7.5, 9.0, 10.5, 10.0, 12.0, 11.0, 13.5]


def test_signature():
    assert str(inspect.signature(forecast)) == "(model, values, horizon, params_json=None)"


def test_naive_and_absent_parameters():
    want = [2.0, 2.0]
    for params in ({}, dict(params_json=None), dict(params_json="{}"), dict(params_json="[1, 2]"),
                   dict(params_json="null"), dict(params_json='"text"')):
        got = forecast("naive", [1, 5, 2.0], 2, **params)
        assert got == want and type(got) is list and all(type(v) is float for v in got)
    assert forecast("naive", np.array([1.0, 2.0]), 1) == [2.0]
    assert forecast("naive", (1, 2, 7), 3) == [7.0] * 3


@pytest.mark.parametrize("name, params, model", [
    ("seasonal_naive", '{"season_length": 3}', lambda: z.SeasonalNaiveForecaster(3)),
    ("seasonal-naive", None, lambda: z.SeasonalNaiveForecaster(1)),
    ("theta", None, lambda: z.ThetaForecaster(theta=2.0, alpha=0.5)),
    ("theta", '{"theta": 3, "alpha": 0.25}', lambda: z.ThetaForecaster(theta=3.0, alpha=0.25)),
    ("optimized-theta", None, lambda: z.OptimizedThetaForecaster(theta_grid=[1.0, 2.0], alpha_grid=[0.2, 0.5, 0.8])),
    ("ets", '{"alpha": null, "beta": 0.2}', lambda: z.ETSForecaster(alpha=0.5, beta=0.2)),
    ("ets", '{"gamma": 0.1, "season_length": 4}', lambda: z.ETSForecaster(gamma=0.1, season_length=4)),
    ("arima", '{"p": 2, "d": 1, "q": 1}', lambda: z.ArimaForecaster(2, 1, 1)),
    ("auto-arima", '{"max_q": 0}', lambda: z.AutoARIMAForecaster(max_q=0)),
    ("local-linear-trend-kalman", '{"observation_variance": 2}', lambda: z.KalmanForecaster(observation_variance=2.0)),
    ("local_level_kalman", None, lambda: z.LocalLevelKalmanForecaster()),
    ("self-tuning-kalman", '{"validation_window": 2}', lambda: z.AutoKalmanForecaster(validation_window=2)),
    ("auto-local-level-kalman", '{"observation_variance_grid": [1, 3]}',
     lambda: z.AutoLocalLevelKalmanForecaster(observation_variance_grid=[1.0, 3.0])),
])
def test_models_agree_with_their_classes(name, params, model):
    got = forecast(name, VALUES, 4, params)
    assert got == class_forecast(model(), VALUES, 4)
    assert len(got) == 4


def test_aliases_select_the_same_model():
    assert forecast("self-tuning-kalman", VALUES, 3) == forecast("auto_kalman", VALUES, 3) == forecast(
        "self_tuning_kalman", VALUES, 3)
    assert forecast("kalman", VALUES, 2) == forecast("local_linear_trend_kalman", VALUES, 2)
    assert forecast("auto_arima", VALUES, 2) == forecast("auto-arima", VALUES, 2)


@pytest.mark.parametrize("name, quoted", [
    ("Naive", '"Naive"'), ("sarima", '"sarima"'), ("auto-kalman", '"auto-kalman"'), (" naive", '" naive"'),
    ('say "hi"\\\n', '"say \\"hi\\"\\\\\\n"'),
])
def test_unknown_names(name, quoted):
    with invalid("unknown utility series forecast model " + quoted):
        forecast(name, [1.0, 2.0], 1)


def test_frame_checks_come_before_the_model_name():
    with invalid("forecast frame must contain at least one row"):
        forecast("Naive", [], 1)
    with invalid("forecast targets must be finite unless allow_missing_targets is enabled"):
        forecast("naive", [1.0, float("nan")], 1)
    with invalid("forecast targets must not be infinite"):
        forecast("sarima", [1.0, float("inf")], 1)
    with pytest.raises(TypeError, match="values"):
        forecast("naive", "123", 1)


def test_invalid_json_is_reported_without_prefix():
    for text in ('{"alpha": 0.3', "", "{} x"):
        with pytest.raises(ValueError) as caught:
            forecast("ets", [1.0, 2.0], 1, text)
        assert str(caught.value).startswith("params_json must be valid JSON: ")
    with pytest.raises(TypeError, match="params_json"):
        forecast("ets", [1.0, 2.0], 1, 5)


@pytest.mark.parametrize("name, params, message", [
    ("ets", '{"alpha": "0.3"}', "parameter alpha must be numeric"),
    ("ets", '{"gamma": 0.2}', "ETS gamma requires season_length"),
    ("ets", '{"gamma": 0.2, "season_length": 2.0}', "parameter season_length must be a nonnegative integer"),
    ("seasonal_naive", '{"season_length": 7.0}', "parameter season_length must be a nonnegative integer"),
    ("seasonal_naive", '{"season_length": -1}', "parameter season_length must be a nonnegative integer"),
    ("seasonal_naive", '{"season_length": 1e2}', "parameter season_length must be a nonnegative integer"),
    ("seasonal_naive", '{"season_length": 0}', "season_length must be positive"),
    ("seasonal_naive", '{"season_length": 7}',
     "series __single__ has 3 rows; seasonal_naive requires at least 7 rows for one complete requested season"),
    ("optimized_theta", '{"theta_grid": 2}', "parameter theta_grid must be a numeric array"),
    ("optimized_theta", '{"theta_grid": [1, "2"]}', "parameter theta_grid must contain only numbers"),
    ("optimized_theta", '{"theta_grid": [1], "alpha_grid": [true]}', "parameter alpha_grid must contain only numbers"),
    ("optimized_theta", '{"theta_grid": []}', "theta_grid must not be empty"),
    ("arima", '{"p": 9}', "ARIMA p must be <= 8"),
    ("arima", '{"p": 9, "d": "1"}', "parameter d must be a nonnegative integer"),
    ("arima", '{"p": 3}', "series __single__ has 3 rows, which cannot support requested ARIMA(3,0,0); maximum "
                          "supported order is ARIMA(2,0,0)"),
    ("auto_kalman", '{"validation_window": 0}', "auto_kalman validation_window must be positive when provided"),
    ("auto_kalman", '{"level_process_variance_grid": {}}', "parameter level_process_variance_grid must be a numeric array"),
    ("local_level_kalman", '{"observation_variance": -1}', "observation_variance must be positive and finite"),
])
def test_parameter_and_model_failures(name, params, message):
    with invalid(message):
        forecast(name, [1.0, 2.0, 4.0], 2, params)


def test_parameter_readers_accept_json_numbers():
    # Integers, negative integers and fractions all read as numbers; extra keys are ignored.
    got = forecast("theta", VALUES, 2, '{"theta": 3, "alpha": 0.25, "unused": "x", "p": [1]}')
    assert got == forecast("theta", VALUES, 2, '{"theta": 3.0, "alpha": 25e-2}')
    assert forecast("optimized_theta", VALUES, 1, '{"theta_grid": [1, 2.5], "alpha_grid": [0.5]}') == class_forecast(
        z.OptimizedThetaForecaster(theta_grid=[1.0, 2.5], alpha_grid=[0.5]), VALUES, 1)


def test_horizons():
    with invalid("forecast horizon must be positive"):
        forecast("naive", [1.0], 0)
    with invalid("series __single__ has 1 rows, which cannot support requested ARIMA(1,0,0); maximum supported "
                 "order is ARIMA(0,0,0)"):
        forecast("arima", [1.0], 0)
    with pytest.raises(OverflowError):
        forecast("naive", [1.0], -1)
    assert forecast("arima", [2.0, 4.0, 3.0, 5.0], 5, '{"p": 0}') == [3.5] * 5
