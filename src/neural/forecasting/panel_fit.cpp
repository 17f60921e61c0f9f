// The fit of the neural panel forecaster: scaling, bookkeeping, trend, closed-form feature coefficients,
// the two networks and the residual quantiles, in that order, into a state built aside.
#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "base/allocation.h"
#include "base/checked_sort.h"
#include "base/interrupt.h"
#include "core/error.h"
#include "neural/error.h"
#include "neural/forecasting/panel_forecaster.h"
#include "neural/forecasting/panel_lookup.h"
#include "neural/forecasting/symmetric_solve.h"

namespace zandrel::neural {

namespace {

// Tolerance for treating a quantile level as equal to 0.5, both when building the output order and
// when skipping the median's offset.
constexpr double kEpsilon = 2.220446049250313e-16;
// XORed into config.seed for the autoregressive network; because the covariate mask differs, the
// two networks get different seeds from the same configured seed.
constexpr std::uint64_t kArSeedMask = 0xA71;
constexpr std::uint64_t kCovariateSeedMask = 0xC09A;

// Clamps to the maximum instead of wrapping, so an oversized width or square reaches
// checked_allocation_count as a huge count rather than a small wrapped one.
std::uint64_t saturating_product(std::uint64_t a, std::uint64_t b) {
    std::uint64_t out = 0;
    return __builtin_mul_overflow(a, b, &out) ? std::numeric_limits<std::uint64_t>::max() : out;
}

// Same clamping for sums, used when adding up the lag counts of the lagged regressors.
std::uint64_t saturating_sum(std::uint64_t a, std::uint64_t b) {
    std::uint64_t out = 0;
    return __builtin_add_overflow(a, b, &out) ? std::numeric_limits<std::uint64_t>::max() : out;
}

// Every mode other than Global counts as local, so any such spec makes fit_local_feature_weights
// run a per-series fit.
bool is_local(NeuralPanelGlobalLocalMode mode) {
    return mode != NeuralPanelGlobalLocalMode::Global;
}

// A null map and a missing name both give 0.0, which is how by-name weights become per-spec
// vectors with zeros for features that were dropped.
double weight_or_zero(const std::map<std::string, double>* weights, const std::string& name) {
    if (weights == nullptr) return 0.0;
    const double* w = find_in(*weights, name);
    return w == nullptr ? 0.0 : *w;
}

// One forecast step of a window as the coefficient fits see it.
struct CoefficientStep {
    // The standardised future target of the step.
    double y = 0.0;
    double trend = 0.0;
    std::vector<double> x; // multiplicative features already times the trend
};

// Calls `visit(step)` for every forecast offset of the window whose row has features.
template <class Visit>
void for_each_step_of(const NeuralPanelWindow& w, const NeuralPanelForecaster& state, CoefficientStep& step,
                      Visit&& visit) {
    const std::vector<FutureFeatureSpec>& specs = state.future_feature_specs;
    const std::span<const double> future = w.future_targets();
    // Offsets stop at the shorter of n_forecasts and the window's future targets.
    const std::size_t offsets = std::min<std::uint64_t>(state.config.n_forecasts, future.size());
    for (std::size_t k = 0; k < offsets; ++k) {
        // The feature row of offset k comes after the n_lags lag rows; offsets whose row lies past
        // row_count are skipped, so they add nothing to the sums.
        const std::uint64_t p = state.config.n_lags + k;
        if (p >= w.row_count()) continue;
        step.y = state.scaler->transform(future[k]);
        step.trend = state.trend_at(w.series_id(), p);
        const std::span<const double> row = w.feature_row(p);
        // The same step object is refilled for every window and offset, and its width is the
        // shorter of the row and the specs.
        step.x.assign(std::min(row.size(), specs.size()), 0.0);
        // Multiplicative columns are scaled by the trend here, so a fitted coefficient c later
        // contributes c * x * trend, matching WindowFeatures::explained.
        for (std::size_t j = 0; j < step.x.size(); ++j)
            step.x[j] = specs[j].component_mode == NeuralPanelComponentMode::Multiplicative
                            ? row[j] * step.trend
                            : row[j];
        visit(step);
    }
}

// The sums of the coefficient fits over n features: the lower triangle of X'X (row-major n x n) and X'r,
// added step by step in the order the steps come, so the result never depends on the thread count.
class NormalEquations {
public:
    // gram_ holds the full n x n block, but only the lower triangle and diagonal are ever written;
    // the upper entries stay zero.
    explicit NormalEquations(std::size_t n)
        : n_(n), gram_(filled_vector(checked_allocation_count<double>(saturating_product(n, n)), 0.0)),
          moment_(n, 0.0) {}

    // Adds r * x to X'r and x x' to the lower triangle of X'X; entries of x past n_ are ignored,
    // and a shorter x leaves the later rows untouched.
    void add(std::span<const double> x, double r) {
        const std::size_t m = std::min(x.size(), n_);
        for (std::size_t i = 0; i < m; ++i) {
            // Charges the interrupt budget by the length of the inner loop, i + 1.
            budget_.spend(i + 1);
            moment_[i] += r * x[i];
            double* row = gram_.data() + i * n_;
            for (std::size_t j = 0; j <= i; ++j)
                row[j] += x[i] * x[j];
        }
    }

    // The sum of squares of feature j, which the fits test to decide whether the feature has
    // signal.
    double diagonal(std::size_t j) const { return gram_[j * n_ + j]; }

    // The coefficients of the features in `kept` (ascending) from (X'X + ridge I) w = X'r over them, the
    // ridge added to each diagonal as (x'x + first) + second.
    std::vector<double> solve(std::span<const std::size_t> kept, double first, double second) const {
        // Builds the k x k system over the kept features, writing only the lower triangle and
        // diagonal, like gram_.
        const std::size_t k = kept.size();
        std::vector<double> a = filled_vector(checked_allocation_count<double>(saturating_product(k, k)), 0.0);
        std::vector<double> b(k, 0.0);
        InterruptBudget budget;
        // Because kept is ascending, kept[c] < kept[r] for c < r, so row[kept[c]] always reads the
        // filled lower triangle. For example, kept {0, 2} gives a = {g00+first+second, 0, g20,
        // g22+first+second} and b = {m0, m2}.
        for (std::size_t r = 0; r < k; ++r) {
            budget.spend(r + 1);
            const double* row = gram_.data() + kept[r] * n_;
            for (std::size_t c = 0; c < r; ++c)
                a[r * k + c] = row[kept[c]];
            // The addition runs left to right, as (x'x + first) + second, which is the grouping
            // the documented formula uses.
            a[r * k + r] = row[kept[r]] + first + second;
            b[r] = moment_[kept[r]];
        }
        return solve_symmetric(a, std::move(b));
    }

private:
    std::size_t n_;
    // Row-major n x n sums of x[i] * x[j], filled only for j <= i.
    std::vector<double> gram_;
    std::vector<double> moment_;
    // Lives across add calls, so the spending accumulates over every step added to these sums.
    InterruptBudget budget_;
};

// What the autoregressive network reads from a window: standardised lags less the trend at their positions.
std::vector<double> ar_inputs(const NeuralPanelWindow& w, const NeuralPanelForecaster& state) {
    std::vector<double> inputs;
    const std::span<const double> lags = w.lag_targets();
    // The input can be shorter than n_lags when the window has fewer lags; mlp_forward_cpu
    // zero-pads it up to the network's input width.
    const std::size_t n = std::min<std::uint64_t>(state.config.n_lags, lags.size());
    inputs.reserve(n);
    for (std::size_t i = 0; i < n; ++i)
        inputs.push_back(state.scaler->transform(lags[i]) - state.trend_at(w.series_id(), i));
    return inputs;
}

// The network's output width: one block of Q slots per forecast offset.
std::uint64_t output_width(const NeuralPanelForecaster& state) {
    // For example, quantiles {0.1, 0.5, 0.9} with n_forecasts 4 give 12 outputs; the product
    // saturates instead of wrapping.
    return saturating_product(state.config.quantiles.size(), state.config.n_forecasts);
}

// The weighted future features of a window at position p as the forecast composes them: `additive` is added,
// `multiplicative` is scaled by the trend. The networks learn what is left, so nothing is counted twice.
class WindowFeatures {
public:
    // Both lookups are done once per window; each pointer is null when the series has no local
    // weights.
    WindowFeatures(const NeuralPanelWindow& w, const NeuralPanelForecaster& state)
        : window_(w), state_(state), local_values_(find_in(state.local_feature_weight_values, w.series_id())),
          local_weights_(find_in(state.local_feature_weights, w.series_id())) {}

    struct Parts {
        double additive = 0.0;
        double multiplicative = 0.0;
        // Only the multiplicative part is scaled by the trend; the additive part is taken as is.
        double explained(double trend) const { return additive + multiplicative * trend; }
    };

    // Zero beyond the window's feature rows.
    Parts at(std::uint64_t p) const {
        Parts out;
        if (p >= window_.row_count()) return out;
        const std::vector<FutureFeatureSpec>& specs = state_.future_feature_specs;
        const std::span<const double> row = window_.feature_row(p);
        // Columns past the shorter of the specs and the row are ignored.
        for (std::size_t j = 0; j < std::min(specs.size(), row.size()); ++j) {
            // The coefficient of column j from feature_weight, given this series' local values and
            // weights (either pointer may be null).
            const double c = feature_weight(state_, j, specs[j], local_values_, local_weights_);
            (specs[j].component_mode == NeuralPanelComponentMode::Multiplicative ? out.multiplicative
                                                                                 : out.additive) +=
                c * row[j];
        }
        return out;
    }

private:
    // Held by value; state_ is a reference, so a WindowFeatures must not outlive the forecaster it
    // reads.
    NeuralPanelWindow window_;
    const NeuralPanelForecaster& state_;
    const std::vector<double>* local_values_;
    const std::map<std::string, double>* local_weights_;
};

// Targets with slot k * Q holding the standardised future value less the features, the trend and
// `ar_output[k * Q]` (the covariate network learns what the autoregressive one leaves).
std::vector<double> network_targets(const NeuralPanelWindow& w, const NeuralPanelForecaster& state,
                                    std::span<const double> ar_output) {
    const std::uint64_t q = state.config.quantiles.size();
    // Only slot k * Q of each offset's block is set; the other Q - 1 slots stay 0.0. For example,
    // Q = 3 and n_forecasts 2 give six slots, with targets at 0 and 3.
    std::vector<double> targets(checked_allocation_count<double>(output_width(state)), 0.0);
    const WindowFeatures features(w, state);
    const std::span<const double> future = w.future_targets();
    const std::size_t offsets = std::min<std::uint64_t>(state.config.n_forecasts, future.size());
    for (std::size_t k = 0; k < offsets; ++k) {
        const std::size_t slot = k * q;
        const std::uint64_t p = state.config.n_lags + k;
        const double trend = state.trend_at(w.series_id(), p);
        // What remains after the weighted features and the trend, in standardised units; the
        // grouping mirrors how in_sample_residuals adds the prediction up.
        double value = (state.scaler->transform(future[k]) - features.at(p).explained(trend)) - trend;
        // An empty ar_output, as the autoregressive samples pass, subtracts nothing; a slot beyond
        // a short output subtracts 0.0.
        if (!ar_output.empty()) value -= slot < ar_output.size() ? ar_output[slot] : 0.0;
        targets[slot] = value;
    }
    return targets;
}

// A missing network (an empty vector) or a short output contributes 0.0.
double slot_or_zero(std::span<const double> values, std::size_t slot) {
    return slot < values.size() ? values[slot] : 0.0;
}

// The covariate network's input width is the sum of every lagged regressor's lag count; zero means
// no covariate network is trained.
std::uint64_t covariate_input_width(const NeuralPanelConfig& config) {
    std::uint64_t total = 0;
    for (const auto& [name, lags] : config.lagged_regressors)
        total = saturating_sum(total, lags);
    return total;
}

// Future-regressor and condition covariates that hold one value over every row of the series.
core::CovariateMap static_covariates(const NeuralPanelConfig& config,
                                     std::span<const core::ForecastRow* const> rows,
                                     const core::CovariateMap* shared) {
    // The candidates are the future regressor names, then the condition names of the custom
    // seasonalities; a name listed twice is simply tested twice.
    std::vector<std::string> candidates;
    for (const auto& [name, mode] : config.future_regressors)
        candidates.push_back(name);
    for (const auto& [key, condition] : config.custom_seasonality_conditions)
        if (condition) candidates.push_back(*condition);
    core::CovariateMap out;
    for (const std::string& name : candidates) {
        std::vector<double> values;
        for (const core::ForecastRow* row : rows)
            if (const double* v = RowCovariates(shared, &row->covariates).find(name)) values.push_back(*v);
        // A name counts only if every row carries it; a series with no rows yields no values and
        // is skipped.
        if (values.empty() || values.size() != rows.size()) continue;
        // A single row makes its value static before the NaN test below is reached.
        if (values.size() == 1) {
            out[name] = values.front();
            continue;
        }
        // Ascending order puts NaN last, so a NaN among several values is never static.
        if (std::any_of(values.begin(), values.end(), [](double v) { return std::isnan(v); })) continue;
        const auto [low, high] = std::minmax_element(values.begin(), values.end());
        // Values within 1e-12 of each other count as one, and the minimum is stored; for example,
        // {2.0, 2.0 + 1e-13} stores 2.0.
        if (std::fabs(*low - *high) <= 1e-12) out[name] = *low;
    }
    return out;
}

std::vector<double> lagged_tail(std::span<const core::ForecastRow* const> rows, const std::string& name,
                                std::uint64_t lags, const core::CovariateMap* shared) {
    // Keeps the last min(lags, rows) rows, oldest first, with 0.0 where a row lacks the name; for
    // example, lags 3 over 2 rows gives only 2 values.
    const std::size_t keep = std::min<std::uint64_t>(lags, rows.size());
    std::vector<double> out;
    out.reserve(keep);
    for (const core::ForecastRow* row : rows.last(keep)) {
        const double* v = RowCovariates(shared, &row->covariates).find(name);
        out.push_back(v == nullptr ? 0.0 : *v);
    }
    return out;
}

// Null when the series has no shared covariates.
const core::CovariateMap* shared_covariates(const NeuralPanelForecaster& state, const std::string& id) {
    return find_in(state.series_covariates, id);
}

// Bookkeeping, tails and rows: everything the fit copies from the frame.
void record_series(NeuralPanelForecaster& next, const core::ForecastFrame& frame, const SeriesRowIndex& index,
                   const NeuralPanelTrainingData& data) {
    next.series_ids = data.series_ids;
    next.future_feature_specs = data.feature_specs;
    next.feature_schema = data.feature_names;
    next.frequency = frame.frequency;
    for (const std::string& id : next.series_ids) {
        check_interrupt(); // a static candidate is a pass over the series
        const std::span<const core::ForecastRow* const> rows = indexed_rows(index, id);
        // Stored as at least 1, even for a series with no rows.
        next.trend.series_lengths[id] = std::max<std::uint64_t>(rows.size(), 1);
        // Reads next.config, which fit sets before run_fit starts.
        core::CovariateMap statics = static_covariates(next.config, rows, shared_covariates(next, id));
        if (!statics.empty()) next.static_future_covariates[id] = std::move(statics);
    }
}

void record_tails(NeuralPanelForecaster& next, const core::ForecastFrame& frame, const SeriesRowIndex& index,
                  const NeuralPanelTrainingData& data) {
    // One budget shared by the tail loop and the row-copy loop.
    InterruptBudget budget;
    for (const auto& [id, tail] : data.target_tails) {
        // The constant 64 makes even an empty tail cost something.
        budget.spend(tail.size() + 64);
        // Uses next.scaler, so the scaler must already be fitted; run_fit fits it first.
        std::vector<double>& scaled = next.target_tails[id];
        scaled.reserve(tail.size());
        for (const double y : tail)
            scaled.push_back(next.scaler->transform(y));
    }
    for (const std::string& id : next.series_ids) {
        check_interrupt();
        const std::span<const core::ForecastRow* const> rows = indexed_rows(index, id);
        auto& tails = next.lagged_covariate_tails[id];
        for (const auto& [name, lags] : next.config.lagged_regressors)
            tails[name] = lagged_tail(rows, name, lags, shared_covariates(next, id));
        // A series without rows gets no last row.
        if (!rows.empty()) next.last_rows[id] = *rows.back();
        std::vector<core::ForecastRow>& copies = next.fitted_rows[id];
        copies.reserve(rows.size());
        for (const core::ForecastRow* row : rows) {
            budget.spend(128 + 64 * row->covariates.size()); // a row is copied with its texts
            copies.push_back(*row);
        }
    }
    // The cutoff is the latest timestamp over every row of the frame, across all series; an empty
    // frame leaves it unset.
    if (!frame.rows.empty()) {
        core::Timestamp latest = frame.rows.front().timestamp;
        for (const core::ForecastRow& row : frame.rows)
            latest = std::max(latest, row.timestamp);
        next.train_cutoff = core::timestamp_display_text(latest);
    }
}

void fit_networks(NeuralPanelForecaster& next, const NeuralPanelWindows& windows) {
    const NeuralPanelConfig& config = next.config;
    const std::uint64_t outputs = output_width(next);
    // With n_lags 0 there is no autoregressive network, and the covariate samples then subtract
    // zeros.
    if (config.n_lags > 0)
        next.ar_net = train_mlp(config.n_lags, outputs, config.ar_layers, build_ar_samples(windows, next),
                                config, config.seed ^ kArSeedMask, config.backend);
    check_interrupt();
    const std::uint64_t width = covariate_input_width(config);
    if (width > 0)
        next.covar_net =
            train_mlp(width, outputs, config.lagged_reg_layers, build_covariate_samples(windows, next),
                      config, config.seed ^ kCovariateSeedMask, config.backend);
}

// The stages of the fit into `next`, which starts as an unfitted copy of the configuration.
void run_fit(NeuralPanelForecaster& next, const core::ForecastFrame& frame) {
    const NeuralPanelTrainingData data = prepare_training_data(frame, next.config, &next.series_covariates);
    // An empty quantile list would make the output width zero.
    if (next.config.quantiles.empty()) throw invalid_argument("quantiles must not be empty");
    check_interrupt();

    std::vector<double> targets;
    // The scaler is fitted over the targets of all series together, not per series.
    targets.reserve(frame.rows.size());
    for (const core::ForecastRow& row : frame.rows)
        targets.push_back(row.target);
    next.scaler = StandardScaler::fit(targets);

    const SeriesRowIndex index = series_row_index(frame);
    record_series(next, frame, index, data);
    // The coefficient fits and network targets below call trend_at, so the trend must be fitted
    // before them.
    fit_trend(frame, *next.scaler, next.config, next.trend);
    check_interrupt();
    record_tails(next, frame, index, data);

    // The future-regressor weights are stored only after the networks are trained, but they come
    // from the same seeded draw.
    SeededWeights seeded = seeded_weights(next.config);
    next.ar_weights = std::move(seeded.ar_weights);
    next.covariate_weights = std::move(seeded.covariate_weights);
    FeatureWeights global = fit_feature_weights(data.windows, next);
    // The local fit works on what the global coefficients leave, so it needs them first.
    LocalFeatureWeights local = fit_local_feature_weights(data.windows, next, global.by_name);
    next.feature_weights = std::move(global.by_name);
    next.feature_weight_values = std::move(global.values);
    next.local_feature_weights = std::move(local.by_name);
    next.local_feature_weight_values = std::move(local.values);
    check_interrupt();

    // Network targets subtract the weighted features, so the networks are trained after both
    // coefficient fits.
    fit_networks(next, data.windows);
    next.quantile_output_order = build_quantile_output_order(next.config.quantiles);
    next.future_regressor_weights = std::move(seeded.future_regressor_weights);
    check_interrupt();
    // The residuals need the features, both networks and the quantile order, so this stage comes
    // last.
    next.quantile_residual_diffs =
        residual_quantile_offsets(in_sample_residuals(data.windows, next), next.quantile_output_order);
}

} // namespace

NeuralPanelForecaster NeuralPanelForecaster::create(NeuralPanelConfig config) {
    config.validate();
    NeuralPanelForecaster out;
    out.config = std::move(config);
    return out;
}

void NeuralPanelForecaster::fit(const core::ForecastFrame& frame) {
    // Fits with no shared covariates.
    fit(frame, {});
}

void NeuralPanelForecaster::fit(const core::ForecastFrame& frame, SeriesCovariates shared) {
    // A fresh state that copies only the configuration and the shared covariates, so nothing from
    // a previous fit leaks in.
    NeuralPanelForecaster next;
    next.config = config;
    next.series_covariates = std::move(shared);
    try {
        run_fit(next, frame);
    } catch (const NeuralError& error) {
        // Only NeuralError is translated; any other exception propagates unchanged.
        throw core::CoreError::invalid_input(error.what());
    }
    *this = std::move(next);
}

FeatureWeights fit_feature_weights(const NeuralPanelWindows& windows, const NeuralPanelForecaster& state) {
    const std::vector<FutureFeatureSpec>& specs = state.future_feature_specs;
    NormalEquations sums(specs.size());
    CoefficientStep step;
    for (std::size_t j = 0; j < windows.size(); ++j) {
        check_interrupt();
        for_each_step_of(windows[j], state, step,
                         [&](const CoefficientStep& s) { sums.add(s.x, s.y - s.trend); });
    }
    // Fitted jointly, so correlated features share what they explain instead of each taking all of it.
    std::vector<std::size_t> kept;
    for (std::size_t j = 0; j < specs.size(); ++j)
        if (sums.diagonal(j) + 1e-6 > 1e-6) kept.push_back(j);
    const std::vector<double> w = sums.solve(kept, 1e-6, 0.0);
    FeatureWeights out;
    // w is indexed by position in kept, not by spec index.
    for (std::size_t i = 0; i < kept.size(); ++i)
        out.by_name[specs[kept[i]].name] = w[i];
    out.values.reserve(specs.size());
    for (const FutureFeatureSpec& spec : specs)
        out.values.push_back(weight_or_zero(&out.by_name, spec.name));
    return out;
}

LocalFeatureWeights fit_local_feature_weights(const NeuralPanelWindows& windows,
                                              const NeuralPanelForecaster& state,
                                              const std::map<std::string, double>& feature_weights) {
    const std::vector<FutureFeatureSpec>& specs = state.future_feature_specs;
    LocalFeatureWeights out;
    // When no spec is local, the result is empty and every series uses the global weights alone.
    if (std::none_of(specs.begin(), specs.end(),
                     [](const FutureFeatureSpec& s) { return is_local(s.global_local_mode); }))
        return out;
    std::vector<double> global;
    global.reserve(specs.size());
    for (const FutureFeatureSpec& spec : specs)
        global.push_back(weight_or_zero(&feature_weights, spec.name));
    // One series at a time, so only one system is held.
    std::map<std::string, std::vector<std::size_t>> by_series;
    // Windows are grouped by series id, keeping their order within each group, so the sums add in
    // a fixed order.
    for (std::size_t i = 0; i < windows.size(); ++i)
        by_series[windows[i].series_id()].push_back(i);
    CoefficientStep step;
    for (const auto& [id, members] : by_series) {
        NormalEquations sums(specs.size());
        bool stepped = false;
        for (const std::size_t i : members) {
            check_interrupt();
            for_each_step_of(windows[i], state, step, [&](const CoefficientStep& s) {
                double g = 0.0;
                for (std::size_t j = 0; j < s.x.size(); ++j)
                    g += s.x[j] * global[j];
                // The residual after the trend and the global coefficients' contribution g.
                sums.add(s.x, s.y - s.trend - g);
                stepped = true;
            });
        }
        // A series with no step gets no entries in either map.
        if (!stepped) continue;
        std::vector<std::size_t> kept;
        for (std::size_t j = 0; j < specs.size(); ++j)
            if (sums.diagonal(j) + state.config.local_l2 + 1e-6 > 1e-6) kept.push_back(j);
        // The ridge on each diagonal is local_l2 first, then 1e-6.
        const std::vector<double> w = sums.solve(kept, state.config.local_l2, 1e-6);
        std::map<std::string, double>& weights = out.by_name[id];
        for (std::size_t i = 0; i < kept.size(); ++i)
            weights[specs[kept[i]].name] = w[i];
        std::vector<double>& values = out.values[id];
        for (const FutureFeatureSpec& spec : specs)
            values.push_back(weight_or_zero(&weights, spec.name));
    }
    return out;
}

SeededWeights seeded_weights(const NeuralPanelConfig& config) {
    // The + 1.0 keeps seed 0 from zeroing every sine; for example, seed 0 gives a first AR weight
    // of 0.01 * sin(0.013) / n_lags.
    const double s = static_cast<double>(config.seed) + 1.0;
    SeededWeights out;
    const double n_lags = static_cast<double>(config.n_lags);
    out.ar_weights.reserve(checked_allocation_count<double>(config.n_lags));
    // The loop never runs when n_lags is 0, so the division by n_lags only happens when n_lags is
    // at least 1.
    for (std::uint64_t i = 0; i < config.n_lags; ++i)
        out.ar_weights.push_back(0.01 * std::sin((static_cast<double>(i + 1) * s) * 0.013) / n_lags);
    double k = 1.0;
    // k counts 1, 2, ... in the map's iteration order, so each weight depends on the name's
    // position there.
    for (const auto& [name, lags] : config.lagged_regressors) {
        out.covariate_weights[name] = 0.01 * std::sin((s * k) * 0.019);
        k += 1.0;
    }
    k = 1.0;
    for (const auto& [name, mode] : config.future_regressors) {
        out.future_regressor_weights[name] = 0.01 * std::sin((s * k) * 0.023);
        k += 1.0;
    }
    return out;
}

std::vector<MlpSample> build_ar_samples(const NeuralPanelWindows& windows,
                                        const NeuralPanelForecaster& state) {
    std::vector<MlpSample> samples;
    samples.reserve(windows.size());
    for (std::size_t j = 0; j < windows.size(); ++j) {
        check_interrupt(); // each trend value costs a design row as wide as the changepoints
        const NeuralPanelWindow w = windows[j];
        // The sample weight depends on the window's index j among all windows and on
        // newer_sample_weight.
        samples.push_back({ar_inputs(w, state), network_targets(w, state, {}),
                           sample_weight(j, windows.size(), state.config.newer_sample_weight)});
    }
    return samples;
}

std::vector<MlpSample> build_covariate_samples(const NeuralPanelWindows& windows,
                                               const NeuralPanelForecaster& state) {
    std::vector<MlpSample> samples;
    samples.reserve(windows.size());
    // Without an autoregressive network, each target has zeros subtracted, which leaves it the
    // same as the autoregressive target.
    const std::vector<double> none(checked_allocation_count<double>(output_width(state)), 0.0);
    for (std::size_t j = 0; j < windows.size(); ++j) {
        check_interrupt();
        const NeuralPanelWindow w = windows[j];
        const std::vector<double> ar_output =
            state.ar_net ? mlp_forward_cpu(*state.ar_net, ar_inputs(w, state)) : none;
        samples.push_back({w.lagged_input(), network_targets(w, state, ar_output),
                           sample_weight(j, windows.size(), state.config.newer_sample_weight)});
    }
    return samples;
}

std::vector<double> mlp_forward_cpu(const MlpState& network, std::span<const double> input) {
    std::vector<double> a(input.begin(), input.end());
    // A shorter input is zero-padded; a longer one is kept, and the per-row minimum below
    // truncates it.
    if (a.size() < network.input_width) a.resize(checked_allocation_count<double>(network.input_width), 0.0);
    for (std::size_t l = 0; l < network.layers.size(); ++l) {
        const DenseLayer& layer = network.layers[l];
        // The unit count is the shorter of the weight rows and the biases.
        const std::size_t units = std::min(layer.weights.size(), layer.biases.size());
        std::vector<double> z(units);
        for (std::size_t r = 0; r < units; ++r) {
            const std::vector<double>& row = layer.weights[r];
            const std::size_t n = std::min(row.size(), a.size());
            // -0.0 is the exact additive identity, so the sum matches the products bit for bit,
            // the sign of a zero included.
            double sum = -0.0;
            for (std::size_t c = 0; c < n; ++c)
                sum += row[c] * a[c];
            z[r] = sum + layer.biases[r];
        }
        // Every layer except the last is rectified; the output layer is linear.
        if (l + 1 < network.layers.size())
            for (double& v : z)
                v = v > 0.0 ? v : 0.0;
        a = std::move(z);
    }
    // A network with no layers returns the padded input.
    return a;
}

std::vector<double> build_quantile_output_order(std::span<const double> quantiles) {
    // For example, {0.1, 0.5, 0.9} and {0.1, 0.9} both give {0.5, 0.1, 0.9}; a repeated level
    // other than 0.5 appears twice.
    std::vector<double> order{0.5};
    for (const double q : quantiles)
        if (!(std::fabs(q - 0.5) < kEpsilon)) order.push_back(q);
    return order;
}

std::vector<double> residual_quantile_offsets(std::vector<double> residuals,
                                              std::span<const double> output_order) {
    std::erase_if(residuals, [](double r) { return !std::isfinite(r); });
    std::vector<double> out(output_order.size(), 0.0);
    // With no residuals left, every offset is zero.
    if (residuals.empty()) return out;
    checked_sort_distinct(residuals);
    const std::size_t last = residuals.size() - 1;
    // Linear interpolation between the neighbouring order statistics of (n - 1) * u.
    auto at = [&](double u) {
        // For example, 5 residuals give last = 4; u = 0.1 gives pos 0.4, lo 0, hi 1 and 0.6 * r0 +
        // 0.4 * r1.
        const double pos = static_cast<double>(last) * u;
        auto index = [&](double x) {
            // Negative and NaN positions map to 0, and large ones are capped at last.
            return !(x > 0.0) ? std::size_t{0} : std::min<std::size_t>(static_cast<std::size_t>(x), last);
        };
        const std::size_t lo = index(std::floor(pos));
        const std::size_t hi = index(std::ceil(pos));
        if (lo == hi) return residuals[lo];
        const double f = pos - static_cast<double>(lo);
        return f * residuals[hi] + (1.0 - f) * residuals[lo];
    };
    const double median = at(0.5);
    for (std::size_t i = 0; i < output_order.size(); ++i) {
        const double q = output_order[i];
        // The median's own entry stays 0.0.
        if (std::fabs(q - 0.5) < kEpsilon) continue;
        const double c = at(std::clamp(q, 0.0, 1.0)) - median;
        // For example, with a median of 1.0 and the 0.9 level interpolating to 0.8, c is -0.2 and
        // the offset is capped at 0.
        out[i] = q < 0.5 ? std::min(c, 0.0) : std::max(c, 0.0);
    }
    return out;
}

std::vector<double> in_sample_residuals(const NeuralPanelWindows& windows,
                                        const NeuralPanelForecaster& state) {
    const std::uint64_t q = state.config.quantiles.size();
    std::vector<double> residuals;
    for (std::size_t j = 0; j < windows.size(); ++j) {
        check_interrupt();
        const NeuralPanelWindow w = windows[j];
        // A missing network gives an empty vector, which slot_or_zero turns into 0.0.
        const std::vector<double> a =
            state.ar_net ? mlp_forward_cpu(*state.ar_net, ar_inputs(w, state)) : std::vector<double>{};
        const std::vector<double> b =
            state.covar_net ? mlp_forward_cpu(*state.covar_net, w.lagged_input()) : std::vector<double>{};
        const WindowFeatures features(w, state);
        const std::span<const double> future = w.future_targets();
        const std::size_t offsets = std::min<std::uint64_t>(state.config.n_forecasts, future.size());
        for (std::size_t k = 0; k < offsets; ++k) {
            const std::uint64_t p = state.config.n_lags + k;
            const double trend = state.trend_at(w.series_id(), p);
            const std::size_t slot = k * q;
            // The grouping mirrors the subtraction in network_targets, so the residual equals the
            // trained target less the network outputs.
            const double prediction =
                ((features.at(p).explained(trend) + slot_or_zero(a, slot)) + slot_or_zero(b, slot)) + trend;
            // The residual is in standardised units, so the quantile offsets are too.
            residuals.push_back(state.scaler->transform(future[k]) - prediction);
        }
    }
    return residuals;
}

} // namespace zandrel::neural
