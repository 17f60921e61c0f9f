// Forecasts of the lane forecaster: trained lanes through the inner forecaster, shifted by their bias, and
// any listed lane pooled over its donor lanes (the trained lanes sharing its most specific fallback key).
#include <algorithm>
#include <limits>
#include <utility>

#include "base/allocation.h"
#include "base/interrupt.h"
#include "core/error.h"
#include "neural/forecasting/lane_forecaster.h"
#include "neural/forecasting/panel_lookup.h"
#include "json/record.h"
#include "json/writer.h"

namespace zandrel::neural {

namespace {

// Trained lanes by fallback key, each list ascending. Built once per call, it answers every listed lane in
// one lookup per key instead of a scan of the whole index.
class DonorIndex {
public:
    // Lists grow in the order fallback_index yields its lanes. The back check drops a key that one
    // lane lists twice, since all of one lane's keys are handled in a single run of the inner
    // loop.
    explicit DonorIndex(const LaneTables& tables) {
        for (const auto& [lane, keys] : tables.fallback_index)
            for (const std::string& key : keys) {
                std::vector<std::string>& lanes = by_key_[key];
                // A list only comes into being here, and it then gets a lane at once, so donors
                // never returns an empty list.
                if (lanes.empty() || lanes.back() != lane) lanes.push_back(lane);
            }
    }

    // Tries the lane's keys in the order fallback_keys gives them and returns the trained lanes of
    // the first key that has any. With no such key it raises invalid input. The returned list
    // lives as long as the index.
    const std::vector<std::string>& donors(std::string_view lane_id) const {
        for (const std::string& key : fallback_keys(lane_id))
            if (const auto it = by_key_.find(key); it != by_key_.end()) return it->second;
        core::raise_invalid_input("no fallback forecast available for lane '" + std::string(lane_id) + "'");
    }

private:
    std::map<std::string, std::vector<std::string>> by_key_;
};

// An overflowing product becomes the largest size_t, so a size check sees an impossible request
// rather than a wrapped one. With a 64-bit size_t, 2^33 lanes by 2^32 steps gives the maximum
// instead of 0.
std::size_t saturating_product(std::size_t a, std::size_t b) {
    std::size_t out = 0;
    return __builtin_mul_overflow(a, b, &out) ? std::numeric_limits<std::size_t>::max() : out;
}

// The inner result's predictions under the lane model name, each shifted by its lane's bias when given the
// tables.
core::ForecastResult relabel(const core::ForecastResult& result, const LaneTables* biases) {
    // Every row is copied, and only the model name and, given tables, the mean change. Ids,
    // timestamps and steps stay as the inner forecaster made them.
    std::vector<core::ForecastPrediction> rows = result.predictions();
    for (core::ForecastPrediction& row : rows) {
        row.model = std::string(kLaneModelName);
        if (biases != nullptr) row.mean = row.mean + lane_bias(*biases, row.series_id);
    }
    return core::ForecastResult::create(std::move(rows));
}

[[noreturn]] void raise_missing_donor(const std::string& donor) {
    core::raise_invalid_input("missing fitted forecast tensor for fallback lane '" + donor + "'");
}

} // namespace

// Builds a whole index to answer one lane. Callers with many lanes build one DonorIndex and reuse
// it, as lane_quantile_forecasts does.
std::vector<std::string> fallback_lanes(const LaneTables& tables, std::string_view lane_id) {
    return DonorIndex(tables).donors(lane_id);
}

double lane_bias(const LaneTables& tables, std::string_view lane_id) {
    const std::string id(lane_id);
    // A stored bias wins outright; the averages below only serve lanes without one.
    if (const double* stored = find_in(tables.lane_biases, id)) return *stored;
    double sum = 0.0;
    std::size_t count = 0;
    // An id that splits borrows the mean bias of the stored lanes sharing either end. With stored
    // origin D, destination B at 5 and origin A, destination C at 3, unknown lane D to C gets (5 +
    // 3) / 2 = 4.
    if (const auto split = split_lane_id(lane_id)) {
        // Origins first, then destinations, each pass in lane order.
        for (const bool by_origin : {true, false})
            for (const auto& [lane, bias] : tables.lane_biases) {
                const auto parts = split_lane_id(lane);
                if (parts && (by_origin ? parts->first == split->first : parts->second == split->second)) {
                    sum += bias;
                    ++count;
                }
            }
    }
    // No matching lane, or an id that does not split, falls back to the mean of all stored biases.
    // An empty table gives 0.0.
    if (count == 0) {
        for (const auto& [lane, bias] : tables.lane_biases)
            sum += bias;
        count = tables.lane_biases.size();
    }
    return count == 0 ? 0.0 : sum / static_cast<double>(count);
}

NeuralPanelSteps lane_quantile_forecasts(const LaneNeuralPanelForecaster& model, std::uint64_t horizon,
                                         std::span<const std::string> lane_ids) {
    if (horizon == 0) core::raise_invalid_input("forecast horizon must be positive");
    if (lane_ids.empty()) core::raise_invalid_input("series_ids must contain at least one lane");
    // Every trained series is forecast once here; the pooled lanes below only read these steps.
    const NeuralPanelSteps trained = forecast_steps(model.inner, horizon, nullptr);
    // Each listed lane gets every step's values and, in a point forecast, its prediction row.
    checked_allocation_bytes(saturating_product(lane_ids.size(), horizon),
                             saturating_product(model.config.quantiles.size(), sizeof(double)) + 400);
    const DonorIndex index(model.tables);
    NeuralPanelSteps out;
    std::vector<const std::vector<std::vector<double>>*> donor_steps;
    for (const std::string& lane : lane_ids) {
        check_interrupt();
        if (out.contains(lane)) continue; // the same lane pools the same donors again
        const std::vector<std::string>& donors = index.donors(lane);
        donor_steps.clear();
        for (const std::string& donor : donors) {
            const auto* steps = find_in(trained, donor);
            // Each donor must reach the whole horizon, because the step loop reads index u <
            // horizon of every donor.
            if (steps == nullptr || steps->size() < horizon) raise_missing_donor(donor);
            donor_steps.push_back(steps);
        }
        // The bias is the listed lane's own, found or averaged by lane_bias, not one of its
        // donors'.
        const double bias = lane_bias(model.tables, lane);
        // Never zero, since a donor list always holds at least one lane.
        const double n = static_cast<double>(donor_steps.size());
        std::vector<std::vector<double>> steps(horizon);
        for (std::uint64_t u = 0; u < horizon; ++u) {
            // The first donor sets the width; one narrower would be read past its end.
            const std::size_t width = (*donor_steps.front())[u].size();
            for (std::size_t j = 1; j < donors.size(); ++j)
                if ((*donor_steps[j])[u].size() < width) raise_missing_donor(donors[j]);
            steps[u].resize(width);
            for (std::size_t k = 0; k < width; ++k) {
                double sum = 0.0;
                for (const auto* donor : donor_steps)
                    sum += (*donor)[u][k];
                // Each value is the donors' plain mean plus the lane's bias. Donors at 10 and 14
                // with bias 1 give 13. Values that a wider donor holds past the first donor's
                // width are not read.
                steps[u][k] = sum / n + bias;
            }
        }
        out.emplace(lane, std::move(steps));
    }
    return out;
}

core::ForecastResult LaneNeuralPanelForecaster::predict(std::uint64_t horizon) const {
    // Only trained lanes appear here, each shifted by its bias from the tables.
    return relabel(inner.predict(horizon), &tables);
}

core::ForecastResult
LaneNeuralPanelForecaster::predict_with_known_future(std::uint64_t horizon,
                                                     const KnownFutureCovariates& known) const {
    if (horizon == 0) core::raise_invalid_input("forecast horizon must be positive");
    if (!inner.frequency) core::raise_invalid_input("LaneNeuralPanelForecaster must be fit before predict");
    // This path relabels without the bias shift. It checks the fit before the inner forecaster is
    // called.
    return relabel(inner.predict_with_known_future(horizon, known), nullptr);
}

core::ForecastResult
LaneNeuralPanelForecaster::predict_for_lanes(std::uint64_t horizon,
                                             std::span<const std::string> lane_ids) const {
    if (!inner.frequency)
        core::raise_invalid_input("LaneNeuralPanelForecaster must be fit before predict_for_lanes");
    // This call also rejects a zero horizon and an empty lane list.
    const NeuralPanelSteps pooled = lane_quantile_forecasts(*this, horizon, lane_ids);
    const DonorIndex index(tables);
    const std::size_t median = median_index(config.quantiles);
    std::vector<core::ForecastPrediction> rows;
    for (const std::string& lane : lane_ids) {
        check_interrupt();
        std::optional<core::Timestamp> origin;
        // The anchor is the latest last fitted timestamp among the donors, so step m lands m
        // periods after the newest donor history.
        for (const std::string& donor : index.donors(lane))
            if (const core::ForecastRow* last = find_in(inner.last_rows, donor))
                origin = origin ? std::max(*origin, last->timestamp) : last->timestamp;
        if (!origin)
            core::raise_invalid_input("no fitted timestamp tail available for fallback lane '" + lane + "'");
        const auto* steps = find_in(pooled, lane);
        if (steps == nullptr)
            core::raise_invalid_input("missing expanded forecast tensor for lane '" + lane + "'");
        // m counts from 1 because it is both the step number in the row and the periods added to
        // the origin; pooled slot m - 1 holds it.
        for (std::size_t m = 1; m <= steps->size(); ++m) {
            const std::vector<double>& values = (*steps)[m - 1];
            // The point forecast is the median-quantile slot, which must lie inside the pooled
            // width.
            if (median >= values.size())
                core::raise_invalid_input("missing expanded forecast tensor for lane '" + lane + "'");
            rows.push_back({lane, core::advance_timestamp(*origin, *inner.frequency, m), m,
                            std::string(kLaneModelName), values[median]});
        }
    }
    return core::ForecastResult::create(std::move(rows));
}

std::string LaneNeuralPanelForecaster::quantiles_json_for_lanes(std::uint64_t horizon,
                                                                std::span<const std::string> lane_ids) const {
    const NeuralPanelSteps pooled = lane_quantile_forecasts(*this, horizon, lane_ids);
    // Keys are sorted, and pooled is keyed by lane, so a lane listed twice appears once under
    // series.
    return json::to_text(json::Value::sorted({{"quantile_levels", json::to_value(config.quantiles)},
                                              {"series", json::to_value(pooled)}}),
                         json::Layout::Pretty);
}

} // namespace zandrel::neural
