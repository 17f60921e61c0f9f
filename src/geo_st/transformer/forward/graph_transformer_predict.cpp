/*
 * Forecasts with a fitted graph transformer without changing it. run_inference_pass turns one
 * window into a normalised block [horizon step][node]: the gated graph-temporal profile uses its
 * own pass, the others record a tape that is read back directly or, for the long-short profile off
 * "cpu", evaluated by the accelerator. graph_transformer_predict slides a lookback window over a
 * copy of the history, appending each block's rows as new history until the horizon is filled,
 * then maps them back to target units. The owned forecast, the score and the conformal bands all
 * start from that forecast; historical_fits instead runs one pass per history position.
 * ensure_can_forecast must pass before any window is cut.
 */
#include "geo_st/transformer/forward/graph_transformer_predict.h"

#include "accelerator/kernels.h"
#include "base/allocation.h"
#include "base/checked_sort.h"
#include "base/interrupt.h"
#include "geo_st/frame/error.h"
#include "geo_st/transformer/forward/frozen_patch_cache.h"
#include "geo_st/transformer/forward/gated_graph_temporal_pass.h"
#include "geo_st/transformer/forward/graph_transformer_forward.h"
#include "geo_st/transformer/training/scalar_graph.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace zandrel::st {

namespace {

// Error texts for the InvalidFrame errors thrown below; the header repeats the first three word
// for word.
constexpr std::string_view kHorizonPositive = "prediction horizon must be positive";
constexpr std::string_view kCannotForecast =
    "paper graph-transformer artifact cannot forecast: its history is shorter than its lookback or its "
    "horizon is 0; refit this model";
constexpr std::string_view kOwnerMaskMissing =
    "artifact is missing the required owner mask; refit this model";
constexpr std::string_view kEmptyActual = "actual horizon cannot be empty";
constexpr std::string_view kWidthMismatch = "prediction and actual rows must have the same width";
constexpr std::string_view kNoHorizon = "LSTTN historical fit returned no horizon";
constexpr std::string_view kConformalInputs =
    "conformal calibration requires matching non-empty held-out actual "
    "and median arrays with alpha in (0, 1)";
constexpr std::string_view kConformalForecast =
    "forecast median must be a finite non-empty horizon by node matrix";
constexpr std::string_view kConformalShape =
    "calibration arrays must have shape [origins, forecast_horizon, nodes]";
constexpr std::string_view kConformalFinite = "calibration actual and median values must be finite";

// Only this profile forecasts levels directly; every other profile forecasts changes that the
// callers add back onto a known row.
bool is_fusion(const PaperGraphTransformerForecaster& model) {
    return model.config.profile == PaperGraphTransformerProfile::LongShortFusion;
}

// A stored model passed the artifact check when it was read; the forward pass also relies on the rules the
// constructor and the fit enforce, which text can break.
void ensure_can_forecast(const PaperGraphTransformerForecaster& model) {
    // NotFit is checked before anything else, so the header's order holds: a missing state or
    // graph never reaches the artifact or config checks.
    if (!model.trainable_state || !model.adjacency) throw SpatioTemporalError::not_fit();
    check_artifact_compatibility(model);
    validate_paper_graph_transformer_config(model.config);
    // This guard is what keeps the unsigned subtraction history.size() - lookback in the callers
    // from wrapping.
    if (model.history.size() < model.config.lookback || model.horizon == 0)
        throw SpatioTemporalError::invalid_frame(kCannotForecast);
    const CsrAdjacency& graph = *model.adjacency;
    check_csr_adjacency(graph.indptr, graph.indices, graph.data, model.trainable_state->nodes);
}

// Room for `rows` rows of `width` values, twice (the result and the growing history), or MemoryError.
void check_rows_fit(std::uint64_t rows, std::uint64_t width) {
    // The product is taken in 128 bits, so even rows near 2^64 cannot wrap before the comparison;
    // e.g. 10 rows of 3 nodes gives 10 * 7 * 2 = 140 cells.
    const unsigned __int128 cells = static_cast<unsigned __int128>(rows) * (width + 4) * 2;
    if (cells > std::numeric_limits<std::uint64_t>::max())
        throw AllocationError("cannot hold " + std::to_string(rows) + " forecast rows");
    checked_allocation_count<double>(static_cast<std::uint64_t>(cells));
}

// Inverts the target normalisation in place; e.g. 0.5 with scale 2 and mean 10 becomes 11.
void denormalize(ForecastRows& rows, double mean, double scale) {
    for (auto& row : rows)
        for (double& v : row)
            v = v * scale + mean;
}

} // namespace

ForecastRows run_inference_pass(const PaperGraphTransformerForecaster& model,
                                std::span<const std::vector<double>> window, std::uint64_t origin,
                                const ForecastRows* time_window) {
    const TrainableGraphTransformerState& state = *model.trainable_state;
    const ComputeBackendSelection& backend = model.config.backend;
    const bool fusion = is_fusion(model);
    // The accelerator path only ever applies to the long-short profile; every other profile is
    // read from the CPU tape.
    const bool accelerated = fusion && backend.selected != "cpu";
    if (model.config.profile == PaperGraphTransformerProfile::GatedGraphTemporal) {
        const GatedTemporalPass pass =
            gated_temporal_forward(state, window, window.size(), *model.adjacency, origin);
        // The gated pass stores its prediction node-major as n * horizons + h; this transposes it.
        // With 3 horizons, node 2 at step 1 is element 7.
        ForecastRows block(state.horizons, std::vector<double>(state.nodes));
        for (std::uint64_t h = 0; h < state.horizons; ++h)
            for (std::uint64_t n = 0; n < state.nodes; ++n)
                block[h][n] = pass.prediction[n * state.horizons + h];
        return block;
    }
    // Stays empty for other profiles, and the inputs then carry a null pointer rather than a
    // pointer to it.
    FrozenPatchCache cache;
    if (fusion) cache = build_frozen_patch_cache(state, window, window.size(), &backend);

    ForwardPassInputs inputs;
    inputs.profile = model.config.profile;
    inputs.rows = window;
    inputs.row_count = window.size();
    inputs.adjacency = &*model.adjacency;
    inputs.origin = origin;
    inputs.frozen_cache = fusion ? &cache : nullptr;
    inputs.time_features = time_window;
    // graph_only is set exactly when the tape is handed to the accelerator below.
    inputs.graph_only = accelerated;
    const ForwardPassOutputs pass = run_forward_pass(state, inputs);
    if (!accelerated)
        return gather_tape_predictions(pass.predictions, pass.tape, state.horizons, state.nodes);

    // The accelerator evaluates the flattened scalar graph in 32-bit floats; the prediction node
    // ids in pass.predictions then index into `values`.
    const ScalarGraph graph = export_scalar_graph(pass.tape);
    const std::vector<float> values = with_spatio_temporal_errors([&] {
        return accelerator::evaluate_scalar_graph(backend, graph.values, graph.opcodes, graph.lhs, graph.rhs);
    });
    return gather_scalar_graph_predictions(pass.predictions, values, state.horizons, state.nodes);
}

std::vector<double> advance_time_features(std::vector<double> row, double step) {
    for (double& v : row) {
        // The Euclidean remainder; a tiny negative value would round up to 1 when shifted.
        double r = std::fmod(v + step, 1.0);
        // fmod keeps the sign of its first argument; e.g. v = -0.2, step 0.1 gives -0.1, shifted
        // to 0.9.
        if (r < 0.0) r += 1.0;
        // Adding 1 to a tiny negative remainder can round to exactly 1.0, which is folded to 0 so
        // the value stays in [0, 1).
        v = r >= 1.0 ? 0.0 : r;
    }
    return row;
}

ForecastRows graph_transformer_predict(const PaperGraphTransformerForecaster& model, std::uint64_t horizon) {
    // Checked before the model so a zero horizon is reported even for an unfitted model.
    if (horizon == 0) throw SpatioTemporalError::invalid_frame(kHorizonPositive);
    ensure_can_forecast(model);
    const TrainableGraphTransformerState& state = *model.trainable_state;
    const std::uint64_t lookback = model.config.lookback;
    // Sizes are checked before `rows` and `result` grow, so an absurd horizon fails as
    // AllocationError instead of part-way through.
    check_rows_fit(horizon, state.nodes);
    const bool fusion = is_fusion(model);
    // E.g. periodicity 24 advances each time feature by 1/24 per forecast row.
    const double step = 1.0 / static_cast<double>(model.config.periodicity);

    // Only the last `lookback` rows feed a window; forecast rows are appended behind them.
    const std::uint64_t first = model.history.size() - lookback;
    // A copy: forecast rows are appended here, never to the model's history.
    ForecastRows rows(model.history.begin() + static_cast<std::ptrdiff_t>(first), model.history.end());
    std::optional<ForecastRows> times;
    if (model.history_time_features)
        times.emplace(model.history_time_features->begin() + static_cast<std::ptrdiff_t>(first),
                      model.history_time_features->end());

    ForecastRows result;
    result.reserve(horizon);
    // Each pass yields block.size() rows and only what is still missing is taken; e.g. horizon 5
    // with blocks of 3 takes 3, then 2.
    while (result.size() < horizon) {
        check_interrupt();
        // The window always covers the last `lookback` rows, so it moves forward by the number of
        // rows taken in the previous pass.
        const std::size_t start = rows.size() - lookback;
        // The span points into `rows`; it is consumed by the pass before push_back below can
        // reallocate.
        const std::span<const std::vector<double>> window(rows.data() + start, lookback);
        std::optional<ForecastRows> time_window;
        // `times` gains one row for each appended forecast row, so this slice stays aligned with
        // the window.
        if (times) time_window.emplace(times->begin() + static_cast<std::ptrdiff_t>(start), times->end());
        // first + start is the window's position in the whole history, including earlier forecast
        // rows.
        const ForecastRows block =
            run_inference_pass(model, window, first + start, time_window ? &*time_window : nullptr);
        // Copied, not referenced: push_back may reallocate, and every row of this block is a
        // change from the same last window row, not from the previous forecast.
        const std::vector<double> last = rows.back();
        const std::uint64_t take = std::min<std::uint64_t>(horizon - result.size(), block.size());
        for (std::uint64_t h = 0; h < take; ++h) {
            std::vector<double> row = block[h];
            if (!fusion) {
                // A change row longer than the base row is cut to the base row's width.
                row.resize(std::min(row.size(), last.size()));
                for (std::size_t j = 0; j < row.size(); ++j)
                    row[j] += last[j];
            }
            result.push_back(row);
            // Appended still normalised; only `result` is mapped to target units, after the loop.
            rows.push_back(std::move(row));
            if (times) times->push_back(advance_time_features(times->back(), step));
        }
    }
    denormalize(result, model.target_mean, model.target_scale);
    return result;
}

ForecastRows graph_transformer_predict_owned(const PaperGraphTransformerForecaster& model,
                                             std::uint64_t horizon) {
    ForecastRows rows = graph_transformer_predict(model, horizon);
    // The forecast is computed first, so an unfitted model still reports NotFit rather than the
    // mask error.
    if (model.owner_mask.size() != model.node_ids.size())
        throw SpatioTemporalError::invalid_frame(kOwnerMaskMissing);
    for (auto& row : rows) {
        std::vector<double> owned;
        // Values whose flag is set are kept in node order; a row longer than the mask loses its
        // extra values.
        for (std::size_t j = 0; j < row.size() && j < model.owner_mask.size(); ++j)
            if (model.owner_mask[j]) owned.push_back(row[j]);
        row = std::move(owned);
    }
    return rows;
}

double graph_transformer_score(const PaperGraphTransformerForecaster& model, const ForecastRows& actual) {
    if (actual.empty()) throw SpatioTemporalError::invalid_frame(kEmptyActual);
    const ForecastRows forecast = graph_transformer_predict(model, actual.size());
    double sum = 0.0;
    std::uint64_t count = 0;
    // Only as many rows as both hold are compared, and each row pair must match in width.
    for (std::size_t r = 0; r < std::min(forecast.size(), actual.size()); ++r) {
        if (forecast[r].size() != actual[r].size()) throw SpatioTemporalError::invalid_frame(kWidthMismatch);
        for (std::size_t j = 0; j < actual[r].size(); ++j) {
            const double d = forecast[r][j] - actual[r][j];
            sum += d * d;
        }
        count += actual[r].size();
    }
    // With every row empty, count is 0 and 0/0 gives the NaN the header promises.
    return std::sqrt(sum / static_cast<double>(count));
}

std::pair<std::uint64_t, ForecastRows>
graph_transformer_historical_fits(const PaperGraphTransformerForecaster& model) {
    if (!model.trainable_state || !model.adjacency) throw SpatioTemporalError::not_fit();
    const std::uint64_t lookback = model.config.lookback;
    const std::uint64_t total = model.history.size();
    // Returns no fits, before ensure_can_forecast, when no history row has a full window before
    // it.
    if (lookback >= total) return {lookback, {}};
    ensure_can_forecast(model);
    const bool fusion = is_fusion(model);
    const double mean = model.target_mean, scale = model.target_scale;

    ForecastRows fitted;
    fitted.reserve(total - lookback);
    // Row p is fitted from rows [p - lookback, p); e.g. lookback 4 and 10 rows give fits for rows
    // 4 to 9.
    for (std::uint64_t p = lookback; p < total; ++p) {
        check_interrupt();
        const std::uint64_t origin = p - lookback;
        const std::span<const std::vector<double>> window(model.history.data() + origin, lookback);
        std::optional<ForecastRows> time_window;
        if (model.history_time_features) {
            const auto begin = model.history_time_features->begin() + static_cast<std::ptrdiff_t>(origin);
            time_window.emplace(begin, begin + static_cast<std::ptrdiff_t>(lookback));
        }
        const ForecastRows block =
            run_inference_pass(model, window, origin, time_window ? &*time_window : nullptr);
        if (block.empty()) throw SpatioTemporalError::invalid_frame(kNoHorizon);
        // Only the first horizon step is used, giving a one-step fit.
        const std::vector<double>& f = block.front();
        // The base for changes is the observed row p - 1, not an earlier fit, so fit errors do not
        // accumulate.
        const std::vector<double>& previous = model.history[p - 1];
        std::vector<double> row(std::min(f.size(), previous.size()));
        for (std::size_t j = 0; j < row.size(); ++j)
            row[j] = (fusion ? f[j] : f[j] + previous[j]) * scale + mean;
        fitted.push_back(std::move(row));
    }
    return {lookback, std::move(fitted)};
}

ConformalGraphIntervals calibrate_conformal_intervals(const CalibrationArray& actual,
                                                      const CalibrationArray& median,
                                                      const ForecastRows& forecast, double alpha) {
    if (forecast.empty() || actual.size() != median.size() || actual.empty() || !(alpha > 0.0 && alpha < 1.0))
        throw SpatioTemporalError::invalid_frame(kConformalInputs);
    // Every forecast row must have this width and be finite; an empty first row makes the forecast
    // invalid.
    const std::size_t nodes = forecast.front().size();
    bool valid = nodes >= 1;
    for (const auto& row : forecast)
        valid = valid && row.size() == nodes &&
                std::all_of(row.begin(), row.end(), [](double v) { return std::isfinite(v); });
    if (!valid) throw SpatioTemporalError::invalid_frame(kConformalForecast);

    const std::size_t steps = forecast.size();
    // Checks that origin o holds `steps` rows of `nodes` values; indexing below relies on it.
    const auto shaped = [&](const CalibrationArray& array, std::size_t o) {
        return array[o].size() == steps && std::all_of(array[o].begin(), array[o].end(),
                                                       [&](const auto& row) { return row.size() == nodes; });
    };
    ConformalGraphIntervals out;
    out.median = forecast;
    out.lower = forecast;
    out.upper = forecast;
    std::vector<double> residuals;
    for (std::size_t h = 0; h < steps; ++h) {
        check_interrupt();
        residuals.clear();
        for (std::size_t o = 0; o < actual.size(); ++o) {
            if (!shaped(actual, o) || !shaped(median, o))
                throw SpatioTemporalError::invalid_frame(kConformalShape);
            for (std::size_t j = 0; j < nodes; ++j) {
                const double a = actual[o][h][j], m = median[o][h][j];
                if (!std::isfinite(a) || !std::isfinite(m))
                    throw SpatioTemporalError::invalid_frame(kConformalFinite);
                // Residuals pool all origins and nodes of step h, so n = origins * nodes.
                residuals.push_back(std::fabs(a - m));
            }
        }
        checked_sort_distinct(residuals); // absolute values: equal ones are the same value
        const std::size_t n = residuals.size();
        // E.g. n = 19, alpha 0.1: ceil(20 * 0.9) = 18, the 18th smallest residual at index 17.
        const double rank = std::ceil((static_cast<double>(n) + 1.0) * (1.0 - alpha));
        // The saturating float-to-integer conversion: below 0 gives 0, beyond the range the largest value.
        const std::uint64_t k = !(rank > 0.0)                    ? 0
                                : rank >= 18446744073709551616.0 ? std::numeric_limits<std::uint64_t>::max()
                                                                 : static_cast<std::uint64_t>(rank);
        // Clamped into the residuals: k = 0 takes the smallest, and k > n takes the largest; e.g.
        // n = 5, alpha 0.1 gives k = 6, index 4.
        const std::size_t index = std::min<std::uint64_t>(n - 1, std::max<std::uint64_t>(k, 1) - 1);
        const double radius = residuals[index];
        // Counts residuals at or below the radius, ties included, so coverage can exceed (index +
        // 1) / n.
        const auto covered = std::upper_bound(residuals.begin(), residuals.end(), radius) - residuals.begin();
        out.radius_by_horizon.push_back(radius);
        out.calibration_coverage_by_horizon.push_back(static_cast<double>(covered) / static_cast<double>(n));
        out.calibration_count_by_horizon.push_back(n);
        for (std::size_t j = 0; j < nodes; ++j) {
            // The band is symmetric, one radius per step shared by all nodes.
            out.lower[h][j] = forecast[h][j] - radius;
            out.upper[h][j] = forecast[h][j] + radius;
        }
    }
    return out;
}

ConformalGraphIntervals graph_transformer_predict_conformal(const PaperGraphTransformerForecaster& model,
                                                            std::uint64_t horizon,
                                                            const CalibrationArray& actual,
                                                            const CalibrationArray& median, double alpha) {
    return calibrate_conformal_intervals(actual, median, graph_transformer_predict(model, horizon), alpha);
}

} // namespace zandrel::st
