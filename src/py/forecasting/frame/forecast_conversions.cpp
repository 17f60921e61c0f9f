/*
 * Converts forecasting rows between Python objects and core values. Incoming sequences are read
 * item by item with the interpreter lock held: row tuples, covariate dicts and actual tuples
 * become plain structs, and timestamps stay as text until parse_forecast_actuals reads them. Rows
 * and covariate maps arrive as separate lists, and pair_rows_with_covariates then joins them by
 * position. Outgoing frame rows and covariate maps are built into pre-sized lists by list_from,
 * and every timestamp leaves as whole-second ISO text.
 */
#include "py/forecasting/frame/forecast_conversions.h"

#include "py/frame/call.h"
#include "py/frame/convert.h"
#include "py/frame/interrupt.h"
#include "py/frame/timestamp.h"

#include <algorithm>
#include <string>

namespace zandrel::py {
namespace {

// Built with the lock held, let go between blocks: a frame's rows run to millions, a row's text and tuple
// about a microsecond.
template <class T, class F> Ref list_from(const std::vector<T>& items, F&& convert) {
    // The list starts with all slots empty, and each slot is filled exactly once below; if a
    // conversion throws, the Ref drops the partly filled list.
    Ref list = Ref::steal(check(PyList_New(static_cast<Py_ssize_t>(items.size()))));
    for (std::size_t k = 0; k < items.size(); ++k) {
        // Runs at k = 0, 8192, 16384 and so on, so even a one-item list passes through it once.
        if ((k & 0x1fff) == 0) look_or_let_the_lock_go();
        // PyList_SET_ITEM takes over the reference, so release() hands ownership to the list
        // instead of dropping it.
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(k), convert(items[k]).release());
    }
    return list;
}

} // namespace

// Returns a pointer to the tuple's own item slots, so t[0]..t[n-1] are borrowed and live only as
// long as the tuple.
PyObject* const* tuple_items(PyObject* item, std::size_t n) {
    if (!PyTuple_Check(item)) throw PythonError::type_mismatch(item, "PyTuple");
    const Py_ssize_t size = PyTuple_GET_SIZE(item);
    if (size != static_cast<Py_ssize_t>(n))
        throw value_error("expected tuple of length " + std::to_string(n) + ", but got tuple of length " +
                          std::to_string(size));
    // Tuple items are stored contiguously, so the address of item 0 gives access to all n items.
    return &PyTuple_GET_ITEM(item, 0);
}

std::vector<core::RawForecastRow> frame_rows_from_python(PyObject* sequence) {
    std::vector<core::RawForecastRow> rows;
    rows.reserve(static_cast<std::size_t>(checked_sequence_size(sequence)));
    for_each_item(sequence, [&](PyObject* item) {
        const Ref hold = Ref::borrow(item); // a target's __float__ may change the sequence
        PyObject* const* t = tuple_items(item, 3);
        // Elements of a braced list are evaluated left to right, so a row with a bad id and a bad
        // target reports the id.
        rows.push_back({to_str(t[0]), to_str(t[1]), to_f64(t[2])});
    });
    return rows;
}

std::vector<core::CovariateMap> covariate_maps_from_python(PyObject* sequence) {
    std::vector<core::CovariateMap> maps;
    maps.reserve(static_cast<std::size_t>(checked_sequence_size(sequence)));
    for_each_item(sequence, [&](PyObject* item) {
        if (!PyDict_Check(item)) throw PythonError::type_mismatch(item, "PyDict");
        // A snapshot of the pairs: a value's __float__ may change the dict while it is read.
        const Ref pairs = Ref::steal(check(PyDict_Items(item)));
        core::CovariateMap map;
        for (Py_ssize_t k = 0; k < PyList_GET_SIZE(pairs.get()); ++k) {
            // Fires at pair 16383, 32767 and so on, so a dict with fewer than 16384 pairs never
            // checks for an interrupt here.
            if ((k & 0x3fff) == 0x3fff) check_interrupt();
            PyObject* pair = PyList_GET_ITEM(pairs.get(), k);
            std::string name = to_str(PyTuple_GET_ITEM(pair, 0));
            // If two distinct keys convert to the same text, the later pair in the snapshot wins.
            map.insert_or_assign(std::move(name), to_f64(PyTuple_GET_ITEM(pair, 1)));
        }
        maps.push_back(std::move(map));
    });
    return maps;
}

std::vector<std::pair<core::RawForecastRow, core::CovariateMap>>
pair_rows_with_covariates(std::vector<core::RawForecastRow> rows, std::vector<core::CovariateMap> maps) {
    // Pairs only up to the shorter list: with 5 rows and 3 maps, rows 3 and 4 are dropped.
    const std::size_t n = std::min(rows.size(), maps.size());
    std::vector<std::pair<core::RawForecastRow, core::CovariateMap>> paired;
    paired.reserve(n);
    for (std::size_t k = 0; k < n; ++k) {
        // Checks at k = 0 and then every 16384 pairs.
        if ((k & 0x3fff) == 0) check_interrupt();
        // Both lists were taken by value, so moving their elements out leaves no caller data
        // half-moved.
        paired.emplace_back(std::move(rows[k]), std::move(maps[k]));
    }
    return paired;
}

std::vector<RawForecastActual> forecast_actuals_from_python(PyObject* sequence) {
    // Each tuple must have exactly 4 items: id, timestamp text, horizon (as u64) and value.
    return tuples_from_python<RawForecastActual>(sequence, 4, [](PyObject* const* t) {
        RawForecastActual a;
        a.series_id = to_str(t[0]);
        a.timestamp = to_str(t[1]);
        a.horizon = to_u64(t[2]);
        a.value = to_f64(t[3]);
        return a;
    });
}

std::vector<core::ForecastActual> parse_forecast_actuals(std::vector<RawForecastActual> raw) {
    std::vector<core::ForecastActual> actuals;
    actuals.reserve(raw.size());
    for (RawForecastActual& r : raw) {
        // The check runs before each push whenever the count so far is a multiple of 8192,
        // including the first actual.
        if ((actuals.size() & 0x1fff) == 0) check_interrupt();
        actuals.push_back(
            {std::move(r.series_id), core::parse_forecast_timestamp(r.timestamp), r.horizon, r.value});
    }
    return actuals;
}

Ref timestamp_to_python(core::Timestamp timestamp) {
    const core::CivilDateTime t = core::civil_from_timestamp(timestamp);
    // The fraction field is set to 0, so 12:30:45.75 leaves as "…T12:30:45"; the year is narrowed
    // to 32 bits.
    const LocalDateTime whole_seconds{
        static_cast<std::int32_t>(t.year), t.month, t.day, t.hour, t.minute, t.second, 0};
    return to_py(std::string_view(format_timestamp_iso(whole_seconds)));
}

Ref frame_rows_to_python(const std::vector<core::ForecastRow>& rows) {
    // Each row becomes a 3-tuple in the same field order that frame_rows_from_python reads.
    return list_from(rows, [](const core::ForecastRow& row) {
        Ref id = to_py(std::string_view(row.series_id));
        Ref time = timestamp_to_python(row.timestamp);
        Ref target = to_py(row.target);
        return tuple_of({id.get(), time.get(), target.get()});
    });
}

Ref covariate_maps_to_python(const std::vector<core::ForecastRow>& rows) {
    // Each row's covariates become their own dict, one per row in frame order.
    return list_from(rows, [](const core::ForecastRow& row) { return to_py(row.covariates); });
}

} // namespace zandrel::py
