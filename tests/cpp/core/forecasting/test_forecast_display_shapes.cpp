// The small shapes forecaster metadata embeds: backend selection, loss, target scaler, kriging names.
#include "accelerator/backend.h"
#include "core/booster/objective/loss.h"
#include "core/forecasting/boosted/target_scaler.h"
#include "core/utilities/kriging_config.h"
#include "json/value.h"
#include "json/writer.h"

#include <gtest/gtest.h>

#include <limits>

namespace zandrel::core {
namespace {

// Compact layout writes JSON with no whitespace, so each expected string below is compared byte
// for byte.
std::string compact(const json::Value& v) {
    return json::to_text(v, json::Layout::Compact);
}

TEST(ForecastDisplayShapes, TargetScaler) {
    EXPECT_EQ(compact(TargetScaler{2.5, 0.125}.to_json_value()), R"({"mean":2.5,"scale":0.125})");
    // A NaN mean is written as JSON null, while a whole scale such as 1.0 keeps its decimal point.
    EXPECT_EQ(compact(TargetScaler{std::numeric_limits<double>::quiet_NaN(), 1.0}.to_json_value()),
              R"({"mean":null,"scale":1.0})");
}

TEST(ForecastDisplayShapes, BackendSelectionKeysAreSorted) {
    // The three positional fields fill requested, selected and available in that order, as the
    // expected text shows.
    const accelerator::BackendSelection selection{"auto", "cpu", {"cpu", "metal"}};
    // Inside a metadata tree the members are sorted by key.
    EXPECT_EQ(compact(json::parse(accelerator::backend_selection_to_json(selection, json::Layout::Compact))),
              R"({"available":["cpu","metal"],"requested":"auto","selected":"cpu"})");
}

TEST(ForecastDisplayShapes, LossValues) {
    // Losses with no parameters serialize as bare strings; each parameterized loss below becomes a
    // one-key object named after the loss and holding its single field.
    EXPECT_EQ(loss_config_to_json(L2Loss{}, json::Layout::Compact), R"("L2")");
    EXPECT_EQ(loss_config_to_json(L1Loss{}, json::Layout::Compact), R"("L1")");
    EXPECT_EQ(loss_config_to_json(HuberLossConfig{1.5}, json::Layout::Compact), R"({"Huber":{"delta":1.5}})");
    EXPECT_EQ(loss_config_to_json(LogL2LossConfig{1.0}, json::Layout::Compact),
              R"({"LogL2":{"offset":1.0}})");
    EXPECT_EQ(loss_config_to_json(QuantileLossConfig{0.9}, json::Layout::Compact),
              R"({"Quantile":{"alpha":0.9}})");
}

TEST(ForecastDisplayShapes, KrigingNames) {
    // Each display name matches the enumerator spelling, and Linear reads the same in both enums.
    EXPECT_EQ(display_variogram_model(VariogramModel::Exponential), "Exponential");
    EXPECT_EQ(display_variogram_model(VariogramModel::Gaussian), "Gaussian");
    EXPECT_EQ(display_variogram_model(VariogramModel::Spherical), "Spherical");
    EXPECT_EQ(display_variogram_model(VariogramModel::Linear), "Linear");
    EXPECT_EQ(display_kriging_drift(KrigingDrift::Ordinary), "Ordinary");
    EXPECT_EQ(display_kriging_drift(KrigingDrift::Linear), "Linear");
}

} // namespace
} // namespace zandrel::core
