// The market fit: an ordered list of stage functions over one working record. The record holds the panel,
// the working matrices the stages share and a fresh model that the stages fill; the forecaster being fitted
// receives that model only when every stage has succeeded, so a failed or interrupted fit changes nothing.
// Nothing is global: interval calibration fits shortened panels from inside a fit.
#pragma once

#include "geo_st/market/market_frame.h"
#include "geo_st/market/market_model.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace zandrel::st {

struct MarketFitWork;

// The stages that train on the other stages' results and come separately. A missing joint heads or shift
// calibration stage leaves that member absent; a fit that asks for interval calibration needs its stage.
struct MarketFitHooks {
    void (*interval_calibration)(MarketFitWork&) = nullptr; // sets model.interval_calibration_multiplier
    void (*joint_heads)(MarketFitWork&) = nullptr;          // sets model.joint_heads
    void (*shift_calibration)(MarketFitWork&) = nullptr;    // sets model.expert_shift_calibration
};

// T x N matrices, row-major: cell (t, l) at t * lanes + l.
struct MarketFitWork {
    const MarketPanelFrame& frame;
    const MarketFitHooks& hooks;
    std::size_t lanes = 0;
    std::size_t steps = 0;
    std::vector<std::uint8_t> observed;    // the primary is not NaN
    std::vector<double> log_primary;       // ln(primary), 0.0 where missing
    std::vector<double> log_secondary;     // ln(secondary + 1)
    std::vector<double> residuals;         // log primary minus the lane's mean where observed, else 0.0
    std::vector<double> centred_secondary; // log secondary minus the lane's secondary mean
    std::vector<std::vector<MarketRelationship>> first_pass;
    MarketStructureForecaster model; // the configuration and what the stages have written so far

    MarketFitWork(const MarketPanelFrame& frame, const MarketFitHooks& hooks, MarketStructureConfig config);

    std::size_t at(std::size_t t, std::size_t l) const { return t * lanes + l; }
};

// Fits `model` on `frame` with the model's configuration; on any failure `model` is left as it was.
void fit_market(MarketStructureForecaster& model, const MarketPanelFrame& frame,
                const MarketFitHooks& hooks = {});

// Every stage in order, with a Ctrl-C check before each; the result is work.model.
void run_market_fit(MarketFitWork& work);

// The stages in the order the driver runs them (validation and the separate stages aside).
void build_market_matrices(MarketFitWork& w);
void fit_market_levels(MarketFitWork& w); // primary and secondary means
void build_market_residuals(MarketFitWork& w);
void fit_market_scales(MarketFitWork& w);           // primary scales and interval radii
void fit_market_secondary_scales(MarketFitWork& w); // builds the centred secondary first
void fit_market_profiles(MarketFitWork& w);         // weekly, calendar, mix and coupling profiles
void discover_first_market_relationships(MarketFitWork& w);
void fit_market_embeddings(MarketFitWork& w);
void discover_market_relationships(MarketFitWork& w);
void copy_market_frame_fields(MarketFitWork& w);

// The three separate stages, which market_fit_stages() bundles for a full fit.
void train_market_joint_heads(MarketFitWork& w);   // fails without one observed one-step pair
void calibrate_market_shifts(MarketFitWork& w);    // never fails; absent with too few labels
void calibrate_market_intervals(MarketFitWork& w); // refits prefixes with the other two stages
const MarketFitHooks& market_fit_stages();

// The holdout of interval calibration: the window w = max(1, min(T / 4, H)) and the ascending origins
// T - k w (k = 1, 2, 3) that leave at least w + 1 steps; no origin when 2 w + 1 >= T.
struct MarketHoldoutPlan {
    std::size_t window = 1;
    std::vector<std::size_t> origins;
};
MarketHoldoutPlan market_holdout_plan(std::size_t steps, std::uint64_t horizon);

// The first `origin` steps of the panel with horizon `window`, validated. A lane with no observed primary in
// the prefix, neither its own nor one of its hierarchy groups', is left out with its priors and labels, and
// so is every label dated after the prefix; nullopt when no lane is left.
std::optional<MarketPanelFrame> market_prefix_frame(const MarketPanelFrame& frame, std::size_t origin,
                                                    std::size_t window);

// The ⌈0.9 (n + 1)⌉-th smallest normalised error (capped at the largest), at least 1.0; 1.0 below 8 errors.
double market_interval_multiplier(std::vector<double> errors);

// Refits on the holdout prefixes with `hooks` and calibration off; any nested failure is passed on.
double calibrate_interval_multiplier(const MarketPanelFrame& frame, const MarketStructureConfig& config,
                                     const MarketFitHooks& hooks);

// The Pearson correlation of two lanes' residuals over the steps at which both are observed, from running
// sums; 0.0 with fewer than 3 such steps or a degenerate bracket.
double lane_residual_correlation(std::span<const double> residuals, std::span<const std::uint8_t> observed,
                                 std::size_t lanes, std::size_t a, std::size_t b);

// One list per lane, scored in parallel; the lists do not depend on the number of workers.
std::vector<std::vector<MarketRelationship>>
discover_relationships(const MarketPanelFrame& frame, std::span<const double> residuals,
                       std::span<const std::uint8_t> observed, double correlation_floor, std::uint64_t top_k,
                       const std::vector<std::vector<float>>* embeddings);

// The graph encoder's embeddings of the lanes over the relationship graph, or the standardised lane features
// when the relationships give no edge.
std::vector<std::vector<float>>
learn_lane_embeddings(const MarketPanelFrame& frame, std::span<const double> primary_means,
                      std::span<const double> secondary_means,
                      const std::vector<std::vector<MarketRelationship>>& graph, std::uint64_t hidden_dim,
                      std::uint64_t epochs, const std::string& backend);

} // namespace zandrel::st
