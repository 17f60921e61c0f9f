// The market structure forecaster's settings and its whole state, the one persisted form of the model: the
// configuration, the copy of the panel it was fitted on and every fitted quantity. L lanes, T steps, F
// calendar features.
//
// A constructed model holds its configuration, every list empty, an empty frequency, multiplier 1.0, width 0
// and no mix, heads or calibration. A fitted model (and every model read from text) keeps every per-lane list
// at L entries, the histories at T rows of L, the weekly profiles at 7 rows of L and the calendar lists at F.
#pragma once

#include "geo_st/market/market_records.h"
#include "json/fwd.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zandrel::st {

struct MarketStructureConfig {
    std::string backend = "cpu";
    std::uint64_t top_k = 8;
    std::uint64_t neural_hidden_dim = 16;
    std::uint64_t neural_epochs = 20;
    std::uint64_t head_epochs = 80;
    double head_learning_rate = 0.02;
    double huber_delta = 1.0;
    std::vector<double> quantile_levels = {0.1, 0.5, 0.9};
    double graph_strength = 0.55;
    double local_strength = 0.35;
    double correlation_floor = 0.10;
    double shift_zscore = 2.0;
    bool calibrate_intervals = true;

    // The backend check first, then the numeric rules, then the quantile rule; InvalidFrame.
    void validate() const;
};

struct MarketStructureForecaster {
    using Rows = std::vector<std::vector<double>>;

    MarketStructureConfig config;
    std::vector<std::string> lane_ids;
    std::vector<std::string> origin_ids;
    std::vector<std::string> destination_ids;
    std::vector<std::array<double, 4>> coordinates;
    std::vector<std::vector<std::string>> hierarchy_groups;
    std::vector<std::int64_t> timestamps;
    std::string frequency;
    std::vector<std::vector<MarketRelationship>> relationships; // per lane, that lane the source
    std::vector<std::string> target_names;
    std::vector<double> primary_means;
    std::vector<double> secondary_means;
    std::vector<double> primary_scales;
    std::vector<double> primary_interval_radii;
    double interval_calibration_multiplier = 1.0;
    std::vector<double> secondary_scales;
    Rows weekly_primary;   // [weekday slot][lane]
    Rows weekly_secondary; // [weekday slot][lane]
    std::vector<double> primary_calendar_weights;
    std::vector<double> secondary_calendar_weights;
    Rows primary_history; // [time][lane], log primary, 0.0 where not observed
    std::vector<std::vector<bool>> primary_observed;
    Rows secondary_history; // [time][lane], log of secondary + 1
    std::uint64_t calendar_width = 0;
    std::vector<double> last_calendar;
    std::vector<double> mix_coefficients;
    std::vector<double> cross_target_couplings;
    std::optional<std::vector<double>> last_mix;
    std::vector<std::vector<float>> neural_embeddings;
    std::optional<JointMarketHeads> joint_heads;
    std::optional<ExpertShiftCalibration> expert_shift_calibration;
    std::vector<ExpertEventLabel> expert_labels;

    // Validates the configuration and returns an unfitted model whose backend is the selected backend's name.
    static MarketStructureForecaster make(MarketStructureConfig config);

    bool fitted() const noexcept { return !lane_ids.empty(); }
};

// The backend selected for a configured name and the dense operation; a failure is InvalidFrame
// "invalid market accelerator backend: {}".
std::string select_market_backend(std::string_view name);

const json::RecordDesc& json_record(const MarketStructureConfig*);
const json::RecordDesc& json_record(const MarketStructureForecaster*);

std::string market_structure_config_to_json(const MarketStructureConfig& config);
// A reading failure is Serde; the configuration is not validated.
MarketStructureConfig market_structure_config_from_json(std::string_view text);

// The compact artifact text of all 32 members.
std::string market_structure_to_json(const MarketStructureForecaster& model);
// A reading failure is Serde; lists that disagree with the lane list, the steps or the calendar width are
// InvalidFrame.
MarketStructureForecaster market_structure_from_json(std::string_view text);
// The list shapes every reader of a model relies on; a disagreement is InvalidFrame naming the field.
void check_market_model_shapes(const MarketStructureForecaster& model);

// Model files hold exactly the artifact text, saved through an atomic replace; failures are Io, then as
// above.
void save_market_structure_file(const MarketStructureForecaster& model, const std::string& path);
MarketStructureForecaster load_market_structure_file(const std::string& path);

} // namespace zandrel::st
