// ForecastResult's constructor from prediction tuples, its read-back methods and its JSON exchange. The
// constructor converts with the interpreter lock held and parses and checks without it.
#include "py/forecasting/frame/forecast_result.h"

#include "base/allocation.h"
#include "core/error.h"
#include "py/forecasting/frame/forecast_conversions.h"
#include "py/frame/convert.h"
#include "py/frame/interrupt.h"
#include "py/frame/pool.h"

#include <string>
#include <vector>

namespace zandrel::py {
namespace {

using Self = ForecastResultObject;

// A prediction tuple as received: the timestamp still as text.
struct RawPrediction {
    std::string series_id;
    std::string timestamp;
    std::uint64_t horizon = 0;
    std::string model;
    double mean = 0.0;
};

// Each item must be a 5-tuple in the order id, timestamp text, horizon, model, mean; it is checked
// by tuple_items.
std::vector<RawPrediction> predictions_from_python(PyObject* sequence) {
    std::vector<RawPrediction> rows;
    checked_reserve(rows, static_cast<std::uint64_t>(checked_sequence_size(sequence)));
    for_each_item(sequence, [&](PyObject* item) {
        // Holding the item keeps it alive even if a __str__ or __float__ hook removes it from the
        // sequence mid-read.
        const Ref hold = Ref::borrow(item); // a conversion hook may change the sequence
        PyObject* const* t = tuple_items(item, 5);
        RawPrediction p;
        p.series_id = to_str(t[0]);
        p.timestamp = to_str(t[1]);
        p.horizon = to_u64(t[2]);
        p.model = to_str(t[3]);
        p.mean = to_f64(t[4]);
        rows.push_back(std::move(p));
    });
    return rows;
}

// raw is taken by value so its strings can be moved into the predictions without copying. Parsing
// and ForecastResult::create both run with the lock released.
core::ForecastResult run_forecast_result_new_without_gil(std::vector<RawPrediction> raw) {
    return run_released(std::nullopt, [&] {
        std::vector<core::ForecastPrediction> predictions;
        predictions.reserve(raw.size());
        for (RawPrediction& r : raw) {
            // Checks before each push when the count is a multiple of 8192, so the first
            // prediction is checked too.
            if ((predictions.size() & 0x1fff) == 0) check_interrupt();
            // A bad timestamp throws here, and create is never reached.
            predictions.push_back({std::move(r.series_id), core::parse_forecast_timestamp(r.timestamp),
                                   r.horizon, std::move(r.model), r.mean});
        }
        // create receives the whole parsed list, so any checks it makes see every prediction at
        // once.
        return core::ForecastResult::create(std::move(predictions));
    });
}

Ref forecast_result_new(Call& c) {
    // Conversion needs the lock and runs first; only text-to-timestamp parsing and creation run
    // after it is released.
    std::vector<RawPrediction> raw = c.convert(0, predictions_from_python);
    core::ForecastResult result = run_forecast_result_new_without_gil(std::move(raw));
    return new_object<Self>(c.type(), Self{std::move(result)});
}

Ref columns(Call& c) {
    auto self = self_ref<Self>(c);
    return to_py(self->result.columns());
}

Ref predictions(Call& c) {
    auto self = self_ref<Self>(c);
    // Builds a fresh list on each call from the stored predictions.
    return predictions_to_python(self->result.predictions());
}

Ref to_json(Call& c) {
    auto self = self_ref<Self>(c);
    const core::ForecastResult& result = self->result;
    // Serialization runs without the lock while self stays borrowed, so result stays in place for
    // the whole call.
    const std::string text = run_released(std::nullopt, [&] { return result.to_json(); });
    return to_py(std::string_view(text));
}

Ref from_json(Call& c) {
    // from_json has no $self, so it takes only the JSON text and builds a new object from what the
    // core parses.
    const std::string text = c.str(0);
    return forecast_result_to_python(
        run_released(std::nullopt, [&] { return core::ForecastResult::from_json(text); }));
}

const Entry forecast_result_constructor =
    constructor<"ForecastResult(predictions)", forecast_result_new, py_err_from_core_error>();

const Entry forecast_result_entries[] = {
    def<"columns($self)", columns>(),
    def<"predictions($self)", predictions>(),
    def<"to_json($self)", to_json>(),
    def<"from_json(value)", from_json>(),
};

} // namespace

Ref predictions_to_python(const std::vector<core::ForecastPrediction>& rows) {
    Ref list = Ref::steal(check(PyList_New(static_cast<Py_ssize_t>(rows.size()))));
    OutputBudget budget;
    for (std::size_t k = 0; k < rows.size(); ++k) {
        // Charges 64 to the budget before each row's objects are created.
        budget.spend(64); // five objects, a timestamp's text and the tuple
        const core::ForecastPrediction& p = rows[k];
        const Ref series = to_py(std::string_view(p.series_id));
        const Ref timestamp = timestamp_to_python(p.timestamp);
        const Ref horizon = to_py(p.horizon);
        const Ref model = to_py(std::string_view(p.model));
        const Ref mean = to_py(p.mean);
        // The five parts stay held by their Refs until the tuple is built; only the tuple's
        // reference is released into the list.
        Ref item = tuple_of({series.get(), timestamp.get(), horizon.get(), model.get(), mean.get()});
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(k), item.release());
    }
    return list;
}

Ref forecast_result_to_python(core::ForecastResult result) {
    // Unlike the constructor, this is not given c.type(); it builds the object from the result
    // alone.
    return new_object<Self>(Self{std::move(result)});
}

const ClassDef ForecastResultObject::python{"ForecastResult", &forecast_result_constructor,
                                            forecast_result_entries};

} // namespace zandrel::py
