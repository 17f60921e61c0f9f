// The shape every statistical forecaster class shares: fit on a ForecastFrame with the interpreter lock
// released, predict into a new ForecastResult, metadata as compact JSON, and for the classes that have a
// saved form, save and load. A class is its native state plus a table of these bodies:
//
//     struct NaiveForecasterObject {
//         core::NaiveForecaster model;
//         static constexpr auto write_json = &core::naive_forecaster_to_json;  // for save/load only
//         static constexpr auto read_json = &core::naive_forecaster_from_json;
//         static const ClassDef python;
//     };
//     const auto naive_entries = forecaster_shape::saved_forecaster_entries<NaiveForecasterObject>();
//     const ClassDef NaiveForecasterObject::python{"NaiveForecaster", &naive_constructor, naive_entries};
#pragma once

#include "py/forecasting/frame/forecast_frame.h"
#include "py/forecasting/frame/forecast_result.h"
#include "py/frame/classes.h"
#include "py/frame/pool.h"
#include "json/error.h"
#include "json/value.h"
#include "json/writer.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zandrel::py {

// Each level must lie strictly between 0 and 1: else ValueError "prediction interval levels must be finite
// values between 0 and 1", raised as is (no core prefix). None and an empty list pass.
void check_prediction_interval_levels(const std::optional<std::vector<double>>& levels);

// The file side of save and load, with the class name in every message: RuntimeError "failed to write {}
// artifact: {}" / "failed to read {} artifact: {}" (also for text that is not UTF-8). The write replaces the
// target only once it is complete.
void write_artifact(std::string_view class_name, const std::string& path, std::string_view text);
std::string read_artifact(std::string_view class_name, const std::string& path);
[[noreturn]] void raise_serialize_failure(std::string_view class_name, const zandrel::Error& error);
[[noreturn]] void raise_parse_failure(std::string_view class_name, const json::ReadError& error);

namespace forecaster_shape {

// Classes whose fit takes time linear in the rows with a small constant (`static constexpr bool quick_fit`)
// fit a frame of up to this many rows within a few milliseconds: the calling thread runs such a fit itself.
inline constexpr std::size_t kQuickFitRows = 2048;

template <class Self> WorkLength fit_length(const core::ForecastFrame& data) {
    if constexpr (requires { Self::quick_fit; })
        return data.rows.size() <= kQuickFitRows ? WorkLength::Short : WorkLength::Unknown;
    return WorkLength::Unknown;
}

// "fit($self, frame)": exclusive borrow of self, shared borrow of the frame, core fit without the lock. The
// core fit swaps its new state in only on success.
template <class Self> Ref fit(Call& c) {
    auto self = self_mut<Self>(c);
    auto frame = object_arg<ForecastFrameObject>(c, 0);
    auto& model = self->model;
    const core::ForecastFrame& data = frame->frame;
    run_released(std::nullopt, fit_length<Self>(data), [&] { model.fit(data); });
    return none();
}

// "predict($self, horizon)".
template <class Self> Ref predict(Call& c) {
    auto self = self_ref<Self>(c);
    const std::uint64_t horizon = c.u64(0);
    const auto& model = self->model;
    return forecast_result_to_python(run_released(std::nullopt, [&] { return model.predict(horizon); }));
}

// "metadata_json($self)".
template <class Self> Ref metadata_json(Call& c) {
    auto self = self_ref<Self>(c);
    return to_py(std::string_view(json::to_text(self->model.metadata(), json::Layout::Compact)));
}

// "save($self, path)": compact JSON of the model.
template <class Self> Ref save(Call& c) {
    auto self = self_ref<Self>(c);
    const std::string path = c.path(0);
    std::string text;
    try {
        text = Self::write_json(self->model);
    } catch (const zandrel::Error& e) {
        raise_serialize_failure(Self::python.name, e);
    }
    write_artifact(Self::python.name, path, text);
    return none();
}

// "load($cls, path)".
template <class Self> Ref load(Call& c) {
    const std::string path = c.path(0);
    const std::string text = read_artifact(Self::python.name, path);
    std::optional<Self> loaded;
    try {
        loaded.emplace(Self{Self::read_json(text)});
    } catch (const json::ReadError& e) {
        raise_parse_failure(Self::python.name, e);
    }
    return new_object<Self>(c.type(), std::move(*loaded));
}

// The common methods of a forecaster class, in table order.
template <class Self> constexpr auto forecaster_entries() {
    return std::array{
        def<"fit($self, frame)", fit<Self>>(),
        def<"predict($self, horizon)", predict<Self>>(),
        def<"metadata_json($self)", metadata_json<Self>>(),
    };
}

// The same with save and load, for classes that have a saved form.
template <class Self> constexpr auto saved_forecaster_entries() {
    return std::array{
        def<"fit($self, frame)", fit<Self>>(),
        def<"predict($self, horizon)", predict<Self>>(),
        def<"metadata_json($self)", metadata_json<Self>>(),
        def<"save($self, path)", save<Self>>(),
        def<"load($cls, path)", load<Self>>(),
    };
}

} // namespace forecaster_shape
} // namespace zandrel::py
