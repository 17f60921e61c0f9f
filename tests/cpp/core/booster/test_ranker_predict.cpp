/*
 * Checks RankerModel::predict, which scores each row as init_score plus learning_rate times the
 * summed tree outputs, and its checks on feature count and sparse splits. It also covers
 * predict_with_groups, which scores rows and then computes ranking metrics over query groups, and
 * the switch to a recorded device backend for large inputs. ranker builds a two-tree model whose
 * scores are traced in the comment above it, and column wraps values as a one-feature matrix.
 */
#include "core/booster/model/ranker_model.h"

#include "../data_test_support.h"
#include "../tree_support.h"
#include "core/data/matrix.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace zandrel::core {
namespace {

using V = std::vector<double>;
using testing::axis;
using testing::branch;
using testing::core_error_text;
using testing::leaf;

// Scores: x = -1 gives 0.25 + 0.5 * (-2 + 1) = -0.25; x = 1 gives 0.25 + 0.5 * (2 + 1) = 1.75.
RankerModel ranker() {
    RankerModel m;
    m.init_score = 0.25;
    m.learning_rate = 0.5;
    m.feature_count = 1;
    m.trees = {Tree{branch(axis(0, 0.0), leaf(-2), leaf(2))}, Tree{leaf(1)}};
    return m;
}

FeatureMatrix column(const V& xs) {
    return FeatureMatrix::from_flat(xs.size(), 1, xs);
}

TEST(RankerPredict, ScoresAreTheInitialScorePlusScaledTreeOutputs) {
    EXPECT_EQ(ranker().predict(column({-1, 1})), (V{-0.25, 1.75}));
    RankerModel bare = ranker();
    bare.trees.clear();
    // Without trees every row scores init_score, 0.25, whatever its feature.
    EXPECT_EQ(bare.predict(column({-1, 1, 3})), (V{0.25, 0.25, 0.25}));
    // first_outputs keeps the first value of each block of 2 and widens it to double, so {1, 2, 3,
    // 4} gives {1, 3}.
    EXPECT_EQ(first_outputs(std::vector<float>{1, 2, 3, 4}, 2), (V{1, 3}));
}

TEST(RankerPredict, RefusesMismatchedInputs) {
    EXPECT_EQ(core_error_text([] {
                  ranker().predict(FeatureMatrix::from_flat(1, 2, {0, 0}));
              }),
              "invalid input: X has 2 features, but model expects 1");
    RankerModel listed = ranker();
    // A split on a list of values makes the model require sparse sets, and predicting from a dense
    // matrix alone is then refused.
    listed.trees.push_back(Tree{branch(testing::sparse_list(0, {3}), leaf(1), leaf(2))});
    EXPECT_TRUE(listed.requires_sparse_sets());
    EXPECT_EQ(core_error_text([&] { listed.predict(column({1})); }),
              "invalid input: prediction requires sparse_sets for a model with list-valued sparse splits");
}

TEST(RankerPredict, MetricsOfTheScoresOverQueryGroups) {
    const RankerModel m = ranker();
    const FeatureMatrix x = column({-1, 1, 1, -1});
    const std::vector<std::uint64_t> groups = {2, 2};
    // Group 1 ranks its relevant row first, group 2 second.
    const RankingMetrics r = predict_with_groups(m, x, V{0, 1, 0, 1}, groups);
    // Scores are -0.25, 1.75, 1.75, -0.25; group 1's relevant row scores 1.75 and leads for 1, and
    // group 2's scores -0.25 and comes second for 0.5. With one relevant row per group, MAP equals
    // MRR.
    EXPECT_DOUBLE_EQ(r.mrr, (1.0 + 0.5) / 2);
    EXPECT_DOUBLE_EQ(r.map, (1.0 + 0.5) / 2);
    EXPECT_EQ(core_error_text([&] {
                  predict_with_groups(m, x, V{0, 1, 0, 1}, std::vector<std::uint64_t>{3});
              }),
              "invalid input: ranking group sizes sum to 3, but there are 4 rows");
}

TEST(RankerPredict, RecordedDeviceTakesOverFrom16384Cells) {
    using Op = accelerator::AcceleratorOperation;
    const std::array ops = {Op::Dense, Op::PairScoring};
    RankerModel m = ranker();
    m.init_score = 0.1; // not exact in 32 bits, so the device path shows
    // The copy keeps no training config, so it predicts on the CPU.
    const RankerModel plain = m;
    m.training_config = RankerTrainingConfigMetadata{};
    m.training_config->backend = accelerator::select_backend_for_operations("metal", ops);
    ASSERT_EQ(m.training_config->backend->selected, "metal");

    V below(5461), at(5462); // x 3 cells per row: 16383 and 16386
    for (std::size_t i = 0; i < at.size(); ++i)
        at[i] = (i % 2 == 0) ? -1.0 : 1.0;
    for (std::size_t i = 0; i < below.size(); ++i)
        below[i] = at[i];
    // Just below the threshold the recorded device changes nothing.
    EXPECT_EQ(m.predict(column(below)), plain.predict(column(below)));
    const V on_device = m.predict(column(at));
    const V on_cpu = plain.predict(column(at));
    EXPECT_NE(on_device, on_cpu);
    ASSERT_EQ(on_device.size(), on_cpu.size());
    for (std::size_t i = 0; i < on_cpu.size(); ++i)
        ASSERT_NEAR(on_device[i], on_cpu[i], 1e-6) << i;
    // Recording the cpu backend brings back the exact CPU scores at the same size.
    m.training_config->backend = accelerator::select_backend_for_operations("cpu", ops);
    EXPECT_EQ(m.predict(column(at)), on_cpu);
}

} // namespace
} // namespace zandrel::core
