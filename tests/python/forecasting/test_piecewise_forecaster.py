"""PiecewiseLinearSeasonalForecaster construction: the signature, argument conversion in signature order,
option texts and their aliases, the levels test, and the validation rules with their messages."""
import inspect
import re

import numpy as np
import pytest

from zandrel import _native as z

P = z.PiecewiseLinearSeasonalForecaster
SIGNATURE = (
    'PiecewiseLinearSeasonalForecaster(growth="linear", component_mode="additive", changepoints=25, '
    'changepoint_range=1.0, changepoint_timestamps=None, yearly_fourier_order=0, weekly_fourier_order=3, '
    'daily_fourier_order=0, auto_yearly_seasonality=True, auto_weekly_seasonality=True, '
    'auto_daily_seasonality=True, custom_seasonalities=None, changepoint_l2_regularization=0.05, '
    'changepoint_l1_regularization=0.0, seasonality_l2_regularization=0.01, yearly_l2_regularization=None, '
    'weekly_l2_regularization=None, daily_l2_regularization=None, event_l2_regularization=0.01, '
    'regressor_l2_regularization=0.01, event_l2_regularization_by_name=None, '
    'regressor_l2_regularization_by_name=None, events=None, event_mode=None, extra_regressors=None, '
    'regressor_modes=None, extra_regressor_monotonic_constraints=None, regressor_standardization="auto", '
    'future_regressors=None, future_regressors_by_series=None, trend_adjustments=None, '
    'trend_adjustments_by_series=None, residual_shock_window=0, residual_shock_scale=0.0, '
    'residual_shock_decay=1.0, prediction_interval_levels=None, quantile_levels=None, uncertainty_samples=0, '
    'trend_uncertainty_policy="laplace", trend_uncertainty_scale=1.0, coefficient_uncertainty_scale=1.0, '
    'uncertainty_seed=14172296343723622691, cap=None, floor=0.0, cap_regressor=None, floor_regressor=None, '
    'fit_loss="squared", huber_delta=1.345, irls_iterations=5)'
)
LEVELS_MESSAGE = "prediction interval levels must be finite values between 0 and 1"


def exactly(message):
    return "^" + re.escape(message) + "$"


def invalid(message):
    return pytest.raises(ValueError, match=exactly("invalid input: " + message))


def test_signature_and_defaults():
    assert P.__text_signature__ == SIGNATURE[len("PiecewiseLinearSeasonalForecaster"):]
    params = inspect.signature(P).parameters
    assert len(params) == 49
    assert params["uncertainty_seed"].default == 14172296343723622691
    assert params["growth"].default == "linear"
    assert isinstance(P(), P)
    # Every parameter may be given by position: the defaults written out in order construct too.
    assert isinstance(P(*[p.default for p in params.values()]), P)


def test_methods_in_table_order_with_their_signatures():
    methods = [name for name in vars(P) if not name.startswith("_")]
    assert methods == ["fit", "predict", "metadata_json", "to_json", "components_json", "history_components_json",
                       "samples_json", "quantiles_json", "from_json"]
    assert str(inspect.signature(P.quantiles_json)) == (
        "(self, /, horizon, quantile_levels=None, future_regressors=None, future_regressors_by_series=None, "
        "uncertainty_samples=None, trend_adjustments=None, trend_adjustments_by_series=None)")
    assert str(inspect.signature(P.components_json)) == (
        "(self, /, horizon, future_regressors=None, future_regressors_by_series=None, trend_adjustments=None, "
        "trend_adjustments_by_series=None)")
    assert str(inspect.signature(P.history_components_json)) == "(self, /)"
    assert str(inspect.signature(P.metadata_json)) == "(self, /)"


@pytest.mark.parametrize(
    "kwargs",
    [
        dict(growth=" LOGISTIC ", cap=10.0),
        dict(growth="\u2003Flat\u00a0"),
        dict(growth=""),
        dict(growth="linear", cap=0.0),
        dict(growth="logistic", cap_regressor="capacity"),
        dict(component_mode="  MultiPlicative "),
        dict(fit_loss="   "),
        dict(fit_loss="L2"),
        dict(fit_loss="least-squares"),
        dict(fit_loss="Robust"),
        dict(regressor_standardization="OFF"),
        dict(regressor_standardization="false"),
        dict(trend_uncertainty_policy="Gaussian"),
        dict(changepoint_range=1.0),
        dict(changepoint_range=5e-324),
        dict(uncertainty_seed=18446744073709551615),
        dict(uncertainty_seed=0),
        dict(changepoint_timestamps=["2024-01-01", "2024-02-01 06:00"]),
        dict(changepoint_timestamps=[]),
        dict(custom_seasonalities=[("monthly", 30.5, 3, "multiplicative", "on", 0.5), ("q", 91, 1, None, None, None)]),
        dict(events=[("holiday", "2024-01-01", -1, 1), ("holiday", "2024-12-25", None, None)]),
        dict(event_mode="Multiplicative"),
        dict(extra_regressors=("a", "b"), regressor_modes={"a": "MULTIPLICATIVE"},
             extra_regressor_monotonic_constraints={"a": -1, "b": 0}, regressor_l2_regularization_by_name={"b": 0}),
        dict(events=[("h", "2024-01-01", 0, 0)], event_l2_regularization_by_name={"h": 0.25}),
        dict(future_regressors={"temp": [1.0, 2]}, future_regressors_by_series={"s1": {"temp": np.array([3.0])}}),
        dict(trend_adjustments={1: 1.1, np.int64(3): 2}, trend_adjustments_by_series={"s1": {2: 0.5}}),
        dict(prediction_interval_levels=[0.8, 0.95], quantile_levels=(0.1, 0.5, 0.9)),
        dict(auto_yearly_seasonality=np.bool_(False), huber_delta=np.float64(2.0), irls_iterations=np.int64(0)),
        dict(yearly_fourier_order=0, weekly_fourier_order=0, daily_fourier_order=0, changepoints=0),
    ],
)
def test_accepted(kwargs):
    assert isinstance(P(**kwargs), P)


@pytest.mark.parametrize(
    "kwargs, message",
    [
        (dict(growth="Exponential"), "growth must be 'linear', 'flat', or 'logistic', got \"exponential\""),
        (dict(fit_loss="absolute"), "fit_loss must be 'squared' or 'huber', got \"absolute\""),
        (dict(component_mode=" Multi-Plicative"),
         "component_mode must be 'additive' or 'multiplicative', got \"multi_plicative\""),
        (dict(fit_loss="least squares"), "fit_loss must be 'squared' or 'huber', got \"least squares\""),
        (dict(component_mode="mult"), "component_mode must be 'additive' or 'multiplicative', got \"mult\""),
        (dict(event_mode="mult"), "component_mode must be 'additive' or 'multiplicative', got \"mult\""),
        (dict(custom_seasonalities=[("m", 30.0, 2, "mult", None, None)]),
         "component_mode must be 'additive' or 'multiplicative', got \"mult\""),
        (dict(extra_regressors=["a"], regressor_modes={"a": "mult"}),
         "component_mode must be 'additive' or 'multiplicative', got \"mult\""),
        (dict(regressor_standardization="yes"), "regressor_standardization must be 'auto' or 'none', got \"yes\""),
        (dict(trend_uncertainty_policy="Cauchy"), "trend_uncertainty_policy must be 'laplace' or 'normal', got \"cauchy\""),
        (dict(growth=' Say "hi"\\\t'), "growth must be 'linear', 'flat', or 'logistic', got \"say \\\"hi\\\"\\\\\""),
        (dict(growth="a\nb"), "growth must be 'linear', 'flat', or 'logistic', got \"a\\nb\""),
        (dict(growth="ÄB"), "growth must be 'linear', 'flat', or 'logistic', got \"Äb\""),
        (dict(prediction_interval_levels=[0.8, 1.0]), LEVELS_MESSAGE),
        (dict(prediction_interval_levels=[-0.0]), LEVELS_MESSAGE),
        (dict(quantile_levels=[0.5, 1.5]), LEVELS_MESSAGE),
        (dict(quantile_levels=[float("nan")]), LEVELS_MESSAGE),
    ],
)
def test_option_and_level_messages_have_no_prefix(kwargs, message):
    with pytest.raises(ValueError, match=exactly(message)):
        P(**kwargs)


# One failing case per validation rule, in the order the rules are checked.
RULES = [
    (dict(changepoint_range=0.0), "changepoint_range must be finite and in (0, 1]"),
    (dict(changepoint_range=1.0000001), "changepoint_range must be finite and in (0, 1]"),
    (dict(changepoint_l2_regularization=-1e-300), "changepoint_l2_regularization must be a finite nonnegative value"),
    (dict(changepoint_l1_regularization=float("inf")), "changepoint_l1_regularization must be a finite nonnegative value"),
    (dict(huber_delta=0.0), "huber_delta must be a finite positive value"),
    (dict(seasonality_l2_regularization=float("nan")), "seasonality_l2_regularization must be a finite nonnegative value"),
    (dict(yearly_l2_regularization=float("nan")), "yearly_l2_regularization must be a finite nonnegative value"),
    (dict(weekly_l2_regularization=-1), "weekly_l2_regularization must be a finite nonnegative value"),
    (dict(daily_l2_regularization=-1), "daily_l2_regularization must be a finite nonnegative value"),
    (dict(event_l2_regularization=-1), "event_l2_regularization must be a finite nonnegative value"),
    (dict(regressor_l2_regularization=-1), "regressor_l2_regularization must be a finite nonnegative value"),
    (dict(trend_uncertainty_scale=-1), "trend_uncertainty_scale must be a finite nonnegative value"),
    (dict(coefficient_uncertainty_scale=-1), "coefficient_uncertainty_scale must be a finite nonnegative value"),
    (dict(changepoint_timestamps=["2024-01-01", "2024-01-01 00:00:00"]), "changepoint_timestamps must be unique"),
    (dict(custom_seasonalities=[("", 7.0, 1, None, None, None)]), "custom seasonality names must not be empty"),
    (dict(custom_seasonalities=[("m", 7.0, 1, None, None, None), ("m", -1.0, 0, None, None, None)]),
     "custom seasonality names must be unique"),
    (dict(custom_seasonalities=[("m", 0.0, 1, None, None, None)]), "custom seasonality m period_days must be a positive finite value"),
    (dict(custom_seasonalities=[("m", 7.0, 0, None, None, None)]), "custom seasonality m fourier_order must be positive"),
    (dict(custom_seasonalities=[("m", 7.0, 1, None, "", None)]), "custom seasonality m condition_name must not be empty"),
    (dict(custom_seasonalities=[("m", 7.0, 1, None, None, -1.0)]),
     "custom seasonality m l2_regularization must be a finite nonnegative value"),
    (dict(events=[("", "2024-01-01", 0, 0)]), "piecewise seasonal event names must not be empty"),
    (dict(events=[("h", "2024-01-01", 2, 1)]), "piecewise seasonal event h lower_window must be <= upper_window"),
    (dict(extra_regressors=["a", "", "b"]), "extra regressor names must not be empty"),
    (dict(extra_regressors=["a", "a"]), "extra regressor names must be unique"),
    (dict(regressor_modes={"": "additive"}), "regressor mode names must not be empty"),
    (dict(regressor_modes={"x": "additive"}), "regressor mode x does not match an extra regressor"),
    (dict(extra_regressor_monotonic_constraints={"": 1}), "extra regressor monotonic constraint names must not be empty"),
    (dict(extra_regressor_monotonic_constraints={"x": 1}),
     "extra regressor monotonic constraint x does not match an extra regressor"),
    (dict(extra_regressors=["a"], extra_regressor_monotonic_constraints={"a": -128}),
     "extra regressor monotonic constraints must be -1, 0, or 1"),
    (dict(future_regressors={"": [1.0]}), "future regressor names must not be empty"),
    (dict(future_regressors={"t": [1.0, float("inf")]}), "future regressor t values must be finite"),
    (dict(future_regressors_by_series={"": {}}), "future regressor series ids must not be empty"),
    (dict(future_regressors_by_series={"s": {"": [1.0]}}), "per-series future regressor names must not be empty"),
    (dict(future_regressors_by_series={"s": {"t": [float("nan")]}}),
     "per-series future regressor t for series s values must be finite"),
    (dict(trend_adjustments={0: 1.0}), "trend_adjustments horizon keys must be positive"),
    (dict(trend_adjustments={1: 0.0}), "trend_adjustments multipliers must be positive finite values"),
    (dict(trend_adjustments_by_series={"": {1: 1.0}}), "trend adjustment series ids must not be empty"),
    (dict(trend_adjustments_by_series={"s1": {3: 0.0}}),
     "trend_adjustments_by_series[s1] multipliers must be positive finite values"),
    (dict(residual_shock_scale=-1), "residual_shock_scale must be a finite nonnegative value"),
    (dict(residual_shock_decay=1.5), "residual_shock_decay must be finite and in [0, 1]"),
    (dict(event_l2_regularization_by_name={"": 1.0}), "event l2 regularization names must not be empty"),
    (dict(event_l2_regularization_by_name={"h": 1.0}), "event l2 regularization h does not match a configured event"),
    (dict(events=[("h", "2024-01-01", 0, 0)], event_l2_regularization_by_name={"h": -1.0}),
     "event l2 regularization h must be a finite nonnegative value"),
    (dict(regressor_l2_regularization_by_name={"": 1.0}), "regressor l2 regularization names must not be empty"),
    (dict(regressor_l2_regularization_by_name={"a": 1.0}), "regressor l2 regularization a does not match an extra regressor"),
    (dict(extra_regressors=["a"], regressor_l2_regularization_by_name={"a": float("nan")}),
     "regressor l2 regularization a must be a finite nonnegative value"),
    (dict(prediction_interval_levels=[0.8, 0.8]), "prediction interval levels must be unique"),
    (dict(prediction_interval_levels=[0.8, 0.8000000000001]), "prediction interval levels must be unique"),
    (dict(quantile_levels=[0.1, 0.1 + 1e-13]), "quantile levels must be unique"),
    (dict(floor=float("inf")), "piecewise seasonal floor must be finite"),
    (dict(cap_regressor=""), "cap_regressor must not be empty"),
    (dict(floor_regressor=""), "floor_regressor must not be empty"),
    (dict(growth="logistic"), "logistic piecewise seasonal growth requires cap or cap_regressor"),
    (dict(growth="logistic", cap=0.0), "logistic piecewise seasonal cap must be finite and greater than floor"),
    (dict(growth="logistic", cap=5.0, floor=5.0, cap_regressor="c"),
     "logistic piecewise seasonal cap must be finite and greater than floor"),
]


@pytest.mark.parametrize("kwargs, message", RULES)
def test_validation_rules(kwargs, message):
    with invalid(message):
        P(**kwargs)


def test_first_failing_rule_wins():
    # huber_delta is checked after changepoint_range, whatever the loss.
    with invalid("changepoint_range must be finite and in (0, 1]"):
        P(huber_delta=0.0, changepoint_range=0.0)
    with invalid("huber_delta must be a finite positive value"):
        P(huber_delta=0.0, fit_loss="squared", prediction_interval_levels=[0.5, 0.5])
    # Quantile levels are validated too, after interval levels and before the floor.
    with invalid("quantile levels must be unique"):
        P(quantile_levels=[0.3, 0.3], floor=float("nan"))


def test_stage_order():
    # The levels test runs before the option texts; option texts before timestamps; timestamps before rules.
    with pytest.raises(ValueError, match=exactly(LEVELS_MESSAGE)):
        P(growth="bogus", prediction_interval_levels=[1.0])
    with pytest.raises(ValueError, match="^growth must be"):
        P(growth="bogus", changepoint_timestamps=["not a time"])
    with invalid("forecast timestamp not a time is not parseable"):
        P(changepoint_timestamps=["not a time"], changepoint_range=0.0)
    with invalid("forecast timestamp tomorrow is not parseable"):
        P(events=[("h", "tomorrow", 0, 0)], event_mode="mult")
    with pytest.raises(ValueError, match="^component_mode must be"):
        P(custom_seasonalities=[("m", 7.0, 1, "mult", None, None)], events=[("h", "tomorrow", 0, 0)])


@pytest.mark.parametrize(
    "kwargs, error, pattern",
    [
        (dict(growth=None), TypeError, "^argument 'growth': "),
        (dict(changepoints=2.0), TypeError, "^argument 'changepoints': "),
        (dict(changepoints=-1), OverflowError, None),
        (dict(uncertainty_seed=2**64), OverflowError, None),
        (dict(uncertainty_seed=-1), OverflowError, None),
        (dict(auto_daily_seasonality=1), TypeError, "^argument 'auto_daily_seasonality': "),
        (dict(changepoint_timestamps="2024-01-01"), TypeError, "^argument 'changepoint_timestamps': .*str"),
        (dict(extra_regressors="ab"), TypeError, "^argument 'extra_regressors': "),
        (dict(custom_seasonalities=[["m", 7.0, 1, None, None, None]]), TypeError, "^argument 'custom_seasonalities': "),
        (dict(custom_seasonalities=[("m", 7.0, 1.5, None, None, None)]), TypeError, "^argument 'custom_seasonalities': "),
        (dict(events=[("h", "2024-01-01", 0)]), ValueError, exactly("expected tuple of length 4, but got tuple of length 3")),
        (dict(events=[("h", "2024-01-01", 2**31, 0)]), OverflowError, None),
        (dict(events=[("h", "2024-01-01", 0, -2**31 - 1)]), OverflowError, None),
        (dict(extra_regressor_monotonic_constraints={"a": 128}), OverflowError, None),
        (dict(regressor_modes=[("a", "additive")]), TypeError, "^argument 'regressor_modes': "),
        (dict(regressor_modes={1: "additive"}), TypeError, "^argument 'regressor_modes': "),
        (dict(trend_adjustments={1.5: 1.0}), TypeError, "^argument 'trend_adjustments': "),
        (dict(trend_adjustments={-1: 1.0}), OverflowError, None),
        (dict(future_regressors={"t": "12"}), TypeError, "^argument 'future_regressors': "),
        (dict(cap="10"), TypeError, "^argument 'cap': "),
        (dict(floor=None), TypeError, "^argument 'floor': "),
        (dict(huber_delta=None), TypeError, "^argument 'huber_delta': "),
    ],
)
def test_conversion_failures(kwargs, error, pattern):
    with pytest.raises(error, match=pattern):
        P(**kwargs)


def test_later_conversion_failure_wins_over_earlier_bad_values():
    # growth, changepoint_range and the timestamps are all bad, but irls_iterations (last) fails to convert.
    with pytest.raises(TypeError, match="^argument 'irls_iterations': "):
        P(growth="bogus", changepoint_range=0.0, changepoint_timestamps=["x"], prediction_interval_levels=[2.0],
          irls_iterations=1.5)
    with pytest.raises(TypeError, match="^argument 'floor_regressor': "):
        P(events=[("", "2024-01-01", 3, 1)], floor_regressor=7)


def test_positional_and_keyword_matching():
    with pytest.raises(TypeError):
        P("linear", growth="flat")
    with pytest.raises(TypeError):
        P(not_an_argument=1)
    with pytest.raises(TypeError):
        P(*range(50))
    with invalid("logistic piecewise seasonal growth requires cap or cap_regressor"):
        P("logistic")


def test_dict_values_are_converted_when_read():
    class Flaky:
        def __float__(self):
            raise RuntimeError("boom")

    with pytest.raises(RuntimeError, match="^boom$"):
        P(future_regressors={"t": [Flaky()]})
