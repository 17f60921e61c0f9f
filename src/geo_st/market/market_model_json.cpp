// JSON member tables of the market configuration and artifact, the agreement check of a read artifact and the
// model files.
#include "geo_st/market/market_model.h"

#include "geo_st/frame/error.h"
#include "json/record.h"
#include "json/text_file.h"

namespace zandrel::st {
namespace {

// Default for a configuration text that omits backend, equal to the member initialiser in
// MarketStructureConfig.
std::string cpu_backend_name() {
    return "cpu";
}

using Coordinates = json::List<json::FixedArray<json::F64, 4>>;

} // namespace

const json::RecordDesc& json_record(const MarketStructureConfig*) {
    using C = MarketStructureConfig;
    // Built once on the first call as a function-local static, whose initialisation C++ makes
    // thread-safe; every later call returns the same descriptor. backend is the only member given
    // a default here.
    static const json::RecordDesc desc = json::record("MarketStructureConfig")
                                             .field<&C::backend, json::Defaulted<cpu_backend_name>>("backend")
                                             .field<&C::top_k>("top_k")
                                             .field<&C::neural_hidden_dim>("neural_hidden_dim")
                                             .field<&C::neural_epochs>("neural_epochs")
                                             .field<&C::head_epochs>("head_epochs")
                                             .field<&C::head_learning_rate>("head_learning_rate")
                                             .field<&C::huber_delta>("huber_delta")
                                             .field<&C::quantile_levels>("quantile_levels")
                                             .field<&C::graph_strength>("graph_strength")
                                             .field<&C::local_strength>("local_strength")
                                             .field<&C::correlation_floor>("correlation_floor")
                                             .field<&C::shift_zscore>("shift_zscore")
                                             .field<&C::calibrate_intervals>("calibrate_intervals");
    return desc;
}

// One field per member, all 32 of the forecaster, so a member added to the struct is neither
// written nor read until it is also listed here; config nests the configuration record above.
const json::RecordDesc& json_record(const MarketStructureForecaster*) {
    using M = MarketStructureForecaster;
    // Only the three endpoint lists may be left off the end of the array form.
    static const json::RecordDesc desc =
        json::record("MarketStructureForecaster")
            .field<&M::config>("config")
            .field<&M::lane_ids>("lane_ids")
            .field<&M::origin_ids, json::DefaultInit>("origin_ids")
            .field<&M::destination_ids, json::DefaultInit>("destination_ids")
            .field<&M::coordinates, Coordinates, json::DefaultInit>("coordinates")
            .field<&M::hierarchy_groups>("hierarchy_groups")
            .field<&M::timestamps>("timestamps")
            .field<&M::frequency>("frequency")
            .field<&M::relationships>("relationships")
            .field<&M::target_names>("target_names")
            .field<&M::primary_means>("primary_means")
            .field<&M::secondary_means>("secondary_means")
            .field<&M::primary_scales>("primary_scales")
            .field<&M::primary_interval_radii>("primary_interval_radii")
            .field<&M::interval_calibration_multiplier>("interval_calibration_multiplier")
            .field<&M::secondary_scales>("secondary_scales")
            .field<&M::weekly_primary>("weekly_primary")
            .field<&M::weekly_secondary>("weekly_secondary")
            .field<&M::primary_calendar_weights>("primary_calendar_weights")
            .field<&M::secondary_calendar_weights>("secondary_calendar_weights")
            .field<&M::primary_history>("primary_history")
            .field<&M::primary_observed>("primary_observed")
            .field<&M::secondary_history>("secondary_history")
            .field<&M::calendar_width>("calendar_width")
            .field<&M::last_calendar>("last_calendar")
            .field<&M::mix_coefficients>("mix_coefficients")
            .field<&M::cross_target_couplings>("cross_target_couplings")
            .field<&M::last_mix, json::OptNull>("last_mix")
            .field<&M::neural_embeddings>("neural_embeddings")
            .field<&M::joint_heads, json::OptNull>("joint_heads")
            .field<&M::expert_shift_calibration, json::OptNull>("expert_shift_calibration")
            .field<&M::expert_labels>("expert_labels");
    return desc;
}

namespace {

// The message names the field and both counts, e.g. "market model field `primary_means` has 3
// entries, expected 4".
void expect_entries(std::string_view field, std::size_t entries, std::size_t expected) {
    if (entries == expected) return;
    throw SpatioTemporalError::invalid_frame("market model field `" + std::string(field) + "` has " +
                                             std::to_string(entries) + " entries, expected " +
                                             std::to_string(expected));
}

// Checks the row count first, then each row's width; a row's label carries its index, so a bad
// width in the third row is reported as field[2].
template <class Row>
void expect_rows(std::string_view field, const std::vector<Row>& rows, std::size_t count, std::size_t width) {
    expect_entries(field, rows.size(), count);
    // Reached only after the count matched, so exactly count rows are measured.
    for (std::size_t r = 0; r < rows.size(); ++r)
        expect_entries(std::string(field) + "[" + std::to_string(r) + "]", rows[r].size(), width);
}

} // namespace

// Every reader of the model indexes these lists by lane, step and calendar feature; a text whose lists
// disagree is refused so that none of them can read past a list.
void check_market_model_shapes(const MarketStructureForecaster& m) {
    // lane_ids, timestamps and calendar_width are the reference counts; every other list is
    // measured against them, and these three are not checked against anything.
    const std::size_t lanes = m.lane_ids.size();
    const std::size_t steps = m.timestamps.size();
    const std::size_t width = m.calendar_width;
    expect_entries("origin_ids", m.origin_ids.size(), lanes);
    expect_entries("destination_ids", m.destination_ids.size(), lanes);
    expect_entries("coordinates", m.coordinates.size(), lanes);
    expect_entries("hierarchy_groups", m.hierarchy_groups.size(), lanes);
    expect_entries("relationships", m.relationships.size(), lanes);
    expect_entries("primary_means", m.primary_means.size(), lanes);
    expect_entries("secondary_means", m.secondary_means.size(), lanes);
    expect_entries("primary_scales", m.primary_scales.size(), lanes);
    expect_entries("primary_interval_radii", m.primary_interval_radii.size(), lanes);
    expect_entries("secondary_scales", m.secondary_scales.size(), lanes);
    // Seven weekday rows only when there are lanes, so a model as make returns it, with every list
    // empty and width 0, also passes.
    const std::size_t slots = lanes == 0 ? 0 : 7;
    expect_rows("weekly_primary", m.weekly_primary, slots, lanes);
    expect_rows("weekly_secondary", m.weekly_secondary, slots, lanes);
    // calendar_width is read from the same text, so both weight lists and last_calendar must agree
    // with that stored number.
    expect_entries("primary_calendar_weights", m.primary_calendar_weights.size(), width);
    expect_entries("secondary_calendar_weights", m.secondary_calendar_weights.size(), width);
    // One history row per timestamp, each row holding one entry per lane.
    expect_rows("primary_history", m.primary_history, steps, lanes);
    expect_rows("primary_observed", m.primary_observed, steps, lanes);
    expect_rows("secondary_history", m.secondary_history, steps, lanes);
    expect_entries("last_calendar", m.last_calendar.size(), width);
    expect_entries("mix_coefficients", m.mix_coefficients.size(), lanes);
    expect_entries("cross_target_couplings", m.cross_target_couplings.size(), lanes);
    // last_mix is optional; only a present one is measured.
    if (m.last_mix) expect_entries("last_mix", m.last_mix->size(), lanes);
    // Embeddings are all or nothing, one common width.
    const std::size_t embedding = m.neural_embeddings.empty() ? 0 : m.neural_embeddings[0].size();
    // The first embedding's width becomes the width every row must have, and there must be exactly
    // one row per lane; an empty list skips the check.
    if (!m.neural_embeddings.empty()) expect_rows("neural_embeddings", m.neural_embeddings, lanes, embedding);
    if (m.joint_heads) {
        // Each head row has 6 fixed features, one per calendar feature and the embedding width;
        // e.g. calendar width 3 and embedding width 16 give 25 entries.
        const std::size_t features = 6 + width + embedding;
        // Quantile heads hold one row per configured level, so their shape depends on
        // config.quantile_levels from the same text.
        const std::size_t levels = m.config.quantile_levels.size();
        expect_entries("joint_heads.primary_huber", m.joint_heads->primary_huber.size(), features);
        expect_entries("joint_heads.secondary_huber", m.joint_heads->secondary_huber.size(), features);
        expect_rows("joint_heads.primary_quantiles", m.joint_heads->primary_quantiles, levels, features);
        expect_rows("joint_heads.secondary_quantiles", m.joint_heads->secondary_quantiles, levels, features);
    }
}

std::string market_structure_config_to_json(const MarketStructureConfig& config) {
    return json::write_text(config, json::Layout::Compact);
}

MarketStructureConfig market_structure_config_from_json(std::string_view text) {
    // The read goes through with_spatio_temporal_errors, so the json library's failures reach
    // callers as the header's Serde errors. No validate call follows, so a configuration read here
    // may still break the numeric rules.
    return with_spatio_temporal_errors([&] { return json::read_text<MarketStructureConfig>(text); });
}

std::string market_structure_to_json(const MarketStructureForecaster& model) {
    return with_spatio_temporal_errors([&] { return json::write_text(model, json::Layout::Compact); });
}

MarketStructureForecaster market_structure_from_json(std::string_view text) {
    MarketStructureForecaster model =
        with_spatio_temporal_errors([&] { return json::read_text<MarketStructureForecaster>(text); });
    // Runs only after the read succeeded, so a text that parses but whose lists disagree becomes
    // InvalidFrame instead of being returned.
    check_market_model_shapes(model);
    return model;
}

void save_market_structure_file(const MarketStructureForecaster& model, const std::string& path) {
    // The whole text is built before the file is touched, so a failure while writing JSON never
    // reaches the file at path.
    const std::string text = market_structure_to_json(model);
    with_spatio_temporal_errors([&] { json::write_text_file(path, text); });
}

MarketStructureForecaster load_market_structure_file(const std::string& path) {
    // Only the file read is wrapped here; parsing and the shape check happen in
    // market_structure_from_json, which wraps its own read.
    const std::string text = with_spatio_temporal_errors([&] { return json::read_text_file(path); });
    return market_structure_from_json(text);
}

} // namespace zandrel::st
