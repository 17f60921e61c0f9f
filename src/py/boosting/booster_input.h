// Feature input of the booster classes: Python rows (with optional sparse-set columns) or a NumPy array
// (with compressed sparse columns) become one FeatureMatrix, with the checks and messages the user sees.
// Runs with the interpreter lock held; failures are ValueError (CoreError display texts pass unchanged)
// or the TypeError of a layout that is not contiguous.
#pragma once

#include "core/data/matrix.h"
#include "py/frame/numpy.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zandrel::py {

// Per column, one id list per row.
using SparseSetColumns = std::vector<core::SparseSetRows>;
// Per column, offsets (rows + 1 of them) or all rows' ids back to back.
using SparseOffsetColumns = std::vector<std::vector<std::size_t>>;
using SparseIdColumns = std::vector<std::vector<std::uint64_t>>;

// Argument conversions (a str is never taken as a list).
SparseSetColumns to_sparse_set_columns(PyObject* object);
SparseOffsetColumns to_offset_columns(PyObject* object);
SparseIdColumns to_id_columns(PyObject* object);

core::FeatureMatrix rows_to_feature_matrix(std::vector<std::vector<double>> rows,
                                           std::optional<SparseSetColumns> sparse_sets,
                                           const std::optional<std::string>& feature_schema_json);

// A C-ordered x is borrowed, so the matrix must not outlive x; other layouts are copied in row-major index
// order.
core::FeatureMatrix array_to_feature_matrix(const ArrayRef& x, const SparseOffsetColumns& sparse_offsets,
                                            const SparseIdColumns& sparse_ids,
                                            const std::optional<std::string>& feature_schema_json);

} // namespace zandrel::py
