// Thin bodies over the core cell-id checks: convert the arguments, call one core operation, hand back an
// int, a list or None. Whole-list operations run with the interpreter lock released.
#include "py/geo/geo_cell_functions.h"

#include "core/geo/cell_ids.h"
#include "py/frame/convert.h"
#include "py/frame/interrupt.h"
#include "py/frame/pool.h"

#include <optional>

namespace zandrel::py {
namespace {

using IdRows = std::vector<std::vector<std::uint64_t>>;

// The vector is sized from the checked length first. Each item must then convert as an unsigned
// byte.
std::vector<std::uint8_t> to_u8s(PyObject* object) {
    std::vector<std::uint8_t> values;
    values.reserve(static_cast<std::size_t>(checked_sequence_size(object)));
    for_each_item(object, [&](PyObject* item) { values.push_back(to_u8(item)); });
    return values;
}

// Builds one vector of unsigned 64-bit ids per inner sequence. Inner lengths may differ.
IdRows to_u64_rows(PyObject* object) {
    IdRows rows;
    rows.reserve(static_cast<std::size_t>(checked_sequence_size(object)));
    for_each_item(object, [&](PyObject* item) { rows.push_back(to_u64s(item)); });
    return rows;
}

// Results as large as the caller's cell lists are built with the lock held, looking for Ctrl-C (or letting
// the lock go) as they go.
Ref int_list(const std::vector<std::uint64_t>& ids, OutputBudget& budget) {
    // The list is created at full length and each slot is filled exactly once. PyList_SET_ITEM
    // steals the reference that release() gives up.
    Ref list = Ref::steal(check(PyList_New(static_cast<Py_ssize_t>(ids.size()))));
    for (std::size_t k = 0; k < ids.size(); ++k) {
        // Spends one unit per id. When int_rows passes its own budget, ids in every row count
        // toward it, not just the rows.
        budget.spend(1);
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(k), to_py(ids[k]).release());
    }
    return list;
}

// A single list gets a fresh budget.
Ref int_list(const std::vector<std::uint64_t>& ids) {
    OutputBudget budget;
    return int_list(ids, budget);
}

Ref int_rows(const IdRows& rows) {
    Ref list = Ref::steal(check(PyList_New(static_cast<Py_ssize_t>(rows.size()))));
    // One budget covers the outer list and every inner list. Each row costs one unit plus one per
    // id, so a row of 3 ids costs 4.
    OutputBudget budget;
    for (std::size_t k = 0; k < rows.size(); ++k) {
        budget.spend(1);
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(k), int_list(rows[k], budget).release());
    }
    return list;
}

// Levels and resolutions go back to Python as ints, through the unsigned 64-bit conversion.
Ref small_int(std::uint8_t value) {
    return to_py(static_cast<std::uint64_t>(value));
}

// The core parses the text into an id. A malformed string raises through the core converter.
Ref h3_normalize_id_text(Call& c) {
    return to_py(core::parse_h3_id(c.str(0)));
}

Ref s2_normalize_id_text(Call& c) {
    return to_py(core::parse_s2_id(c.str(0)));
}

// A negative value reaches the range check as its unsigned pattern and fails it.
Ref h3_normalize_resolution_value(Call& c) {
    const std::int64_t value = c.i64(0);
    const std::string field = c.str(1);
    return small_int(core::validate_h3_resolution(static_cast<std::uint64_t>(value), field));
}

Ref s2_normalize_level_value(Call& c) {
    const std::int64_t value = c.i64(0);
    const std::string field = c.str(1);
    // Takes the same path as the H3 resolution: -1 becomes 2^64-1 and the range check rejects it.
    return small_int(core::validate_s2_level(static_cast<std::uint64_t>(value), field));
}

Ref geo_normalize_coordinate_value(Call& c) {
    const double value = c.f64(0);
    const std::string field = c.str(1);
    return to_py(core::validate_coordinate(value, field));
}

// Shared by H3 and S2, with kind choosing which rules the core applies. Both arguments are
// converted before the lock is released, and success returns None.
Ref validate_parents(Call& c, core::CellIdKind kind) {
    const std::uint8_t level = c.convert(0, to_u8);
    const std::vector<std::uint8_t> parents = c.convert(1, to_u8s);
    // Only the validation runs released. A failure surfaces as a Python exception once the lock is
    // held again.
    run_released(std::nullopt, [&] { core::validate_parent_levels(level, parents, kind); });
    return none();
}

Ref h3_validate_parent_resolutions_value(Call& c) {
    return validate_parents(c, core::CellIdKind::H3);
}
Ref s2_validate_parent_levels_value(Call& c) {
    return validate_parents(c, core::CellIdKind::S2);
}

// Single-cell work stays under the lock.
Ref h3_scaffold_parent_id_value(Call& c) {
    const std::uint64_t cell = c.u64(0);
    const std::uint8_t resolution = c.convert(1, to_u8);
    const std::uint8_t parent = c.convert(2, to_u8);
    return to_py(core::h3_scaffold_parent_id(cell, resolution, parent));
}

Ref h3_expand_sparse_set_value(Call& c) {
    const std::vector<std::uint64_t> values = c.u64s(0);
    const std::uint8_t resolution = c.convert(1, to_u8);
    const std::vector<std::uint8_t> parents = c.convert(2, to_u8s);
    // The expansion runs released. Its ids become a Python list only after the lock is back.
    return int_list(
        run_released(std::nullopt, [&] { return core::h3_expand_sparse_set(values, resolution, parents); }));
}

Ref geo_assemble_sparse_row_value(Call& c) {
    const std::uint64_t child = c.u64(0);
    const std::vector<std::uint64_t> parents = c.u64s(1);
    // One child and its parents make one row, built with the lock held.
    return int_list(core::assemble_sparse_row(child, parents));
}

Ref geo_assemble_sparse_column_value(Call& c) {
    const std::vector<std::uint64_t> children = c.u64s(0);
    const IdRows parent_columns = c.convert(1, to_u64_rows);
    // Children and parent columns are passed together. Any rule on their relative lengths belongs
    // to the core.
    return int_rows(
        run_released(std::nullopt, [&] { return core::assemble_sparse_column(children, parent_columns); }));
}

Ref geo_assemble_route_sparse_rows_value(Call& c) {
    IdRows route_cells = c.convert(0, to_u64_rows);
    // route_cells is not const so it can be moved into the core call, which avoids copying every
    // route.
    return int_rows(
        run_released(std::nullopt, [&] { return core::assemble_route_sparse_rows(std::move(route_cells)); }));
}

Ref geo_validate_equal_row_count_value(Call& c) {
    const std::string name = c.str(0);
    const std::uint64_t actual = c.u64(1);
    const std::uint64_t expected = c.u64(2);
    // Returns None when the core check passes. A failed check propagates as an exception.
    core::validate_equal_row_count(name, actual, expected);
    return none();
}

} // namespace

// Every entry in this file uses the core converter, unlike the geo-causal and geo-core entries.
const Entry h3_normalize_id_text_entry =
    def<"h3_normalize_id_text(value)", h3_normalize_id_text, py_err_from_core_error>();
const Entry s2_normalize_id_text_entry =
    def<"s2_normalize_id_text(value)", s2_normalize_id_text, py_err_from_core_error>();
const Entry h3_normalize_resolution_value_entry =
    def<"h3_normalize_resolution_value(value, field_name)", h3_normalize_resolution_value,
        py_err_from_core_error>();
const Entry s2_normalize_level_value_entry =
    def<"s2_normalize_level_value(value, field_name)", s2_normalize_level_value, py_err_from_core_error>();
const Entry geo_normalize_coordinate_value_entry =
    def<"geo_normalize_coordinate_value(value, field_name)", geo_normalize_coordinate_value,
        py_err_from_core_error>();
const Entry h3_validate_parent_resolutions_value_entry =
    def<"h3_validate_parent_resolutions_value(resolution, parent_resolutions)",
        h3_validate_parent_resolutions_value, py_err_from_core_error>();
const Entry s2_validate_parent_levels_value_entry =
    def<"s2_validate_parent_levels_value(level, parent_levels)", s2_validate_parent_levels_value,
        py_err_from_core_error>();
const Entry h3_scaffold_parent_id_value_entry =
    def<"h3_scaffold_parent_id_value(cell, resolution, parent_resolution)", h3_scaffold_parent_id_value,
        py_err_from_core_error>();
const Entry h3_expand_sparse_set_value_entry =
    def<"h3_expand_sparse_set_value(values, resolution, parent_resolutions)", h3_expand_sparse_set_value,
        py_err_from_core_error>();
const Entry geo_assemble_sparse_row_value_entry =
    def<"geo_assemble_sparse_row_value(child, parents)", geo_assemble_sparse_row_value,
        py_err_from_core_error>();
const Entry geo_assemble_sparse_column_value_entry =
    def<"geo_assemble_sparse_column_value(children, parent_columns)", geo_assemble_sparse_column_value,
        py_err_from_core_error>();
const Entry geo_assemble_route_sparse_rows_value_entry =
    def<"geo_assemble_route_sparse_rows_value(route_cells)", geo_assemble_route_sparse_rows_value,
        py_err_from_core_error>();
const Entry geo_validate_equal_row_count_value_entry =
    def<"geo_validate_equal_row_count_value(name, actual, expected)", geo_validate_equal_row_count_value,
        py_err_from_core_error>();

} // namespace zandrel::py
