/*
 * Checks quantile regressor sets end to end. assemble_quantile_predictions turns a row-major list
 * of member outputs into one QuantilePrediction per row, and it raises each level to at least the
 * level below it. QuantileRegressorSet::predict runs its member Models and feeds that assembly,
 * sometimes through a recorded accelerator backend. serialize and deserialize round-trip the set
 * and report read errors, and fit trains one member per level. constant_member and split_member
 * build tiny Models whose outputs can be traced by hand, and column wraps a list of values as a
 * one-feature matrix.
 */
#include "core/booster/objective/quantile_set.h"

#include "../data_test_support.h"
#include "../tree_support.h"
#include "core/data/matrix.h"
#include "json/error.h"
#include "json/writer.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace zandrel::core {
namespace {

using V = std::vector<double>;
using testing::axis;
using testing::branch;
using testing::core_error_text;
using testing::leaf;
// Shared NaN that breaks the finiteness rules for values, levels and targets.
const double nan = std::numeric_limits<double>::quiet_NaN();

TEST(QuantileRows, NeverCrossAcrossLevels) {
    // Level 0.5 predicts 4.0 and level 0.9 predicts 3.0: the higher level is raised to 4.0.
    const V levels = {0.5, 0.9};
    // Values are row-major, one per member: with two members, {4, 3} is row 0 and {1, 2} is row 1,
    // so 4 values over 2 members give 2 rows.
    const auto rows = assemble_quantile_predictions(levels, V{4.0, 3.0, 1.0, 2.0}, 2);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].values, (V{4.0, 4.0}));
    EXPECT_EQ(rows[0].quantiles, levels);
    EXPECT_EQ(rows[1].values, (V{1.0, 2.0}));
    // Raising is a running maximum, not a sort: {2, 1, 3} becomes {2, 2, 3}, so the middle level
    // takes the first level's 2 while the top level keeps its 3.
    const auto three = assemble_quantile_predictions(V{0.1, 0.5, 0.9}, V{2, 1, 3}, 3);
    EXPECT_EQ(three[0].values, (V{2, 2, 3}));
    // No values gives no rows rather than an error.
    EXPECT_TRUE(assemble_quantile_predictions(levels, V{}, 2).empty());
}

TEST(QuantileRows, ReportTheFirstBrokenRule) {
    struct Case {
        V levels, values;
        std::size_t members;
        const char* message;
    };
    // Each case breaks a single rule; for example {0.0, 0.5} is strictly increasing, so only the
    // (0, 1) range check can fire.
    const std::vector<Case> cases = {
        {{0.5}, {1}, 0, "quantile regressor set must contain at least one model"},
        {{0.5, 0.5}, {1, 2}, 2, "quantiles must be strictly increasing"},
        {{0.0, 0.5}, {1, 2}, 2, "quantile must be finite and in (0, 1)"},
        {{}, {1}, 1, "quantiles must contain at least one level"},
        {{0.5, 0.9}, {1, nan}, 2, "values must contain only finite values"},
        // Reading a set does not compare its counts; prediction then refuses the mismatch.
        {{0.5, 0.9}, {1, 2, 3}, 3, "quantiles and values must have the same length"},
    };
    // Every failure comes back with the "invalid input: " prefix, and the streamed message names
    // the failing case.
    for (const auto& c : cases)
        EXPECT_EQ(core_error_text([&] { assemble_quantile_predictions(c.levels, c.values, c.members); }),
                  std::string("invalid input: ") + c.message)
            << c.message;
    // QuantilePrediction::make keeps the same finiteness and length rules for one row built
    // directly.
    EXPECT_EQ(core_error_text([] { QuantilePrediction::make(V{0.5}, V{nan}); }),
              "invalid input: values must contain only finite values");
    EXPECT_EQ(core_error_text([] {
                  QuantilePrediction::make(V{0.5}, V{1, 2});
              }),
              "invalid input: quantiles and values must have the same length");
}

// A Model with no trees predicts init_prediction alone; the learning rate matters only once trees
// are added, and feature_count 1 matches the one-column matrices used below.
Model constant_member(double value) {
    Model m;
    m.init_prediction = value;
    m.learning_rate = 0.1;
    m.feature_count = 1;
    return m;
}

// The added tree splits feature 0 at 0.0, so the member predicts init + 0.1 * leaf; the worked row
// in the device test shows x = -1 taking the left leaf and x = 1 the right.
Model split_member(double init, double left, double right) {
    Model m = constant_member(init);
    m.trees = {Tree{branch(axis(0, 0.0), leaf(left), leaf(right))}};
    return m;
}

FeatureMatrix column(const V& xs) {
    return FeatureMatrix::from_flat(xs.size(), 1, xs);
}

TEST(QuantileSetPredict, MembersAreRearrangedPerRow) {
    QuantileRegressorSet set;
    set.quantiles = {0.5, 0.9};
    set.models = {constant_member(4.0), constant_member(3.0)};
    // Both members are constant, so every row starts as {4, 3} and is raised to {4, 4}, whatever
    // the feature value.
    const auto out = set.predict(column({0, 1}));
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].values, (V{4.0, 4.0}));
    EXPECT_EQ(out[1].quantiles, (V{0.5, 0.9}));

    QuantileRegressorSet empty;
    empty.quantiles = {0.5};
    EXPECT_EQ(core_error_text([&] { empty.predict(column({0})); }),
              "invalid input: quantile regressor set must contain at least one model");
    // With a metal selection recorded, the empty set is refused with the same message, so the
    // check runs whichever backend is recorded.
    empty.backend = accelerator::BackendSelection{"metal", "metal", {"cpu", "metal"}};
    EXPECT_EQ(core_error_text([&] { empty.predict(column({0})); }),
              "invalid input: quantile regressor set must contain at least one model");
}

TEST(QuantileSetPredict, RecordedDeviceSumsLargeInputs) {
    QuantileRegressorSet set;
    set.quantiles = {0.25, 0.75};
    set.models = {split_member(0.1, -1.0, 1.0), split_member(0.3, 2.0, 0.5)};
    // The dense-operation selection is recorded on the set, and the test depends on metal being
    // chosen, as the next assertion checks.
    set.backend =
        accelerator::select_backend_for_operation("metal", accelerator::AcceleratorOperation::Dense);
    ASSERT_EQ(set.backend->selected, "metal");
    // The copy with no recorded backend is the CPU reference, so only the backend differs between
    // the two sets.
    QuantileRegressorSet plain = set;
    plain.backend.reset();
    // K x R x C = 2 x R x 4: 2047 rows stay on the CPU, 2048 reach 16384.
    V xs(2048);
    // Alternating -1 and 1 sends rows to both leaves of each member's tree.
    for (std::size_t i = 0; i < xs.size(); ++i)
        xs[i] = i % 2 == 0 ? -1.0 : 1.0;
    // 2047 rows give 2 x 2047 x 4 = 16376 cells, just below the device threshold.
    const V fewer(xs.begin(), xs.end() - 1);
    // Rows are flattened in order, so index 2r + k is level k of row r; indices 0, 1 and 3 below
    // are row 0's two levels and row 1's upper level.
    auto values = [](const std::vector<QuantilePrediction>& rows) {
        V out;
        for (const auto& r : rows)
            out.insert(out.end(), r.values.begin(), r.values.end());
        return out;
    };
    // Below the threshold the recorded backend must reproduce the CPU results bit for bit.
    EXPECT_EQ(values(set.predict(column(fewer))), values(plain.predict(column(fewer))));
    const V on_device = values(set.predict(column(xs)));
    const V on_cpu = values(plain.predict(column(xs)));
    EXPECT_NE(on_device, on_cpu); // 32-bit sums
    for (std::size_t i = 0; i < on_cpu.size(); ++i)
        ASSERT_NEAR(on_device[i], on_cpu[i], 1e-6) << i;
    // Row x = -1: 0.1 - 0.1 = 0.0 and 0.3 + 0.2 = 0.5; row x = 1: 0.2 and 0.35.
    EXPECT_NEAR(on_cpu[0], 0.0, 1e-15);
    EXPECT_NEAR(on_cpu[1], 0.5, 1e-15);
    EXPECT_NEAR(on_cpu[3], 0.35, 1e-15);
    // A transformed member keeps the whole set on the CPU.
    set.models[1].prediction_transform = PredictionTransform::Expm1;
    // The plain copy gets the same transform, so the comparison still differs only in the backend.
    plain.models[1].prediction_transform = PredictionTransform::Expm1;
    EXPECT_EQ(values(set.predict(column(xs))), values(plain.predict(column(xs))));
}

// Returns the reader's reason text, or "<no error>" when the text parses; only json::ReadError is
// caught, so any other exception still fails the test.
std::string read_error(const std::string& text) {
    try {
        QuantileRegressorSet::deserialize(text);
    } catch (const json::ReadError& e) {
        return e.reason();
    }
    return "<no error>";
}

TEST(QuantileSetJson, RoundTripsAndReadsItsShapes) {
    QuantileRegressorSet set;
    set.quantiles = {0.25, 0.75};
    set.models = {split_member(0.1, -1.0, 1.0), constant_member(2.0)};
    set.backend = accelerator::BackendSelection{"cpu", "cpu", {"cpu"}};
    // The round trip keeps the recorded backend as well, since operator== compares the whole set.
    const std::string text = set.serialize(json::Layout::Compact);
    const QuantileRegressorSet back = QuantileRegressorSet::deserialize(text);
    EXPECT_EQ(back, set);
    const FeatureMatrix x = column({-1, 1});
    const auto a = set.predict(x), b = back.predict(x);
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i)
        EXPECT_EQ(a[i].values, b[i].values);

    const std::string model = constant_member(1.0).serialize(json::Layout::Compact);
    // An object without a backend field, or with backend null, reads with no backend.
    EXPECT_FALSE(
        QuantileRegressorSet::deserialize(R"({"quantiles":[0.5],"models":[)" + model + "]}").backend);
    EXPECT_FALSE(
        QuantileRegressorSet::deserialize(R"({"backend":null,"quantiles":[0.5],"models":[)" + model + "]}")
            .backend);
    // The positional form lists quantiles and then models; with only those two elements the
    // backend stays empty.
    EXPECT_FALSE(QuantileRegressorSet::deserialize("[[0.5],[" + model + "]]").backend);
    // Counts are not compared on reading; empty lists read too.
    EXPECT_EQ(QuantileRegressorSet::deserialize("[[0.1,0.5,0.9],[" + model + "]]").models.size(), 1u);
    EXPECT_TRUE(QuantileRegressorSet::deserialize(R"({"quantiles":[],"models":[]})").models.empty());

    // A one-element array is too short, and the message expects 3 elements, one per field.
    EXPECT_EQ(read_error("[[0.5]]"),
              "invalid length 1, expected struct QuantileRegressorSet with 3 elements");
    EXPECT_EQ(read_error(R"({"quantiles":[0.5]})"), "missing field `models`");
    EXPECT_EQ(read_error(R"({"models":[]})"), "missing field `quantiles`");
    EXPECT_EQ(read_error(R"({"quantiles":0.5,"models":[]})"),
              "invalid type: floating point `0.5`, expected a sequence");
    // A repeated field is refused even when both copies hold null.
    EXPECT_EQ(read_error(R"({"quantiles":[],"models":[],"backend":null,"backend":null})"),
              "duplicate field `backend`");
    EXPECT_EQ(read_error(R"("set")"), "invalid type: string \"set\", expected struct QuantileRegressorSet");
    // A malformed literal fails while the text is read, before any field is checked.
    EXPECT_EQ(read_error(R"({"quantiles":[],"models":[],"backend":nul})"), "expected ident");
}

TEST(QuantileSetFit, FitsOneNamedMemberPerLevel) {
    BoosterConfig base;
    base.n_estimators = 3;
    base.min_samples_leaf = 1;
    V xs(40), y(40);
    // Features repeat 0..9 four times while targets run 0..39, so each feature value covers a
    // spread of targets.
    for (std::size_t i = 0; i < 40; ++i) {
        xs[i] = static_cast<double>(i % 10);
        y[i] = static_cast<double>(i);
    }
    const FeatureMatrix x = column(xs);
    const V levels = {0.1, 0.5, 0.9};
    // std::nullopt fills the third argument, and "cpu" names the backend to record.
    const QuantileRegressorSet set = QuantileRegressorSet::fit(x, y, std::nullopt, base, levels, "cpu");
    EXPECT_EQ(set.quantiles, levels);
    ASSERT_EQ(set.models.size(), 3u);
    // Each member's name holds its level with three decimals.
    EXPECT_EQ(set.models[0].target_name, "quantile_0.100");
    EXPECT_EQ(set.models[1].target_name, "quantile_0.500");
    EXPECT_EQ(set.models[2].target_name, "quantile_0.900");
    ASSERT_TRUE(set.backend.has_value());
    EXPECT_EQ(set.backend->selected, "cpu");
    // Every fitted row must be non-decreasing across the three levels, as the running-maximum
    // assembly makes it.
    for (const auto& row : set.predict(x))
        EXPECT_TRUE(row.values[0] <= row.values[1] && row.values[1] <= row.values[2]);

    struct Case {
        V levels, y;
        const char* message;
    };
    const std::vector<Case> cases = {
        {{0.5, 0.5}, y, "quantiles must be strictly increasing"},
        {{0.0, 0.5}, y, "quantile must be finite and in (0, 1)"},
        {{}, y, "quantiles must contain at least one level"},
        {{0.5}, V(39, 1.0), "X row count must match y length"},
        {{0.5}, V(40, nan), "targets must be finite"},
    };
    // x and the config stay valid throughout; each case changes only the levels or the targets,
    // and V(39, 1.0) breaks only the row-count rule.
    for (const auto& c : cases)
        EXPECT_EQ(
            core_error_text([&] { QuantileRegressorSet::fit(x, c.y, std::nullopt, base, c.levels, "cpu"); }),
            std::string("invalid input: ") + c.message)
            << c.message;
}

} // namespace
} // namespace zandrel::core
