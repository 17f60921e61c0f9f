"""H3 and S2 identifier functions and the sparse-set assembly functions."""

import numpy as np
import pytest

from zandrel import _native as z

TOP = 1 << 63
MAX_U64 = (1 << 64) - 1


def scaffold(cell, resolution, parent):
    return TOP | (parent << 56) | (cell >> (3 * (resolution - parent)))


@pytest.mark.parametrize(
    "text, expected",
    [
        ("10", 10),
        ("a0", 160),
        ("0x10", 16),
        ("  0x10\t", 16),
        (" 12 ", 12),
        ("1f", 31),
        ("0x1f", 31),
        ("0X1F", 31),
        ("+10", 16),
        ("\u00a0 42\u3000", 42),
        (str(MAX_U64), MAX_U64),
        ("ffffffffffffffff", MAX_U64),
    ],
)
def test_h3_id_texts_read_as_decimal_or_hexadecimal(text, expected):
    assert z.h3_normalize_id_text(text) == expected


@pytest.mark.parametrize(
    "text, message",
    [
        ("0x", "H3 IDs must be decimal or hexadecimal integer strings"),
        ("12g", "H3 IDs must be decimal or hexadecimal integer strings"),
        (str(MAX_U64 + 1), "H3 IDs must be decimal or hexadecimal integer strings"),
        ("1" + "0" * 16, None),  # seventeen decimal digits fit: a decimal id
        ("1" + "f" * 16, "H3 IDs must be decimal or hexadecimal integer strings"),
        ("-5", "H3 IDs must be non-negative"),
        ("   ", "H3 IDs must not be empty"),
        ("", "H3 IDs must not be empty"),
    ],
)
def test_h3_id_text_failures(text, message):
    if message is None:
        assert z.h3_normalize_id_text(text) == 10**16
        return
    with pytest.raises(ValueError) as info:
        z.h3_normalize_id_text(text)
    assert str(info.value) == "invalid input: " + message


@pytest.mark.parametrize(
    "text, expected",
    [("0X1f", 31), ("+42", 42), ("+10", 10), ("0xab", 171), ("0XAB", 171), ("12", 12),
     (str(MAX_U64), MAX_U64), ("0x" + "f" * 16, MAX_U64)],
)
def test_s2_id_texts(text, expected):
    assert z.s2_normalize_id_text(text) == expected


@pytest.mark.parametrize(
    "text, message",
    [
        ("1f", "S2 IDs must be decimal or 0x-prefixed integer strings"),
        ("ab", "S2 IDs must be decimal or 0x-prefixed integer strings"),
        (str(MAX_U64 + 1), "S2 IDs must be decimal or 0x-prefixed integer strings"),
        ("0x1" + "0" * 16, "S2 IDs must be decimal or 0x-prefixed integer strings"),
        ("-1", "S2 IDs must be non-negative"),
        (" ", "S2 IDs must not be empty"),
    ],
)
def test_s2_id_text_failures(text, message):
    with pytest.raises(ValueError) as info:
        z.s2_normalize_id_text(text)
    assert str(info.value) == "invalid input: " + message


def test_id_texts_must_be_str():
    with pytest.raises(TypeError, match=r"^argument 'value': "):
        z.h3_normalize_id_text(12)
    with pytest.raises(TypeError, match=r"^argument 'value': "):
        z.s2_normalize_id_text(None)


def test_resolution_and_level_ranges():
    assert z.h3_normalize_resolution_value(15, "resolution") == 15
    assert z.h3_normalize_resolution_value(0, "resolution") == 0
    assert z.s2_normalize_level_value(30, "level") == 30
    for bad in (16, -1):
        with pytest.raises(ValueError) as info:
            z.h3_normalize_resolution_value(bad, "parent_resolution")
        assert str(info.value) == "invalid input: parent_resolution must be between 0 and 15"
    with pytest.raises(ValueError) as info:
        z.s2_normalize_level_value(31, "level")
    assert str(info.value) == "invalid input: level must be between 0 and 30"


def test_range_check_argument_kinds():
    with pytest.raises(TypeError, match=r"^argument 'value': "):
        z.h3_normalize_resolution_value(9.0, "resolution")
    with pytest.raises(OverflowError):
        z.h3_normalize_resolution_value(1 << 64, "resolution")
    assert z.s2_normalize_level_value(np.int64(7), "level") == 7
    with pytest.raises(TypeError, match=r"^argument 'field_name': "):
        z.s2_normalize_level_value(7, None)


def test_coordinate_check():
    assert z.geo_normalize_coordinate_value(1e300, "lat") == 1e300
    assert z.geo_normalize_coordinate_value(3, "lat") == 3.0
    for bad in (float("inf"), float("nan")):
        with pytest.raises(ValueError) as info:
            z.geo_normalize_coordinate_value(bad, "lon")
        assert str(info.value) == "invalid input: lon must be a finite coordinate"


def test_parent_lists():
    assert z.h3_validate_parent_resolutions_value(9, [0, 5, 8]) is None
    assert z.h3_validate_parent_resolutions_value(9, []) is None
    assert z.s2_validate_parent_levels_value(30, (29, 1)) is None
    assert z.h3_validate_parent_resolutions_value(9, np.array([1, 2], dtype=np.uint8)) is None
    with pytest.raises(ValueError) as info:
        z.h3_validate_parent_resolutions_value(9, [5, 9])
    assert str(info.value) == "invalid input: parent_resolutions must be less than resolution"
    with pytest.raises(ValueError) as info:
        z.s2_validate_parent_levels_value(3, [4])
    assert str(info.value) == "invalid input: parent_levels must be less than level"
    with pytest.raises(TypeError, match=r"^argument 'parent_resolutions': "):
        z.h3_validate_parent_resolutions_value(9, "58")
    with pytest.raises(OverflowError):
        z.h3_validate_parent_resolutions_value(9, [256])


def test_scaffold_parent_id():
    cell = 0x0123456789ABCDEF
    assert z.h3_scaffold_parent_id_value(cell, 9, 7) == TOP | (7 << 56) | (cell >> 6)
    assert z.h3_scaffold_parent_id_value(cell, 9, 7) == 0x87048D159E26AF37
    with pytest.raises(ValueError) as info:
        z.h3_scaffold_parent_id_value(cell, 9, 9)
    assert str(info.value) == "invalid input: parent_resolutions must be less than resolution"
    with pytest.raises(OverflowError):
        z.h3_scaffold_parent_id_value(cell, 300, 1)
    with pytest.raises(TypeError, match=r"^argument 'resolution': "):
        z.h3_scaffold_parent_id_value(cell, 9.0, 1)
    with pytest.raises(OverflowError):
        z.h3_scaffold_parent_id_value(-1, 9, 1)


def test_expand_sparse_set():
    assert z.h3_expand_sparse_set_value([64], 2, [1]) == [64, scaffold(64, 2, 1)]
    assert scaffold(64, 2, 1) == TOP | (1 << 56) | 8
    assert z.h3_expand_sparse_set_value([64, 64], 2, [1, 0]) == sorted({64, scaffold(64, 2, 1), scaffold(64, 2, 0)})
    assert z.h3_expand_sparse_set_value([], 2, [1]) == []
    assert z.h3_expand_sparse_set_value([9, 3, 9], 2, []) == [3, 9]
    with pytest.raises(ValueError) as info:
        z.h3_expand_sparse_set_value([], 2, [2])
    assert str(info.value) == "invalid input: parent_resolutions must be less than resolution"
    with pytest.raises(OverflowError):
        z.h3_expand_sparse_set_value([-1], 2, [1])


def test_expand_many_cells_matches_a_plain_python_expansion():
    rng = np.random.default_rng(7)
    cells = rng.integers(0, 1 << 62, size=5000, dtype=np.int64)
    expected = sorted({int(c) for c in cells} | {scaffold(int(c), 9, p) for c in cells for p in (3, 7)})
    assert z.h3_expand_sparse_set_value(cells, 9, [3, 7]) == expected


def test_sparse_rows_and_columns():
    assert z.geo_assemble_sparse_row_value(5, [9, 5, 1, 9]) == [1, 5, 9]
    assert z.geo_assemble_sparse_row_value(5, []) == [5]
    assert z.geo_assemble_sparse_column_value([1, 2], [[7, 8], [1, 2]]) == [[1, 7], [2, 8]]
    assert z.geo_assemble_sparse_column_value([1, 2], np.array([[7, 8], [1, 2]])) == [[1, 7], [2, 8]]
    assert z.geo_assemble_sparse_column_value([1, 2], []) == [[1], [2]]
    assert z.geo_assemble_sparse_column_value([], []) == []
    with pytest.raises(ValueError) as info:
        z.geo_assemble_sparse_column_value([1, 2], [[7, 8], [1, 2, 3]])
    assert str(info.value) == "invalid input: parent cell column has 3 rows, expected 2"
    with pytest.raises(TypeError, match=r"^argument 'children': "):
        z.geo_assemble_sparse_column_value("12", [])
    with pytest.raises(TypeError, match=r"^argument 'parent_columns': "):
        z.geo_assemble_sparse_column_value([1], ["7"])


def test_route_rows():
    assert z.geo_assemble_route_sparse_rows_value([[3, 1, 3], [2]]) == [[1, 3], [2]]
    assert z.geo_assemble_route_sparse_rows_value([]) == []
    with pytest.raises(ValueError) as info:
        z.geo_assemble_route_sparse_rows_value([[1], []])
    assert str(info.value) == "invalid input: route cell row 1 must contain at least one cell"
    with pytest.raises(TypeError, match=r"^argument 'route_cells': "):
        z.geo_assemble_route_sparse_rows_value("1")


def test_equal_row_count():
    assert z.geo_validate_equal_row_count_value("lat", 3, 3) is None
    with pytest.raises(ValueError) as info:
        z.geo_validate_equal_row_count_value("lat", 3, 4)
    assert str(info.value) == "invalid input: coordinate feature 'lat' has 3 rows, expected 4"
    with pytest.raises(OverflowError):
        z.geo_validate_equal_row_count_value("lat", -1, 4)
    with pytest.raises(TypeError, match=r"^argument 'actual': "):
        z.geo_validate_equal_row_count_value("lat", 3.0, 4)


def test_signatures_are_the_documented_ones():
    import inspect

    assert str(inspect.signature(z.h3_expand_sparse_set_value)) == "(values, resolution, parent_resolutions)"
    assert str(inspect.signature(z.geo_validate_equal_row_count_value)) == "(name, actual, expected)"
