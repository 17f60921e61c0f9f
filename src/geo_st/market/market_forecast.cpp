/*
 * Forecasts every lane step by step from a recursive log-level state. The state starts from each
 * lane's last observed log primary and the last log secondary. Each step combines the weekly
 * profile, a local pull toward the lane mean, a relationship term over related lanes' deviations,
 * a calendar term and a cross-target coupling. When joint heads were fitted, it adds their
 * outputs, computed on the CPU or on an accelerator dense layer. Intervals come from calibrated
 * radii, widened by the quantile heads. The step's predictions become the next step's state, and
 * rows come out step by step, lane by lane.
 */
#include "geo_st/market/market_forecast.h"

#include "accelerator/backend.h"
#include "accelerator/error.h"
#include "accelerator/kernels.h"
#include "base/interrupt.h"
#include "geo_st/frame/error.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>

namespace zandrel::st {
namespace {

using Rows = MarketStructureForecaster::Rows;

// The accelerator pays off only from this many multiply-adds per step.
constexpr std::uint64_t kDenseHeadWork = 16384;

// Uses only the shorter of the two lengths, so surplus weights or features contribute nothing.
double dot(std::span<const double> weights, std::span<const double> features) {
    const std::size_t n = std::min(weights.size(), features.size());
    double sum = 0.0;
    for (std::size_t k = 0; k < n; ++k)
        sum += weights[k] * features[k];
    return sum;
}

// A supplied calendar needs at least `horizon` rows of exactly the fitted width and only finite
// values. No calendar is accepted only when no calendar features were fitted.
void check_calendar(const MarketStructureForecaster& model, std::uint64_t horizon,
                    const std::optional<Rows>& calendar) {
    if (calendar) {
        bool usable = calendar->size() >= horizon;
        for (std::size_t h = 0; usable && h < horizon; ++h) {
            const std::vector<double>& row = (*calendar)[h];
            usable = row.size() == model.calendar_width &&
                     std::all_of(row.begin(), row.end(), [](double v) { return std::isfinite(v); });
        }
        if (!usable)
            throw SpatioTemporalError::invalid_frame(
                "future calendar must provide finite features for every forecast step");
    } else if (model.calendar_width != 0) {
        throw SpatioTemporalError::invalid_frame(
            "future calendar is required because calendar features were fitted");
    }
}

// Backend errors are turned into `invalid_frame` errors, with the accelerator's message kept.
accelerator::BackendSelection resolve_head_backend(const std::string& name) {
    try {
        return accelerator::select_backend_for_operation(name, accelerator::AcceleratorOperation::Dense);
    } catch (const accelerator::AcceleratorError& error) {
        throw SpatioTemporalError::invalid_frame("invalid market head backend: " + error.message());
    }
}

// The outputs of the heads for every lane of one step: N rows of (primary Huber, secondary Huber, each
// primary quantile head).
class HeadEvaluator {
public:
    // There is one output per Huber head plus one per quantile head. `width_` follows the primary
    // Huber head.
    HeadEvaluator(const MarketStructureForecaster& model, const JointMarketHeads& heads,
                  const accelerator::BackendSelection& backend)
        : heads_(heads), width_(heads.primary_huber.size()), outputs_(2 + heads.primary_quantiles.size()) {
        const std::uint64_t lanes = model.lane_ids.size();
        // For example, 100 lanes × width 20 × 9 outputs = 18000 ≥ 16384, so the accelerator is
        // used. With 5 outputs the product is 10000, so the CPU is used.
        const bool large = lanes * width_ * outputs_ >= kDenseHeadWork;
        // Leaving `selection_` empty makes `evaluate` take the plain dot-product path.
        if (backend.selected == "cpu" || !large) return;
        selection_ = backend;
        // Row k of the weight matrix holds every head's k-th weight; a head shorter than the first stops
        // contributing, as the processor's shorter-length dot product does.
        weights_.assign(width_ * outputs_, 0.0f);
        for (std::size_t k = 0; k < width_; ++k) {
            float* row = weights_.data() + k * outputs_;
            row[0] = static_cast<float>(heads.primary_huber[k]);
            if (k < heads.secondary_huber.size()) row[1] = static_cast<float>(heads.secondary_huber[k]);
            for (std::size_t j = 0; j < heads.primary_quantiles.size(); ++j)
                if (k < heads.primary_quantiles[j].size())
                    row[2 + j] = static_cast<float>(heads.primary_quantiles[j][k]);
        }
        biases_.assign(outputs_, 0.0f);
        // The input buffer is sized once for every lane and reused on each call, so `evaluate`
        // must receive the same lane count.
        inputs_.resize(lanes * width_);
    }

    std::size_t outputs() const { return outputs_; }

    // features holds one vector per lane; the result is lanes x outputs(), row-major.
    std::vector<double> evaluate(const std::vector<std::vector<double>>& features) {
        const std::size_t lanes = features.size();
        std::vector<double> result(lanes * outputs_);
        // The CPU path: one dot product per head and lane, each over the shorter of the head and
        // the feature vector.
        if (!selection_) {
            for (std::size_t l = 0; l < lanes; ++l) {
                double* out = result.data() + l * outputs_;
                out[0] = dot(heads_.primary_huber, features[l]);
                out[1] = dot(heads_.secondary_huber, features[l]);
                for (std::size_t j = 0; j < heads_.primary_quantiles.size(); ++j)
                    out[2 + j] = dot(heads_.primary_quantiles[j], features[l]);
            }
            return result;
        }
        // Features beyond the weight rows add nothing; missing ones count as zero.
        std::fill(inputs_.begin(), inputs_.end(), 0.0f);
        for (std::size_t l = 0; l < lanes; ++l) {
            const std::size_t n = std::min(width_, features[l].size());
            for (std::size_t k = 0; k < n; ++k)
                inputs_[l * width_ + k] = static_cast<float>(features[l][k]);
        }
        std::vector<float> out;
        try {
            out = accelerator::dense_layer(*selection_,
                                           accelerator::RowSet<float>::rectangular(inputs_, lanes, width_),
                                           weights_, biases_);
        } catch (const accelerator::AcceleratorError& error) {
            throw SpatioTemporalError::invalid_frame("market head dispatch failed: " + error.message());
        }
        // The dense layer must return exactly lanes × outputs values, which are then widened from
        // float to double.
        if (out.size() != result.size())
            throw SpatioTemporalError::invalid_frame("market head dispatch failed: unexpected output size");
        std::copy(out.begin(), out.end(), result.begin());
        return result;
    }

private:
    const JointMarketHeads& heads_;
    std::size_t width_;
    std::size_t outputs_;
    std::optional<accelerator::BackendSelection> selection_;
    std::vector<float> weights_;
    std::vector<float> biases_;
    std::vector<float> inputs_;
};

// The positions of the widening quantiles: the first level at or below 0.1, the last at or above 0.9.
struct WideningLevels {
    std::optional<std::size_t> lower;
    std::optional<std::size_t> upper;
};

// For example, levels {0.05, 0.1, 0.5, 0.9, 0.95} with 5 heads give lower 0 and upper 4. Levels
// beyond the head count are never chosen.
WideningLevels widening_levels(const std::vector<double>& levels, std::size_t heads) {
    WideningLevels w;
    for (std::size_t j = 0; j < levels.size() && j < heads; ++j) {
        if (levels[j] <= 0.1 && !w.lower) w.lower = j;
        if (levels[j] >= 0.9) w.upper = j;
    }
    return w;
}

double calendar_term(std::span<const double> weights, std::span<const double> row) {
    return dot(weights, row);
}

} // namespace

// Lanes never observed keep their mean as the starting state.
std::vector<double> market_initial_primary(const MarketStructureForecaster& model) {
    const std::size_t lanes = model.lane_ids.size();
    std::vector<double> states(model.primary_means.begin(), model.primary_means.end());
    for (std::size_t l = 0; l < lanes; ++l) {
        // The loop counts t from T − 1 down to 0 without unsigned wrap-around, stopping at the
        // latest observed step.
        for (std::size_t t = model.primary_history.size(); t-- > 0;) {
            if (model.primary_observed[t][l]) {
                states[l] = model.primary_history[t][l];
                break;
            }
        }
    }
    return states;
}

MarketLaneLookup::MarketLaneLookup(std::span<const std::string> lane_ids) {
    // `emplace` does not overwrite an existing key, so a repeated id keeps its first lane index.
    for (std::size_t i = 0; i < lane_ids.size(); ++i)
        first_.emplace(lane_ids[i], i);
}

std::optional<std::size_t> MarketLaneLookup::find(std::string_view id) const {
    const auto it = first_.find(id);
    if (it == first_.end()) return std::nullopt;
    return it->second;
}

// Sums each related lane's deviation from its mean, times the relationship weight and the periodic
// weight for the stamp's weekday slot. The periodic weight is 1.0 when its vector has no entry for
// that slot, and targets that are not lanes are skipped. For example, a state of 2.5 over a mean
// of 2.0, with weight 0.4 and periodic weight 0.5, adds 0.1.
double relationship_term(std::size_t lane, std::span<const double> states, std::span<const double> means,
                         const std::vector<std::vector<MarketRelationship>>& relationships,
                         const MarketLaneLookup& lanes, std::int64_t stamp) {
    const std::size_t slot = market_weekday_slot(stamp);
    double term = 0.0;
    for (const MarketRelationship& r : relationships[lane]) {
        const std::optional<std::size_t> i = lanes.find(r.target_lane_id);
        if (!i) continue;
        const double w = r.periodic_weights.size() > slot ? r.periodic_weights[slot] : 1.0;
        term += (states[*i] - means[*i]) * (w * r.weight);
    }
    return term;
}

// The layout is: 1.0 as the intercept, the five state values, then the calendar row, then the
// embedding. The output vector is cleared and refilled, so its storage is reused across steps.
void market_joint_features(double primary_deviation, double primary_term, double secondary_deviation,
                           double secondary_term, double mix, std::span<const double> calendar,
                           std::span<const float> embedding, std::vector<double>& out) {
    out.clear();
    out.reserve(6 + calendar.size() + embedding.size());
    out.insert(out.end(), {1.0, primary_deviation, primary_term, secondary_deviation, secondary_term, mix});
    out.insert(out.end(), calendar.begin(), calendar.end());
    for (float e : embedding)
        out.push_back(static_cast<double>(e));
}

std::vector<MarketForecastRow> predict_market(const MarketStructureForecaster& model, std::uint64_t horizon,
                                              const std::optional<Rows>& future_calendar) {
    if (!model.fitted()) throw SpatioTemporalError::not_fit();
    if (horizon == 0) throw SpatioTemporalError::invalid_frame("forecast horizon must be positive");
    check_calendar(model, horizon, future_calendar);
    check_market_model_shapes(model);
    if (model.secondary_history.empty() || model.timestamps.empty()) throw SpatioTemporalError::not_fit();
    const accelerator::BackendSelection backend = resolve_head_backend(model.config.backend);

    const std::size_t lanes = model.lane_ids.size();
    const std::int64_t last = model.timestamps.back();
    // `last + horizon` must fit in `int64`. Negative stamps are checked against the maximum
    // itself. For example, `last` = max − 3 with horizon 4 is rejected.
    if (horizon > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() -
                                             std::max<std::int64_t>(last, 0)))
        throw SpatioTemporalError::invalid_frame(
            "forecast timestamps must stay within the signed 64-bit range");
    // Bounds horizon × lanes by the vector's maximum size before the `reserve`, so the product
    // cannot overflow.
    if (horizon > std::vector<MarketForecastRow>().max_size() / lanes) throw std::bad_alloc();

    std::vector<double> primary = market_initial_primary(model);
    std::vector<double> secondary = model.secondary_history.back();
    std::vector<double> next_primary(lanes);
    std::vector<double> next_secondary(lanes);
    const MarketLaneLookup lookup(model.lane_ids);
    // `a` scales the lane's own deviation carried into the next step, and `g` scales the
    // relationship term.
    const double a = model.config.local_strength;
    const double g = model.config.graph_strength;

    std::optional<HeadEvaluator> heads;
    WideningLevels widening;
    std::vector<std::vector<double>> features;
    if (model.joint_heads) {
        heads.emplace(model, *model.joint_heads, backend);
        widening = widening_levels(model.config.quantile_levels, model.joint_heads->primary_quantiles.size());
        features.resize(lanes);
    }
    // The empty vector stands for a lane embedding when none were learned, so the features then
    // end after the calendar.
    const std::vector<float> no_embedding;

    std::vector<MarketForecastRow> rows;
    rows.reserve(static_cast<std::size_t>(horizon) * lanes);
    InterruptBudget budget;
    for (std::uint64_t h = 1; h <= horizon; ++h) {
        // The interrupt budget is charged 16 per lane plus 16 for each step.
        budget.spend(16 * lanes + 16);
        // Forecast stamps advance by exactly 1 per step after the last fitted timestamp.
        const std::int64_t stamp = last + static_cast<std::int64_t>(h);
        const std::size_t slot = market_weekday_slot(stamp);
        // Step h reads calendar row h − 1. Without a calendar the span is empty, and
        // `calendar_term` contributes 0.
        const std::span<const double> calendar =
            future_calendar ? std::span<const double>((*future_calendar)[h - 1]) : std::span<const double>();

        std::vector<double> head_out;
        if (heads) {
            // All lanes' features are built from the previous step's states before any lane is
            // updated, so one batched evaluation serves the whole step.
            for (std::size_t l = 0; l < lanes; ++l) {
                const double mix = model.last_mix ? (*model.last_mix)[l] : 0.0;
                const std::span<const float> embedding =
                    model.neural_embeddings.empty() ? std::span<const float>(no_embedding)
                                                    : std::span<const float>(model.neural_embeddings[l]);
                market_joint_features(
                    primary[l] - model.primary_means[l],
                    relationship_term(l, primary, model.primary_means, model.relationships, lookup, stamp),
                    secondary[l] - model.secondary_means[l],
                    relationship_term(l, secondary, model.secondary_means, model.relationships, lookup,
                                      stamp),
                    mix, calendar, embedding, features[l]);
            }
            head_out = heads->evaluate(features);
        }

        for (std::size_t l = 0; l < lanes; ++l) {
            const double mean_p = model.primary_means[l];
            const double mean_s = model.secondary_means[l];
            // For example, mean 2.0, weekly offset 0.1, `a` = 0.5 and a state of 2.4 give 2.1 +
            // 0.2 = 2.3 before the other terms.
            double p = (model.weekly_primary[slot][l] + mean_p) + a * (primary[l] - mean_p);
            p += g * relationship_term(l, primary, model.primary_means, model.relationships, lookup, stamp);
            p += calendar_term(model.primary_calendar_weights, calendar);
            double s = (model.weekly_secondary[slot][l] + mean_s) + a * (secondary[l] - mean_s);
            s += g *
                 relationship_term(l, secondary, model.secondary_means, model.relationships, lookup, stamp);
            s += calendar_term(model.secondary_calendar_weights, calendar);
            // The coupling uses the lane's previous primary deviation, not this step's new `p`.
            s += model.cross_target_couplings[l] * (primary[l] - mean_p);

            const double* out = heads ? head_out.data() + l * heads->outputs() : nullptr;
            if (out) {
                p += out[0];
                s += out[1];
            }
            // With calibration off, the multiplier is 1.0 and the radius is the fitted one.
            const double r = model.primary_interval_radii[l] * model.interval_calibration_multiplier;
            double lower = p - r;
            double upper = p + r;
            if (out) {
                // The quantile heads can only widen the interval. For example, with p = 3.0, r =
                // 0.2 and a lower head of −0.5, lower becomes min(2.5, 2.8) = 2.5. `fmin` and
                // `fmax` return the radius bound when a head output is NaN.
                if (widening.lower) lower = std::fmin(p + out[2 + *widening.lower], lower);
                if (widening.upper) upper = std::fmax(p + out[2 + *widening.upper], upper);
            }
            // This inverts the fit's log(x + 1). The negated test also sends NaN, as well as
            // negative values, to 0.
            double secondary_level = std::exp(s) - 1.0;
            if (!(secondary_level >= 0.0)) secondary_level = 0.0;
            // The level and both interval ends are exponentiated back from log scale. The row is
            // stamped with both the timestamp and the step number h.
            rows.push_back(MarketForecastRow{model.lane_ids[l], stamp, h, std::exp(p), std::exp(lower),
                                             std::exp(upper), secondary_level});
            // The next state keeps the log predictions, head outputs included, so each step builds
            // on the previous one.
            next_primary[l] = p;
            next_secondary[l] = s;
        }
        // Swapping the double buffers lets every lane at a step read the same previous states.
        primary.swap(next_primary);
        secondary.swap(next_secondary);
    }
    return rows;
}

} // namespace zandrel::st
