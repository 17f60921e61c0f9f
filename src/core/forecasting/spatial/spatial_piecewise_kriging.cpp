/*
 * Combines the piecewise linear seasonal forecaster with ordinary kriging across series.
 * Kriged-regressors mode replaces named covariates at each timestamp with kriged values before the
 * base fit, and carries the last ones forward as future regressors. Residual mode fits the raw
 * frame and shifts each forecast by a shrinking kriged estimate of the other series' last residual
 * levels; hybrid does both. fit builds the training frame, fits the base model and records
 * residual levels and cutoffs. predict runs the base forecast, adds corrections, clamps to
 * logistic bounds and widens intervals by the kriging spread.
 */
#include "core/forecasting/spatial/spatial_piecewise_kriging.h"

#include "base/allocation.h"
#include "base/checked_sort.h"
#include "base/interrupt.h"
#include "core/error.h"
#include "core/forecasting/frame/row_blocks.h"
#include "core/forecasting/local/local_kernels.h"
#include "core/forecasting/local/local_steps.h"
#include "core/forecasting/piecewise/piecewise_documents.h"
#include "core/forecasting/piecewise/piecewise_fit.h"
#include "core/forecasting/piecewise/piecewise_forecast.h"
#include "core/forecasting/piecewise/series_tasks.h"
#include "core/utilities/kriging_neighbors.h"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace zandrel::core {
namespace {

using json::Value;

bool contains(const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// Marked noreturn so coordinate_of and fit can call it on a path that has no value to return.
[[noreturn]] void missing_coordinate(const std::string& id) {
    raise_invalid_input("missing spatial piecewise kriging coordinate for series " + id);
}

const KrigingPoint& coordinate_of(const SeriesCoordinates& coordinates, const std::string& id) {
    const auto found = coordinates.find(id);
    if (found == coordinates.end()) missing_coordinate(id);
    return found->second;
}

double integer_power(double base, std::uint64_t exponent) {
    double result = 1.0;
    for (; exponent > 0; exponent >>= 1, base *= base)
        if (exponent & 1) result *= base;
    return result;
}

// residual_shrinkage^(h - 1).
double step_shrink(double shrinkage, std::uint64_t h) {
    // h = 1 gives exponent 0 and so a factor of 1: the first step gets the full correction even
    // when shrinkage is 0. With shrinkage 0.8, step 3 gets 0.64 of it.
    return integer_power(shrinkage, h - 1);
}

double clamp_to(double value, const LogisticBounds& bounds) {
    // Needs a cap; both callers raise before reaching here when bounds.cap is empty.
    return std::min(std::max(value, bounds.floor), *bounds.cap);
}

// The last residual of a series in the units of its target: as stored, except for logistic growth, whose
// residuals are on the logit scale: there the last target less the last fitted value through its bounds.
double residual_level(const FittedPiecewiseLinearSeasonalSeries& series, const ForecastRow& last,
                      const PiecewiseLinearSeasonalConfig& config) {
    // For logistic growth, rebuilds the training context of the series' last row to obtain its cap
    // and floor. It recovers the fitted logit as the working target less the residual, then maps
    // that back through the logistic response so the level is in target units.
    const double residual = series.residuals.back();
    if (config.growth != Growth::Logistic) return residual;
    PiecewiseRowContext context;
    context.changepoints = series.changepoints;
    context.config = &config;
    context.series_id = last.series_id;
    context.training_covariates = &last.covariates;
    context.regressor_stats = &series.regressor_stats;
    context.timestamp = last.timestamp;
    const LogisticBounds bounds = logistic_cap_floor(context);
    const double eta = piecewise_working_target(last, bounds, config) - residual;
    return last.target - logistic_response(eta, bounds.cap.value_or(0.0), bounds.floor);
}

// Pooled over every residual of every series, not averaged per series; e.g. residuals {1, −1} and
// {2} give sqrt(6/3) ≈ 1.414. No residuals at all gives 0.
double residual_rmse(const FittedPiecewiseLinearSeasonalState& state) {
    double squares = 0.0;
    std::size_t count = 0;
    for (const auto& [id, series] : state.series) {
        for (double r : series.residuals)
            squares += r * r;
        count += series.residuals.size();
    }
    return count == 0 ? 0.0 : std::sqrt(squares / static_cast<double>(count));
}

// The rows with every spatial regressor replaced, at every timestamp, by its kriged value from the rows of
// that timestamp that observe it.
std::vector<ForecastRow> kriged_regressor_rows(const ForecastFrame& frame,
                                               const SpatialPiecewiseKrigingConfig& s,
                                               const KrigingBackend& backend) {
    // Row indices are grouped by timestamp, and the map orders the groups by timestamp.
    std::vector<ForecastRow> rows = copy_rows(frame.rows);
    std::map<Timestamp, std::vector<std::size_t>> groups;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        check_interrupt_at_row(i);
        groups[rows[i].timestamp].push_back(i);
    }
    // Pointers to the map's vectors stay valid because groups is not changed after this point.
    std::vector<const std::vector<std::size_t>*> group_list;
    group_list.reserve(groups.size());
    for (const auto& [timestamp, indices] : groups)
        group_list.push_back(&indices);

    // Ids and covariate map pointers are taken once so the tasks read plain vectors. The pointers
    // refer into rows, which is written only after every task has finished.
    std::vector<std::string> ids(rows.size());
    std::vector<const CovariateMap*> values(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        check_interrupt_at_row(i);
        ids[i] = rows[i].series_id;
        values[i] = &rows[i].covariates;
    }
    // One solve per (regressor, timestamp); results are written back once all have run, so the row maps are
    // only read while the solves run.
    const std::size_t tasks = s.spatial_regressors.size() * group_list.size();
    std::vector<std::vector<double>> estimates(tasks);
    const std::optional<std::string> backend_name = backend.selected;
    // Task t solves regressor t / G at timestamp group t % G, where G is the group count. E.g. 2
    // regressors and 3 timestamps give 6 tasks, and task 4 is regressor 1 at group 1.
    run_series_tasks(tasks, [&](std::size_t task) {
        const std::string& regressor = s.spatial_regressors[task / group_list.size()];
        const std::vector<std::size_t>& group = *group_list[task % group_list.size()];
        // Observations are the group's rows with a finite value, but the targets are all the
        // group's rows. Rows that observed the regressor therefore also get the kriged value in
        // its place.
        const std::vector<KrigingObservation> observations =
            series_observations_with_value(ids, group, values, regressor, s.coordinates);
        // A single timestamp with no observed value of a regressor fails the whole fit.
        if (observations.empty())
            raise_invalid_input("spatial regressor " + regressor + " has no observed cutoff-safe values");
        const std::vector<KrigingPoint> targets = series_coordinates(ids, group, s.coordinates);
        const std::vector<KrigingPrediction> predictions =
            ordinary_kriging_predict_many(observations, targets, s.kriging, backend_name);
        std::vector<double>& out = estimates[task];
        out.reserve(predictions.size());
        for (const KrigingPrediction& p : predictions)
            out.push_back(p.estimate);
    });
    for (std::size_t task = 0; task < tasks; ++task) {
        check_interrupt();
        const std::string& regressor = s.spatial_regressors[task / group_list.size()];
        const std::vector<std::size_t>& group = *group_list[task % group_list.size()];
        for (std::size_t k = 0; k < group.size(); ++k)
            rows[group[k]].covariates.insert_or_assign(regressor, estimates[task][k]);
    }
    return rows;
}

// The residual correction of every fitted series, kriged from all the others. A shortage of neighbours
// falls back to no correction with the spread of all levels when the settings allow it.
std::map<std::string, SpatialCorrection> residual_corrections(const FittedSpatialPiecewiseState& state,
                                                              const SpatialPiecewiseKrigingConfig& s,
                                                              const KrigingBackend& backend) {
    // triples[k] and series[k] name the same series, since the observations are built in
    // fitted_series order.
    const std::vector<std::string>& series = state.fitted_series;
    const std::vector<KrigingObservation> triples =
        residual_level_observations(series, s.coordinates, state.residual_level_by_series);
    // With fewer than two series, nothing is left to krige from once the target is held out.
    if (triples.size() < 2)
        raise_invalid_input(
            "residual kriging requires at least two spatial series so each target can be held out");
    // The fallback variance is the population variance of all levels, the target's own included;
    // e.g. levels 1, 2, 3 give mean 2 and variance 2/3.
    double mean = 0.0;
    for (const KrigingObservation& t : triples)
        mean += t.value;
    mean /= static_cast<double>(triples.size());
    double squares = 0.0;
    for (const KrigingObservation& t : triples)
        squares += (t.value - mean) * (t.value - mean);
    const double fallback_variance = squares / static_cast<double>(triples.size());

    const std::optional<std::string> backend_name = backend.selected;
    std::vector<SpatialCorrection> corrections =
        run_in_order<SpatialCorrection>(triples.size(), [&](std::size_t k) {
            // Observation k is held out. Neighbour index i in others maps back to series i when i
            // < k and to series i + 1 otherwise; e.g. with k = 2, index 2 is series 3.
            std::vector<KrigingObservation> others;
            others.reserve(triples.size() - 1);
            for (std::size_t j = 0; j < triples.size(); ++j)
                if (j != k) others.push_back(triples[j]);
            const KrigingPoint target{triples[k].x, triples[k].y};
            SpatialCorrection out;
            try {
                KrigingPrediction p = std::move(
                    ordinary_kriging_predict_many(others, std::span(&target, 1), s.kriging, backend_name)
                        .front());
                out.correction = p.estimate;
                out.variance = p.variance;
                for (std::uint64_t index : p.neighbor_indices)
                    out.neighbors.push_back(series[index < k ? index : index + 1]);
            } catch (const CoreError& e) {
                const std::string_view text = e.what();
                if (!s.allow_neighbor_fallback || text.find("neighbors") == std::string_view::npos) throw;
                out = SpatialCorrection{0.0, fallback_variance, {}, true};
            }
            return out;
        });
    std::map<std::string, SpatialCorrection> out;
    // corrections[k] belongs to series[k], so the map is keyed by that id.
    for (std::size_t k = 0; k < series.size(); ++k)
        out.emplace_hint(out.end(), series[k], std::move(corrections[k]));
    return out;
}

// Future component records by row key; none when they cannot be built.
std::map<std::string, Value> component_records(const PiecewiseLinearSeasonalConfig& config,
                                               const FittedPiecewiseLinearSeasonalState& fitted,
                                               std::uint64_t horizon) {
    // Any library error or allocation failure while building the records empties the whole map, so
    // predict goes on without component decompositions instead of failing. A repeated key keeps
    // its last record.
    std::map<std::string, Value> out;
    try {
        for (Value& record : piecewise_component_records(config, fitted, horizon)) {
            check_interrupt_at_row(out.size());
            out.insert_or_assign(forecast_row_key_from_json(record), std::move(record));
        }
    } catch (const zandrel::Error&) {
        out.clear();
    } catch (const std::bad_alloc&) {
        out.clear();
    }
    return out;
}

// An absent value becomes JSON null.
Value optional_number(const std::optional<double>& value) {
    return value ? Value::f64(*value) : Value();
}

} // namespace

// ResidualKriging breaks out to the final return, which also serves any value outside the
// enumerators.
std::string_view spatial_kriging_mode_name(SpatialPiecewiseKrigingMode mode) {
    switch (mode) {
    case SpatialPiecewiseKrigingMode::KrigedRegressors:
        return "kriged_regressors";
    case SpatialPiecewiseKrigingMode::Hybrid:
        return "hybrid";
    case SpatialPiecewiseKrigingMode::ResidualKriging:
        break;
    }
    return "residual_kriging";
}

// Upper-case ASCII letters are lowered and hyphens become underscores, so "Residual-Kriging" reads
// as residual_kriging. The first two modes also accept a short alias, and the error quotes the
// normalised text.
SpatialPiecewiseKrigingMode parse_spatial_kriging_mode(std::string_view text) {
    std::string normal(text);
    for (char& c : normal) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c == '-') c = '_';
    }
    if (normal == "kriged_regressors" || normal == "regressors")
        return SpatialPiecewiseKrigingMode::KrigedRegressors;
    if (normal == "residual_kriging" || normal == "residual")
        return SpatialPiecewiseKrigingMode::ResidualKriging;
    if (normal == "hybrid") return SpatialPiecewiseKrigingMode::Hybrid;
    throw zandrel::Error("unsupported spatial piecewise kriging mode " + normal +
                         "; expected kriged_regressors, residual_kriging, or hybrid");
}

// The piecewise defaults with uncertainty_seed set to a fixed value.
PiecewiseLinearSeasonalConfig default_spatial_piecewise_config() {
    PiecewiseLinearSeasonalConfig config;
    config.uncertainty_seed = 14172834030107287843ULL;
    return config;
}

// ---- kernels

std::vector<KrigingPoint> series_coordinates(const std::vector<std::string>& series,
                                             const std::vector<std::size_t>& indices,
                                             const SeriesCoordinates& coordinates) {
    // One point per index, in index order; a series without a coordinate raises.
    std::vector<KrigingPoint> out;
    out.reserve(indices.size());
    for (std::size_t i : indices)
        out.push_back(coordinate_of(coordinates, series[i]));
    return out;
}

std::vector<KrigingObservation> series_observations_with_value(const std::vector<std::string>& series,
                                                               const std::vector<std::size_t>& indices,
                                                               const std::vector<const CovariateMap*>& values,
                                                               const std::string& regressor,
                                                               const SeriesCoordinates& coordinates) {
    // Rows are visited in index order, and only rows observing the regressor contribute.
    std::vector<KrigingObservation> out;
    for (std::size_t i : indices) {
        const auto found = values[i]->find(regressor);
        // A missing covariate (NaN where the frame allows it) is not an observation.
        if (found == values[i]->end() || !std::isfinite(found->second)) continue;
        const KrigingPoint& p = coordinate_of(coordinates, series[i]);
        out.push_back({p.x, p.y, found->second});
    }
    return out;
}

std::vector<KrigingObservation> residual_level_observations(const std::vector<std::string>& series,
                                                            const SeriesCoordinates& coordinates,
                                                            const std::map<std::string, double>& levels) {
    // One observation per series in the given order; a missing coordinate or a missing level
    // raises for that series.
    std::vector<KrigingObservation> out;
    out.reserve(series.size());
    for (const std::string& id : series) {
        const KrigingPoint& p = coordinate_of(coordinates, id);
        const auto level = levels.find(id);
        if (level == levels.end()) raise_invalid_input("missing residual kriging level for series " + id);
        out.push_back({p.x, p.y, level->second});
    }
    return out;
}

Value series_cutoff_texts(const std::map<std::string, Timestamp>& cutoffs) {
    Value::Object out;
    out.reserve(cutoffs.size());
    // Each series id maps to its cutoff as kernel timestamp text, and the object is sorted by key.
    for (const auto& [id, cutoff] : cutoffs)
        out.emplace_back(id, Value(kernel_timestamp_text(cutoff)));
    return Value::sorted(std::move(out));
}

void future_regressor_lists(const std::map<std::string, std::map<std::string, double>>& values,
                            std::uint64_t steps, std::map<std::string, FutureRegressorMap>& into) {
    // The total count, pairs × steps, is checked for overflow and for an allocatable count before
    // any vector is built; e.g. 2 series with 3 regressors each at 10 steps check 60 doubles. Each
    // series and name then gets steps copies of its last value, replacing any list already there.
    std::size_t pairs = 0;
    for (const auto& [id, by_name] : values)
        pairs += by_name.size();
    unsigned long long total = 0;
    if (__builtin_mul_overflow(static_cast<unsigned long long>(pairs), steps, &total))
        throw AllocationError("cannot allocate " + std::to_string(steps) + " future regressor values");
    checked_allocation_count<double>(total);
    for (const auto& [id, by_name] : values)
        for (const auto& [name, value] : by_name)
            into[id].insert_or_assign(name, std::vector<double>(static_cast<std::size_t>(steps), value));
}

ForecastIntervalPrediction spatial_interval(const ForecastIntervalPrediction& base,
                                            const SpatialIntervalInputs& in) {
    // The interval is matched to its base mean by row key. A mean outside the base interval is
    // refused, so both half-widths below are non-negative.
    const std::string key = forecast_row_key(base.series_id, base.timestamp, base.horizon);
    const auto mean = in.base_means->find(key);
    if (mean == in.base_means->end())
        raise_invalid_input("missing base prediction for spatial interval " + key);
    const double m = mean->second;
    if (!(m >= base.lower && m <= base.upper))
        raise_invalid_input("base interval for " + key + " does not contain its prediction mean");
    double centre = m, spread = 0.0;
    const auto correction = in.corrections->find(base.series_id);
    if (correction != in.corrections->end()) {
        // Centre and spread use the same per-step shrink as the mean. The spread is the kriging
        // standard deviation times the normal quantile at (level + 1)/2, about 1.96 for level
        // 0.95.
        const double shrink = step_shrink(in.residual_shrinkage, base.horizon);
        centre = m + shrink * correction->second.correction;
        spread =
            shrink * std::sqrt(correction->second.variance) * inverse_normal_cdf((base.level + 1.0) / 2.0);
    }
    const LogisticBounds* bounds = nullptr;
    // With logistic bounds, both the centre and the ends are kept inside floor and cap, and every
    // key must have bounds with a cap.
    if (in.bounds) {
        const auto found = in.bounds->find(key);
        if (found == in.bounds->end() || !found->second.cap)
            raise_invalid_input("logistic piecewise seasonal growth requires cap or cap_regressor");
        bounds = &found->second;
        centre = clamp_to(centre, *bounds);
    }
    // Each base half-width is combined with the spread as a root sum of squares, keeping the base
    // interval's asymmetry. E.g. m = 10, base [8, 13], shrunk correction +1 and spread 1.5 give
    // centre 11, lower 11 − hypot(2, 1.5) = 8.5 and upper 11 + hypot(3, 1.5) ≈ 14.35.
    double lower = centre - std::hypot(m - base.lower, spread);
    double upper = centre + std::hypot(base.upper - m, spread);
    if (bounds) {
        lower = std::max(lower, bounds->floor);
        upper = std::min(upper, *bounds->cap);
    }
    return {base.series_id, base.timestamp, base.horizon, std::string(kSpatialPiecewiseModelName),
            base.level,     lower,          upper};
}

// ---- the forecaster

SpatialPiecewiseKrigingForecaster
SpatialPiecewiseKrigingForecaster::create(SpatialPiecewiseKrigingConfig settings,
                                          const std::optional<std::string>& backend_name) {
    // Checks run in order: the kriging config, then coordinates present, non-empty ids and finite
    // points. Next come shrinkage in [0, 1], regressors for the two modes that use them, and
    // finally the names themselves.
    KrigingConfig::validate(settings.kriging);
    if (settings.coordinates.empty())
        raise_invalid_input("spatial piecewise kriging coordinates must not be empty");
    for (const auto& [id, point] : settings.coordinates) {
        if (id.empty()) raise_invalid_input("spatial piecewise kriging series ids must not be empty");
        if (!std::isfinite(point.x) || !std::isfinite(point.y))
            raise_invalid_input("spatial piecewise kriging coordinate for series " + id + " must be finite");
    }
    const double shrinkage = settings.residual_shrinkage;
    if (!std::isfinite(shrinkage) || shrinkage < 0.0 || shrinkage > 1.0)
        raise_invalid_input("residual_shrinkage must be finite and in [0, 1]");
    if (settings.mode != SpatialPiecewiseKrigingMode::ResidualKriging && settings.spatial_regressors.empty())
        raise_invalid_input("kriged_regressors and hybrid modes require at least one spatial_regressor");
    // A sorted copy puts duplicates next to each other for the check; the order in settings is
    // kept.
    std::vector<std::string> sorted = settings.spatial_regressors;
    checked_sort_distinct(sorted);
    if (has_adjacent_duplicate_names(sorted))
        raise_invalid_input("spatial_regressors must not contain duplicates");
    const PiecewiseLinearSeasonalConfig& piecewise = settings.piecewise;
    for (const std::string& name : settings.spatial_regressors) {
        if (name.empty()) raise_invalid_input("spatial_regressors must not contain empty names");
        // A spatial regressor also listed as a future regressor, whether globally or for any
        // series, is refused.
        bool leaks = piecewise.future_regressors.contains(name);
        for (const auto& [id, by_name] : piecewise.future_regressors_by_series)
            leaks = leaks || by_name.contains(name);
        if (leaks)
            raise_invalid_input("future spatial regressor " + name + " would leak future observations");
    }
    // The piecewise config is validated last, and the model is built only after every check has
    // passed.
    piecewise.validate();
    SpatialPiecewiseKrigingForecaster model;
    model.backend = select_kriging_backend(backend_name);
    model.settings = std::move(settings);
    return model;
}

// Outside residual mode, the spatial regressors become extra regressors of the base model, each
// added once.
PiecewiseLinearSeasonalConfig SpatialPiecewiseKrigingForecaster::effective_piecewise_config() const {
    PiecewiseLinearSeasonalConfig config = settings.piecewise;
    if (settings.mode == SpatialPiecewiseKrigingMode::ResidualKriging) return config;
    for (const std::string& name : settings.spatial_regressors)
        if (!contains(config.extra_regressors, name)) config.extra_regressors.push_back(name);
    return config;
}

void SpatialPiecewiseKrigingForecaster::fit(const ForecastFrame& frame) {
    require_observed_targets(frame, kSpatialPiecewiseModelName);
    require_common_cutoff(frame, kSpatialPiecewiseModelName);
    // Every series in the frame needs a coordinate before any fitting starts.
    for (const std::string& id : frame.series_ids())
        if (!settings.coordinates.contains(id)) missing_coordinate(id);
    // The runtime measured from here covers kriging the regressors as well as the base fit.
    const auto started = std::chrono::steady_clock::now();
    const PiecewiseLinearSeasonalConfig effective = effective_piecewise_config();

    ForecastFrame training;
    // Residual mode fits on a copy of the raw frame. The other modes fit on kriged rows and mark
    // the spatial regressors as known-future covariates, each added once.
    if (settings.mode == SpatialPiecewiseKrigingMode::ResidualKriging) {
        training = copy_frame(frame);
    } else {
        ForecastFrameMetadata metadata = frame.metadata;
        for (const std::string& name : settings.spatial_regressors)
            if (!contains(metadata.known_future_covariates, name))
                metadata.known_future_covariates.push_back(name);
        training = ForecastFrame::create(kriged_regressor_rows(frame, settings, backend), frame.frequency,
                                         std::move(metadata));
    }

    // The effective config is validated only after the training frame is built, so errors from
    // kriging the regressors surface first.
    effective.validate();
    PiecewiseLinearSeasonalForecaster base = PiecewiseLinearSeasonalForecaster::create(effective);
    base.fit(training);
    const FittedPiecewiseLinearSeasonalState& base_state = *base.fitted;

    FittedSpatialPiecewiseState state;
    // One entry per series of the training frame. Each needs a fitted base series whose last
    // residual is finite, and its level is taken from its last row under the fitted base config.
    for (const auto& [id, history] : group_rows_by_series(training.rows)) {
        check_interrupt();
        const auto series = base_state.series.find(id);
        if (series == base_state.series.end())
            raise_invalid_input("missing fitted base series for spatial piecewise kriging series " + id);
        if (series->second.residuals.empty())
            raise_invalid_input("series " + id + " has no residuals for residual kriging");
        if (!std::isfinite(series->second.residuals.back()))
            raise_invalid_input("series " + id + " residual is not finite");
        if (history.empty()) raise_invalid_input("empty series history");
        state.residual_level_by_series.emplace(id,
                                               residual_level(series->second, history.back(), base.config));
        state.fitted_series.push_back(id);
        state.cutoff_by_series.emplace(id, history.back().timestamp);
    }
    // Sorting puts fitted_series in id order, the order residual_corrections indexes by.
    checked_sort_distinct(state.fitted_series);
    const double runtime = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    state.fit_metadata = Value::sorted({
        {"cutoffs", series_cutoff_texts(state.cutoff_by_series)},
        {"residual_rmse", Value::f64(residual_rmse(base_state))},
        {"runtime_seconds", Value::f64(runtime)},
    });
    // fitted is assigned last, so a failure anywhere above leaves an earlier fit in place.
    state.base = std::move(base);
    state.frame = std::move(training);
    fitted = std::move(state);
}

ForecastResult SpatialPiecewiseKrigingForecaster::predict(std::uint64_t horizon) const {
    if (horizon == 0) raise_invalid_input("forecast horizon must be positive");
    if (!fitted) raise_invalid_input("forecaster must be fitted before predict");
    const SpatialPiecewiseKrigingMode mode = settings.mode;
    PiecewiseLinearSeasonalConfig config = fitted->base.config;
    // Outside residual mode, the last value of each spatial regressor per series is read from the
    // kriged training rows in row order. That value is then repeated for every future step of the
    // base forecast.
    if (mode != SpatialPiecewiseKrigingMode::ResidualKriging) {
        std::map<std::string, std::map<std::string, double>> last_values;
        for (std::size_t k = 0; k < fitted->frame.rows.size(); ++k) {
            check_interrupt_at_row(k);
            const ForecastRow& row = fitted->frame.rows[k];
            for (const std::string& name : settings.spatial_regressors) {
                const auto found = row.covariates.find(name);
                if (found != row.covariates.end())
                    last_values[row.series_id].insert_or_assign(name, found->second);
            }
        }
        future_regressor_lists(last_values, horizon, config.future_regressors_by_series);
        config.validate();
    }
    // The base forecast uses the config extended with those future regressor lists.
    const ForecastResult base = piecewise_forecast(config, fitted->base.fitted, horizon);

    std::map<std::string, SpatialCorrection> corrections;
    // Residual corrections are kriged anew on every predict, and only in residual and hybrid
    // modes.
    if (mode != SpatialPiecewiseKrigingMode::KrigedRegressors)
        corrections = residual_corrections(*fitted, settings, backend);
    std::map<std::string, Value> components = component_records(config, *fitted->base.fitted, horizon);

    const bool logistic = config.growth == Growth::Logistic;
    const FittedPiecewiseLinearSeasonalState& base_state = *fitted->base.fitted;
    std::map<std::string, double> base_means;
    std::map<std::string, LogisticBounds> bounds_by_key;
    const Value* runtime = nullptr;
    // The runtime recorded at fit is copied into every row's metadata.
    for (const auto& [key, value] : fitted->fit_metadata.as_object())
        if (key == "runtime_seconds") runtime = &value;

    std::vector<ForecastPrediction> predictions;
    std::vector<ForecastPredictionDetail> details;
    predictions.reserve(base.predictions().size());
    details.reserve(base.predictions().size());
    for (std::size_t r = 0; r < base.predictions().size(); ++r) {
        // The interrupt check runs every 256 rows.
        if ((r & 0xff) == 0) check_interrupt();
        const ForecastPrediction& row = base.predictions()[r];
        const std::string key = forecast_row_key(row.series_id, row.timestamp, row.horizon);
        const double m = row.mean;
        base_means.insert_or_assign(key, m);
        const auto correction = corrections.find(row.series_id);
        const SpatialCorrection* estimate = correction == corrections.end() ? nullptr : &correction->second;
        double adjusted = m;
        // E.g. a correction of 2 at step 2 with shrinkage 0.5 adds 1 to the base mean.
        if (estimate)
            adjusted = m + step_shrink(settings.residual_shrinkage, row.horizon) * estimate->correction;
        // Logistic growth clamps the adjusted mean to this step's cap and floor, and keeps the
        // bounds by row key for the intervals.
        if (logistic) {
            const auto series = base_state.series.find(row.series_id);
            if (series == base_state.series.end())
                raise_invalid_input("missing fitted base series for spatial piecewise kriging series " +
                                    row.series_id);
            const PiecewiseStep step =
                piecewise_step_at(series->second, row.series_id, row.timestamp, row.horizon);
            const LogisticBounds bounds = logistic_cap_floor(piecewise_future_context(step, config, 1.0));
            if (!bounds.cap)
                raise_invalid_input("logistic piecewise seasonal growth requires cap or cap_regressor");
            adjusted = clamp_to(adjusted, bounds);
            bounds_by_key.insert_or_assign(key, bounds);
        }
        // The reported correction is adjusted − m, so it reflects any clamping. It is absent for
        // series with no correction, as in kriged-regressors mode.
        const std::optional<double> spatial = estimate ? std::optional<double>(adjusted - m) : std::nullopt;
        const auto cutoff = fitted->cutoff_by_series.find(row.series_id);

        ForecastPredictionDetail detail;
        detail.series_id = row.series_id;
        detail.timestamp = row.timestamp;
        detail.horizon = row.horizon;
        detail.model = std::string(kSpatialPiecewiseModelName);
        detail.base_mean = m;
        detail.spatial_correction = spatial;
        if (estimate) {
            detail.kriging_variance = estimate->variance;
            detail.selected_neighbors = estimate->neighbors;
        }
        if (const auto found = components.find(key); found != components.end())
            detail.component_decomposition = std::move(found->second);
        // Sorted per-row metadata; fields with no value become null.
        detail.metadata = Value::sorted({
            {"mode", Value(std::string(spatial_kriging_mode_name(mode)))},
            {"residual_shrinkage", Value::f64(settings.residual_shrinkage)},
            {"neighbor_fallback", Value(estimate && estimate->neighbor_fallback)},
            {"neighbor_count", Value::u64(detail.selected_neighbors.size())},
            {"correction_magnitude",
             optional_number(spatial ? std::optional(std::fabs(*spatial)) : std::nullopt)},
            {"kriging_variance", optional_number(detail.kriging_variance)},
            {"fit_runtime_seconds", runtime ? *runtime : Value()},
            {"cutoff", cutoff == fitted->cutoff_by_series.end()
                           ? Value()
                           : Value(kernel_timestamp_text(cutoff->second))},
        });
        predictions.push_back(
            {row.series_id, row.timestamp, row.horizon, std::string(kSpatialPiecewiseModelName), adjusted});
        details.push_back(std::move(detail));
    }

    // The bounds map is passed only for logistic growth, so only then are the intervals clamped.
    const SpatialIntervalInputs inputs{&base_means, &corrections, logistic ? &bounds_by_key : nullptr,
                                       settings.residual_shrinkage};
    std::vector<ForecastIntervalPrediction> intervals;
    intervals.reserve(base.intervals().size());
    for (std::size_t r = 0; r < base.intervals().size(); ++r) {
        if ((r & 0xff) == 0) check_interrupt();
        intervals.push_back(spatial_interval(base.intervals()[r], inputs));
    }
    return ForecastResult::with_details(std::move(predictions), std::move(intervals), std::move(details));
}

json::Value SpatialPiecewiseKrigingForecaster::metadata() const {
    // Before a fit, this reports the config a fit would use.
    const PiecewiseLinearSeasonalConfig config = fitted ? fitted->base.config : effective_piecewise_config();
    // Indexed by the integer value of the Growth enum.
    static const char* const kGrowth[] = {"linear", "flat", "logistic"};
    Value::Array extra;
    for (const std::string& name : config.extra_regressors)
        extra.emplace_back(name);
    Value::Array regressors;
    for (const std::string& name : settings.spatial_regressors)
        regressors.emplace_back(name);
    return Value::sorted({
        {"model", Value(std::string(kSpatialPiecewiseModelName))},
        {"mode", Value(std::string(spatial_kriging_mode_name(settings.mode)))},
        {"piecewise",
         Value::sorted({
             {"growth", Value(kGrowth[static_cast<int>(config.growth)])},
             {"component_mode",
              Value(config.component_mode == ComponentMode::Additive ? "additive" : "multiplicative")},
             {"changepoints", Value::u64(config.changepoints)},
             {"yearly_fourier_order", Value::u64(config.yearly_fourier_order)},
             {"weekly_fourier_order", Value::u64(config.weekly_fourier_order)},
             {"daily_fourier_order", Value::u64(config.daily_fourier_order)},
             {"extra_regressors", Value(std::move(extra))},
         })},
        {"variogram", Value::sorted(kriging_settings_members(settings.kriging))},
        {"spatial_regressors", Value(std::move(regressors))},
        {"series_count", Value::u64(settings.coordinates.size())},
        {"residual_shrinkage", Value::f64(settings.residual_shrinkage)},
        {"allow_neighbor_fallback", Value(settings.allow_neighbor_fallback)},
        {"backend", kriging_backend_value(backend)},
        {"fit", fitted ? fitted->fit_metadata : Value(Value::Object{})},
    });
}

} // namespace zandrel::core
