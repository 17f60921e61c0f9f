"""NearestNeighborGPRegressor: predictions against an independent NumPy local Gaussian process, neighbour
search (brute force, k-d tree, distance rows), fitted states, settings and errors."""
import inspect
import json
import math

import numpy as np
import pytest

from covariance_reference import correlation
from zandrel import _native as z

KERNELS = ["exponential", "squared_exponential", "matern_3_2", "matern_5_2"]


def numpy_local_gp(train, y, queries, kernel, range_, sill, nugget, k, angle=0.0, scaling=1.0):
    """Simple kriging of the residuals about the training mean over the k nearest (stable sort by distance)."""
    theta = math.radians(angle)

    def transform(p):
        return np.column_stack(
            [p[:, 1] * math.sin(theta) + p[:, 0] * math.cos(theta),
             (p[:, 1] * math.cos(theta) - p[:, 0] * math.sin(theta)) / scaling]
        )

    t, q = transform(train), transform(queries)
    ybar = y.mean()
    means, variances, neighbours = [], [], []
    for point in q:
        d = np.hypot(*(t - point).T)
        idx = np.lexsort((np.arange(len(t)), d))[:k]
        dd = np.hypot(*(t[idx, None, :] - t[None, idx, :]).transpose(2, 0, 1))
        K = sill * correlation(kernel, dd / range_) + nugget * np.eye(len(idx))
        ks = sill * correlation(kernel, d[idx] / range_)
        w = np.linalg.solve(K, ks)
        means.append(ybar + w @ (y[idx] - ybar))
        variances.append(max(sill + nugget - ks @ w, 0.0))
        neighbours.append(list(idx))
    return means, variances, neighbours


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(42)
    train = rng.uniform(0, 20, size=(400, 2))
    y = np.sin(train[:, 0] / 3) + np.cos(train[:, 1] / 4) + 0.1 * rng.normal(size=400)
    queries = rng.uniform(0, 20, size=(60, 2))
    return train, y, queries


def test_signatures():
    assert str(inspect.signature(z.NearestNeighborGPRegressor)) == (
        "(kernel='exponential', range=1.0, sill=1.0, nugget=1e-06, n_neighbors=16, anisotropy_angle_degrees=0.0, "
        "anisotropy_scaling=1.0, brute_force_threshold=2048, duplicate_tolerance=0.0, backend='cpu')"
    )
    texts = {
        "fit": "($self, coords, y)",
        "fit_from_distance_matrix": "($self, distances, y)",
        "predict": "($self, coords)",
        "predict_from_distance_matrix": "($self, distances)",
        "config_json": "($self)",
        "backend": "($self)",
        "uses_precomputed_distances": "($self)",
    }
    for name, text in texts.items():
        assert getattr(z.NearestNeighborGPRegressor, name).__text_signature__ == text


@pytest.mark.parametrize("kernel", KERNELS)
def test_predictions_match_an_independent_local_gp(data, kernel):
    train, y, queries = data
    settings = dict(range=4.0, sill=1.3, nugget=0.01, n_neighbors=12, anisotropy_angle_degrees=25.0,
                    anisotropy_scaling=1.8)
    model = z.NearestNeighborGPRegressor(kernel=kernel, **settings)
    model.fit(train, y)
    means, variances, neighbours = model.predict(queries)
    want = numpy_local_gp(train, y, queries, kernel, 4.0, 1.3, 0.01, 12, 25.0, 1.8)
    np.testing.assert_allclose(means, want[0], rtol=0, atol=1e-9)
    np.testing.assert_allclose(variances, want[1], rtol=0, atol=1e-9)
    assert neighbours == want[2]


def test_the_k_d_tree_gives_the_brute_force_lists(data):
    train, y, queries = data
    grid = np.array([[i, j] for i in range(12) for j in range(12)], dtype=float)  # many equal distances
    gy = grid.sum(axis=1)
    for points, targets, q in [(train, y, queries), (grid, gy, grid[::7] + 0.5), (grid, gy, np.ascontiguousarray(grid[::5]))]:
        brute = z.NearestNeighborGPRegressor(n_neighbors=9, brute_force_threshold=10**6)
        tree = z.NearestNeighborGPRegressor(n_neighbors=9, brute_force_threshold=0)
        brute.fit(points, targets)
        tree.fit(points, targets)
        assert tree.predict(q) == brute.predict(q)


def test_the_distance_matrix_form_matches_the_coordinate_form(data):
    train, y, queries = data
    dist = np.hypot(*(train[:, None, :] - train[None, :, :]).transpose(2, 0, 1))
    qdist = np.hypot(*(queries[:, None, :] - train[None, :, :]).transpose(2, 0, 1))
    coords = z.NearestNeighborGPRegressor(kernel="matern52", range=3.0, n_neighbors=10)
    coords.fit(train, y)
    rows = z.NearestNeighborGPRegressor(kernel="matern52", range=3.0, n_neighbors=10)
    rows.fit_from_distance_matrix(dist, y)
    assert rows.uses_precomputed_distances()
    a, b = coords.predict(queries), rows.predict_from_distance_matrix(qdist)
    assert a[2] == b[2]
    np.testing.assert_allclose(a[0], b[0], atol=1e-9)
    np.testing.assert_allclose(a[1], b[1], atol=1e-9)


def test_one_neighbour_closed_form():
    model = z.NearestNeighborGPRegressor(n_neighbors=1, range=2.0, sill=1.5, nugget=0.5)
    model.fit(np.array([[0.0, 0.0], [10.0, 0.0]]), np.array([1.0, 3.0]))
    means, variances, neighbours = model.predict(np.array([[1.0, 0.0]]))
    ks = 1.5 * math.exp(-0.5)
    w = (ks / math.sqrt(2.0)) / math.sqrt(2.0)
    assert neighbours == [[0]]
    assert means[0] == pytest.approx(2.0 + w * (1.0 - 2.0), rel=1e-15)
    assert variances[0] == pytest.approx(2.0 - ks * w, rel=1e-14)


def test_nugget_stays_off_the_query_vector():
    # at a training point with one neighbour: k* = sill, K = sill + nugget
    model = z.NearestNeighborGPRegressor(n_neighbors=1, sill=1.0, nugget=1.0)
    model.fit(np.array([[0.0, 0.0], [5.0, 5.0]]), np.array([4.0, 0.0]))
    means, variances, _ = model.predict(np.array([[0.0, 0.0]]))
    assert means[0] == pytest.approx(2.0 + 0.5 * 2.0)
    assert variances[0] == pytest.approx(2.0 - 0.5)


def test_jitter_rescues_a_zero_pivot_and_reports_when_it_cannot():
    d = np.array([[0.0, 0.0, 1.0], [0.0, 0.0, 1.0], [1.0, 1.0, 0.0]])
    model = z.NearestNeighborGPRegressor(nugget=0.0, sill=1.0, n_neighbors=3)
    model.fit_from_distance_matrix(d, np.array([1.0, 1.0, 2.0]))
    means, variances, neighbours = model.predict_from_distance_matrix(np.array([[0.5, 0.5, 0.5]]))
    assert neighbours == [[0, 1, 2]] and all(map(math.isfinite, means + variances))
    # 0 ~ 1 and 0 ~ 2 but 1 far from 2: K = [[1, 1, 1], [1, 1, 0], [1, 0, 1]] is indefinite, no jitter helps
    flat = z.NearestNeighborGPRegressor(nugget=0.0, n_neighbors=3)
    flat.fit_from_distance_matrix(np.array([[0.0, 0.0, 0.0], [0.0, 0.0, 800.0], [0.0, 800.0, 0.0]]), np.ones(3))
    with pytest.raises(ValueError) as info:
        flat.predict_from_distance_matrix(np.array([[0.5, 0.5, 0.5]]))
    assert str(info.value) == "linear solve failed: covariance matrix is not positive definite after jitter 0.00000001"


def test_states_and_their_messages(data):
    train, y, _ = data
    model = z.NearestNeighborGPRegressor()
    for call in (lambda: model.predict(train), lambda: model.predict_from_distance_matrix(np.zeros((1, 3)))):
        with pytest.raises(ValueError, match="^model is not fitted$"):
            call()
    model.fit(train, y)
    assert not model.uses_precomputed_distances()
    with pytest.raises(ValueError) as info:
        model.predict_from_distance_matrix(np.zeros((1, 400)))
    assert str(info.value) == "invalid input: model was fit with coordinates; use predict for coordinate queries"
    model.fit_from_distance_matrix(np.array([[0.0, 1.0], [1.0, 0.0]]), np.array([1.0, 2.0]))
    assert model.uses_precomputed_distances()
    with pytest.raises(ValueError) as info:
        model.predict(train)
    assert str(info.value) == "invalid input: model was fit with a distance matrix; use predict_from_distance_matrix"
    model.fit(train, y)
    assert not model.uses_precomputed_distances()
    assert model.predict(np.zeros((0, 2))) == ([], [], [])


def test_a_failed_fit_keeps_the_earlier_fit(data):
    train, y, queries = data
    model = z.NearestNeighborGPRegressor()
    model.fit(train, y)
    before = model.predict(queries)
    with pytest.raises(ValueError) as info:
        model.fit(np.array([[0.0, 1.0], [-0.0, 1.0]]), np.array([1.0, 2.0]))
    assert str(info.value) == (
        "invalid input: duplicate coordinates at rows 0 and 1; jitter or aggregate duplicates before fitting"
    )
    with pytest.raises(ValueError, match="^invalid input: non-finite coordinate or target at row 1$"):
        model.fit(np.array([[0.0, 1.0], [2.0, 1.0]]), np.array([1.0, math.nan]))
    assert model.predict(queries) == before


@pytest.mark.parametrize(
    "tolerance, second, message",
    [
        (0.5, [0.5, 0.0], "duplicate coordinates at rows 0 and 1"),
        (0.5, [0.5000001, 0.0], None),
        (0.0, [0.0, 1e-300], None),
    ],
)
def test_duplicate_tolerance(tolerance, second, message):
    model = z.NearestNeighborGPRegressor(duplicate_tolerance=tolerance)
    coords = np.array([[0.0, 0.0], second, [9.0, 9.0]])
    if message is None:
        model.fit(coords, np.zeros(3))
        return
    with pytest.raises(ValueError, match=message):
        model.fit(coords, np.zeros(3))


@pytest.mark.parametrize(
    "matrix, y, message",
    [
        ([[0.0, 1.0], [1.0, 0.0], [1.0, 1.0]], [1.0, 2.0], "training distance matrix must be square with one row per target"),
        ([[0.0, -1.0], [-1.0, 0.0]], [1.0, 2.0], "training distance matrix must contain finite non-negative distances"),
        ([[0.0, 0.0], [2e-10, 0.0]], [1.0, 2.0], "training distance matrix must be symmetric"),
        ([[1e-9, 1.0], [1.0, 0.0]], [1.0, 2.0], "training distance matrix diagonal must be zero"),
        ([[0.0, 1.0], [1.0, 0.0]], [1.0, math.inf], "training targets must be finite"),
        ([[0.0, 0.0], [1e-10, 1e-12]], [1.0, 2.0], None),
    ],
)
def test_distance_matrix_checks(matrix, y, message):
    model = z.NearestNeighborGPRegressor()
    if message is None:
        model.fit_from_distance_matrix(np.array(matrix), np.array(y))
        return
    with pytest.raises(ValueError) as info:
        model.fit_from_distance_matrix(np.array(matrix), np.array(y))
    assert str(info.value) == "invalid input: " + message


def test_prediction_input_checks():
    model = z.NearestNeighborGPRegressor()
    model.fit(np.array([[0.0, 0.0], [1.0, 0.0]]), np.array([1.0, 2.0]))
    with pytest.raises(ValueError, match="^invalid input: prediction coordinates must be finite$"):
        model.predict(np.array([[0.0, math.nan]]))
    d = z.NearestNeighborGPRegressor()
    d.fit_from_distance_matrix(np.array([[0.0, 1.0], [1.0, 0.0]]), np.array([1.0, 2.0]))
    msg = "^invalid input: prediction distance matrix must be finite query-by-training distances$"
    for rows in ([[0.5, 0.5, 0.5]], [[0.5, -1.0]], [[0.5, math.inf]]):
        with pytest.raises(ValueError, match=msg):
            d.predict_from_distance_matrix(np.array(rows))
    with pytest.raises(ValueError, match="at least one column"):
        d.predict_from_distance_matrix(np.zeros((3, 0)))
    # equal distances go by training index; more neighbours than points uses them all
    assert d.predict_from_distance_matrix(np.array([[0.5, 0.5]]))[2] == [[0, 1]]
    with pytest.raises(ValueError, match=r"^coords must be a two-column array with shape \(n, 2\)$"):
        model.fit(np.zeros((3, 3)), np.zeros(3))
    with pytest.raises(TypeError, match="coords"):
        model.fit([[0.0, 0.0]], np.zeros(1))
    with pytest.raises(ValueError, match="^invalid input: coords and y must have the same row count$"):
        model.fit(np.zeros((3, 2)), np.zeros(2))
    with pytest.raises(ValueError, match="^invalid input: at least one observation is required$"):
        model.fit(np.zeros((0, 2)), np.zeros(0))
    same = np.array([[0.0, 0.0], [3.0, 0.0], [0.0, 4.0]])
    model.fit(np.asfortranarray(same), np.array([1.0, 2.0, 3.0]))
    fortran = model.predict(np.array([[1.0, 1.0]]))
    model.fit(same, np.array([1.0, 2.0, 3.0]))
    assert model.predict(np.array([[1.0, 1.0]])) == fortran


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"kernel": "Linear-Kernel"}, "invalid input: unknown covariance kernel linearkernel"),
        ({"kernel": "cubic", "backend": "nonsense"}, "invalid input: unknown covariance kernel cubic"),
        ({"range": 0.0}, "invalid input: range must be finite and positive"),
        ({"sill": -1.0}, "invalid input: sill must be finite and positive"),
        ({"nugget": -1.0}, "invalid input: nugget must be finite and nonnegative"),
        ({"anisotropy_angle_degrees": math.inf}, "invalid input: anisotropy angle must be finite"),
        ({"anisotropy_scaling": 0.0}, "invalid input: anisotropy scaling must be finite and positive"),
        ({"n_neighbors": 0}, "invalid input: n_neighbors must be positive"),
        ({"duplicate_tolerance": math.nan}, "invalid input: duplicate_tolerance must be finite and nonnegative"),
    ],
)
def test_construction_errors(kwargs, message):
    with pytest.raises(ValueError) as info:
        z.NearestNeighborGPRegressor(**kwargs)
    assert str(info.value) == message


def test_backend_failure_comes_before_the_settings():
    with pytest.raises(ValueError) as info:
        z.NearestNeighborGPRegressor(range=0.0, backend="nonsense")
    assert "range" not in str(info.value) and "nonsense" in str(info.value)


def test_config_json_and_backend():
    default = z.NearestNeighborGPRegressor()
    assert json.loads(default.config_json()) == {
        "anisotropy_angle_degrees": 0.0, "anisotropy_scaling": 1.0, "brute_force_threshold": 2048,
        "duplicate_tolerance": 0.0, "kernel": "exponential", "n_neighbors": 16, "nugget": 1e-6, "range": 1.0,
        "sill": 1.0,
    }
    assert list(json.loads(default.config_json())) == sorted(json.loads(default.config_json()))
    assert default.backend() == "cpu" and not default.uses_precomputed_distances()
    assert json.loads(z.NearestNeighborGPRegressor("Matern-5/2").config_json())["kernel"] == "matern_5_2"
    assert json.loads(z.NearestNeighborGPRegressor("RBF", nugget=0.0).config_json())["kernel"] == "squared_exponential"
    none_args = z.NearestNeighborGPRegressor(None, None, None, None, None, None, None, None, None, None)
    assert none_args.config_json() == default.config_json()


def test_accelerated_neighbour_choice_agrees_with_the_cpu(data):
    train, y, queries = data
    q = np.repeat(queries, 1, axis=0)
    cpu = z.NearestNeighborGPRegressor(n_neighbors=6)
    metal = z.NearestNeighborGPRegressor(n_neighbors=6, backend="metal")
    cpu.fit(train + 1000.0, y)
    metal.fit(train + 1000.0, y)
    assert metal.backend() == "metal"
    a, b = cpu.predict(q + 1000.0), metal.predict(q + 1000.0)
    same = [x == w for x, w in zip(a[2], b[2])]
    assert sum(same) >= len(same) - 2
    for i, s in enumerate(same):
        if s:
            assert a[0][i] == b[0][i]
