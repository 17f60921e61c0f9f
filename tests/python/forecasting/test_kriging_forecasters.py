"""KrigingForecaster and SpatialPiecewiseKrigingForecaster: construction and its messages, the
leave-one-series-out forecast and the residual corrections against NumPy solves of the bordered
ordinary-kriging system, the three spatial modes, neighbour fallback, logistic bounds and metadata."""
import datetime
import inspect
import json
import re
from statistics import NormalDist

import numpy as np
import pytest

from zandrel import _native as z

K = z.KrigingForecaster
S = z.SpatialPiecewiseKrigingForecaster
P = z.PiecewiseLinearSeasonalForecaster
START = datetime.datetime(2024, 1, 1)
LINE = [("a", 0.0, 0.0), ("b", 1.0, 0.0), ("c", 2.5, 0.0)]


def stamp(days):
    return (START + datetime.timedelta(days=days)).strftime("%Y-%m-%dT%H:%M:%S")


def panel(values_by_series, covariates=None, **options):
    rows, covs = [], []
    for series, values in values_by_series.items():
        for k, v in enumerate(values):
            rows.append((series, stamp(k), float(v)))
            if covariates is not None:
                covs.append(covariates(series, k))
    if covariates is not None:
        options["row_covariates"] = covs
    return z.ForecastFrame(rows, "D", **options)


def noisy(n, level, slope, seed):
    rng = np.random.default_rng(seed)
    t = np.arange(n, dtype=float)
    return level + slope * t + np.sin(2 * np.pi * t / 7) + rng.normal(0.0, 0.4, n)


def invalid(message):
    return pytest.raises(ValueError, match="^" + re.escape("invalid input: " + message) + "$")


def exactly(message):
    return pytest.raises(ValueError, match="^" + re.escape(message) + "$")


def records(result):
    return json.loads(result.to_json())["records"]


def variogram(h, rng=1.0, sill=1.0, nugget=0.0, model="exponential"):
    r = np.asarray(h, dtype=float) / rng
    shape = {"exponential": 1.0 - np.exp(-r), "gaussian": 1.0 - np.exp(-r * r),
             "spherical": np.where(r < 1.0, 1.5 * r - 0.5 * r ** 3, 1.0), "linear": r}[model]
    return nugget + sill * shape


def ordinary_kriging(points, values, target, **settings):
    """Estimate and variance at `target` from the bordered system [[G, 1], [1', 0]] [w; mu] = [g0; 1], with a
    zero diagonal."""
    p = np.asarray(points, dtype=float)
    n = len(p)
    d = np.hypot(p[:, None, 0] - p[None, :, 0], p[:, None, 1] - p[None, :, 1])
    a = np.zeros((n + 1, n + 1))
    a[:n, :n] = variogram(d, **settings)
    np.fill_diagonal(a[:n, :n], 0.0)
    a[:n, n] = a[n, :n] = 1.0
    rhs = np.append(variogram(np.hypot(p[:, 0] - target[0], p[:, 1] - target[1]), **settings), 1.0)
    solution = np.linalg.solve(a, rhs)
    return float(solution[:n] @ np.asarray(values, dtype=float)), float(solution @ rhs)


def leave_one_out(points, values, k, **settings):
    keep = [j for j in range(len(points)) if j != k]
    return ordinary_kriging([points[j] for j in keep], [values[j] for j in keep], points[k], **settings)


# ---- class shapes


def test_class_shapes():
    assert K.__text_signature__ == (
        '(coordinates, range=1.0, nugget=1.0e-9, sill=1.0, variogram_model="exponential", drift="ordinary", '
        'anisotropy_angle_degrees=0.0, anisotropy_scaling=1.0, max_neighbors=None, min_neighbors=1, '
        'max_distance=None, backend="cpu")')
    assert S.__text_signature__ == (
        '(coordinates, mode="residual_kriging", spatial_regressors=None, range=1.0, nugget=1.0e-6, sill=1.0, '
        'variogram_model="exponential", drift="ordinary", anisotropy_angle_degrees=0.0, anisotropy_scaling=1.0, '
        'max_neighbors=None, min_neighbors=1, max_distance=None, residual_shrinkage=1.0, '
        'allow_neighbor_fallback=False, piecewise_config_json=None, backend="cpu")')
    for cls in (K, S):
        assert [m for m in vars(cls) if not m.startswith("_")] == ["fit", "predict", "metadata_json"]
        assert str(inspect.signature(cls.fit)) == "(self, /, frame)"
        assert str(inspect.signature(cls.predict)) == "(self, /, horizon)"
        assert str(inspect.signature(cls.metadata_json)) == "(self, /)"
    with pytest.raises(TypeError):
        K.predict(S(LINE), 1)


# ---- KrigingForecaster: construction


def test_kriging_metadata_shows_the_settings_in_force():
    meta = json.loads(K([("a", 0.0, 0.0), ("b", 1.0, 0.0)]).metadata_json())
    assert meta == {
        "anisotropy_angle_degrees": 0.0, "anisotropy_scaling": 1.0,
        "backend": {"available": meta["backend"]["available"], "requested": "cpu", "selected": "cpu"},
        "drift": "ordinary", "max_distance": None, "max_neighbors": None, "min_neighbors": 1, "model": "kriging",
        "nugget": 1e-9, "range": 1.0, "series_count": 2, "sill": 1.0, "target_policy": "leave_one_series_out",
        "variogram_model": "exponential",
    }
    custom = json.loads(K(LINE, range=2.0, sill=3.0, variogram_model="Gauss", drift="Universal-Linear",
                          max_neighbors=4, min_neighbors=3, max_distance=9.5).metadata_json())
    assert (custom["variogram_model"], custom["drift"], custom["max_neighbors"], custom["min_neighbors"],
            custom["max_distance"], custom["range"], custom["sill"]) == ("gaussian", "linear", 4, 3, 9.5, 2.0, 3.0)


def test_a_repeated_series_id_keeps_its_last_point():
    model = K([("a", 0.0, 0.0), ("b", 1.0, 0.0), ("c", 2.5, 0.0), ("a", 5.0, 5.0)])
    assert json.loads(model.metadata_json())["series_count"] == 3
    values = {"a": [1.0, 2.0], "b": [3.0, 4.0], "c": [0.0, -1.0]}
    model.fit(panel(values))
    points = [(5.0, 5.0), (1.0, 0.0), (2.5, 0.0)]
    expected, _ = leave_one_out(points, [2.0, 4.0, -1.0], 1, nugget=1e-9)
    assert records(model.predict(1))[1]["prediction"] == pytest.approx(expected, rel=1e-12, abs=1e-12)


@pytest.mark.parametrize("coordinates, error, message", [
    ([("a", 0.0)], ValueError, "^expected tuple of length 3, but got tuple of length 2$"),
    ([["a", 0.0, 0.0]], TypeError, "coordinates"),
    ("abc", TypeError, "coordinates"),
    ([(1, 0.0, 0.0)], TypeError, "coordinates"),
    ([("a", "x", 0.0)], TypeError, "coordinates"),
    (None, TypeError, "coordinates"),
])
def test_coordinates_that_cannot_be_converted_are_refused(coordinates, error, message):
    for cls in (K, S):
        with pytest.raises(error, match=message):
            cls(coordinates)


@pytest.mark.parametrize("kwargs, message", [
    ({"coordinates": []}, "invalid input: kriging coordinates must not be empty"),
    ({"coordinates": [("a", 0.0, float("nan"))]}, "invalid input: kriging coordinate for series a must be finite"),
    ({"coordinates": [], "backend": "cuda"},
     "invalid input: requested compute backend cuda is not available in this build; available backends: "),
    ({"coordinates": LINE, "variogram_model": "cubic"},
     "unsupported kriging variogram_model cubic; expected exponential, gaussian, spherical, or linear"),
    ({"coordinates": LINE, "drift": "Quadratic"}, "unsupported kriging drift quadratic; expected ordinary or linear"),
    ({"coordinates": LINE, "range": 0.0}, "invalid input: range must be positive and finite"),
    ({"coordinates": LINE, "nugget": -1.0}, "invalid input: nugget must be finite and non-negative"),
])
def test_kriging_constructor_checks(kwargs, message):
    with pytest.raises(ValueError, match="^" + re.escape(message)):
        K(**kwargs)


def test_none_for_a_plain_argument_names_it():
    with pytest.raises(TypeError, match="range"):
        K(LINE, range=None)
    with pytest.raises(OverflowError):
        K(LINE, min_neighbors=-1)


# ---- KrigingForecaster: fit and predict

LINE_VALUES = {"a": [1.0, 2.0, 4.0], "b": [0.5, 1.5, -3.0], "c": [2.0, 2.0, 7.5]}


@pytest.mark.parametrize("settings", [
    {},
    {"range": 2.0, "sill": 1.5, "nugget": 0.1},
    {"variogram_model": "gaussian", "range": 1.7},
    {"variogram_model": "spherical", "range": 4.0},
])
def test_each_forecast_is_the_estimate_from_the_other_series_last_values(settings):
    model = K(LINE, **settings)
    model.fit(panel(LINE_VALUES))
    result = records(model.predict(3))
    points = [(x, y) for _, x, y in LINE]
    last = [v[-1] for v in LINE_VALUES.values()]
    numpy_settings = {"nugget": 1e-9, **{k: v for k, v in settings.items() if k != "variogram_model"}}
    numpy_settings["rng"] = numpy_settings.pop("range", 1.0)
    numpy_settings["model"] = settings.get("variogram_model", "exponential")
    assert len(result) == 9
    for k, series in enumerate("abc"):
        expected, _ = leave_one_out(points, last, k, **numpy_settings)
        rows = [r for r in result if r["series_id"] == series]
        assert [r["horizon"] for r in rows] == [1, 2, 3]
        assert [r["timestamp"] for r in rows] == [stamp(3), stamp(4), stamp(5)]
        assert {r["model"] for r in rows} == {"kriging"}
        for r in rows:
            assert r["prediction"] == pytest.approx(expected, rel=1e-12, abs=1e-12)


def test_a_series_own_value_does_not_move_its_forecast():
    def forecast(a_last):
        model = K(LINE)
        model.fit(panel({**LINE_VALUES, "a": [1.0, 2.0, a_last]}))
        return {r["series_id"]: r["prediction"] for r in records(model.predict(1))}
    first, second = forecast(4.0), forecast(-40.0)
    assert first["a"] == second["a"]
    assert first["b"] != second["b"]


def test_coordinates_beyond_the_panel_are_ignored_but_counted():
    model = K(LINE + [("far", 100.0, 100.0)])
    model.fit(panel({"a": [1.0, 2.0], "b": [3.0, 5.0]}))
    assert json.loads(model.metadata_json())["series_count"] == 4
    # two series: each forecast is the other's last value
    assert [r["prediction"] for r in records(model.predict(1))] == pytest.approx([5.0, 2.0], rel=1e-12)


@pytest.mark.parametrize("values, message", [
    ({"a": [1.0, 2.0, 3.0], "b": [1.0, 2.0]},
     "kriging requires a common panel cutoff timestamp; series b ends at 2024-01-02 00:00:00, expected "
     "2024-01-03 00:00:00"),
    ({"a": [1.0], "zz": [2.0]}, "missing kriging coordinate for series zz"),
])
def test_fit_refuses_panels_it_cannot_krige(values, message):
    model = K(LINE)
    with invalid(message):
        model.fit(panel(values))


def test_fit_refuses_missing_targets():
    rows = [("a", stamp(0), 1.0), ("a", stamp(1), float("nan")), ("b", stamp(0), 1.0), ("b", stamp(1), 2.0)]
    frame = z.ForecastFrame(rows, "D", allow_missing_targets=True)
    with invalid("kriging requires observed finite targets; drop missing target rows or use a model that "
                 "supports allow_missing_targets"):
        K(LINE).fit(frame)


def test_the_cutoff_message_names_the_series_and_both_ends():
    values = {"a": [1.0] * 5, "b": [1.0] * 4, "c": [1.0] * 5}
    with invalid("kriging requires a common panel cutoff timestamp; series b ends at 2024-01-04 00:00:00, "
                 "expected 2024-01-05 00:00:00"):
        K(LINE).fit(panel(values))


def test_a_single_series_fits_but_cannot_be_forecast():
    model = K(LINE)
    model.fit(panel({"a": [1.0, 2.0]}))
    with invalid("kriging leave-one-out requires at least two observations"):
        model.predict(1)


def test_predict_checks_horizon_then_fit_and_refuses_hostile_horizons():
    model = K(LINE)
    with invalid("forecast horizon must be positive"):
        model.predict(0)
    with invalid("forecaster must be fitted before predict"):
        model.predict(1)
    model.fit(panel(LINE_VALUES))
    with invalid("forecast horizon is too large"):
        model.predict(2 ** 31)
    with pytest.raises(ValueError, match="^invalid input: cannot hold 2147483647 forecast steps for 3 series"):
        model.predict(2 ** 31 - 1)
    with pytest.raises(OverflowError):
        model.predict(2 ** 64)


def test_a_failed_fit_keeps_the_previous_state():
    model = K(LINE)
    model.fit(panel(LINE_VALUES))
    before = model.predict(2).to_json()
    with pytest.raises(ValueError):
        model.fit(panel({"a": [1.0, 2.0], "b": [1.0]}))
    assert model.predict(2).to_json() == before


def test_neighbour_limits_reach_the_kriging():
    model = K(LINE, max_distance=0.5)
    model.fit(panel(LINE_VALUES))
    with invalid("kriging found 0 neighbors, but min_neighbors is 1"):
        model.predict(1)
    nearest = K(LINE, max_neighbors=1)
    nearest.fit(panel(LINE_VALUES))
    # one neighbour: the nearest other series' last value
    assert [r["prediction"] for r in records(nearest.predict(1))] == pytest.approx([-3.0, 4.0, -3.0], rel=1e-12)


# ---- SpatialPiecewiseKrigingForecaster: construction


@pytest.mark.parametrize("kwargs, message", [
    ({"coordinates": []}, "invalid input: spatial piecewise kriging coordinates must not be empty"),
    ({"coordinates": [("", 0.0, 0.0)]}, "invalid input: spatial piecewise kriging series ids must not be empty"),
    ({"coordinates": [("a", float("inf"), 0.0)]},
     "invalid input: spatial piecewise kriging coordinate for series a must be finite"),
    ({"mode": "kriging"},
     "unsupported spatial piecewise kriging mode kriging; expected kriged_regressors, residual_kriging, or hybrid"),
    ({"mode": " hybrid"},
     "unsupported spatial piecewise kriging mode  hybrid; expected kriged_regressors, residual_kriging, or hybrid"),
    ({"mode": "kriging", "variogram_model": "cubic"},
     "unsupported kriging variogram_model cubic; expected exponential, gaussian, spherical, or linear"),
    ({"residual_shrinkage": 1.5}, "invalid input: residual_shrinkage must be finite and in [0, 1]"),
    ({"residual_shrinkage": -0.1}, "invalid input: residual_shrinkage must be finite and in [0, 1]"),
    ({"residual_shrinkage": 1.0000001}, "invalid input: residual_shrinkage must be finite and in [0, 1]"),
    ({"residual_shrinkage": float("nan")}, "invalid input: residual_shrinkage must be finite and in [0, 1]"),
    ({"mode": "hybrid"}, "invalid input: kriged_regressors and hybrid modes require at least one spatial_regressor"),
    ({"spatial_regressors": ["r", "r"]}, "invalid input: spatial_regressors must not contain duplicates"),
    ({"spatial_regressors": ["a", "", ""]}, "invalid input: spatial_regressors must not contain duplicates"),
    ({"spatial_regressors": ["r", ""]}, "invalid input: spatial_regressors must not contain empty names"),
    ({"piecewise_config_json": P().to_json().replace("zandrel_piecewise_linear_seasonal", "other")},
     'invalid input: unsupported piecewise linear seasonal artifact kind "other"'),
    ({"piecewise_config_json": "not json"}, "invalid input: failed to parse piecewise linear seasonal artifact: "),
    ({"backend": "cuda"}, "invalid input: requested compute backend cuda is not available in this build"),
])
def test_spatial_constructor_checks(kwargs, message):
    kwargs = {"coordinates": LINE, **kwargs}
    with pytest.raises(ValueError, match="^" + re.escape(message)):
        S(**kwargs)


@pytest.mark.parametrize("mode, regressors, name", [
    ("Residual-Kriging", None, "residual_kriging"),
    ("residual", [], "residual_kriging"),
    ("REGRESSORS", ["r"], "kriged_regressors"),
    ("kriged-regressors", ["r"], "kriged_regressors"),
    ("Hybrid", ["r", "q"], "hybrid"),
])
def test_mode_names_are_read_loosely(mode, regressors, name):
    meta = json.loads(S(LINE, mode=mode, spatial_regressors=regressors).metadata_json())
    assert meta["mode"] == name
    assert meta["spatial_regressors"] == (regressors or [])
    assert meta["piecewise"]["extra_regressors"] == ([] if name == "residual_kriging" else regressors)


def test_shrinkage_bounds_and_flag_types():
    for shrinkage in (-0.0, 0.0, 1.0):
        assert json.loads(S(LINE, residual_shrinkage=shrinkage).metadata_json())["residual_shrinkage"] == shrinkage
    assert json.loads(S(LINE, allow_neighbor_fallback=np.bool_(True)).metadata_json())["allow_neighbor_fallback"]
    with pytest.raises(TypeError, match="allow_neighbor_fallback"):
        S(LINE, allow_neighbor_fallback=1)
    with pytest.raises(TypeError, match="spatial_regressors"):
        S(LINE, spatial_regressors="r")


def test_future_regressors_of_the_piecewise_settings_would_leak():
    shared = P(extra_regressors=["r"], future_regressors={"r": [1.0]}).to_json()
    per_series = P(extra_regressors=["r"], future_regressors_by_series={"b": {"r": [1.0]}}).to_json()
    for text in (shared, per_series):
        with invalid("future spatial regressor r would leak future observations"):
            S(LINE, mode="hybrid", spatial_regressors=["r"], piecewise_config_json=text)


def test_spatial_metadata_before_and_after_fit():
    text = S(LINE).metadata_json()
    assert '"fit":{}' in text
    meta = json.loads(text)
    assert meta == {
        "allow_neighbor_fallback": False, "backend": meta["backend"], "fit": {}, "mode": "residual_kriging",
        "model": "spatial_piecewise_kriging",
        "piecewise": {"changepoints": 25, "component_mode": "additive", "daily_fourier_order": 0,
                      "extra_regressors": [], "growth": "linear", "weekly_fourier_order": 3,
                      "yearly_fourier_order": 0},
        "residual_shrinkage": 1.0, "series_count": 3, "spatial_regressors": [],
        "variogram": {"anisotropy_angle_degrees": 0.0, "anisotropy_scaling": 1.0, "drift": "ordinary",
                      "max_distance": None, "max_neighbors": None, "min_neighbors": 1, "nugget": 1e-6,
                      "range": 1.0, "sill": 1.0, "variogram_model": "exponential"},
    }
    assert meta["backend"]["selected"] == "cpu"
    values = {s: noisy(30, 5.0 + k, 0.1, k) for k, s in enumerate("abc")}
    model = S(LINE)
    model.fit(panel(values))
    fit = json.loads(model.metadata_json())["fit"]
    assert fit["cutoffs"] == {s: stamp(29) for s in "abc"}
    assert fit["runtime_seconds"] >= 0.0
    # the same model fitted alone reports the same residual RMSE over all its residuals
    base = P(uncertainty_seed=14172834030107287843)
    base.fit(panel(values))
    assert fit["residual_rmse"] == pytest.approx(json.loads(base.metadata_json())["residual_rmse"], rel=1e-12)


# ---- SpatialPiecewiseKrigingForecaster: residual kriging

PANEL = {s: noisy(35, 4.0 + 2 * k, 0.05 * (k - 1), 10 + k) for k, s in enumerate("abc")}
SETTINGS = {"range": 2.0, "sill": 1.5, "nugget": 0.01}


def base_model(**options):
    model = P(**options)
    model.fit(panel(PANEL))
    return model


def last_residuals(base):
    """Each series' last target less its fitted value, from the history components (target units)."""
    rows = json.loads(base.history_components_json())["records"]
    return [[r for r in rows if r["series_id"] == s][-1]["residual"] for s in "abc"]


def spatial(**kwargs):
    options = {"coordinates": LINE, **SETTINGS, **kwargs}
    model = S(**options)
    model.fit(panel(PANEL))
    return model


def test_residual_kriging_adds_each_series_residual_kriged_from_the_others():
    base = base_model(prediction_interval_levels=[0.8])
    model = spatial(piecewise_config_json=base.to_json())
    result = records(model.predict(2))
    base_rows = records(base.predict(2))
    levels = last_residuals(base)
    points = [(x, y) for _, x, y in LINE]
    z80 = NormalDist().inv_cdf(0.9)
    for k, series in enumerate("abc"):
        correction, variance = leave_one_out(points, levels, k, rng=2.0, sill=1.5, nugget=0.01)
        for row, plain in zip([r for r in result if r["series_id"] == series],
                              [r for r in base_rows if r["series_id"] == series]):
            m = plain["prediction"]
            assert row["base_mean"] == pytest.approx(m, rel=1e-12)
            assert row["prediction"] == pytest.approx(m + correction, rel=1e-12, abs=1e-12)
            assert row["spatial_correction"] == pytest.approx(correction, rel=1e-9, abs=1e-12)
            assert row["kriging_variance"] == pytest.approx(variance, rel=1e-9)
            assert row["selected_neighbors"] == [s for s in "abc" if s != series]
            g = np.sqrt(variance) * z80
            lower = m + correction - np.hypot(m - plain["prediction_lower_p80"], g)
            upper = m + correction + np.hypot(plain["prediction_upper_p80"] - m, g)
            # the model's normal quantile is a rational approximation, good to about 1e-9
            assert (row["prediction_lower_p80"], row["prediction_upper_p80"]) == pytest.approx((lower, upper), rel=1e-8)
            assert row["component_decomposition"]["prediction"] == pytest.approx(m, rel=1e-12)
            meta = row["metadata"]
            assert meta["neighbor_count"] == 2 and meta["neighbor_fallback"] is False
            assert meta["mode"] == "residual_kriging" and meta["cutoff"] == stamp(34)
            assert meta["correction_magnitude"] == pytest.approx(abs(correction), rel=1e-9, abs=1e-12)


def test_two_series_correct_each_other_with_their_last_residual():
    base = base_model()
    two = {s: PANEL[s] for s in "ab"}
    model = S(LINE, **SETTINGS, piecewise_config_json=base.to_json())
    model.fit(panel(two))
    plain = P()
    plain.fit(panel(two))
    a_level, b_level = [[r for r in json.loads(plain.history_components_json())["records"]
                         if r["series_id"] == s][-1]["residual"] for s in "ab"]
    corrections = {r["series_id"]: r["spatial_correction"] for r in records(model.predict(1))}
    assert corrections == pytest.approx({"a": b_level, "b": a_level}, rel=1e-9, abs=1e-12)


@pytest.mark.parametrize("shrinkage", [0.5, 1.0])
def test_corrections_shrink_geometrically_with_the_step(shrinkage):
    rows = records(spatial(residual_shrinkage=shrinkage).predict(3))
    for series in "abc":
        c = [r["spatial_correction"] for r in rows if r["series_id"] == series]
        assert c[1] == pytest.approx(shrinkage * c[0], rel=1e-12, abs=1e-15)
        assert c[2] == pytest.approx(shrinkage ** 2 * c[0], rel=1e-12, abs=1e-15)


def test_zero_shrinkage_leaves_the_base_forecast_after_the_first_step():
    base = base_model(uncertainty_seed=14172834030107287843)
    rows = records(spatial(residual_shrinkage=0.0).predict(3))
    plain = records(base.predict(3))
    assert [r["prediction"] for r in rows if r["horizon"] > 1] == [r["prediction"] for r in plain if r["horizon"] > 1]
    assert all(r["prediction"] != p["prediction"] for r, p in zip(rows, plain) if r["horizon"] == 1)


def test_a_lack_of_neighbours_fails_or_falls_back_to_the_spread_of_all_levels():
    base = base_model(prediction_interval_levels=[0.9])
    text = base.to_json()
    with invalid("kriging found 0 neighbors, but min_neighbors is 1"):
        spatial(max_distance=0.5, piecewise_config_json=text).predict(1)
    rows = records(spatial(max_distance=0.5, allow_neighbor_fallback=True, piecewise_config_json=text).predict(2))
    plain = records(base.predict(2))
    variance = float(np.var(last_residuals(base)))
    g = np.sqrt(variance) * NormalDist().inv_cdf(0.95)
    for row, p in zip(rows, plain):
        m = p["prediction"]
        assert row["prediction"] == m
        assert row["spatial_correction"] == 0.0
        assert row["kriging_variance"] == pytest.approx(variance, rel=1e-12)
        assert row.get("selected_neighbors", []) == []
        assert row["metadata"]["neighbor_fallback"] is True and row["metadata"]["neighbor_count"] == 0
        assert row["prediction_lower_p90"] == pytest.approx(m - np.hypot(m - p["prediction_lower_p90"], g), rel=1e-8)
        assert row["prediction_upper_p90"] == pytest.approx(m + np.hypot(p["prediction_upper_p90"] - m, g), rel=1e-8)


def test_fallback_only_covers_a_lack_of_neighbours():
    model = S(LINE, allow_neighbor_fallback=True)
    model.fit(panel({"a": PANEL["a"]}))
    with invalid("residual kriging requires at least two spatial series so each target can be held out"):
        model.predict(1)


def test_logistic_growth_krigs_target_scale_residuals_and_stays_under_the_cap():
    cap = 12.0
    base = base_model(growth="logistic", cap=cap, prediction_interval_levels=[0.8])
    levels = last_residuals(base)
    points = [(x, y) for _, x, y in LINE]
    model = spatial(piecewise_config_json=base.to_json())
    rows = records(model.predict(1))
    plain = records(base.predict(1))
    for k, (row, p) in enumerate(zip(rows, plain)):
        correction, _ = leave_one_out(points, levels, k, rng=2.0, sill=1.5, nugget=0.01)
        expected = min(max(p["prediction"] + correction, 0.0), cap)
        assert row["prediction"] == pytest.approx(expected, rel=1e-9)
        assert 0.0 <= row["prediction_lower_p80"] <= row["prediction"] <= row["prediction_upper_p80"] <= cap
    # a large correction is bounded by the cap and reported as the bounded difference
    high = {s: np.clip(PANEL[s] + (5.0 if s != "a" else 0.0) * (np.arange(35) == 34), 0.5, cap - 0.01)
            for s in "abc"}
    model = S(LINE, **SETTINGS, piecewise_config_json=base.to_json())
    model.fit(panel(high))
    capped = [r for r in records(model.predict(1)) if r["prediction"] == cap]
    assert capped, "a correction this large should reach the cap"
    for row in capped:
        assert row["spatial_correction"] == pytest.approx(cap - row["base_mean"], rel=1e-12)


# ---- SpatialPiecewiseKrigingForecaster: kriged regressors


def covariate(series, k):
    return {"r": float((k * 3 + ord(series)) % 5)}


def test_kriged_regressors_replace_training_values_and_hold_the_last_one():
    frame = panel(PANEL, covariates=covariate)
    model = S(LINE, mode="kriged_regressors", spatial_regressors=["r"], **SETTINGS)
    model.fit(frame)
    rows = records(model.predict(2))
    for row in rows:
        assert "spatial_correction" not in row or row["spatial_correction"] is None
        assert "kriging_variance" not in row or row["kriging_variance"] is None
        assert row["metadata"]["correction_magnitude"] is None
        assert row["prediction"] == row["base_mean"]
    # the same base model on the kriged values: each row's regressor kriged from its timestamp's rows
    points = [(x, y) for _, x, y in LINE]
    kriged = []
    for series in "abc":
        for k in range(35):
            values = [covariate(s, k)["r"] for s in "abc"]
            kriged.append({"r": ordinary_kriging(points, values, points["abc".index(series)], rng=2.0,
                                                 sill=1.5, nugget=0.01)[0]})
    last = {s: kriged["abc".index(s) * 35 + 34]["r"] for s in "abc"}
    reference = P(extra_regressors=["r"], uncertainty_seed=14172834030107287843,
                  future_regressors_by_series={s: {"r": [v, v]} for s, v in last.items()})
    reference.fit(panel(PANEL, covariates=lambda s, k: kriged["abc".index(s) * 35 + k],
                        known_future_covariates=["r"]))
    expected = records(reference.predict(2))
    assert [r["prediction"] for r in rows] == pytest.approx([r["prediction"] for r in expected], rel=1e-9)


def test_hybrid_mode_krigs_regressors_and_residuals():
    model = S(LINE, mode="hybrid", spatial_regressors=["r"], **SETTINGS)
    model.fit(panel(PANEL, covariates=covariate))
    rows = records(model.predict(1))
    assert all(r["selected_neighbors"] == [s for s in "abc" if s != r["series_id"]] for r in rows)
    assert all(r["prediction"] == pytest.approx(r["base_mean"] + r["spatial_correction"], rel=1e-12) for r in rows)


def test_a_timestamp_where_no_series_observes_a_regressor_stops_the_fit():
    def sparse(series, k):
        return {"r": float("nan") if k == 3 else float(k % 4)}
    frame = panel(PANEL, covariates=sparse, allow_missing_covariates=True)
    model = S(LINE, mode="kriged_regressors", spatial_regressors=["r"])
    with invalid("spatial regressor r has no observed cutoff-safe values"):
        model.fit(frame)
    assert json.loads(model.metadata_json())["fit"] == {}


# ---- SpatialPiecewiseKrigingForecaster: fit and predict checks


def test_spatial_fit_checks_and_failed_fits_keep_the_state():
    model = spatial()
    before = model.predict(2).to_json()
    with invalid("spatial_piecewise_kriging requires a common panel cutoff timestamp; series b ends at "
                 "2024-01-02 00:00:00, expected 2024-01-03 00:00:00"):
        model.fit(panel({"a": [1.0, 2.0, 3.0], "b": [1.0, 2.0]}))
    with invalid("missing spatial piecewise kriging coordinate for series q"):
        model.fit(panel({"a": [1.0, 2.0], "q": [1.0, 2.0]}))
    assert model.predict(2).to_json() == before


def test_spatial_predict_checks_and_hostile_horizons():
    model = S(LINE)
    with invalid("forecast horizon must be positive"):
        model.predict(0)
    with invalid("forecaster must be fitted before predict"):
        model.predict(1)
    with pytest.raises(MemoryError):
        spatial().predict(2 ** 40)
    regressors = S(LINE, mode="kriged_regressors", spatial_regressors=["r"])
    regressors.fit(panel(PANEL, covariates=covariate))
    with pytest.raises(MemoryError):
        regressors.predict(2 ** 40)
