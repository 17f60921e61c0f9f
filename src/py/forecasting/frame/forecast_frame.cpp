// ForecastFrame's constructor and its read-back methods. The constructor converts every argument in
// signature order, checks the frequency while it holds the interpreter lock and builds the frame without it.
#include "py/forecasting/frame/forecast_frame.h"

#include "core/error.h"
#include "py/forecasting/frame/forecast_calls.h"
#include "py/forecasting/frame/forecast_conversions.h"
#include "py/frame/convert.h"

namespace zandrel::py {
namespace {

using Self = ForecastFrameObject;

// Arguments are converted in signature order, so when several are bad, the lowest-numbered one is
// the one reported.
Ref forecast_frame_new(Call& c) {
    ForecastFrameInput input;
    input.rows = c.convert(0, frame_rows_from_python);
    const std::string frequency = c.str(1);
    core::ForecastFrameMetadata& m = input.metadata;
    m.timestamp_col = c.opt_str(2);
    m.target_col = c.opt_str(3);
    m.series_id_col = c.opt_str(4);
    // Covariate name lists are set only when passed; otherwise the metadata keeps its defaults.
    if (c.given(5)) m.static_covariates = c.strs(5);
    if (c.given(6)) m.known_future_covariates = c.strs(6);
    if (c.given(7)) m.historical_covariates = c.strs(7);
    // The per-row covariate dicts stay unset (not empty) when the argument is absent, so the build
    // can tell "none given" apart from an empty list.
    if (c.given(8)) input.row_covariates = c.convert(8, covariate_maps_from_python);
    input.sample_weights = c.opt_f64s(9);
    input.sample_weight_col = c.opt_str(10);
    // The three allow flags default to false, so by default the build is given the strictest
    // metadata.
    m.allow_irregular = c.boolean_or(11, false);
    m.allow_missing_targets = c.boolean_or(12, false);
    m.allow_missing_covariates = c.boolean_or(13, false);

    // The frequency text is parsed and turned back into its canonical name while the lock is still
    // held. An unknown frequency fails here, before any release, and py_err_from_core_error
    // translates that core error.
    input.frequency = core::frequency_name(core::parse_frequency(frequency));
    // input is moved in, so the converted rows are handed over to the call rather than duplicated.
    core::ForecastFrame frame = run_forecast_frame_new_without_gil(std::move(input));
    return new_object<Self>(c.type(), Self{std::move(frame)});
}

// Takes a shared borrow of self and runs get with the lock held, so each read-back converts
// straight from the stored frame.
template <class F> Ref read(Call& c, F&& get) {
    auto self = self_ref<Self>(c);
    return get(self->frame);
}

Ref rows(Call& c) {
    return read(c, [](const core::ForecastFrame& f) { return frame_rows_to_python(f.rows); });
}
Ref frequency(Call& c) {
    return read(c, [](const core::ForecastFrame& f) { return to_py(core::frequency_name(f.frequency)); });
}
Ref row_count(Call& c) {
    // The row count is widened to u64 so the Python int does not depend on the platform's size_t.
    return read(
        c, [](const core::ForecastFrame& f) { return to_py(static_cast<std::uint64_t>(f.rows.size())); });
}
Ref series_ids(Call& c) {
    return read(c, [](const core::ForecastFrame& f) { return to_py(f.series_ids()); });
}
Ref metadata_json(Call& c) {
    return read(c, [](const core::ForecastFrame& f) { return to_py(std::string_view(f.metadata_json())); });
}
Ref row_covariates(Call& c) {
    return read(c, [](const core::ForecastFrame& f) { return covariate_maps_to_python(f.rows); });
}

const Entry forecast_frame_constructor =
    constructor<"ForecastFrame(rows, frequency, timestamp_col=None, target_col=None, series_id_col=None, "
                "static_covariates=None, known_future_covariates=None, historical_covariates=None, "
                "row_covariates=None, sample_weights=None, sample_weight_col=None, allow_irregular=False, "
                "allow_missing_targets=False, allow_missing_covariates=False)",
                forecast_frame_new, py_err_from_core_error>();

// metadata_json is the only read-back registered with the core error translator.
const Entry forecast_frame_entries[] = {
    def<"rows($self)", rows>(),
    def<"frequency($self)", frequency>(),
    def<"row_count($self)", row_count>(),
    def<"series_ids($self)", series_ids>(),
    def<"metadata_json($self)", metadata_json, py_err_from_core_error>(),
    def<"row_covariates($self)", row_covariates>(),
};

} // namespace

const ClassDef ForecastFrameObject::python{"ForecastFrame", &forecast_frame_constructor,
                                           forecast_frame_entries};

} // namespace zandrel::py
