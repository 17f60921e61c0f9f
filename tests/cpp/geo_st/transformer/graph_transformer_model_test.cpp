/*
 * Checks that building a paper graph-transformer forecaster from arguments turns the profile and
 * backend strings into its configuration. It also checks that every field a fit would fill starts
 * empty or neutral. architecture_json is checked to reflect the chosen backend and whether a
 * trainable state is stored. A bad setting is reported under the graph temporal frame error prefix
 * when the forecaster is built.
 */
#include "geo_st/transformer/model/graph_transformer_model.h"

#include "../support.h"

#include <string>

#include <gtest/gtest.h>

namespace zandrel::st {
namespace {

using testing::error_text;

// Counts the commas between the "components":[ opening and the first ']' after it, then adds one,
// so ["a","b","c"] gives 3. This relies on no entry holding a comma or a closing bracket.
std::string::size_type component_count(const std::string& json) {
    const auto begin = json.find("\"components\":[");
    const auto end = json.find(']', begin);
    std::string::size_type count = 0;
    for (auto i = begin; i < end; ++i)
        count += json[i] == ',' ? 1 : 0;
    return count + 1;
}

TEST(PaperGraphTransformerForecaster, NewModelIsUnfitted) {
    PaperGraphTransformerArguments arguments;
    arguments.profile = "long_short_fusion";
    const PaperGraphTransformerForecaster model = new_paper_graph_transformer_forecaster(arguments);
    EXPECT_EQ(model.config.profile, PaperGraphTransformerProfile::LongShortFusion);
    EXPECT_EQ(model.config.backend.selected, "cpu");
    EXPECT_FALSE(model.fitted());
    EXPECT_TRUE(model.node_ids.empty());
    EXPECT_TRUE(model.frequency.empty());
    EXPECT_TRUE(model.history.empty());
    EXPECT_TRUE(model.owner_mask.empty());
    EXPECT_FALSE(model.adjacency.has_value());
    EXPECT_FALSE(model.history_time_features.has_value());
    EXPECT_FALSE(model.covariate_roles.has_value());
    EXPECT_EQ(model.horizon, 0u);
    EXPECT_EQ(model.fit_activation_tape_bytes, 0u);
    EXPECT_EQ(model.fit_frozen_patch_cache_bytes, 0u);
    // The mean of 0 and scale of 1 make the target normalisation an identity until something sets
    // them.
    EXPECT_EQ(model.target_mean, 0.0);
    EXPECT_EQ(model.target_scale, 1.0);

    // Thirteen components on the CPU, fourteen on "metal"; a stored state flips the trainable head.
    const std::string on_cpu = architecture_json(model);
    EXPECT_EQ(component_count(on_cpu), 13u);
    EXPECT_NE(on_cpu.find(R"("trainable_forecast_head":false})"), std::string::npos);
    arguments.backend = "metal";
    PaperGraphTransformerForecaster on_metal = new_paper_graph_transformer_forecaster(arguments);
    const std::string metal_text = architecture_json(on_metal);
    EXPECT_EQ(component_count(metal_text), 14u);
    EXPECT_NE(metal_text.find(R"("metal_full_graph_training_and_inference"])"), std::string::npos);
    // Only the presence of a state is checked here, so a default-constructed one is enough to flip
    // the trainable-head flag.
    on_metal.trainable_state = TrainableGraphTransformerState{};
    EXPECT_NE(architecture_json(on_metal).find(R"("trainable_forecast_head":true})"), std::string::npos);
}

TEST(PaperGraphTransformerForecaster, ConstructionErrors) {
    PaperGraphTransformerArguments arguments;
    arguments.profile = "gated_graph_temporal";
    // A lookback of one is refused while the forecaster is being built, before any data is
    // involved.
    arguments.settings.lookback = 1;
    EXPECT_EQ(error_text([&] { new_paper_graph_transformer_forecaster(arguments); }),
              "invalid graph temporal frame: invalid paper graph transformer configuration");
}

} // namespace
} // namespace zandrel::st
