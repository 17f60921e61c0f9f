"""Numbers read in bulk: every kind of number sequence gives the values element-wise reading gives, with the
same errors, and float list results carry the values unchanged."""

import array

import numpy as np
import pytest

from zandrel import _frame_fixture as fx
from zandrel import _native as n


def elementwise(sequence):
    return [float(v) for v in sequence]


base = np.array([0.5, -1.25, 3.0e300, -0.0, 7.1, np.inf, 1e-310])
f32 = np.array([0.1, -2.5, 3.4e38, 1e-40], dtype=np.float32)
FLAT_CASES = {
    "list of floats": [0.5, -1.25, 3.0],
    "list of mixed numbers": [1, 2.5, True, np.float32(0.1), np.int64(-3)],
    "tuple": (1.5, -2.0),
    "empty list": [],
    "float64 array": base,
    "float32 array": f32,
    "strided view": np.arange(20.0)[::3],
    "reversed view": np.arange(6.0)[::-1],
    "big-endian array": np.arange(5.0).astype(">f8"),
    "int array": np.arange(-3, 4),
    "float16 array": np.array([0.5, 1.5], dtype=np.float16),
    "empty array": np.zeros(0),
    "array.array d": array.array("d", [1.5, -2.25]),
    "array.array f": array.array("f", [0.1, 0.2]),
    "memoryview": memoryview(array.array("d", [4.0, 5.0])),
    "bytes": b"\x01\x02",
    "range": range(4),
    "column of a matrix": np.arange(12.0).reshape(3, 4)[:, 1],
}


@pytest.mark.parametrize("value", FLAT_CASES.values(), ids=FLAT_CASES.keys())
def test_flat_sequences_read_like_element_wise(value):
    got = fx.convert(value, "floats")
    want = elementwise(value)
    assert len(got) == len(want)
    for a, b in zip(got, want):
        assert a == b and np.signbit(a) == np.signbit(b)


def test_nan_passes_through():
    got = fx.convert(np.array([np.nan, 1.0]), "floats")
    assert np.isnan(got[0]) and got[1] == 1.0


matrix = np.arange(12.0).reshape(3, 4) / 7.0
ROW_CASES = {
    "list of lists": [[1.0, 2.0], [3.0], []],
    "C matrix": matrix,
    "Fortran matrix": np.asfortranarray(matrix),
    "transposed matrix": matrix.T,
    "strided matrix": matrix[::2, ::-2],
    "float32 matrix": matrix.astype(np.float32),
    "int matrix": np.arange(6).reshape(2, 3),
    "list of arrays": [np.arange(3.0), np.arange(2, dtype=np.float32), [1, 2]],
    "matrix without columns": np.zeros((3, 0)),
    "matrix without rows": np.zeros((0, 4)),
    "tuple of tuples": ((1, 2), (3.5,)),
}


@pytest.mark.parametrize("value", ROW_CASES.values(), ids=ROW_CASES.keys())
def test_row_sequences_read_like_element_wise(value):
    assert fx.convert(value, "rows") == [elementwise(row) for row in value]


@pytest.mark.parametrize(
    "value, kind, message",
    [
        ("abc", "floats", "argument 'value': a str cannot be taken as a list"),
        (np.float64(2.0), "floats", "argument 'value': 'float64' object cannot be converted to 'Sequence'"),
        (np.array(2.0), "floats", "argument 'value': len() of unsized object"),
        (np.zeros(3), "rows", "argument 'value': 'float64' object cannot be converted to 'Sequence'"),
        ([[1.0], 2.0], "rows", "argument 'value': 'float' object cannot be converted to 'Sequence'"),
        ([1.0, "x"], "floats", "must be real number, not str"),
    ],
)
def test_errors_are_the_element_wise_ones(value, kind, message):
    with pytest.raises(TypeError) as info:
        fx.convert(value, kind)
    assert message in str(info.value)


def test_a_matrix_of_rank_three_is_read_row_by_row_and_refused():
    with pytest.raises(TypeError):
        fx.convert(np.zeros((2, 2, 2)), "rows")


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("layout", ["C", "F"])
def test_dense_layer_reads_arrays_as_it_reads_lists(dtype, layout):
    rng = np.random.default_rng(11)
    x = np.asarray(rng.normal(size=(23, 6)).astype(dtype), order=layout)
    w = rng.normal(size=(6, 5)).astype(dtype)
    b = rng.normal(size=5).astype(dtype)
    from_arrays = n.accelerator_dense_layer_value(x, w.ravel(), b, backend="cpu")
    from_lists = n.accelerator_dense_layer_value(x.tolist(), w.ravel().tolist(), b.tolist(), backend="cpu")
    assert from_arrays == from_lists
    # Every input is rounded to single precision, then each output is their float32 dot product.
    x32, w32, b32 = x.astype(np.float32), w.astype(np.float32), b.astype(np.float32)
    np.testing.assert_allclose(np.array(from_arrays), x32.astype(np.float64) @ w32 + b32, rtol=1e-5, atol=1e-5)
    assert all(type(v) is float for row in from_arrays for v in row)


@pytest.mark.parametrize("enabled", [True, False])
def test_building_large_results_leaves_the_collector_as_it_was(enabled):
    import gc

    x = np.ones((40, 3))
    observations = [(0.0, 0.0, 1.0), (1.0, 0.0, 2.0), (0.0, 1.0, 3.0)]
    was = gc.isenabled()
    try:
        gc.enable() if enabled else gc.disable()
        rows = n.accelerator_dense_layer_value(x, [1.0] * 6, [0.0, 0.5], backend="cpu")
        assert gc.isenabled() is enabled
        assert rows == [[3.0, 3.5]] * 40
        got = n.utility_ordinary_kriging_predict(observations, [(0.0, 0.0)], backend="cpu")
        assert gc.isenabled() is enabled
        # At an observation the nugget-free part interpolates: all weight on that observation.
        assert got[0][2] == pytest.approx(1.0, abs=1e-4)
        detailed = n.utility_ordinary_kriging_predict_detailed(observations, [(0.0, 0.0)], backend="cpu")
        assert gc.isenabled() is enabled
        assert detailed[0][4] == got[0][3]
    finally:
        gc.enable() if was else gc.disable()
