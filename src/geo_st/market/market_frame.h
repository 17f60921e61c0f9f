// The lane panel of the market structure forecaster: N lanes observed at T strictly increasing integer steps,
// two targets per step and lane, one calendar row per step, an optional mix per step and lane, per-lane
// endpoints and hierarchy groups, and the expert rows.
//
// After `make` (and every `validate`): N >= 1 with 1 <= horizon < T; two distinct non-empty target names;
// primary and secondary are T rows of N, primary NaN or finite above zero, secondary finite and not below
// zero; every lane has an observed primary or a hierarchy group; calendar rows share one width and are
// finite; coordinates are finite; the mix, when present, is T x N lists of one common width M >= 1, all
// finite; priors and labels name known lanes (and labels known stamps) with a non-empty version, priors a
// finite weight not below zero; lane ids are unique. The record is never changed afterwards and has no JSON
// form.
#pragma once

#include "geo_st/market/market_records.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zandrel::st {

struct MarketPanelFrame {
    using Rows = std::vector<std::vector<double>>;

    std::vector<std::string> lane_ids;
    std::vector<std::int64_t> timestamps;
    std::vector<std::string> target_names; // primary, then secondary
    Rows primary;                          // [time][lane]; NaN where not observed
    Rows secondary;                        // [time][lane]
    std::vector<std::string> origin_ids;
    std::vector<std::string> destination_ids;
    std::vector<std::vector<std::string>> hierarchy_groups;
    std::vector<std::array<double, 4>> coordinates; // origin x, origin y, destination x, destination y
    Rows calendar;                                  // [time][feature]
    std::vector<ExpertRelationshipPrior> expert_priors;
    std::vector<ExpertEventLabel> expert_labels;
    std::string frequency;                // a label, not interpreted here
    std::optional<std::vector<Rows>> mix; // [time][lane][feature]
    std::uint64_t horizon = 0;

    // Moves the converted values into a record and validates it.
    static MarketPanelFrame
    make(std::vector<std::string> lane_ids, std::vector<std::int64_t> timestamps,
         std::vector<std::string> target_names, Rows primary, Rows secondary,
         std::vector<std::string> origin_ids, std::vector<std::string> destination_ids,
         std::vector<std::vector<std::string>> hierarchy_groups,
         std::vector<std::array<double, 4>> coordinates, Rows calendar, std::optional<std::vector<Rows>> mix,
         std::vector<ExpertRelationshipPrior> expert_priors, std::vector<ExpertEventLabel> expert_labels,
         std::uint64_t horizon, std::string frequency);

    // The checks in their fixed order; the first failure throws SpatioTemporalError InvalidFrame. The fit
    // runs it again on the frame it is given.
    void validate() const;
};

} // namespace zandrel::st
