// The naive classes: constructors, then the shared forecaster shape. The interval levels are checked and
// dropped; these models forecast points only.
#include "py/forecasting/local/naive_forecasters.h"

#include "core/error.h"
#include "py/forecasting/frame/statistical_forecaster.h"

namespace zandrel::py {
namespace {

using Naive = NaiveForecasterObject;
using Seasonal = SeasonalNaiveForecasterObject;

Ref naive_new(Call& c) {
    // The levels are converted and checked only for their error; nothing keeps them, so
    // NaiveForecaster(prediction_interval_levels=[0.8]) builds the same object as
    // NaiveForecaster().
    check_prediction_interval_levels(c.opt_f64s(0));
    return new_object<Naive>(c.type(), Naive{});
}

Ref seasonal_naive_new(Call& c) {
    // season_length is converted before the levels are checked, so its type error is reported
    // first; any check of its value is left to SeasonalNaiveForecaster::create.
    const std::uint64_t season_length = c.u64(0);
    check_prediction_interval_levels(c.opt_f64s(1));
    return new_object<Seasonal>(c.type(), Seasonal{core::SeasonalNaiveForecaster::create(season_length)});
}

const Entry naive_constructor =
    constructor<"NaiveForecaster(prediction_interval_levels=None)", naive_new, py_err_from_core_error>();
const Entry seasonal_naive_constructor =
    constructor<"SeasonalNaiveForecaster(season_length, prediction_interval_levels=None)", seasonal_naive_new,
                py_err_from_core_error>();

// saved_forecaster_entries is the form used with the write_json and read_json members declared in
// the header.
const auto naive_entries = forecaster_shape::saved_forecaster_entries<Naive>();
const auto seasonal_naive_entries = forecaster_shape::saved_forecaster_entries<Seasonal>();

} // namespace

const ClassDef NaiveForecasterObject::python{"NaiveForecaster", &naive_constructor, naive_entries};
const ClassDef SeasonalNaiveForecasterObject::python{"SeasonalNaiveForecaster", &seasonal_naive_constructor,
                                                     seasonal_naive_entries};

} // namespace zandrel::py
