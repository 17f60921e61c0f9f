// Joint heads: linear corrections of each lane's structural one-step prediction, trained by plain sequential
// updates (epochs, then steps, then lanes), every update applied at once.
#include "base/interrupt.h"
#include "geo_st/frame/error.h"
#include "geo_st/market/market_fit.h"
#include "geo_st/market/market_forecast.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>

namespace zandrel::st {
namespace {

// On each sample update this is applied as a fixed-size step against the sign of every weight,
// scaled by the learning rate.
constexpr double kWeightDecay = 1e-5;

// Every usable (step, lane) pair, in training order, with its features and its two one-step targets.
struct HeadSamples {
    // Row width: the six fixed joint features, plus the calendar width, plus the embedding width
    // of the first lane.
    std::size_t dim = 0;
    std::vector<double> features; // pairs x dim
    std::vector<double> primary;
    std::vector<double> secondary;
    // There is one target pair per kept row, so this count also sets how many dim-wide rows the
    // features hold.
    std::size_t pairs() const { return primary.size(); }
};

// Only the overlapping prefix of row and weights is summed. An empty span, used when a step has no
// calendar row, yields 0.0.
double calendar_sum(std::span<const double> row, std::span<const double> weights) {
    const std::size_t n = std::min(row.size(), weights.size());
    double sum = 0.0;
    for (std::size_t j = 0; j < n; ++j)
        sum += row[j] * weights[j];
    return sum;
}

// Builds the training set from step 1 onward. The state is the previous step's log row and the
// target is the current step. A pair is kept only when the lane is observed at both t-1 and t.
// Each target is the actual log value minus the structural prediction: mean + weekly + a·deviation
// + g·relationship term + calendar, plus the cross-target coupling for the secondary. The heads
// therefore learn only corrections to that prediction.
HeadSamples head_samples(const MarketFitWork& w) {
    const MarketStructureForecaster& m = w.model;
    const MarketPanelFrame& f = w.frame;
    const std::size_t width = f.calendar.empty() ? 0 : f.calendar.front().size();
    const std::size_t embedding = m.neural_embeddings.empty() ? 0 : m.neural_embeddings.front().size();
    HeadSamples s;
    // The 6 counts the constant, the two deviations, the two relationship terms and the mix value.
    s.dim = 6 + width + embedding;
    const MarketLaneLookup lookup(f.lane_ids);
    const double a = m.config.local_strength;
    const double g = m.config.graph_strength;
    const std::vector<float> no_embedding;
    std::vector<double> x;
    InterruptBudget budget; // every observed (step, lane) becomes a feature row
    for (std::size_t t = 1; t < w.steps; ++t) {
        const std::int64_t stamp = f.timestamps[t];
        const std::size_t slot = market_weekday_slot(stamp);
        // A view of the whole previous row, starting at w.at(t-1, 0), so relationship_term can
        // read other lanes' entries from it.
        const std::span<const double> primary_row(w.log_primary.data() + w.at(t - 1, 0), w.lanes);
        const std::span<const double> secondary_row(w.log_secondary.data() + w.at(t - 1, 0), w.lanes);
        const std::span<const double> calendar =
            t < f.calendar.size() ? std::span<const double>(f.calendar[t]) : std::span<const double>();
        const double primary_calendar = calendar_sum(calendar, m.primary_calendar_weights);
        const double secondary_calendar = calendar_sum(calendar, m.secondary_calendar_weights);
        for (std::size_t l = 0; l < w.lanes; ++l) {
            const std::size_t related = l < m.relationships.size() ? m.relationships[l].size() : 0;
            // Charged for every lane, including the ones skipped just below, so the budget follows
            // work visited rather than samples kept.
            budget.spend(8 * s.dim + 32 * (related + 1));
            if (!w.observed[w.at(t - 1, l)] || !w.observed[w.at(t, l)]) continue;
            const double pm = m.primary_means[l];
            const double sm = m.secondary_means[l];
            const double primary_dev = primary_row[l] - pm;
            const double secondary_dev = secondary_row[l] - sm;
            // Over the stored rows, which hold 0.0 for a related lane that was not observed.
            const double gp =
                relationship_term(l, primary_row, m.primary_means, m.relationships, lookup, stamp);
            const double gs =
                relationship_term(l, secondary_row, m.secondary_means, m.relationships, lookup, stamp);
            // Only the first mix column enters the heads; any further mix columns are not read
            // here.
            const double mix = f.mix ? (*f.mix)[t][l][0] : 0.0;
            const std::span<const float> lane_embedding =
                m.neural_embeddings.empty() ? std::span<const float>(no_embedding)
                                            : std::span<const float>(m.neural_embeddings[l]);
            market_joint_features(primary_dev, gp, secondary_dev, gs, mix, calendar, lane_embedding, x);
            // Pads with zeros or trims to dim so every row has one stride, for example when a
            // lane's embedding differs in length from the first lane's.
            x.resize(s.dim, 0.0);
            s.features.insert(s.features.end(), x.begin(), x.end());

            // Both calendar sums are computed once per step and shared by all lanes at that step.
            const double primary_structural =
                pm + m.weekly_primary[slot][l] + a * primary_dev + g * gp + primary_calendar;
            const double secondary_structural = sm + m.weekly_secondary[slot][l] + a * secondary_dev +
                                                g * gs + secondary_calendar +
                                                m.cross_target_couplings[l] * primary_dev;
            s.primary.push_back(w.log_primary[w.at(t, l)] - primary_structural);
            s.secondary.push_back(w.log_secondary[w.at(t, l)] - secondary_structural);
        }
    }
    return s;
}

// One head's weights with its loss: Huber when `level` is negative, else pinball at that level.
struct HeadRun {
    // Points at a vector owned by the heads under construction; each run targets a distinct
    // vector.
    std::vector<double>* weights;
    const std::vector<double>* targets;
    // Any negative value selects Huber; train_market_joint_heads passes -1.0 for Huber and the
    // configured quantile levels otherwise.
    double level;
};

// Per-sample gradient steps: predict w·x, take the loss gradient g with respect to the prediction,
// then move each weight by lr·(g·x + decay·sign). For Huber, g is the error clamped to ±delta, so
// with delta 1 an error of 3 gives 1. For pinball at level 0.9, g is -0.9 when the prediction is
// at or below the target and 0.1 otherwise.
void train_one_epoch(const HeadRun& run, const HeadSamples& s, double learning_rate, double delta) {
    std::vector<double>& w = *run.weights;
    // Uses the shorter of the weight length and the row width, so a weight vector of a different
    // length never reads past a row.
    const std::size_t n = std::min(w.size(), s.dim);
    InterruptBudget budget; // a head's epoch is a pass over every sample
    for (std::size_t p = 0; p < s.pairs(); ++p) {
        budget.spend(4 * n + 8);
        const double* x = s.features.data() + p * s.dim;
        double prediction = 0.0;
        for (std::size_t j = 0; j < n; ++j)
            prediction += w[j] * x[j];
        const double y = (*run.targets)[p];
        double g = 0.0;
        if (run.level < 0.0)
            g = std::clamp(prediction - y, -delta, delta);
        else
            g = prediction <= y ? -run.level : 1.0 - run.level;
        for (std::size_t j = 0; j < n; ++j) {
            // signbit treats +0.0 as positive, so a zero weight steps to -lr·1e-5, while -0.0
            // steps the other way.
            const double sign = std::signbit(w[j]) ? -1.0 : 1.0;
            w[j] = w[j] - learning_rate * (g * x[j] + kWeightDecay * sign);
        }
    }
}

} // namespace

// Builds the samples, sizes every head to dim zeros, trains for head_epochs epochs, and only then
// moves the heads into the model. A throw or an interrupt therefore leaves model.joint_heads as it
// was.
void train_market_joint_heads(MarketFitWork& w) {
    const HeadSamples samples = head_samples(w);
    // A pair needs a lane observed at two consecutive steps; a panel with no such pair fails here.
    if (samples.pairs() == 0)
        throw SpatioTemporalError::invalid_frame(
            "market joint heads require at least one observed one-step training target");
    const MarketStructureConfig& c = w.model.config;
    JointMarketHeads heads;
    heads.primary_huber.assign(samples.dim, 0.0);
    heads.secondary_huber.assign(samples.dim, 0.0);
    heads.primary_quantiles.assign(c.quantile_levels.size(), std::vector<double>(samples.dim, 0.0));
    heads.secondary_quantiles.assign(c.quantile_levels.size(), std::vector<double>(samples.dim, 0.0));

    // The heads never read each other's weights, so they train side by side, each in the fixed order.
    std::vector<HeadRun> runs{{&heads.primary_huber, &samples.primary, -1.0},
                              {&heads.secondary_huber, &samples.secondary, -1.0}};
    for (std::size_t k = 0; k < c.quantile_levels.size(); ++k) {
        runs.push_back({&heads.primary_quantiles[k], &samples.primary, c.quantile_levels[k]});
        runs.push_back({&heads.secondary_quantiles[k], &samples.secondary, c.quantile_levels[k]});
    }
    // Epochs run in sequence, and each waits for every head before the next starts.
    // check_interrupt lets an interrupt stop training between epochs.
    for (std::uint64_t epoch = 0; epoch < c.head_epochs; ++epoch) {
        check_interrupt();
        // A grain size of 1 allows each head its own task. The result does not depend on
        // scheduling, since each run writes only its own weights and only reads the shared
        // samples.
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, runs.size(), 1),
                          [&](const tbb::blocked_range<std::size_t>& r) {
                              for (std::size_t k = r.begin(); k != r.end(); ++k)
                                  train_one_epoch(runs[k], samples, c.head_learning_rate, c.huber_delta);
                          });
    }
    w.model.joint_heads = std::move(heads);
}

} // namespace zandrel::st
