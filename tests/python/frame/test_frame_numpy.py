"""NumPy matrix input in logical row order, contiguity rules and array results; timestamp text."""

import datetime
import math

import numpy as np
import pytest

from zandrel import _frame_fixture as fx


def reference_rows(array):
    return [[float(array[i, j]) for j in range(array.shape[1])] for i in range(array.shape[0])]


def test_row_major_and_column_major_matrices_give_the_same_rows():
    a = np.arange(12, dtype=np.float64).reshape(3, 4) * 0.5
    assert fx.matrix_rows(a) == reference_rows(a)
    fortran = np.asfortranarray(a)
    assert fortran.flags.f_contiguous and not fortran.flags.c_contiguous
    assert fx.matrix_rows(fortran) == reference_rows(a)


def test_a_transposed_view_yields_the_columns_as_rows():
    a = np.arange(6, dtype=np.float64).reshape(2, 3)
    assert fx.matrix_rows(a.T) == [[0.0, 3.0], [1.0, 4.0], [2.0, 5.0]]


@pytest.mark.parametrize("shape", [(0, 3), (1, 4), (4, 1), (1, 1)])
def test_edge_shapes(shape):
    a = np.random.default_rng(7).normal(size=shape)
    rows = fx.matrix_rows(a)
    assert len(rows) == shape[0]
    assert rows == reference_rows(a)


def test_a_matrix_without_columns_gives_empty_rows():
    assert fx.matrix_rows(np.zeros((3, 0))) == [[], [], []]


def test_strided_views_are_refused_not_copied():
    big = np.arange(24, dtype=np.float64).reshape(4, 6)
    with pytest.raises(TypeError) as info:
        fx.matrix_rows(big[:, ::2])
    assert info.value.args == ("The given array is not contiguous",)
    with pytest.raises(TypeError) as info:
        fx.array_values(np.arange(10.0)[::2])
    assert info.value.args == ("The given array is not contiguous",)


def test_the_dimension_check_names_the_argument():
    with pytest.raises(ValueError) as info:
        fx.matrix_rows(np.zeros((2, 2, 2)), "distance_matrix")
    assert info.value.args == ("distance_matrix must be two-dimensional",)
    with pytest.raises(ValueError) as info:
        fx.matrix_rows(np.zeros(3))
    assert info.value.args == ("target must be two-dimensional",)


def test_extraction_refuses_other_dtypes_ranks_and_objects_naming_the_argument():
    with pytest.raises(TypeError) as info:
        fx.matrix_rows(np.zeros((2, 2), dtype=np.float32))
    assert info.value.args == ("argument 'array': array of dtype float32 cannot be converted to float64",)
    with pytest.raises(TypeError) as info:
        fx.matrix_rows([[1.0, 2.0]])
    assert info.value.args == ("argument 'array': 'list' object cannot be converted to 'numpy.ndarray'",)
    with pytest.raises(TypeError) as info:
        fx.bool_rows(np.zeros((2, 2, 1), dtype=bool))
    assert info.value.args == ("argument 'array': array of 3 dimensions cannot be converted to 2 dimensions",)


def test_equivalent_dtypes_and_array_subclasses_are_accepted():
    big_endian = np.arange(4, dtype=">f8").reshape(2, 2)
    # a byte-swapped dtype is not equivalent to native float64
    with pytest.raises(TypeError):
        fx.matrix_rows(big_endian)
    class Tagged(np.ndarray):
        pass

    tagged = np.arange(4.0).reshape(2, 2).view(Tagged)
    assert fx.matrix_rows(tagged) == [[0.0, 1.0], [2.0, 3.0]]


def test_boolean_masks_come_back_as_stored():
    mask = np.array([[True, False, True], [False, False, True]])
    assert fx.bool_rows(mask) == [[True, False, True], [False, False, True]]
    assert fx.bool_rows(np.asfortranarray(mask)) == [[True, False, True], [False, False, True]]


def test_contiguous_values_read_in_row_major_order_and_return_an_owning_array():
    a = np.arange(6, dtype=np.float64).reshape(2, 3)
    out = fx.array_values(np.asfortranarray(a))
    assert isinstance(out, np.ndarray) and out.dtype == np.float64 and out.ndim == 1
    np.testing.assert_array_equal(out, [0.0, 1.0, 2.0, 3.0, 4.0, 5.0])
    assert out.base is not None  # the buffer is owned through its base object
    del a
    out2 = fx.array_values(np.array([1.5]))
    out2[0] = 7.0
    assert out2.tolist() == [7.0]
    assert fx.array_values(np.zeros(0)).tolist() == []


@pytest.mark.parametrize("shape", [(2, 3, 4), (3, 1, 2), (1, 4, 1), (2, 3, 2, 2), (2, 0, 3)])
def test_fortran_ordered_arrays_of_any_rank_read_in_row_major_order(shape):
    a = np.arange(math.prod(shape), dtype=np.float64).reshape(shape)
    fortran = np.asfortranarray(a)
    assert fortran.flags.f_contiguous
    np.testing.assert_array_equal(fx.array_values(fortran), a.ravel())
    np.testing.assert_array_equal(fx.array_values(a), a.ravel())


def test_matrix_and_vector_arguments_arrive_row_major():
    x = np.asfortranarray(np.array([[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]]))
    assert fx.matrix_and_vector(x, np.array([0.5, 1.5])) == (2, 3, [1.0, 2.0, 3.0, 4.0, 5.0, 6.0], [0.5, 1.5])
    with pytest.raises(TypeError) as info:
        fx.matrix_and_vector(x, np.zeros((2, 1)))
    assert info.value.args == ("argument 'y': array of 2 dimensions cannot be converted to 1 dimensions",)
    with pytest.raises(TypeError) as info:
        fx.matrix_and_vector(x, np.arange(6.0)[::3])
    assert info.value.args == ("The given array is not contiguous",)  # layout is not an argument-type error
    with pytest.raises(TypeError) as info:
        fx.matrix_and_vector(np.zeros((2, 2), dtype=np.int64), np.zeros(1))
    assert info.value.args == ("argument 'x': array of dtype int64 cannot be converted to float64",)


TIMESTAMPS = [
    ((2024, 3, 1, 6, 30, 0, 0), "2024-03-01T06:30:00"),
    ((2024, 3, 1, 6, 30, 0, 250_000_000), "2024-03-01T06:30:00.250"),
    ((2024, 3, 1, 6, 30, 0, 123_000), "2024-03-01T06:30:00.000123"),
    ((2024, 3, 1, 6, 30, 0, 1_500), "2024-03-01T06:30:00.000001500"),
    ((2024, 3, 1, 6, 30, 0, 1), "2024-03-01T06:30:00.000000001"),
    ((10000, 1, 1, 0, 0, 0, 0), "+10000-01-01T00:00:00"),
    ((-1, 12, 31, 23, 59, 59, 0), "-0001-12-31T23:59:59"),
    ((0, 1, 1, 0, 0, 0, 0), "0000-01-01T00:00:00"),
    ((999, 2, 3, 4, 5, 6, 0), "0999-02-03T04:05:06"),
    ((2016, 12, 31, 23, 59, 59, 1_000_000_000), "2016-12-31T23:59:60"),
    ((2016, 12, 31, 23, 59, 59, 1_500_000_000), "2016-12-31T23:59:60.500"),
]


@pytest.mark.parametrize("parts,text", TIMESTAMPS)
def test_timestamp_text(parts, text):
    assert fx.format_timestamp(*parts) == text


def test_whole_second_timestamps_match_python_isoformat():
    rng = np.random.default_rng(3)
    start = datetime.datetime(1, 1, 1)
    for _ in range(200):
        t = start + datetime.timedelta(seconds=int(rng.integers(0, 315_000_000_000)))
        assert fx.format_timestamp(t.year, t.month, t.day, t.hour, t.minute, t.second) == t.isoformat()
        if t.year >= 1:
            micro = int(rng.integers(1, 1_000_000))
            u = t.replace(microsecond=micro)
            expected = u.isoformat() if micro % 1000 else u.isoformat(timespec="milliseconds")
            assert fx.format_timestamp(u.year, u.month, u.day, u.hour, u.minute, u.second, micro * 1000) == expected
