// The body wraps the values into a one-series daily frame, builds the named forecaster from the JSON
// parameters (this function's own defaults, not the classes'), and fits and forecasts without the lock.
#include "py/forecasting/local/series_forecast.h"

#include "base/interrupt.h"
#include "base/quoted.h"
#include "core/error.h"
#include "core/forecasting/local/arima.h"
#include "core/forecasting/local/ets.h"
#include "core/forecasting/local/kalman_forecasters.h"
#include "core/forecasting/local/local.h"
#include "core/forecasting/local/theta.h"
#include "py/forecasting/frame/forecast_calls.h"
#include "json/error.h"
#include "json/value.h"

#include <memory>

namespace zandrel::py {
namespace {

using namespace zandrel::core;

// The keys of the parameters; a JSON value that is not an object has none.
class Parameters {
public:
    // Only a reference to the parsed JSON is kept, so the json::Value must outlive this object;
    // utility_series_forecast builds it as a temporary inside the call that uses it.
    explicit Parameters(const json::Value& root) : root_(root) {}

    double number(std::string_view key, double fallback) const {
        const std::optional<double> value = optional_number(key);
        return value ? *value : fallback;
    }

    // Any number kind is read through as_f64, so an integer such as 1 serves as 1.0, while a
    // string such as "0.5" fails as not numeric.
    std::optional<double> optional_number(std::string_view key) const {
        const json::Value* v = find(key);
        if (!v) return std::nullopt;
        if (v->kind() != json::Kind::Number) fail(key, "must be numeric");
        return v->as_number().as_f64();
    }

    // Only a number parsed as the U64 kind passes, so -1 and 2.5 are both refused with the
    // nonnegative-integer message.
    std::optional<std::uint64_t> count(std::string_view key) const {
        const json::Value* v = find(key);
        if (!v) return std::nullopt;
        if (v->kind() != json::Kind::Number || v->as_number().kind != json::Number::Kind::U64)
            fail(key, "must be a nonnegative integer");
        return v->as_number().u;
    }

    std::uint64_t count(std::string_view key, std::uint64_t fallback) const {
        return count(key).value_or(fallback);
    }

    // An absent or null key takes the fallback grid, but an empty array comes back as an empty
    // grid; elements are checked in order and the first non-number stops the call.
    std::vector<double> numbers(std::string_view key, std::vector<double> (*fallback)()) const {
        const json::Value* v = find(key);
        if (!v) return fallback();
        if (v->kind() != json::Kind::Array) fail(key, "must be a numeric array");
        std::vector<double> out;
        out.reserve(v->as_array().size());
        for (const json::Value& element : v->as_array()) {
            if (element.kind() != json::Kind::Number) fail(key, "must contain only numbers");
            out.push_back(element.as_number().as_f64());
        }
        return out;
    }

private:
    // The member, or null when absent, null, or the parameters are not an object.
    const json::Value* find(std::string_view key) const {
        if (root_.kind() != json::Kind::Object) return nullptr;
        const json::Value* v = root_.find(key);
        return v && !v->is_null() ? v : nullptr;
    }

    // The message joins key and rule, e.g. "parameter alpha must be numeric".
    [[noreturn]] static void fail(std::string_view key, std::string_view rule) {
        raise_invalid_input("parameter " + std::string(key) + " " + std::string(rule));
    }

    const json::Value& root_;
};

// These grids are this function's own defaults for optimized_theta, separate from the core
// defaults the OptimizedThetaForecaster class falls back to.
std::vector<double> theta_grid_default() {
    return {1.0, 2.0};
}
std::vector<double> alpha_grid_default() {
    return {0.2, 0.5, 0.8};
}

// Moves the concrete model onto the heap and returns it through the Forecaster base, so each Model
// must derive from Forecaster.
template <class Model> std::unique_ptr<Forecaster> boxed(Model model) {
    return std::make_unique<Model>(std::move(model));
}

// Names compare exactly, case included, with underscore and hyphen spellings listed side by side;
// only the chosen model's keys are read, so unrelated keys, even ill-typed ones, are ignored:
// model "naive" with {"p": "x"} succeeds.
std::unique_ptr<Forecaster> build_series_forecaster(const std::string& name, const Parameters& params) {
    if (name == "naive") return boxed(NaiveForecaster{});
    if (name == "seasonal_naive" || name == "seasonal-naive")
        return boxed(SeasonalNaiveForecaster::create(params.count("season_length", 1)));
    if (name == "theta") {
        // With no params this gives theta 2.0 and alpha 0.5, while ThetaForecaster's own default
        // alpha is 0.2; no seasonality adjustment is available on this path.
        const double theta = params.number("theta", 2.0);
        const double alpha = params.number("alpha", 0.5);
        return boxed(ThetaForecaster::create(theta, alpha, std::nullopt));
    }
    if (name == "optimized_theta" || name == "optimized-theta") {
        std::vector<double> thetas = params.numbers("theta_grid", theta_grid_default);
        std::vector<double> alphas = params.numbers("alpha_grid", alpha_grid_default);
        return boxed(OptimizedThetaForecaster::create(std::move(thetas), std::move(alphas), std::nullopt));
    }
    if (name == "ets") {
        const double alpha = params.number("alpha", 0.5);
        const double beta = params.number("beta", 0.1);
        // gamma and season_length stay unset when absent or null, leaving both choices to
        // EtsForecaster::create.
        const std::optional<double> gamma = params.optional_number("gamma");
        const std::optional<std::uint64_t> season_length = params.count("season_length");
        return boxed(EtsForecaster::create(gamma, season_length, alpha, beta));
    }
    if (name == "arima") {
        const std::uint64_t p = params.count("p", 1);
        const std::uint64_t d = params.count("d", 0);
        const std::uint64_t q = params.count("q", 0);
        return boxed(ArimaForecaster::create(ArimaConfig::create(p, d, q)));
    }
    if (name == "auto_arima" || name == "auto-arima") {
        const std::uint64_t max_p = params.count("max_p", 3);
        const std::uint64_t max_d = params.count("max_d", 1);
        const std::uint64_t max_q = params.count("max_q", 2);
        return boxed(AutoArimaForecaster::create(AutoArimaConfig::create(max_p, max_d, max_q)));
    }
    if (name == "kalman" || name == "local_linear_trend_kalman" || name == "local-linear-trend-kalman") {
        const double level = params.number("level_process_variance", 0.05);
        const double trend = params.number("trend_process_variance", 0.005);
        const double observation = params.number("observation_variance", 1.0);
        return boxed(KalmanForecaster::create({level, trend, observation}));
    }
    if (name == "local_level_kalman" || name == "local-level-kalman") {
        const double level = params.number("level_process_variance", 0.05);
        const double observation = params.number("observation_variance", 1.0);
        return boxed(LocalLevelKalmanForecaster::create(LocalLevelKalmanConfig::create(level, observation)));
    }
    if (name == "auto_kalman" || name == "self_tuning_kalman" || name == "self-tuning-kalman") {
        std::vector<double> level = params.numbers("level_process_variance_grid", default_kalman_level_grid);
        std::vector<double> trend = params.numbers("trend_process_variance_grid", default_kalman_trend_grid);
        std::vector<double> observation =
            params.numbers("observation_variance_grid", default_kalman_observation_grid);
        const std::optional<std::uint64_t> window = params.count("validation_window");
        return boxed(AutoKalmanForecaster::create(
            AutoKalmanConfig::create(std::move(level), std::move(trend), std::move(observation), window)));
    }
    if (name == "auto_local_level_kalman" || name == "auto-local-level-kalman") {
        std::vector<double> level = params.numbers("level_process_variance_grid", default_kalman_level_grid);
        std::vector<double> observation =
            params.numbers("observation_variance_grid", default_kalman_observation_grid);
        const std::optional<std::uint64_t> window = params.count("validation_window");
        return boxed(AutoLocalLevelKalmanForecaster::create(
            AutoLocalLevelKalmanConfig::create(std::move(level), std::move(observation), window)));
    }
    // Every recognised name returns above, so control reaches here only for a name that matched
    // none of them.
    raise_invalid_input("unknown utility series forecast model " + quoted_literal(name));
}

// Value i stamped 1970-01-01 plus i days.
ForecastFrame single_series_frame(const std::vector<double>& values) {
    const Timestamp start = parse_forecast_timestamp("1970-01-01");
    std::vector<ForecastRow> rows;
    rows.reserve(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        // The mask 0x1fff makes check_interrupt run at i = 0 and then every 8192 rows.
        if ((i & 0x1fff) == 0) check_interrupt();
        rows.push_back(ForecastRow::single_series(advance_timestamp(start, Frequency::Daily, i), values[i]));
    }
    return ForecastFrame::create(std::move(rows), Frequency::Daily, ForecastFrameMetadata{});
}

Ref utility_series_forecast(Call& c) {
    const std::string name = c.str(0);
    const std::vector<double> values = c.f64s(1);
    const std::uint64_t horizon = c.u64(2);
    const std::optional<std::string> params_json = c.opt_str(3);
    // Without params_json, root keeps its default-constructed value; Parameters answers every
    // lookup with its fallback unless root is an object, which also makes JSON such as [1, 2] mean
    // all defaults.
    json::Value root;
    if (params_json) {
        try {
            root = json::parse(*params_json);
        } catch (const json::ReadError& e) {
            // A JSON syntax error becomes a ValueError carrying the reader's message, raised
            // before the values are framed or the model name is looked at.
            throw value_error("params_json must be valid JSON: " + std::string(e.what()));
        }
    }
    // The frame is built before the model, so an unknown model name or bad parameter is only
    // reported after every value has been stamped.
    const ForecastFrame frame = single_series_frame(values);
    const std::unique_ptr<Forecaster> model = build_series_forecaster(name, Parameters(root));
    // The model and frame stay owned by this function for the whole forecast; the helper receives
    // references to them.
    const ForecastResult result = run_utility_series_forecast_without_gil(*model, frame, horizon);
    std::vector<double> means;
    means.reserve(result.predictions().size());
    // Only each prediction's mean is returned; any interval data in the result is dropped.
    for (const ForecastPrediction& prediction : result.predictions())
        means.push_back(prediction.mean);
    return to_py(means);
}

} // namespace

const Entry utility_series_forecast_entry =
    def<"utility_series_forecast(model, values, horizon, params_json=None)", utility_series_forecast,
        py_err_from_core_error>();

} // namespace zandrel::py
