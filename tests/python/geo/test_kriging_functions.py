"""The kriging and variogram utility functions: defaults, result shapes, JSON key orders, errors, and agreement
with an independent NumPy solve of the same kriging system."""
import inspect
import json
import math

import numpy as np
import pytest

from zandrel import _native as z

KRIGING_OPTIONS = (
    "range=1.0, nugget=1.0e-6, sill=1.0, variogram_model=\"exponential\", drift=\"ordinary\", "
    "anisotropy_angle_degrees=0.0, anisotropy_scaling=1.0, max_neighbors=None, min_neighbors=1, "
    "max_distance=None, backend=\"cpu\""
)


def numpy_kriging(obs, targets, range_, nugget, sill=1.0):
    """Ordinary kriging with an exponential variogram, solved directly with numpy.linalg."""
    obs = np.asarray(obs, dtype=float)
    targets = np.asarray(targets, dtype=float)
    n = len(obs)

    def gamma(h):
        return nugget + sill * (1.0 - np.exp(-h / range_))

    d = np.hypot(obs[:, None, 0] - obs[None, :, 0], obs[:, None, 1] - obs[None, :, 1])
    a = np.zeros((n + 1, n + 1))
    a[:n, :n] = gamma(d)
    np.fill_diagonal(a[:n, :n], 0.0)
    a[:n, n] = 1.0
    a[n, :n] = 1.0
    dt = np.hypot(obs[:, None, 0] - targets[None, :, 0], obs[:, None, 1] - targets[None, :, 1])
    b = np.vstack([gamma(dt), np.ones(len(targets))])
    x = np.linalg.solve(a, b)
    return obs[:, 2] @ x[:n], (x * b).sum(axis=0), x[:n].T


def test_signatures_show_the_defaults():
    assert str(inspect.signature(z.utility_ordinary_kriging_predict)) == (
        "(observations, targets, range=1.0, nugget=1e-06, backend='cpu')"
    )
    detailed = str(inspect.signature(z.utility_ordinary_kriging_predict_detailed))
    assert detailed.startswith("(observations, targets, range=1.0, nugget=1e-06, sill=1.0, variogram_model=")
    assert detailed.endswith("max_neighbors=None, min_neighbors=1, max_distance=None, backend='cpu')")
    assert str(inspect.signature(z.utility_empirical_variogram)) == (
        "(observations, bin_count=10, max_distance=None, anisotropy_angle_degrees=0.0, anisotropy_scaling=1.0, "
        "backend='cpu')"
    )


def test_worked_values_on_the_cpu_backend():
    # One observation: weight 1, estimate 5, variance 2 (1 - e^-1).
    rows = z.utility_ordinary_kriging_predict_detailed([(0.0, 0.0, 5.0)], [(1.0, 0.0)], nugget=0.0)
    x, y, mean, variance, weights, indices = rows[0]
    assert (x, y) == (1.0, 0.0)
    assert mean == pytest.approx(5.0, abs=1e-14)
    assert variance == pytest.approx(2 * (1 - math.exp(-1)), abs=1e-14)
    assert weights == pytest.approx([1.0])
    assert indices == [0]
    # Two observations under a linear variogram with a nugget: weights 5/6 and 1/6.
    rows = z.utility_ordinary_kriging_predict_detailed(
        [(0.0, 0.0, 0.0), (2.0, 0.0, 2.0)], [(0.0, 0.0)], nugget=1.0, variogram_model="linear"
    )
    _, _, mean, variance, weights, _ = rows[0]
    assert weights == pytest.approx([5 / 6, 1 / 6], abs=1e-14)
    assert mean == pytest.approx(1 / 3, abs=1e-14)
    assert variance == pytest.approx(11 / 6, abs=1e-14)
    # Neighbours of (4.5, 0) among ten points on a line.
    line = [(float(i), 0.0, float(i)) for i in range(10)]
    rows = z.utility_ordinary_kriging_predict_detailed(line, [(4.5, 0.0)], range=3.0, max_neighbors=3)
    assert rows[0][5] == [4, 5, 3]
    # Three points, two bins: one bin holds every pair.
    bins = json.loads(z.utility_empirical_variogram([(0, 0, 0), (1, 0, 1), (2, 0, 3)], bin_count=2))["bins"]
    assert len(bins) == 1
    assert bins[0]["mean_distance"] == pytest.approx(4 / 3)
    assert bins[0]["semivariance"] == pytest.approx(7 / 3)
    assert bins[0]["pair_count"] == 3


def test_predictions_agree_with_numpy_on_random_data():
    rng = np.random.default_rng(7)
    obs = [(float(a), float(b), float(v)) for a, b, v in rng.uniform(0, 10, size=(50, 3))]
    targets = [(float(a), float(b)) for a, b in rng.uniform(0, 10, size=(30, 2))]
    expected_mean, expected_variance, expected_weights = numpy_kriging(obs, targets, 3.0, 0.1, 2.0)
    rows = z.utility_ordinary_kriging_predict_detailed(obs, targets, range=3.0, nugget=0.1, sill=2.0)
    assert len(rows) == 30
    for row, mean, variance, weights, target in zip(rows, expected_mean, expected_variance, expected_weights,
                                                    targets):
        assert row[:2] == target
        assert row[2] == pytest.approx(mean, abs=1e-9)
        assert row[3] == pytest.approx(variance, abs=1e-9)
        assert row[4] == pytest.approx(list(weights), abs=1e-9)
        assert row[5] == list(range(50))
    plain = z.utility_ordinary_kriging_predict(obs, targets, range=3.0, nugget=0.1)
    mean, _, weights = numpy_kriging(obs, targets, 3.0, 0.1)
    assert [row[2] for row in plain] == pytest.approx(list(mean), abs=1e-9)
    assert plain[0][3] == pytest.approx(list(weights[0]), abs=1e-9)
    assert len(plain[0]) == 4


def test_leave_one_out_rows_and_diagnostics_text():
    obs = [(0.0, 0.0, 1.0), (1.0, 0.0, 2.0), (0.0, 1.0, 4.0), (1.0, 1.0, 3.0)]
    rows = z.utility_ordinary_kriging_leave_one_out(obs, nugget=0.0)
    assert [row[5] for row in rows] == [[1, 2, 3], [0, 2, 3], [0, 1, 3], [0, 1, 2]]
    for i, row in enumerate(rows):
        others = [o for k, o in enumerate(obs) if k != i]
        mean, variance, _ = numpy_kriging(others, [obs[i][:2]], 1.0, 0.0)
        assert row[2] == pytest.approx(mean[0], abs=1e-12)
        assert row[3] == pytest.approx(variance[0], abs=1e-12)
    text = z.utility_ordinary_kriging_leave_one_out_diagnostics(obs, nugget=0.0)
    assert text.startswith('{"diagnostics":{"average_variance":')
    assert " " not in text
    document = json.loads(text)
    assert list(document["diagnostics"]) == [
        "average_variance", "interval_coverage_95", "mae", "max_abs_standardized_error", "mean_error",
        "mean_standardized_error", "observation_count", "rmse", "rmse_standardized_error",
    ]
    assert list(document["predictions"][0]) == ["mean", "neighbor_indices", "variance", "weights", "x", "y"]
    errors = np.array([o[2] - row[2] for o, row in zip(obs, rows)])
    assert document["diagnostics"]["observation_count"] == 4
    assert document["diagnostics"]["rmse"] == pytest.approx(float(np.sqrt(np.mean(errors ** 2))), abs=1e-12)
    assert document["diagnostics"]["mae"] == pytest.approx(float(np.mean(np.abs(errors))), abs=1e-12)


def test_variogram_fit_document():
    obs = [(float(i % 5), float(i // 5), math.sin(i)) for i in range(20)]
    document = json.loads(z.utility_fit_ordinary_kriging_variogram(obs, variogram_models=["exp", "SPHERE"]))
    assert list(document) == ["bins", "config", "weighted_sse"]
    config = document["config"]
    assert list(config) == [
        "anisotropy_angle_degrees", "anisotropy_scaling", "drift", "max_distance", "max_neighbors",
        "min_neighbors", "nugget", "range", "sill", "variogram_model",
    ]
    assert config["variogram_model"] in ("Exponential", "Spherical")
    assert config["drift"] == "Ordinary"
    assert config["max_distance"] is None and config["max_neighbors"] is None and config["min_neighbors"] == 1
    assert list(document["bins"][0]) == ["lag_center", "lag_max", "lag_min", "mean_distance", "pair_count",
                                         "semivariance"]
    # The names it reports are accepted back.
    z.utility_ordinary_kriging_predict_detailed(obs, [(0.5, 0.5)], variogram_model=config["variogram_model"],
                                                drift=config["drift"], range=config["range"])
    with pytest.raises(ValueError, match="^unsupported kriging variogram_model matern; expected exponential, "
                                         "gaussian, spherical, or linear$"):
        z.utility_fit_ordinary_kriging_variogram(obs, variogram_models=["matern"])
    with pytest.raises(ValueError, match=r"^invalid input: range_candidates must be positive and finite$"):
        z.utility_fit_ordinary_kriging_variogram(obs, range_candidates=[1.0, -1.0])


@pytest.mark.parametrize(
    "call, exception, message",
    [
        (lambda: z.utility_ordinary_kriging_predict([(0, 0, 1)], []), ValueError,
         "invalid input: kriging targets must not be empty"),
        (lambda: z.utility_ordinary_kriging_predict([], [(0, 0)]), ValueError,
         "invalid input: kriging observations must not be empty"),
        (lambda: z.utility_ordinary_kriging_predict([(0, 0, 1), (1, 0, 1), (2, 0, math.nan)], [(0, 0)]),
         ValueError, "invalid input: kriging observation 2 value must be finite"),
        (lambda: z.utility_ordinary_kriging_predict([(0, 0, 1, 2)], [(0, 0)]), ValueError,
         "expected tuple of length 3, but got tuple of length 4"),
        (lambda: z.utility_ordinary_kriging_leave_one_out([(0, 0, 1)]), ValueError,
         "invalid input: kriging leave-one-out requires at least two observations"),
        (lambda: z.utility_ordinary_kriging_predict_detailed([(0, 0, 1), (1, 0, 1), (0, 1, 2)], [(0, 0)],
                                                             drift="linear", max_neighbors=2), ValueError,
         "invalid input: max_neighbors must be at least 3 for Linear kriging drift"),
        (lambda: z.utility_ordinary_kriging_predict_detailed([(0, 0, 1)], [(0, 0)], drift=""), ValueError,
         "unsupported kriging drift ; expected ordinary or linear"),
        (lambda: z.utility_ordinary_kriging_predict_detailed([(0, 0, 1)], [(0, 0)], min_neighbors=0), ValueError,
         "invalid input: min_neighbors must be positive"),
        (lambda: z.utility_empirical_variogram([(1, 1, 1), (1, 1, 2)]), ValueError,
         "invalid input: empirical variogram max lag must be positive"),
        (lambda: z.utility_empirical_variogram([(0, 0, 1), (1, 0, 2)], bin_count=0), ValueError,
         "invalid input: variogram bin_count must be positive"),
    ],
)
def test_errors(call, exception, message):
    with pytest.raises(exception) as info:
        call()
    assert str(info.value) == message


def test_argument_kinds():
    with pytest.raises(TypeError, match="argument 'observations'"):
        z.utility_ordinary_kriging_predict([[0.0, 0.0, 1.0]], [(0.0, 0.0)])
    with pytest.raises(TypeError, match="argument 'observations'"):
        z.utility_ordinary_kriging_predict("abc", [(0.0, 0.0)])
    with pytest.raises(OverflowError):
        z.utility_ordinary_kriging_predict_detailed([(0, 0, 1)], [(0, 0)], max_neighbors=-1)
    with pytest.raises(TypeError, match="argument 'min_neighbors'"):
        z.utility_ordinary_kriging_predict_detailed([(0, 0, 1)], [(0, 0)], min_neighbors=None)


def test_every_function_runs_with_its_defaults():
    obs = [(float(i % 4), float(i // 4), float(i % 3)) for i in range(12)]
    targets = [(0.5, 0.5), (2.5, 1.5)]
    assert len(z.utility_ordinary_kriging_predict(obs, targets)) == 2
    assert len(z.utility_ordinary_kriging_predict_detailed(obs, targets)) == 2
    assert len(z.utility_ordinary_kriging_leave_one_out(obs)) == 12
    assert json.loads(z.utility_ordinary_kriging_leave_one_out_diagnostics(obs))["diagnostics"][
        "observation_count"] == 12
    bins = json.loads(z.utility_empirical_variogram(obs))["bins"]
    assert sum(b["pair_count"] for b in bins) == 12 * 11 // 2
    fit = json.loads(z.utility_fit_ordinary_kriging_variogram(obs))
    assert fit["bins"] == bins
    assert fit["config"]["variogram_model"] in ("Exponential", "Gaussian", "Spherical", "Linear")


def test_metal_backend_keeps_precision_with_projected_coordinates():
    # 144 observations (20,736 pairs) near (1e6, 2e6) metres: the accelerated single-precision path centres the
    # coordinates before narrowing, so it agrees with a double-precision NumPy solve.
    rng = np.random.default_rng(11)
    grid = [(1.0e6 + 10.0 * i + 0.37 * j, 2.0e6 + 10.0 * j) for i in range(12) for j in range(12)]
    obs = [(x, y, float(math.sin(k * 0.3) + rng.normal(scale=0.1))) for k, (x, y) in enumerate(grid)]
    targets = [(1.0e6 + float(a), 2.0e6 + float(b)) for a, b in rng.uniform(0, 110, size=(150, 2))]
    mean, variance, _ = numpy_kriging(obs, targets, 40.0, 0.05)
    rows = z.utility_ordinary_kriging_predict_detailed(obs, targets, range=40.0, nugget=0.05, backend="metal")
    assert [row[2] for row in rows] == pytest.approx(list(mean), abs=2e-3)
    assert [row[3] for row in rows] == pytest.approx(list(variance), abs=2e-3)
    cpu = json.loads(z.utility_empirical_variogram(obs, bin_count=5))["bins"]
    metal = json.loads(z.utility_empirical_variogram(obs, bin_count=5, backend="metal"))["bins"]
    assert [b["semivariance"] for b in metal] == pytest.approx([b["semivariance"] for b in cpu], rel=1e-3)


def test_unavailable_backend_names_fail_with_the_selection_message():
    with pytest.raises(ValueError) as info:
        z.utility_ordinary_kriging_predict([(0.0, 0.0, 1.0)], [(1.0, 0.0)], backend="cuda")
    assert str(info.value).startswith(
        "invalid input: requested compute backend cuda is not available in this build; available backends: cpu, metal"
    )
    with pytest.raises(ValueError, match="^invalid input: unknown compute backend tpu; expected auto, cpu, cuda, "):
        z.utility_ordinary_kriging_leave_one_out([(0.0, 0.0, 1.0), (1.0, 0.0, 2.0)], backend="TPU")


def grid_problem(targets):
    rng = np.random.default_rng(17)
    obs = [(float(a), float(b), float(v)) for a, b, v in rng.uniform(0, 10, size=(40, 3))]
    points = [(float(a), float(b)) for a, b in rng.uniform(-1, 11, size=(targets, 2))]
    return obs, points


def test_many_targets_come_back_in_order_and_match_numpy():
    # Enough targets for dozens of blocks, which finish in any order.
    obs, targets = grid_problem(3000)
    rows = z.utility_ordinary_kriging_predict(obs, targets, range=2.5, nugget=0.05)
    mean, _, weights = numpy_kriging(obs, targets, 2.5, 0.05)
    assert [row[:2] for row in rows] == targets
    np.testing.assert_allclose([row[2] for row in rows], mean, rtol=0, atol=1e-9)
    np.testing.assert_allclose([rows[k][3] for k in (0, 1499, 2999)], weights[[0, 1499, 2999]], rtol=0, atol=1e-9)
    detailed = z.utility_ordinary_kriging_predict_detailed(obs, targets, range=2.5, nugget=0.05)
    assert [row[:3] for row in rows] == [row[:3] for row in detailed]
    assert all(row[5] == list(range(40)) for row in detailed[::500])
    # A target alone gets the bits it gets among the others.
    for k in (0, 63, 64, 2999):
        assert z.utility_ordinary_kriging_predict(obs, [targets[k]], range=2.5, nugget=0.05)[0] == rows[k]


@pytest.mark.parametrize("observations, nugget", [(300, 0.05), (301, 0.001), (47, 0.01)])
def test_every_weight_matches_an_independent_lu_solve(observations, nugget):
    # Enough observations for several factor panels and sweep chunks; SciPy's LU solve of the same bordered
    # system differs only by rounding, bounded here by the system's conditioning.
    scipy_linalg = pytest.importorskip("scipy.linalg")
    rng = np.random.default_rng(observations)
    obs = rng.uniform(0, 10, size=(observations, 3))
    targets = rng.uniform(0, 10, size=(150, 2))
    rows = z.utility_ordinary_kriging_predict([tuple(map(float, r)) for r in obs],
                                              [tuple(map(float, r)) for r in targets], range=2.0, nugget=nugget)

    def gamma(h):
        return nugget + (1.0 - np.exp(-h / 2.0))

    n = observations
    a = np.zeros((n + 1, n + 1))
    a[:n, :n] = gamma(np.hypot(obs[:, None, 0] - obs[None, :, 0], obs[:, None, 1] - obs[None, :, 1]))
    np.fill_diagonal(a[:n, :n], 0.0)
    a[:n, n] = a[n, :n] = 1.0
    b = np.ones((n + 1, len(targets)))
    b[:n] = gamma(np.hypot(obs[:, None, 0] - targets[None, :, 0], obs[:, None, 1] - targets[None, :, 1]))
    x = scipy_linalg.lu_solve(scipy_linalg.lu_factor(a), b)[:n]
    tolerance = 1e-16 * np.linalg.cond(a)
    weights = np.array([row[3] for row in rows]).T
    assert weights.shape == x.shape
    assert np.all(np.abs(weights - x).max(axis=0) <= tolerance * np.abs(x).max(axis=0))
    estimates = np.array([row[2] for row in rows])
    np.testing.assert_allclose(estimates, obs[:, 2] @ x, rtol=0, atol=tolerance * np.abs(obs[:, 2]).sum())


@pytest.mark.parametrize("bad", [0, 1700, 2999])
def test_a_failing_target_among_many_fails_the_whole_call(bad):
    obs, targets = grid_problem(3000)
    targets[bad] = (math.inf, 1.0)
    for call in (z.utility_ordinary_kriging_predict, z.utility_ordinary_kriging_predict_detailed):
        with pytest.raises(ValueError) as info:
            call(obs, targets, range=2.5, nugget=0.05)
        assert str(info.value) == "invalid input: kriging target coordinates must be finite"
    with pytest.raises(ValueError) as info:
        z.utility_ordinary_kriging_predict_detailed(obs, targets, range=2.5, nugget=0.05, max_neighbors=8)
    assert str(info.value) == "invalid input: kriging target coordinates must be finite"


def test_neighbour_limited_predictions_over_many_targets_use_their_nearest_observations():
    obs, targets = grid_problem(700)
    rows = z.utility_ordinary_kriging_predict_detailed(obs, targets, range=2.5, nugget=0.05, max_neighbors=6)
    for k in (0, 350, 699):
        x, y = targets[k]
        order = sorted(range(len(obs)), key=lambda i: (math.hypot(obs[i][0] - x, obs[i][1] - y), i))[:6]
        assert rows[k][5] == order
        near = [obs[i] for i in order]
        mean, variance, weights = numpy_kriging(near, [targets[k]], 2.5, 0.05)
        assert rows[k][2] == pytest.approx(mean[0], abs=1e-9)
        assert rows[k][4] == pytest.approx(list(weights[0]), abs=1e-9)
