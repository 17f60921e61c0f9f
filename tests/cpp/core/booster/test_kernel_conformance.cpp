// Small kernels inside the booster, ranking, Kalman, kriging and categorical code, checked against values
// worked out by hand: the rows a quantile set assembles, the classifier's row softmax on a device, Newton
// leaf values, ranked probability scores, the training RMSE with zero weights, Kalman forecast variances,
// kriging right-hand sides and neighbour candidates, and the categorical transform of unseen and numeric
// texts.
#include "../data_test_support.h"
#include "accelerator/backend.h"
#include "core/booster/fit/round.h"
#include "core/booster/model/classifier_model.h"
#include "core/booster/objective/loss.h"
#include "core/booster/objective/numeric_kernels.h"
#include "core/booster/objective/objective.h"
#include "core/booster/objective/quantile_set.h"
#include "core/data/categorical.h"
#include "core/utilities/kalman.h"
#include "core/utilities/kriging_config.h"
#include "core/utilities/kriging_neighbors.h"
#include "core/utilities/kriging_system.h"
#include "json/enum.h"
#include "json/record.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace zandrel::core {
namespace {

using V = std::vector<double>;
using testing::core_error_text;

TEST(KernelConformance, QuantileRowsAreRaisedToARunningMaximum) {
    // The flat values are cut into rows of three, one value per level. Row {5, 4, 6} becomes {5,
    // 5, 6} and row {7, 1, 0} becomes {7, 7, 7}.
    const auto rows = assemble_quantile_predictions(V{0.1, 0.5, 0.9}, V{5, 4, 6, 7, 1, 0}, 3);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].values, (V{5, 5, 6}));
    EXPECT_EQ(rows[1].values, (V{7, 7, 7}));
    // Each row carries its own copy of the levels.
    EXPECT_EQ(rows[1].quantiles, (V{0.1, 0.5, 0.9}));
    // The first failing row ends the assembly.
    EXPECT_EQ(core_error_text([] {
                  // With one level, each value is its own row; the infinite second value fails the
                  // finite check.
                  assemble_quantile_predictions(V{0.5}, V{1, std::numeric_limits<double>::infinity()}, 1);
              }),
              "invalid input: values must contain only finite values");
}

// The device softmax cuts the flat scores into rows at offsets 0, K, 2K, ...
TEST(KernelConformance, ClassifierSoftmaxOnADeviceCutsRowsOfKClasses) {
    const V raw = {0.0, 1.0, 2.0, 3.0, 3.0, 3.0};
    // The same scores go through both named backends, and each must give the same probabilities to
    // 1e-6.
    for (const char* name : {"cpu", "metal"}) {
        const std::vector<float> p = classifier_softmax_on_backend(accelerator::select_backend(name), raw, 3);
        ASSERT_EQ(p.size(), 6u) << name;
        // Row 0 holds raw scores 0, 1, 2, so its softmax denominator is e^0 + e^1 + e^2.
        const double total = 1.0 + std::exp(1.0) + std::exp(2.0);
        EXPECT_NEAR(p[0], 1.0 / total, 1e-6) << name;
        EXPECT_NEAR(p[1], std::exp(1.0) / total, 1e-6) << name;
        EXPECT_NEAR(p[2], std::exp(2.0) / total, 1e-6) << name;
        // Row 1 holds three equal scores, so each class gets exactly a third.
        for (int k = 3; k < 6; ++k)
            EXPECT_NEAR(p[k], 1.0 / 3.0, 1e-6) << name;
    }
}

TEST(KernelConformance, NewtonLeafValues) {
    struct Case {
        double g, h, l2, value, denominator;
    };
    for (const Case& c :
         std::vector<Case>{{4, 1, 1, -2, 2}, {4, -1, 1, 0, 0}, {-3, 2, 4, 0.5, 6}, {1, -5, 1, 0, -4}}) {
        const auto [value, denominator] = newton_leaf_value(c.g, c.h, c.l2);
        EXPECT_EQ(value, c.value) << c.g << " " << c.h << " " << c.l2;
        EXPECT_EQ(denominator, c.denominator);
    }
}

// sum over k < K - 1 of (C_k - [k >= o])^2 / (K - 1), with C the running sums.
TEST(KernelConformance, RankedProbabilityScoreCountsFromTheObservedBucket) {
    // Running sums are 0.2 and 0.5 with indicators 0 and 1, so the score is (0.04 + 0.25) / 2 =
    // 0.145.
    EXPECT_DOUBLE_EQ(ranked_probability_score(V{0.2, 0.3, 0.5}, 1), 0.145);
    // Asymmetric probabilities tell the observed bucket apart.
    EXPECT_DOUBLE_EQ(ranked_probability_score(V{0.1, 0.2, 0.7}, 0),
                     ((0.1 - 1) * (0.1 - 1) + (0.3 - 1) * (0.3 - 1)) / 2);
    EXPECT_DOUBLE_EQ(ranked_probability_score(V{0.1, 0.2, 0.7}, 1), (0.1 * 0.1 + (0.3 - 1) * (0.3 - 1)) / 2);
    EXPECT_DOUBLE_EQ(ranked_probability_score(V{0.1, 0.2, 0.7}, 2), (0.1 * 0.1 + 0.3 * 0.3) / 2);
    // A single bucket leaves no terms and K - 1 = 0, and the score is exactly 0.0.
    EXPECT_EQ(ranked_probability_score(V{1.0}, 0), 0.0);
}

TEST(KernelConformance, TrainingRmseIsZeroWithoutWeight) {
    const V targets = {1, 2, 3}, predictions = {0, 0, 0};
    // All weights zero give exactly 0.0 rather than 0 / 0.
    EXPECT_EQ(weighted_rmse(targets, predictions, V{0, 0, 0}), 0.0);
    // Errors 1, 2, 3 with weights 1, 0, 3 give (1 + 0 + 27) / 4 = 7, so the RMSE is sqrt(7).
    EXPECT_DOUBLE_EQ(weighted_rmse(targets, predictions, V{1, 0, 3}), std::sqrt((1.0 + 3.0 * 9.0) / 4.0));
}

TEST(KernelConformance, LossContentNamesTheVariant) {
    // Compact JSON is an object keyed by the variant name, holding that variant's named fields.
    EXPECT_EQ(json::write_text(LossConfig(HuberLossConfig{1.5}), json::Layout::Compact),
              R"({"Huber":{"delta":1.5}})");
    EXPECT_EQ(json::write_text(LossConfig(LogL2LossConfig{0.25}), json::Layout::Compact),
              R"({"LogL2":{"offset":0.25}})");
}

TEST(KernelConformance, LocalLevelForecastVarianceGrowsLinearly) {
    const auto steps = local_level_kalman_forecast_distribution(2, 4.0, 0.2, 0.05, 1.0, 0.0);
    ASSERT_EQ(steps.size(), 2u);
    // 1.25 equals the sum 0.2 + 0.05 + 1.0 of the third, fourth and fifth arguments, and each
    // later step adds 0.05.
    EXPECT_DOUBLE_EQ(steps[0].variance, 1.25);
    EXPECT_DOUBLE_EQ(steps[1].variance, 1.3);
    // Steps are numbered from 1, so index 1 is step 2.
    EXPECT_EQ(steps[1].step, 2u);
    // With the last argument 0.0, both bounds collapse onto 4.0, the second argument.
    EXPECT_EQ(steps[0].lower, 4.0);
    EXPECT_EQ(steps[0].upper, 4.0);
}

KrigingConfig spherical(KrigingDrift drift) {
    // Range 2.0 and nugget 0.1, as the hand values below use them, with a sill of 1.5 set
    // afterwards. validate returns the checked config.
    KrigingConfig c = variogram_config_with_defaults(2.0, 0.1);
    c.variogram_model = VariogramModel::Spherical;
    c.sill = 1.5;
    c.drift = drift;
    return KrigingConfig::validate(c);
}

TEST(KernelConformance, KrigingRightHandSideWithLinearDrift) {
    const std::vector<KrigingObservation> obs = {{0, 0, 1}, {1, 0, 2}, {5, 0, 3}};
    // The six entries are one per observation, a constant 1.0, and two linear drift entries that
    // are 0 for a target at the origin.
    const V rhs = kriging_right_hand_side(obs, spherical(KrigingDrift::Linear), 0.0, 0.0);
    ASSERT_EQ(rhs.size(), 6u);
    EXPECT_EQ(rhs[0], 0.1); // the target sits on observation 0: the nugget
    const double d = 1.0 / 2.0;
    // Observation 1 lies at distance 1, so h = 1 / 2. The spherical value is 0.1 + 1.5 * (0.75 -
    // 0.0625) = 1.13125.
    EXPECT_DOUBLE_EQ(rhs[1], 0.1 + 1.5 * (1.5 * d - 0.5 * d * d * d));
    EXPECT_EQ(rhs[2], 0.1 + 1.5); // beyond the range: nugget + sill
    EXPECT_EQ(rhs[3], 1.0);
    EXPECT_EQ(rhs[4], 0.0);
    EXPECT_EQ(rhs[5], 0.0);
    // Ordinary drift keeps only the observations and the constant entry, giving 4.
    EXPECT_EQ(kriging_right_hand_side(obs, spherical(KrigingDrift::Ordinary), 0.0, 0.0).size(), 4u);
}

TEST(KernelConformance, NeighbourCandidatesUseTheAnisotropicDistance) {
    // Angle 90 and scaling 2: an offset along x becomes (u, v) = (0, -dx / 2).
    const std::vector<KrigingObservation> obs = {{1, 0, 1}, {0, 1, 2}, {2, 0, 3}};
    const KrigingConfig c =
        KrigingConfig::with_anisotropy(variogram_config_with_defaults(3.0, 0.0), 90.0, 2.0);
    const auto close = select_kriging_neighbors(
        obs, KrigingConfig::with_neighbor_limits(c, std::nullopt, 1, 0.75), 0.0, 0.0);
    ASSERT_EQ(close.size(), 1u);
    EXPECT_EQ(close[0].index, 0u);
    EXPECT_NEAR(close[0].distance, 0.5, 1e-15);
    // (2, 0) and (0, 1) lie at exactly 1 in the anisotropic metric: a candidate at max_distance is kept.
    const auto all =
        select_kriging_neighbors(obs, KrigingConfig::with_neighbor_limits(c, std::nullopt, 1, 1.0), 0.0, 0.0);
    ASSERT_EQ(all.size(), 3u);
    for (const NeighborCandidate& n : all)
        EXPECT_NEAR(n.distance, n.index == 0 ? 0.5 : 1.0, 1e-15) << n.index;
}

// Builds an encoder for one categorical column with categories a and b. One-hot gives two output
// names; the other strategies give one output with a mapped to 0 and b to 1. Unseen text maps to
// -1 under Ordinal and 0.75 otherwise.
CategoricalEncoder one_column(CategoricalEncodingStrategy strategy) {
    CategoricalEncoder e;
    e.original_feature_count = 1;
    CategoricalColumnEncoder col;
    col.index = 0;
    col.strategy = strategy;
    col.categories = {"a", "b"};
    if (strategy == CategoricalEncodingStrategy::OneHot) {
        e.encoded_feature_names = {"f_a", "f_b"};
    } else {
        e.encoded_feature_names = {"f"};
        col.mapping = {{"a", 0.0}, {"b", 1.0}};
        col.unknown_value = strategy == CategoricalEncodingStrategy::Ordinal ? -1.0 : 0.75;
    }
    e.columns = {col};
    return e;
}

V values(const FeatureMatrix& m) {
    return V(m.values().begin(), m.values().end());
}

TEST(KernelConformance, CategoricalTransformOfUnseenTexts) {
    // For one-hot, a gives [1, 0], and the unseen c gives an all-zero row [0, 0].
    EXPECT_EQ(values(one_column(CategoricalEncodingStrategy::OneHot).transform({{"a"}, {"c"}})),
              (V{1, 0, 0, 0}));
    // Under Ordinal, b maps to 1, and the unseen z takes unknown_value -1.
    EXPECT_EQ(values(one_column(CategoricalEncodingStrategy::Ordinal).transform({{"b"}, {"z"}})), (V{1, -1}));
    EXPECT_EQ(values(one_column(CategoricalEncodingStrategy::TargetMean).transform({{"z"}})), (V{0.75}));
    CategoricalEncoder three = one_column(CategoricalEncodingStrategy::Ordinal);
    // Raising the expected count to 3 while rows still hold two cells makes the error report both
    // counts.
    three.original_feature_count = 3;
    EXPECT_EQ(core_error_text([&] {
                  three.transform({{"a", "1"}});
              }),
              "invalid input: categorical encoder expected 3 features but received 2");
}

TEST(KernelConformance, NumericCellsParseAsDecimalNumbers) {
    // With no categorical columns, every cell is parsed as a number under the encoded name.
    CategoricalEncoder passthrough;
    passthrough.original_feature_count = 1;
    passthrough.encoded_feature_names = {"amount"};
    // Scientific notation is accepted: 1e3 reads as 1000.
    EXPECT_EQ(values(passthrough.transform({{"1e3"}, {"-2.5"}})), (V{1000, -2.5}));
    EXPECT_EQ(core_error_text([&] { passthrough.transform({{"abc"}}); }),
              "invalid input: feature 'amount' must be numeric or marked categorical");
    EXPECT_EQ(core_error_text([&] {
                  // NaN parses as a number but is refused with the finiteness message, not the
                  // numeric one.
                  passthrough.transform({{"1"}, {"NaN"}});
              }),
              "invalid input: feature 'amount' must contain finite numeric values");
    // Without encoded names, the error falls back to the index-based name feature_0.
    passthrough.encoded_feature_names.clear();
    EXPECT_EQ(core_error_text([&] { passthrough.transform({{"x"}}); }),
              "invalid input: feature 'feature_0' must be numeric or marked categorical");
}

} // namespace
} // namespace zandrel::core
