/*
 * Runs the market fit as a fixed table of stage functions over one `MarketFitWork`. `fit_market`
 * builds the work from a copy of the model's configuration and runs every stage in table order. It
 * moves the filled model back into the caller's forecaster only after the last stage returns. The
 * stages pass data through the work record: the matrices feed the levels and residuals, the
 * first-pass relationships feed the embeddings, and the embeddings feed the final relationship
 * search. The hook stages plug in between.
 */
#include "geo_st/market/market_fit.h"

#include "base/interrupt.h"
#include "geo_st/frame/error.h"

#include <cmath>
#include <stdexcept>

namespace zandrel::st {
namespace {

void validate_frame(MarketFitWork& w) {
    w.frame.validate();
}

void validate_config(MarketFitWork& w) {
    w.model.config.validate();
}

void calibrate_intervals(MarketFitWork& w) {
    // With calibration off, the multiplier is 1.0, so forecast intervals use the fitted radii
    // unscaled.
    if (!w.model.config.calibrate_intervals) {
        w.model.interval_calibration_multiplier = 1.0;
        return;
    }
    // A configuration that asks for calibration fails here rather than silently skipping the
    // stage.
    if (w.hooks.interval_calibration == nullptr)
        throw std::logic_error("market fit asked to calibrate intervals without a calibration stage");
    w.hooks.interval_calibration(w);
}

void fit_joint_heads(MarketFitWork& w) {
    // An absent hook leaves this part of the model as the fresh work record left it.
    if (w.hooks.joint_heads != nullptr) w.hooks.joint_heads(w);
}

void calibrate_shifts(MarketFitWork& w) {
    if (w.hooks.shift_calibration != nullptr) w.hooks.shift_calibration(w);
}

void check_relationship_sets(MarketFitWork& w) {
    // Every later reader indexes relationships by lane, so a short list is rejected before the
    // model can be handed back.
    if (w.model.relationships.size() != w.lanes)
        throw SpatioTemporalError::invalid_frame("failed to learn a relationship set for every lane");
}

using Stage = void (*)(MarketFitWork&);

// The order is required. Residuals need the means from `fit_market_levels`, interval calibration
// follows the scales, embeddings need the first-pass relationships, and the final discovery uses
// those embeddings. Validation runs before anything is built.
constexpr Stage kStages[] = {
    validate_frame,          validate_config,
    build_market_matrices,   fit_market_levels,
    build_market_residuals,  fit_market_scales,
    calibrate_intervals,     fit_market_secondary_scales,
    fit_market_profiles,     discover_first_market_relationships,
    fit_market_embeddings,   discover_market_relationships,
    fit_joint_heads,         calibrate_shifts,
    check_relationship_sets, copy_market_frame_fields,
};

} // namespace

// The frame and hooks are held by reference, so both must outlive the work record. The
// configuration is moved into the fresh model.
MarketFitWork::MarketFitWork(const MarketPanelFrame& frame, const MarketFitHooks& hooks,
                             MarketStructureConfig config)
    : frame(frame), hooks(hooks) {
    model.config = std::move(config);
}

void run_market_fit(MarketFitWork& work) {
    for (Stage stage : kStages) {
        // The interrupt check comes before each stage, so an interrupt stops the fit between
        // stages and never mid-stage.
        check_interrupt();
        stage(work);
    }
}

void fit_market(MarketStructureForecaster& model, const MarketPanelFrame& frame,
                const MarketFitHooks& hooks) {
    MarketFitWork work(frame, hooks, model.config);
    run_market_fit(work);
    model = std::move(work.model);
}

void build_market_matrices(MarketFitWork& w) {
    const MarketPanelFrame& f = w.frame;
    // The lane count comes from `lane_ids` and the step count from `timestamps`. The primary and
    // secondary panels are then read as `[t][l]` over both counts.
    w.lanes = f.lane_ids.size();
    w.steps = f.timestamps.size();
    const std::size_t cells = w.steps * w.lanes;
    w.observed.assign(cells, 0);
    w.log_primary.assign(cells, 0.0);
    w.log_secondary.assign(cells, 0.0);
    for (std::size_t t = 0; t < w.steps; ++t) {
        for (std::size_t l = 0; l < w.lanes; ++l) {
            const double primary = f.primary[t][l];
            // A NaN primary marks the cell unobserved and leaves its log at 0.0.
            if (!std::isnan(primary)) {
                w.observed[w.at(t, l)] = 1;
                w.log_primary[w.at(t, l)] = std::log(primary);
            }
            // The secondary is logged in every cell, whether or not the primary is observed. A
            // secondary of 0 gives 0.0.
            w.log_secondary[w.at(t, l)] = std::log(f.secondary[t][l] + 1.0);
        }
    }
}

void build_market_residuals(MarketFitWork& w) {
    w.residuals.assign(w.steps * w.lanes, 0.0);
    for (std::size_t t = 0; t < w.steps; ++t)
        for (std::size_t l = 0; l < w.lanes; ++l)
            if (w.observed[w.at(t, l)])
                w.residuals[w.at(t, l)] = w.log_primary[w.at(t, l)] - w.model.primary_means[l];
}

void discover_first_market_relationships(MarketFitWork& w) {
    // The first pass runs without embeddings, and its lists are kept only in the work record to
    // build the embeddings.
    w.first_pass = discover_relationships(w.frame, w.residuals, w.observed, w.model.config.correlation_floor,
                                          w.model.config.top_k, nullptr);
}

void fit_market_embeddings(MarketFitWork& w) {
    const MarketStructureConfig& c = w.model.config;
    w.model.neural_embeddings.clear();
    // With zero epochs the embeddings stay empty, and the final discovery then receives null for
    // them.
    if (c.neural_epochs == 0) return;
    w.model.neural_embeddings =
        learn_lane_embeddings(w.frame, w.model.primary_means, w.model.secondary_means, w.first_pass,
                              c.neural_hidden_dim, c.neural_epochs, c.backend);
}

void discover_market_relationships(MarketFitWork& w) {
    const MarketStructureConfig& c = w.model.config;
    const std::vector<std::vector<float>>& embeddings = w.model.neural_embeddings;
    w.model.relationships = discover_relationships(w.frame, w.residuals, w.observed, c.correlation_floor,
                                                   c.top_k, embeddings.empty() ? nullptr : &embeddings);
}

void copy_market_frame_fields(MarketFitWork& w) {
    const MarketPanelFrame& f = w.frame;
    MarketStructureForecaster& m = w.model;
    m.lane_ids = f.lane_ids;
    m.origin_ids = f.origin_ids;
    m.destination_ids = f.destination_ids;
    m.coordinates = f.coordinates;
    m.hierarchy_groups = f.hierarchy_groups;
    m.timestamps = f.timestamps;
    m.frequency = f.frequency;
    m.target_names = f.target_names;
    // The flat T × N matrices are copied out as nested `[t][l]` histories. Unobserved primaries
    // carry 0.0, paired with a false in `primary_observed`.
    m.primary_history.assign(w.steps, std::vector<double>(w.lanes));
    m.primary_observed.assign(w.steps, std::vector<bool>(w.lanes));
    m.secondary_history.assign(w.steps, std::vector<double>(w.lanes));
    for (std::size_t t = 0; t < w.steps; ++t) {
        for (std::size_t l = 0; l < w.lanes; ++l) {
            m.primary_history[t][l] = w.log_primary[w.at(t, l)];
            m.primary_observed[t][l] = w.observed[w.at(t, l)] != 0;
            m.secondary_history[t][l] = w.log_secondary[w.at(t, l)];
        }
    }
    // The calendar width is taken from the first calendar row, and the last row is kept. An empty
    // calendar gives width 0 and no row.
    m.calendar_width = f.calendar.empty() ? 0 : f.calendar.front().size();
    m.last_calendar = f.calendar.empty() ? std::vector<double>() : f.calendar.back();
    m.last_mix.reset();
    // The mix kept is column 0 of each lane's entry at the last mix step. An absent or empty mix
    // leaves `last_mix` unset.
    if (f.mix && !f.mix->empty()) {
        std::vector<double> last(w.lanes);
        for (std::size_t l = 0; l < w.lanes; ++l)
            last[l] = f.mix->back()[l][0];
        m.last_mix = std::move(last);
    }
    m.expert_labels = f.expert_labels;
}

} // namespace zandrel::st
