// Forecasting rows between Python and the forecasting core: frame row tuples in and out, covariate dicts, and
// timestamps as text. Each conversion takes every element in order or stops at the first that fails.
#pragma once

#include "core/forecasting/frame.h"
#include "py/frame/ref.h"

#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

namespace zandrel::py {

// The items of a tuple of exactly n elements (borrowed). Not a tuple: TypeError naming PyTuple; another
// length: the module-wide ValueError "expected tuple of length {}, but got tuple of length {}".
PyObject* const* tuple_items(PyObject* item, std::size_t n);

// A sequence of (series id str, timestamp str, target float) tuples.
std::vector<core::RawForecastRow> frame_rows_from_python(PyObject* sequence);
// A sequence of dicts mapping str to float.
std::vector<core::CovariateMap> covariate_maps_from_python(PyObject* sequence);
// Row i with covariate map i, as far as the shorter list goes.
std::vector<std::pair<core::RawForecastRow, core::CovariateMap>>
pair_rows_with_covariates(std::vector<core::RawForecastRow> rows, std::vector<core::CovariateMap> maps);

// "%Y-%m-%dT%H:%M:%S": timestamps leave the module without their fraction.
Ref timestamp_to_python(core::Timestamp timestamp);
// [(series id, timestamp text, target), ...] in frame order.
Ref frame_rows_to_python(const std::vector<core::ForecastRow>& rows);
// One dict per row, keys inserted in ascending order.
Ref covariate_maps_to_python(const std::vector<core::ForecastRow>& rows);

} // namespace zandrel::py
