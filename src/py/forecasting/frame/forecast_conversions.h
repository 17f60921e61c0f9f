// Forecasting rows between Python and the forecasting core: frame row tuples in and out, covariate dicts, and
// timestamps as text. Each conversion takes every element in order or stops at the first that fails.
#pragma once

#include "base/allocation.h"
#include "core/forecasting/evaluation/splitter.h"
#include "core/forecasting/frame/frame.h"
#include "py/frame/call.h"
#include "py/frame/convert.h"
#include "py/frame/ref.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zandrel::py {

// The items of a tuple of exactly n elements (borrowed). Not a tuple: TypeError naming PyTuple; another
// length: the module-wide ValueError "expected tuple of length {}, but got tuple of length {}".
PyObject* const* tuple_items(PyObject* item, std::size_t n);

// A sequence of fixed-length tuples, each built into one T in order; the tuple rule of tuple_items.
template <class T, class F>
std::vector<T> tuples_from_python(PyObject* sequence, std::size_t length, F&& build) {
    std::vector<T> rows;
    checked_reserve(rows, static_cast<std::uint64_t>(checked_sequence_size(sequence)));
    for_each_item(sequence, [&](PyObject* item) {
        const Ref hold = Ref::borrow(item); // a conversion hook may change the sequence
        rows.push_back(build(tuple_items(item, length)));
    });
    return rows;
}

// Each (key, value) of a dict, from a snapshot of its pairs: a value's conversion may change the dict.
template <class F> void for_each_pair(PyObject* object, F&& each) {
    if (!PyDict_Check(object)) throw PythonError::type_mismatch(object, "PyDict");
    const Ref pairs = Ref::steal(check(PyDict_Items(object)));
    for (Py_ssize_t k = 0; k < PyList_GET_SIZE(pairs.get()); ++k) {
        if ((k & 0x3fff) == 0x3fff) check_interrupt();
        PyObject* pair = PyList_GET_ITEM(pairs.get(), k);
        each(PyTuple_GET_ITEM(pair, 0), PyTuple_GET_ITEM(pair, 1));
    }
}

// A dict with text keys, each value converted by `value`; the map is ordered by key bytes.
template <class F> auto text_map(PyObject* object, F&& value) {
    std::map<std::string, decltype(value(object))> out;
    for_each_pair(object, [&](PyObject* key, PyObject* item) {
        std::string name = to_str(key);
        out.insert_or_assign(std::move(name), value(item));
    });
    return out;
}

// A sequence of (series id str, timestamp str, target float) tuples.
std::vector<core::RawForecastRow> frame_rows_from_python(PyObject* sequence);
// A sequence of dicts mapping str to float.
std::vector<core::CovariateMap> covariate_maps_from_python(PyObject* sequence);
// Row i with covariate map i, as far as the shorter list goes.
std::vector<std::pair<core::RawForecastRow, core::CovariateMap>>
pair_rows_with_covariates(std::vector<core::RawForecastRow> rows, std::vector<core::CovariateMap> maps);

// An actual of a metric evaluation as received: the timestamp still as text.
struct RawForecastActual {
    std::string series_id;
    std::string timestamp;
    std::uint64_t horizon = 0;
    double value = 0.0;
};
// A sequence of (series id str, timestamp str, horizon int, value float) tuples.
std::vector<RawForecastActual> forecast_actuals_from_python(PyObject* sequence);
// Reads the timestamps in list order; the first unreadable one is invalid input.
std::vector<core::ForecastActual> parse_forecast_actuals(std::vector<RawForecastActual> raw);

// "%Y-%m-%dT%H:%M:%S": timestamps leave the module without their fraction.
Ref timestamp_to_python(core::Timestamp timestamp);
// [(series id, timestamp text, target), ...] in frame order.
Ref frame_rows_to_python(const std::vector<core::ForecastRow>& rows);
// One dict per row, keys inserted in ascending order.
Ref covariate_maps_to_python(const std::vector<core::ForecastRow>& rows);

} // namespace zandrel::py
