"""The geostatistics module functions: semivariogram bins, deterministic neighbours, the weighted
least-squares variogram fit and directional lane distances, checked against worked values and independent
NumPy computations."""
import inspect
import json
import math

import numpy as np
import pytest

from covariance_reference import correlation
from zandrel import _native as z

SIGNATURES = {
    "geostats_empirical_semivariogram_value": (
        "(coords, values, bin_count=12, max_distance=None, anisotropy_angle_degrees=0.0, "
        "anisotropy_scaling=1.0, backend=None)"
    ),
    "geostats_directional_lane_distance_matrix_value": (
        "(lanes, mode='forward', origin_weight=1.0, destination_weight=1.0)"
    ),
    "geostats_deterministic_neighbors_value": "(coords, targets, k, backend=None)",
    "geostats_fit_variogram_wls_value": (
        "(bins, kernels, range_candidates, sill_candidates, nugget_candidates, backend=None)"
    ),
}

BIN_KEYS = ["lag_start", "lag_end", "lag_center", "semivariance", "pair_count"]


def semivariogram(*args, **kwargs):
    return json.loads(z.geostats_empirical_semivariogram_value(*args, **kwargs))


def fit(bins, kernels, ranges, sills, nuggets, **kwargs):
    return json.loads(z.geostats_fit_variogram_wls_value(bins, kernels, ranges, sills, nuggets, **kwargs))


def numpy_semivariogram(coords, values, bin_count, angle=0.0, scaling=1.0, max_distance=None):
    """Classical estimator written directly from its definition."""
    theta = math.radians(angle)
    u = coords[:, 1] * math.sin(theta) + coords[:, 0] * math.cos(theta)
    v = (coords[:, 1] * math.cos(theta) - coords[:, 0] * math.sin(theta)) / scaling
    i, j = np.triu_indices(len(coords), 1)
    h = np.hypot(u[i] - u[j], v[i] - v[j])
    c = 0.5 * (values[i] - values[j]) ** 2
    if max_distance is not None:
        keep = h <= max_distance
        h, c = h[keep], c[keep]
    top = max_distance if max_distance is not None else h.max()
    width = top / bin_count
    b = np.minimum(np.floor(h / width).astype(int), bin_count - 1)
    out = []
    for k in range(bin_count):
        sel = b == k
        if sel.any():
            out.append((k * width, (k + 1) * width, c[sel].mean(), int(sel.sum())))
    return out


def test_signatures_are_the_documented_texts():
    for name, text in SIGNATURES.items():
        assert str(inspect.signature(getattr(z, name))) == text


# --- semivariogram ---------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "coords, values, kwargs, expected",
    [
        # three pairs: h 1 (c 2), h 3 (c 18), h 2 (c 8); width 1, bin 0 empty, h 3 clamped into bin 2
        (
            [[0, 0], [1, 0], [3, 0]],
            [0, 2, 6],
            {"bin_count": 3},
            [[1.0, 2.0, 1.5, 2.0, 1], [2.0, 3.0, 2.5, 13.0, 2]],
        ),
        # two pairs at 1 land in bin 1 (1/1 = 1) and the pair at 2 is clamped there too
        ([[0, 0], [1, 0], [2, 0]], [1, 2, 3], {"bin_count": 2}, [[1.0, 2.0, 1.5, (0.5 + 0.5 + 2.0) / 3, 3]]),
        # one bin holds every pair, from 0 to the largest lag
        ([[0, 0], [1, 0], [3, 0]], [0, 2, 6], {"bin_count": 1}, [[0.0, 3.0, 1.5, 28.0 / 3, 3]]),
        # a pair exactly at max_distance stays, a farther one is left out
        ([[0, 0], [1, 0], [3, 0]], [0, 2, 6], {"bin_count": 2, "max_distance": 2.0}, [[1.0, 2.0, 1.5, 5.0, 2]]),
        # angle 90, scaling 2: (0, 4) is 4 away, (4, 0) is 2 away
        (
            [[0, 0], [0, 4], [4, 0]],
            [0, 2, 0],
            {"bin_count": 4, "max_distance": 4.0, "anisotropy_angle_degrees": 90.0, "anisotropy_scaling": 2.0},
            # (4, 0) at 2 lands in bin 2, (0, 4) at 4 in the last bin; (0, 4)-(4, 0) is sqrt(20) > 4, left out
            [[2.0, 3.0, 2.5, 0.0, 1], [3.0, 4.0, 3.5, 2.0, 1]],
        ),
    ],
)
def test_semivariogram_worked_values(coords, values, kwargs, expected):
    bins = semivariogram(np.array(coords, dtype=float), np.array(values, dtype=float), backend="cpu", **kwargs)
    assert [list(b.keys()) for b in bins] == [BIN_KEYS] * len(expected)
    got = [[b[k] for k in BIN_KEYS] for b in bins]
    assert len(got) == len(expected)
    for g, e in zip(got, expected):
        assert g[:4] == pytest.approx(e[:4], rel=1e-15, abs=1e-15)
        assert g[4] == e[4] and isinstance(g[4], int)


def test_anisotropic_pair_at_sqrt_distance():
    # (0,0)-(4,4) maps to (4, -4/2) under angle 90 scaling 2, so its distance is sqrt(16 + 4)
    bins = semivariogram(np.array([[0.0, 0.0], [4.0, 4.0]]), np.array([0.0, 1.0]), 1, None, 90.0, 2.0)
    assert bins[0]["lag_end"] == pytest.approx(math.sqrt(20.0), rel=1e-15)


def test_semivariogram_matches_numpy_on_random_data():
    rng = np.random.default_rng(7)
    coords = rng.uniform(-50, 50, size=(300, 2))
    values = rng.normal(size=300)
    for kwargs in [{}, {"anisotropy_angle_degrees": 30.0, "anisotropy_scaling": 3.0}, {"max_distance": 40.0}]:
        got = semivariogram(coords, values, 15, **{"max_distance": None, **kwargs})
        want = numpy_semivariogram(
            coords,
            values,
            15,
            kwargs.get("anisotropy_angle_degrees", 0.0),
            kwargs.get("anisotropy_scaling", 1.0),
            kwargs.get("max_distance"),
        )
        assert [b["pair_count"] for b in got] == [w[3] for w in want]
        assert sum(b["pair_count"] for b in got) <= 300 * 299 // 2
        for b, w in zip(got, want):
            assert (b["lag_start"], b["lag_end"]) == pytest.approx(w[:2], rel=1e-12)
            assert b["semivariance"] == pytest.approx(w[2], rel=1e-10)


def test_fortran_ordered_coords_give_the_same_bins_and_neighbours():
    rng = np.random.default_rng(3)
    coords = rng.normal(size=(40, 2))
    values = rng.normal(size=40)
    fortran = np.asfortranarray(coords)
    assert not fortran.flags.c_contiguous
    assert z.geostats_empirical_semivariogram_value(fortran, values, 5) == (
        z.geostats_empirical_semivariogram_value(coords, values, 5)
    )
    assert z.geostats_deterministic_neighbors_value(fortran, np.asfortranarray(coords[:5]), 3) == (
        z.geostats_deterministic_neighbors_value(coords, coords[:5], 3)
    )


@pytest.mark.parametrize(
    "coords, values, kwargs, message",
    [
        ([[0, 0], [1, 0]], [1.0], {}, "coords and values must have the same row count"),
        ([[0, 0]], [1.0], {}, "at least two observations and one bin are required"),
        ([[0, 0], [1, 0]], [1.0, 2.0], {"bin_count": 0}, "at least two observations and one bin are required"),
        ([[0, 0], [1, 0]], [1.0, 2.0], {"max_distance": 0.0}, "max variogram distance must be finite and positive"),
        ([[0, 0], [1, 0]], [1.0, 2.0], {"max_distance": -1.0}, "max variogram distance must be finite and positive"),
        ([[0, 0], [1, math.nan]], [1.0, 2.0], {}, "variogram coordinates must be finite at row 1"),
        ([[0, 0], [1, 0]], [math.inf, 2.0], {}, "variogram value must be finite at row 0"),
        ([[0, 0], [1, 0]], [1.0, 2.0], {"anisotropy_angle_degrees": math.nan}, "anisotropy angle must be finite"),
        ([[0, 0], [1, 0]], [1.0, 2.0], {"anisotropy_scaling": 0.0}, "anisotropy scaling must be finite and positive"),
        ([[0, 0], [0, 0]], [1.0, 2.0], {}, "max variogram distance must be positive"),
        ([[0, 0], [5, 0]], [1.0, 2.0], {"max_distance": 1.0}, "no coordinate pairs are available for variogram bins"),
        # 1e154 squared is finite, 2e154 squared is not
        ([[0, 0], [1e154, 0], [-1e154, 0]], [1.0, 2.0, 3.0], {}, "variogram distance is not finite for rows 1 and 2"),
        ([[0, 0], [1, 0]], [1e300, -1e300], {}, "variogram semivariance is not finite for rows 0 and 1"),
        # half the smallest subnormal rounds to zero
        ([[0, 0], [0, 0]], [1.0, 2.0], {"bin_count": 2, "max_distance": 5e-324},
         "variogram bin width must be finite and positive"),
    ],
)
def test_semivariogram_errors(coords, values, kwargs, message):
    with pytest.raises(ValueError) as info:
        semivariogram(np.array(coords, dtype=float), np.array(values, dtype=float), **kwargs)
    assert str(info.value) == "invalid input: " + message


def test_duplicate_locations_add_zero_distance_pairs():
    bins = semivariogram(np.array([[0.0, 0.0], [0.0, 0.0], [2.0, 0.0]]), np.array([1.0, 3.0, 1.0]), 2)
    assert [(b["lag_start"], b["pair_count"], b["semivariance"]) for b in bins] == [(0.0, 1, 2.0), (1.0, 2, 1.0)]


def test_a_huge_bin_count_keeps_only_the_bins_hit():
    bins = semivariogram(np.array([[0.0, 0.0], [1.0, 0.0], [3.0, 0.0]]), np.array([0.0, 2.0, 6.0]), 10**15)
    assert [b["pair_count"] for b in bins] == [1, 1, 1]
    assert bins[-1]["semivariance"] == 18.0


def test_backend_failure_comes_before_the_input_checks():
    with pytest.raises(ValueError) as info:
        semivariogram(np.zeros((1, 2)), np.zeros(2), backend="nonsense")
    assert str(info.value).startswith("invalid input: ") and "nonsense" in str(info.value)


@pytest.mark.parametrize("n", [130, 3000])  # 3000 points: several row blocks of accelerator distances
def test_the_accelerated_path_agrees_with_the_cpu_in_single_precision(n):
    rng = np.random.default_rng(11)
    coords = rng.uniform(1000.0, 1010.0, size=(n, 2))  # offset far from the origin
    values = rng.normal(size=n)
    cpu = semivariogram(coords, values, 6, 20.0)
    metal = semivariogram(coords, values, 6, 20.0, backend="metal")
    assert sum(b["pair_count"] for b in metal) == n * (n - 1) // 2
    for a, b in zip(cpu, metal):
        assert abs(a["pair_count"] - b["pair_count"]) <= max(3, a["pair_count"] // 10000)
        assert b["semivariance"] == pytest.approx(a["semivariance"], rel=1e-3 if n > 1000 else 0.05)


# --- argument conversion -----------------------------------------------------------------------------------


def test_array_shapes_layouts_and_kinds():
    good = np.zeros((5, 2))
    with pytest.raises(ValueError, match=r"^coords must be a two-column array with shape \(n, 2\)$"):
        z.geostats_empirical_semivariogram_value(np.zeros((5, 3)), np.zeros(5))
    with pytest.raises(ValueError, match=r"^coords must be a two-column array with shape \(n, 2\)$"):
        z.geostats_deterministic_neighbors_value(good, np.zeros((5, 3)), 1)
    strided = np.zeros((10, 2))[::2]
    with pytest.raises(TypeError, match="^The given array is not contiguous$"):
        z.geostats_deterministic_neighbors_value(strided, good, 1)
    with pytest.raises(TypeError, match="^The given array is not contiguous$"):
        z.geostats_empirical_semivariogram_value(good, np.zeros(10)[::2])
    with pytest.raises(TypeError, match="coords"):
        z.geostats_empirical_semivariogram_value(np.zeros((5, 2), dtype=np.float32), np.zeros(5))
    with pytest.raises(TypeError, match="coords"):
        z.geostats_empirical_semivariogram_value(np.zeros(5), np.zeros(5))
    with pytest.raises(OverflowError):
        z.geostats_empirical_semivariogram_value(good, np.zeros(5), -1)
    with pytest.raises(OverflowError):
        z.geostats_deterministic_neighbors_value(good, good, -1)
    with pytest.raises(TypeError, match="backend"):
        z.geostats_deterministic_neighbors_value(good, good, 1, 3)


# --- neighbours --------------------------------------------------------------------------------------------


def test_neighbour_worked_cases():
    coords = np.array([[0.0, 0.0], [2.0, 0.0], [1.0, 5.0]])
    targets = np.array([[1.0, 0.0], [9.0, 9.0], [1.0, 4.0]])
    # target 0 is equally far from 0 and 1: the lower index first
    assert z.geostats_deterministic_neighbors_value(coords, targets, 2) == [[0, 1], [2, 1], [2, 0]]
    assert z.geostats_deterministic_neighbors_value(coords, targets, 10) == [[0, 1, 2], [2, 1, 0], [2, 0, 1]]
    assert z.geostats_deterministic_neighbors_value(coords, targets, 0) == [[], [], []]
    assert z.geostats_deterministic_neighbors_value(np.zeros((0, 2)), targets, 3) == [[], [], []]
    assert z.geostats_deterministic_neighbors_value(coords, np.zeros((0, 2)), 3) == []


def test_neighbour_finiteness_comes_before_k_zero():
    targets = np.array([[0.0, 0.0], [math.nan, 0.0], [1.0, 1.0]])
    with pytest.raises(ValueError, match="^invalid input: neighbor coordinates and targets must be finite$"):
        z.geostats_deterministic_neighbors_value(np.zeros((2, 2)), targets, 0)


def test_neighbours_match_a_numpy_ranking():
    rng = np.random.default_rng(5)
    coords = rng.integers(0, 6, size=(200, 2)).astype(float)  # many ties
    targets = rng.integers(0, 6, size=(50, 2)).astype(float)
    got = z.geostats_deterministic_neighbors_value(coords, targets, 7)
    for t, row in zip(targets, got):
        d = ((coords - t) ** 2).sum(axis=1)
        assert row == list(np.lexsort((np.arange(len(coords)), d))[:7])


def test_accelerated_neighbours_keep_the_order_rule():
    rng = np.random.default_rng(9)
    coords = rng.uniform(5000.0, 5001.0, size=(130, 2))
    targets = coords[:130] + 1e-3
    got = z.geostats_deterministic_neighbors_value(coords, targets, 1, backend="metal")
    assert got == [[i] for i in range(130)]


# --- variogram fit -----------------------------------------------------------------------------------------


def bin_dict(start, end, center, gamma, count):
    return dict(zip(BIN_KEYS, [start, end, center, gamma, count]))


def test_fit_picks_the_generating_candidate_for_every_kernel():
    centres = np.linspace(0.25, 4.75, 10)
    kernels = ["exponential", "squared_exponential", "matern_3_2", "matern_5_2"]
    for kernel in kernels:
        gamma = 0.2 + 1.5 * (1 - correlation(kernel, centres / 2.0))
        bins = [bin_dict(c - 0.25, c + 0.25, c, g, 10) for c, g in zip(centres, gamma)]
        got = fit(bins, ["exp", "gaussian", "matern32", "matern52"], [1.0, 2.0, 3.0], [1.0, 1.5], [0.0, 0.2])
        assert got["kernel"] == kernel
        assert (got["range"], got["sill"], got["nugget"]) == (2.0, 1.5, 0.2)
        assert got["weighted_sse"] == pytest.approx(0.0, abs=1e-20)
        assert list(got) == ["kernel", "nugget", "range", "sill", "weighted_sse"]


def test_fit_weighted_error_equals_an_independent_sum():
    bins = [bin_dict(0, 1, 0.5, 0.3, 4), bin_dict(1, 2, 1.5, 0.9, 7)]
    got = fit(bins, [], [1.0], [1.0], [0.1])
    assert got["kernel"] == "exponential"
    want = sum(n * (g - (0.1 + 1 - math.exp(-h))) ** 2 for h, g, n in [(0.5, 0.3, 4), (1.5, 0.9, 7)])
    assert got["weighted_sse"] == pytest.approx(want, rel=1e-14)


def test_fit_ties_go_to_the_first_candidate_and_nugget_only_bins():
    # at lag 0 every model is its nugget: the nugget nearest 0.5 wins with the first kernel, range and sill
    bins = [bin_dict(0, 1, 0.0, 0.5, 3)]
    got = fit(bins, ["Matern-3/2", "exponential"], [2.0, 1.0], [3.0, 1.0], [0.0, 0.4, 0.7])
    assert (got["kernel"], got["range"], got["sill"], got["nugget"]) == ("matern_3_2", 2.0, 3.0, 0.4)
    assert got["weighted_sse"] == pytest.approx(3 * 0.1**2, rel=1e-12)
    # a repeated kernel: the first listed wins
    got = fit([bin_dict(0, 2, 1.0, 0.4, 1)], ["rbf", "gaussian"], [1.0], [1.0], [0.0])
    assert got["kernel"] == "squared_exponential"


@pytest.mark.parametrize(
    "bins, grids, message",
    [
        ([], ([1.0], [1.0], [0.0]), "variogram fitting requires bins and nonempty candidate grids"),
        ([bin_dict(0, 1, 0.5, 1, 1)], ([], [1.0], [0.0]), "variogram fitting requires bins and nonempty candidate grids"),
        ([bin_dict(-1e-300, 1, 0.5, 1, 1)], ([1.0], [1.0], [0.0]), "variogram bin 0 lag_start must be finite and nonnegative"),
        ([bin_dict(0, 1, 0.5, 1, 1), bin_dict(1, 1, 1, 1, 1)], ([1.0], [1.0], [0.0]),
         "variogram bin 1 lag_end must be finite and greater than lag_start"),
        ([bin_dict(0, 1, 1.5, 1, 1)], ([1.0], [1.0], [0.0]), "variogram bin 0 lag_center must be finite and within its lag bounds"),
        ([bin_dict(0, 1, 0.5, -1, 1)], ([1.0], [1.0], [0.0]), "variogram bin 0 semivariance must be finite and nonnegative"),
        ([bin_dict(0, 1, 0.5, 1, 0.5)], ([1.0], [1.0], [0.0]), "variogram bin 0 pair_count must be positive"),
        ([bin_dict(0, 1, 0.5, 1, -1.0)], ([1.0], [1.0], [0.0]), "variogram bin 0 pair_count must be positive"),
        ([bin_dict(0, 1, 0.5, 1, math.nan)], ([1.0], [1.0], [0.0]), "variogram bin 0 pair_count must be positive"),
        ([bin_dict(0, 1, 0.5, 1, 1)], ([0.0], [1.0], [0.0]), "range candidates must contain only finite positive values"),
        ([bin_dict(0, 1, 0.5, 1, 1)], ([1.0], [math.inf], [0.0]), "sill candidates must contain only finite positive values"),
        ([bin_dict(0, 1, 0.5, 1, 1)], ([1.0], [1.0], [-1e-300]), "nugget candidates must contain only finite nonnegative values"),
        ([bin_dict(0, 1, 0.5, 1e200, 1e300)], ([1.0], [1.0], [0.0]), "variogram candidate produced a non-finite weighted error"),
        ([bin_dict(0, 1e300, 1e300, 0, 1)], ([5e-324], [1.0], [0.0]), None),
    ],
)
def test_fit_errors(bins, grids, message):
    if message is None:  # lag / range overflows: exponential still gives sill + nugget there
        assert fit(bins, [], *grids)["weighted_sse"] == 1.0
        with pytest.raises(ValueError, match="^invalid input: variogram candidate produced an invalid semivariance$"):
            fit(bins, ["matern52"], *grids)
        return
    with pytest.raises(ValueError) as info:
        fit(bins, [], *grids)
    assert str(info.value) == "invalid input: " + message


def test_fit_accepts_edges_and_negative_zero():
    got = fit([bin_dict(-0.0, 1, 0.0, 0.0, 1), bin_dict(1, 2, 2.0, 0.0, 1)], [], [1.0], [1.0], [-0.0])
    assert got["weighted_sse"] == pytest.approx((1 - math.exp(-2.0)) ** 2, rel=1e-14)


@pytest.mark.parametrize(
    "count, converted",
    [(2.9, 2), (1e300, 18446744073709551615), (7, 7), (2**70, 18446744073709551615)],
)
def test_pair_count_conversion(count, converted):
    # weighted error of one bin with a miss of 1.0 at lag 0 is the converted count
    got = fit([bin_dict(0, 1, 0.0, 1.0, count)], [], [1.0], [1.0], [0.0])
    assert got["weighted_sse"] == float(converted)


def test_pair_count_that_truncates_to_zero_fails():
    for count in (0.5, -1.0, -1e300):
        with pytest.raises(ValueError, match="^invalid input: variogram bin 0 pair_count must be positive$"):
            fit([bin_dict(0, 1, 0.5, 1, count)], [], [1.0], [1.0], [0.0])


def test_bin_and_list_conversion_errors():
    good = bin_dict(0, 1, 0.5, 1, 1)
    partial = {k: v for k, v in good.items() if k != "pair_count"}
    with pytest.raises(ValueError) as info:
        fit([partial], [], [1.0], [1.0], [0.0])
    assert str(info.value) == 'variogram bin missing "pair_count"'
    with pytest.raises(ValueError) as info:
        fit([{"semivariance": 1.0}], [], [1.0], [1.0], [0.0])
    assert str(info.value) == 'variogram bin missing "lag_start"'
    with pytest.raises(ValueError, match="^invalid input: unknown covariance kernel linearkernel$"):
        fit([good], ["Linear-Kernel"], [1.0], [1.0], [0.0])
    with pytest.raises(ValueError, match="^invalid input: unknown covariance kernel cubic$"):
        fit([good], ["exp", "cubic"], [1.0], [1.0], [0.0])
    with pytest.raises(ValueError) as info:
        fit([good], [" exponential"], [1.0], [1.0], [0.0])
    assert str(info.value) == "invalid input: unknown covariance kernel  exponential"
    with pytest.raises(TypeError, match="^argument 'bins'"):
        fit("text", [], [1.0], [1.0], [0.0])
    with pytest.raises(TypeError, match="^argument 'bins'"):
        fit([[1, 2]], [], [1.0], [1.0], [0.0])
    with pytest.raises(TypeError, match="^argument 'bins'"):
        fit([dict(good, lag_end="x")], [], [1.0], [1.0], [0.0])
    with pytest.raises(TypeError, match="^argument 'kernels'"):
        fit([good], "exp", [1.0], [1.0], [0.0])
    with pytest.raises(TypeError, match="^argument 'range_candidates'"):
        fit([good], [], "1", [1.0], [0.0])


def test_fit_backend_is_checked_after_the_inputs():
    with pytest.raises(ValueError, match="^invalid input: range candidates"):
        fit([bin_dict(0, 1, 0.5, 1, 1)], [], [0.0], [1.0], [0.0], backend="nonsense")
    with pytest.raises(ValueError, match="nonsense"):
        fit([bin_dict(0, 1, 0.5, 1, 1)], [], [1.0], [1.0], [0.0], backend="nonsense")


def test_accelerated_fit_picks_the_same_clear_winner():
    centres = np.linspace(0.1, 6.0, 64)
    gamma = 0.1 + 2.0 * (1 - correlation("matern_5_2", centres / 1.7))
    bins = [bin_dict(c - 0.05, c + 0.05, c, g, 5) for c, g in zip(centres, gamma)]
    grids = (list(np.linspace(0.5, 3.0, 11)) + [1.7], [1.0, 2.0, 3.0], [0.0, 0.1, 0.2, 0.3])
    cpu = fit(bins, ["exp", "matern52"], *grids)
    metal = fit(bins, ["exp", "matern52"], *grids, backend="metal")
    assert (cpu["kernel"], cpu["range"], cpu["sill"], cpu["nugget"]) == ("matern_5_2", 1.7, 2.0, 0.1)
    assert (metal["kernel"], metal["range"], metal["sill"], metal["nugget"]) == ("matern_5_2", 1.7, 2.0, 0.1)
    assert metal["weighted_sse"] < 1e-9


# --- lane distances ----------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "mode, expected",
    [
        ("forward", [[0.0, 2.0], [2.0, 0.0]]),
        ("FORWARD", [[0.0, 2.0], [2.0, 0.0]]),
        ("endpoint", [[0.0, 2.0], [2.0, 0.0]]),
        ("crossed", [[2.0, 0.0], [0.0, 2.0]]),
        ("Reverse", [[2.0, 0.0], [0.0, 2.0]]),
        ("minimum", [[0.0, 0.0], [0.0, 0.0]]),
        ("min", [[0.0, 0.0], [0.0, 0.0]]),
    ],
)
def test_reversed_lanes(mode, expected):
    lanes = np.array([[0.0, 0.0, 0.0, 1.0], [0.0, 1.0, 0.0, 0.0]])
    assert z.geostats_directional_lane_distance_matrix_value(lanes, mode) == expected


def test_lane_distances_match_numpy_with_weights():
    rng = np.random.default_rng(2)
    lanes = rng.normal(size=(12, 4))
    o, d = lanes[:, :2], lanes[:, 2:]

    def dist(a, b):
        return np.hypot(a[:, None, 0] - b[None, :, 0], a[:, None, 1] - b[None, :, 1])

    forward = 0.5 * dist(o, o) + 2.0 * dist(d, d)
    crossed = 2.0 * dist(d, o) + 0.5 * dist(o, d)
    for mode, want in [("forward", forward), ("crossed", crossed), ("minimum", np.minimum(forward, crossed))]:
        got = np.array(z.geostats_directional_lane_distance_matrix_value(lanes, mode, 0.5, 2.0))
        np.testing.assert_allclose(got, want, rtol=1e-14, atol=0)
    crossed_got = np.array(z.geostats_directional_lane_distance_matrix_value(lanes, "crossed", 0.5, 2.0))
    assert not np.allclose(crossed_got, crossed_got.T)
    dd = np.array(z.geostats_directional_lane_distance_matrix_value(lanes, "forward", 0.0, 1.0))
    np.testing.assert_allclose(dd, dist(d, d), rtol=1e-14)


def test_lane_errors():
    lanes = np.array([[0.0, 0.0, 0.0, 1.0]])
    mode_msg = "^invalid input: directional lane distance mode must be forward, crossed, or minimum$"
    for mode in [" forward", "forward ", "cross"]:
        with pytest.raises(ValueError, match=mode_msg):
            z.geostats_directional_lane_distance_matrix_value(lanes, mode)
    input_msg = "^invalid input: lane coordinates and endpoint weights must be finite, with non-negative weights$"
    with pytest.raises(ValueError, match=input_msg):
        z.geostats_directional_lane_distance_matrix_value(lanes, "forward", -1.0)
    with pytest.raises(ValueError, match=input_msg):
        z.geostats_directional_lane_distance_matrix_value(lanes, "forward", 1.0, math.nan)
    with pytest.raises(ValueError, match=input_msg):
        z.geostats_directional_lane_distance_matrix_value(np.array([[0.0, math.inf, 0.0, 1.0]]))
    assert z.geostats_directional_lane_distance_matrix_value(lanes, "forward", -0.0) == [[0.0]]
    assert z.geostats_directional_lane_distance_matrix_value(np.zeros((0, 4)), "forward", -1.0) == []
    shape_msg = r"^directed lanes must have shape \(n, 4\): \[O_LAT, O_LNG, D_LAT, D_LNG\]$"
    with pytest.raises(ValueError, match=shape_msg):
        z.geostats_directional_lane_distance_matrix_value(np.zeros((2, 3)))
    with pytest.raises(TypeError, match="lanes"):
        z.geostats_directional_lane_distance_matrix_value(np.zeros((2, 4), dtype=np.float32))
    with pytest.raises(TypeError, match="^The given array is not contiguous$"):
        z.geostats_directional_lane_distance_matrix_value(np.zeros((4, 4))[::2])
