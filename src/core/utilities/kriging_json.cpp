/*
 * Builds JSON value trees for empirical variogram bins, a fitted variogram with its config, and
 * leave-one-out kriging diagnostics, then renders each tree as compact text. The row builders and
 * kriging_config_value are reused as pieces of the three text functions, so a key added in one row
 * builder appears in every document that embeds it. Every object goes through Value::sorted, and
 * the keys are also written in alphabetical order here.
 */
#include "core/utilities/kriging_json.h"

#include "base/interrupt.h"
#include "json/writer.h"

namespace zandrel::core {

namespace {
using json::Value;
// Every floating-point field goes through this one helper, so all doubles in these documents take
// the f64 form.
Value number(double v) {
    return Value::f64(v);
}
} // namespace

// One object per bin, in the order the span gives them; an empty span yields an empty array.
Value variogram_bin_rows(std::span<const EmpiricalVariogramBin> bins) {
    Value::Array rows;
    rows.reserve(bins.size());
    for (const auto& b : bins)
        rows.push_back(Value::sorted({
            {"lag_center", number(b.lag_center)},
            {"lag_max", number(b.lag_max)},
            {"lag_min", number(b.lag_min)},
            {"mean_distance", number(b.mean_distance)},
            {"pair_count", Value::u64(b.pair_count)},
            {"semivariance", number(b.semivariance)},
        }));
    return Value(std::move(rows));
}

// One object per prediction. The estimate is written under the key "mean", and the neighbour
// indices and weights become parallel arrays of equal position.
Value kriging_loo_diagnostic_rows(std::span<const KrigingPrediction> predictions) {
    Value::Array rows;
    rows.reserve(predictions.size());
    InterruptBudget budget; // leave-one-out rows hold a weight for every pair of observations
    for (const auto& p : predictions) {
        // Each row is charged with its number of indices plus weights, so the amount charged grows
        // with row length rather than with the row count.
        budget.spend(p.neighbor_indices.size() + p.weights.size());
        Value::Array indices, weights;
        indices.reserve(p.neighbor_indices.size());
        weights.reserve(p.weights.size());
        for (auto i : p.neighbor_indices)
            indices.push_back(Value::u64(i));
        for (double w : p.weights)
            weights.push_back(number(w));
        rows.push_back(Value::sorted({
            {"mean", number(p.estimate)},
            {"neighbor_indices", Value(std::move(indices))},
            {"variance", number(p.variance)},
            {"weights", Value(std::move(weights))},
            {"x", number(p.x)},
            {"y", number(p.y)},
        }));
    }
    return Value(std::move(rows));
}

// The two optional neighbour limits are written as JSON null when absent; drift and model are
// written through their display names rather than their numeric enum values.
Value kriging_config_value(const KrigingConfig& c) {
    return Value::sorted({
        {"anisotropy_angle_degrees", number(c.anisotropy_angle_degrees)},
        {"anisotropy_scaling", number(c.anisotropy_scaling)},
        {"drift", Value(display_kriging_drift(c.drift))},
        {"max_distance", c.max_distance ? number(*c.max_distance) : Value(nullptr)},
        {"max_neighbors", c.max_neighbors ? Value::u64(*c.max_neighbors) : Value(nullptr)},
        {"min_neighbors", Value::u64(c.min_neighbors)},
        {"nugget", number(c.nugget)},
        {"range", number(c.range)},
        {"sill", number(c.sill)},
        {"variogram_model", Value(display_variogram_model(c.variogram_model))},
    });
}

// A bare bin list wrapped in an object under the single key "bins".
std::string empirical_variogram_json(std::span<const EmpiricalVariogramBin> bins) {
    return json::to_text(Value::sorted({{"bins", variogram_bin_rows(bins)}}), json::Layout::Compact);
}

// The fitted config is nested whole, so its neighbour and anisotropy settings appear even when the
// fit did not vary them.
std::string variogram_fit_json(const VariogramFit& fit) {
    return json::to_text(Value::sorted({
                             {"bins", variogram_bin_rows(fit.bins)},
                             {"config", kriging_config_value(fit.config)},
                             {"weighted_sse", number(fit.weighted_sse)},
                         }),
                         json::Layout::Compact);
}

// The summary statistics and the per-observation rows are built separately and joined under
// "diagnostics" and "predictions".
std::string kriging_leave_one_out_diagnostics_json(const KrigingDiagnostics& d) {
    const Value diagnostics = Value::sorted({
        {"average_variance", number(d.average_variance)},
        {"interval_coverage_95", number(d.interval_coverage_95)},
        {"mae", number(d.mae)},
        {"max_abs_standardized_error", number(d.max_abs_standardized_error)},
        {"mean_error", number(d.mean_error)},
        {"mean_standardized_error", number(d.mean_standardized_error)},
        {"observation_count", Value::u64(d.observation_count)},
        {"rmse", number(d.rmse)},
        {"rmse_standardized_error", number(d.rmse_standardized_error)},
    });
    return json::to_text(Value::sorted({{"diagnostics", diagnostics},
                                        {"predictions", kriging_loo_diagnostic_rows(d.predictions)}}),
                         json::Layout::Compact);
}

} // namespace zandrel::core
