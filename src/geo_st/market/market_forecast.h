// The recursive market forecast, the relationship term it shares with the fit and the views, and the joint
// head feature vector that the forecast evaluates and the head training builds.
#pragma once

#include "geo_st/market/market_model.h"

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zandrel::st {

// The weekday slot of a stamp: its remainder modulo 7, never negative.
inline std::size_t market_weekday_slot(std::int64_t stamp) {
    const std::int64_t r = stamp % 7;
    return static_cast<std::size_t>(r < 0 ? r + 7 : r);
}

// Lane identifier to the first lane carrying it, which is the lane a relationship target resolves to.
class MarketLaneLookup {
public:
    explicit MarketLaneLookup(std::span<const std::string> lane_ids);
    std::optional<std::size_t> find(std::string_view id) const;

private:
    std::map<std::string_view, std::size_t, std::less<>> first_;
};

// Σ over lane `lane`'s relationships, in stored order, of (states[i] - means[i]) · (w · weight), where i is
// the target's lane and w the periodic weight of the stamp's weekday slot (1.0 past the end of the list). A
// target that names no lane adds nothing.
double relationship_term(std::size_t lane, std::span<const double> states, std::span<const double> means,
                         const std::vector<std::vector<MarketRelationship>>& relationships,
                         const MarketLaneLookup& lanes, std::int64_t stamp);

// The joint head features of one lane: 1, the primary deviation, the primary relationship term, the
// secondary deviation, the secondary relationship term, the mix value, the calendar row, the embedding.
void market_joint_features(double primary_deviation, double primary_term, double secondary_deviation,
                           double secondary_term, double mix, std::span<const double> calendar,
                           std::span<const float> embedding, std::vector<double>& out);

// The latest observed log primary of every lane, its mean when it was never observed.
std::vector<double> market_initial_primary(const MarketStructureForecaster& model);

// H steps of every lane, step by step then lane by lane. `future_calendar` holds at least H rows of the
// fitted calendar width when the model was fitted with a calendar. Failures are NotFit or InvalidFrame; the
// model is not changed.
std::vector<MarketForecastRow>
predict_market(const MarketStructureForecaster& model, std::uint64_t horizon,
               const std::optional<MarketStructureForecaster::Rows>& future_calendar);

} // namespace zandrel::st
