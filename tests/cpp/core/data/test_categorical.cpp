/*
 * Tests CategoricalEncoder. Fitting takes string rows, targets, an optional FeatureSchema,
 * smoothing, optional sample weights and a low-cardinality threshold, and returns both the fitted
 * encoder and the encoded FeatureMatrix. Each categorical column picks OneHot, Partition or
 * TargetMean from its distinct count and the threshold. Ordinal columns get a rank, and every
 * other column is parsed as a number and passed through. transform on the fitted encoder applies
 * the stored mappings to new rows, with fixed results for unseen labels, and the table helpers
 * move between row and column layouts.
 */
#include "core/data/categorical.h"

#include "../data_test_support.h"

#include <gtest/gtest.h>

#include <limits>

namespace zandrel::core {
namespace {

using testing::core_error_text;
using K = FeatureKind;
using S = CategoricalEncodingStrategy;
using Names = std::vector<std::string>;

// One categorical column named `name` holding `values`, one row per value.
CategoricalRows column_rows(const Names& values) {
    // Each value becomes a one-field row. The column's name and kind come from the schema passed
    // alongside, for example one_kind.
    CategoricalRows rows;
    for (const auto& v : values)
        rows.push_back({v});
    return rows;
}

// Schema with a single column pairing `name` with `kind`.
FeatureSchema one_kind(const std::string& name, FeatureKind kind) {
    return FeatureSchema{{name}, {kind}};
}

// Copies row `r` out so that whole rows can be compared with EXPECT_EQ.
std::vector<double> matrix_row(const FeatureMatrix& m, std::size_t r) {
    return std::vector<double>(m.row(r).begin(), m.row(r).end());
}

// Gathers column `c` from every row.
std::vector<double> matrix_column(const FeatureMatrix& m, std::size_t c) {
    std::vector<double> out;
    for (std::size_t r = 0; r < m.rows(); ++r)
        out.push_back(m.at(r, c));
    return out;
}

// Defaults are smoothing 10, threshold 16 and no weights. The span views the by-value `weights`
// parameter, which lives until fit_transform returns.
CategoricalFitResult fit(CategoricalRows rows, const std::vector<double>& targets,
                         std::optional<FeatureSchema> schema, double smoothing = 10.0,
                         std::uint64_t threshold = 16,
                         std::optional<std::vector<double>> weights = std::nullopt) {
    std::optional<std::span<const double>> w;
    if (weights) w = std::span<const double>(*weights);
    return CategoricalEncoder::fit_transform(std::move(rows), targets, schema, smoothing, w, threshold);
}

TEST(CategoricalEncoder, StrategyFollowsTheDistinctCountAndThreshold) {
    struct Case {
        std::size_t distinct;
        std::uint64_t threshold;
        S strategy;
        std::size_t outputs;
    };
    // Above the threshold a column becomes TargetMean with one output. Otherwise 3 or 4 distinct
    // labels give Partition with 2^(k-1) - 1 outputs (3 gives 3, 4 gives 7), and any other count
    // gives OneHot with one output per label. So {4, 4} is Partition, while {4, 3} is TargetMean.
    const std::vector<Case> cases = {
        {1, 16, S::OneHot, 1},      {2, 16, S::OneHot, 2},    {3, 16, S::Partition, 3},
        {4, 16, S::Partition, 7},   {5, 16, S::OneHot, 5},    {16, 16, S::OneHot, 16},
        {17, 16, S::TargetMean, 1}, {3, 2, S::TargetMean, 1}, {4, 3, S::TargetMean, 1},
        {4, 4, S::Partition, 7},    {2, 1, S::TargetMean, 1},
    };
    for (const auto& c : cases) {
        Names values;
        // The labels "v100", "v101", … share a length, so byte order matches their numeric order.
        // All targets are 1 because only the strategy and the output count are checked.
        for (std::size_t k = 0; k < c.distinct; ++k)
            values.push_back("v" + std::to_string(100 + k));
        const std::vector<double> targets(values.size(), 1.0);
        const auto result =
            fit(column_rows(values), targets, one_kind("c", K::categorical()), 10.0, c.threshold);
        ASSERT_EQ(result.encoder.columns.size(), 1u);
        EXPECT_EQ(result.encoder.columns[0].strategy, c.strategy) << c.distinct << " of " << c.threshold;
        EXPECT_EQ(result.matrix.cols(), c.outputs) << c.distinct << " of " << c.threshold;
    }
}

TEST(CategoricalEncoder, OneHotColumnsFollowByteWiseOrder) {
    // Bytes: 'B' 0x42 < 'Z' 0x5A < 'a' 0x61 < 'b' 0x62 < first byte of "é" 0xC3.
    const auto result =
        fit(column_rows({"é", "a", "Z", "B", "b", "a"}), {1, 2, 3, 4, 5, 6}, one_kind("k", K::categorical()));
    // The two rows of "a" collapse to one category, and the categories are kept in byte order.
    // Outputs are named "name=label" in that same order.
    const CategoricalColumnEncoder& col = result.encoder.columns[0];
    EXPECT_EQ(col.categories, (Names{"B", "Z", "a", "b", "é"}));
    EXPECT_EQ(result.encoder.encoded_feature_names, (Names{"k=B", "k=Z", "k=a", "k=b", "k=é"}));
    // Row 0 is "é", which sorts last, so only the last column is set.
    EXPECT_EQ(matrix_row(result.matrix, 0), (std::vector<double>{0, 0, 0, 0, 1}));
    EXPECT_EQ(matrix_row(result.matrix, 1), (std::vector<double>{0, 0, 1, 0, 0}));
    EXPECT_EQ(matrix_row(result.matrix, 3), (std::vector<double>{1, 0, 0, 0, 0}));
    // OneHot stores only its categories. Its unknown value is 0, and it has no mapping, no
    // partitions and no smoothing.
    EXPECT_EQ(col.unknown_value, 0.0);
    EXPECT_TRUE(col.mapping.empty());
    EXPECT_TRUE(col.partitions.empty());
    EXPECT_FALSE(col.smoothing.has_value());
    // The matrix carries its own schema: the encoded names, all of kind numeric.
    EXPECT_EQ(result.matrix.feature_schema()->names, result.encoder.encoded_feature_names);
    EXPECT_EQ(result.matrix.feature_schema()->kinds, std::vector<K>(5, K::numeric()));
}

TEST(CategoricalEncoder, SingleValueGivesOneColumnOfOnes) {
    // A single distinct label is OneHot, so every row gets a 1 in the one output column.
    const auto result = fit(column_rows({"x", "x"}), {1, 2}, one_kind("c", K::categorical()));
    EXPECT_EQ(result.encoder.encoded_feature_names, (Names{"c=x"}));
    EXPECT_EQ(matrix_column(result.matrix, 0), (std::vector<double>{1, 1}));
}

TEST(CategoricalEncoder, ThreeValuesGiveThreeSingletonPartitions) {
    const auto result =
        fit(column_rows({"red", "blue", "green", "red"}), {1, 2, 3, 4}, one_kind("color", K::categorical()));
    // Three labels give one singleton list per label in sorted order, named "name in {label}".
    const CategoricalColumnEncoder& col = result.encoder.columns[0];
    EXPECT_EQ(col.strategy, S::Partition);
    EXPECT_EQ(col.partitions, (std::vector<Names>{{"blue"}, {"green"}, {"red"}}));
    EXPECT_EQ(result.encoder.encoded_feature_names,
              (Names{"color in {blue}", "color in {green}", "color in {red}"}));
    EXPECT_EQ(matrix_row(result.matrix, 0), (std::vector<double>{0, 0, 1}));
    EXPECT_EQ(matrix_row(result.matrix, 1), (std::vector<double>{1, 0, 0}));
    EXPECT_EQ(col.unknown_value, 0.0);
}

TEST(CategoricalEncoder, FourValuesGiveSevenPartitionsKeepingTheFirstCategorysHalf) {
    const auto result = fit(column_rows({"d", "c", "b", "a"}), {1, 2, 3, 4}, one_kind("x", K::categorical()));
    const CategoricalColumnEncoder& col = result.encoder.columns[0];
    // These seven lists are the seven ways to split four labels into two non-empty groups, each
    // named by one side. A one-against-three split is named by its singleton, and a
    // two-against-two split by the side holding "a". A row gets 1 in every list containing its
    // label, so "a" sets four columns and "d" sets two.
    EXPECT_EQ(col.partitions,
              (std::vector<Names>{{"a"}, {"b"}, {"a", "b"}, {"c"}, {"a", "c"}, {"d"}, {"a", "d"}}));
    EXPECT_EQ(result.encoder.encoded_feature_names, (Names{"x in {a}", "x in {b}", "x in {a|b}", "x in {c}",
                                                           "x in {a|c}", "x in {d}", "x in {a|d}"}));
    EXPECT_EQ(matrix_row(result.matrix, 0), (std::vector<double>{0, 0, 0, 0, 0, 1, 1})); // d
    EXPECT_EQ(matrix_row(result.matrix, 1), (std::vector<double>{0, 0, 0, 1, 1, 0, 0})); // c
    EXPECT_EQ(matrix_row(result.matrix, 3), (std::vector<double>{1, 0, 1, 0, 1, 0, 1})); // a
}

TEST(CategoricalEncoder, OrdinalIsTheRankAndIgnoresTheThreshold) {
    const auto result = fit(column_rows({"low", "mid", "high", "low"}), {1, 2, 3, 4},
                            one_kind("size", K::ordinal()), 10.0, 1);
    const CategoricalColumnEncoder& col = result.encoder.columns[0];
    EXPECT_EQ(col.strategy, S::Ordinal);
    EXPECT_EQ(col.kind, K::ordinal());
    // Ranks follow byte order, so "high" is 0, "low" 1 and "mid" 2. Unseen labels get -1. Three
    // labels exceed threshold 1, yet the column stays Ordinal with one output under its plain
    // name.
    EXPECT_EQ(col.mapping, (std::map<std::string, double>{{"high", 0.0}, {"low", 1.0}, {"mid", 2.0}}));
    EXPECT_EQ(col.unknown_value, -1.0);
    EXPECT_EQ(result.encoder.encoded_feature_names, (Names{"size"}));
    EXPECT_EQ(matrix_column(result.matrix, 0), (std::vector<double>{1, 2, 0, 1}));
}

TEST(CategoricalEncoder, TargetMeanSmoothsTowardThePriorAndLeavesOneOutInTraining) {
    // y = 1, 3, 5, 7; prior 4; s = 2. Mapping a = (8 + 4) / 4 = 3, b = (8 + 5) / 3, c = (8 + 7) / 3 = 5.
    // Leave-one-out: a(1) = (8 + 4 - 1) / 3, a(3) = (8 + 4 - 3) / 3 = 3, b = (8 + 5 - 5) / 2 = 4, c = 4.
    const auto result =
        fit(column_rows({"a", "a", "b", "c"}), {1, 3, 5, 7}, one_kind("city", K::categorical()), 2.0, 2);
    const CategoricalColumnEncoder& col = result.encoder.columns[0];
    // The output is one column named with the suffix "_target_mean".
    EXPECT_EQ(col.strategy, S::TargetMean);
    EXPECT_EQ(result.encoder.encoded_feature_names, (Names{"city_target_mean"}));
    EXPECT_DOUBLE_EQ(col.mapping.at("a"), 3.0);
    EXPECT_DOUBLE_EQ(col.mapping.at("b"), 13.0 / 3.0);
    EXPECT_DOUBLE_EQ(col.mapping.at("c"), 5.0);
    EXPECT_DOUBLE_EQ(col.unknown_value, 4.0);
    // Only TargetMean records the smoothing it used. The OneHot test above expects none.
    EXPECT_EQ(col.smoothing, std::optional<double>(2.0));
    // Only the training matrix uses leave-one-out. col.mapping keeps every row and is what
    // transform applies later, as TransformAppliesTheFittedEncoding shows for "b".
    const std::vector<double> expected = {11.0 / 3.0, 3.0, 4.0, 4.0};
    for (std::size_t r = 0; r < 4; ++r)
        EXPECT_DOUBLE_EQ(result.matrix.at(r, 0), expected[r]) << r;
}

TEST(CategoricalEncoder, TargetMeanUsesSampleWeights) {
    // w = 1, 3, 0; prior = (1 + 6 + 0) / 4 = 7/4; s = 1. S_a = 7, W_a = 4; S_b = 0, W_b = 0.
    // Mapping a = (7/4 + 7) / 5 = 7/4, b = (7/4) / 1. Leave-one-out a(1) = (7/4 + 6) / 4 = 31/16,
    // a(2) = (7/4 + 1) / 2 = 11/8, b = 7/4.
    const auto result = fit(column_rows({"a", "a", "b"}), {1, 2, 3}, one_kind("c", K::categorical()), 1.0, 1,
                            std::vector<double>{1, 3, 0});
    const CategoricalColumnEncoder& col = result.encoder.columns[0];
    EXPECT_DOUBLE_EQ(col.unknown_value, 1.75);
    EXPECT_DOUBLE_EQ(col.mapping.at("a"), 1.75);
    EXPECT_DOUBLE_EQ(col.mapping.at("b"), 1.75);
    // Leave-one-out removes the row's own weight and weighted target: for row 0, S_a 7 - 1 = 6 and
    // W_a 4 - 1 = 3. Row 2 has weight 0, so "b" has no weighted evidence and gets the prior.
    EXPECT_DOUBLE_EQ(result.matrix.at(0, 0), 31.0 / 16.0);
    EXPECT_DOUBLE_EQ(result.matrix.at(1, 0), 11.0 / 8.0);
    EXPECT_DOUBLE_EQ(result.matrix.at(2, 0), 1.75);
}

TEST(CategoricalEncoder, TargetMeanWithoutSmoothingFallsBackToThePriorForSingletons) {
    // y = 2, 4, 6, 8; prior 5. Mapping a = 10 / 2 = 5, b = 4, c = 6; b and c have no other rows.
    const auto result =
        fit(column_rows({"a", "b", "c", "a"}), {2, 4, 6, 8}, one_kind("c", K::categorical()), 0.0, 2);
    const CategoricalColumnEncoder& col = result.encoder.columns[0];
    EXPECT_DOUBLE_EQ(col.mapping.at("a"), 5.0);
    EXPECT_DOUBLE_EQ(col.mapping.at("b"), 4.0);
    EXPECT_DOUBLE_EQ(col.mapping.at("c"), 6.0);
    // With s = 0, a label seen once has nothing left after removing its own row and gets the prior
    // 5. Each "a" row gets the other "a" row's target: row 0 gets 8 and row 3 gets 2.
    EXPECT_EQ(matrix_column(result.matrix, 0), (std::vector<double>{8, 5, 5, 2}));
}

TEST(CategoricalEncoder, AllZeroWeightsGiveZeroTargetMeans) {
    const auto result = fit(column_rows({"a", "b", "c", "a"}), {2, 4, 6, 8}, one_kind("c", K::categorical()),
                            3.0, 2, std::vector<double>{0, 0, 0, 0});
    const CategoricalColumnEncoder& col = result.encoder.columns[0];
    // With zero total weight the prior comes out 0, not NaN. Each mapping is then (3 × 0 + 0) / (3
    // + 0) = 0.
    EXPECT_EQ(col.unknown_value, 0.0);
    for (const auto& [label, value] : col.mapping)
        EXPECT_EQ(value, 0.0) << label;
    EXPECT_EQ(matrix_column(result.matrix, 0), (std::vector<double>{0, 0, 0, 0}));
}

TEST(CategoricalEncoder, WithoutSchemaEveryColumnPassesThroughAsANumber) {
    // Without a schema every column is numeric. There are no per-column encoders, and the names
    // default to "feature_i".
    const auto result = fit({{"1.5", "-2e3"}, {"+.5", "7."}, {"-0", "1E+2"}}, {0, 0, 0}, std::nullopt);
    EXPECT_TRUE(result.encoder.columns.empty());
    EXPECT_EQ(result.encoder.encoded_feature_names, (Names{"feature_0", "feature_1"}));
    EXPECT_EQ(result.encoder.original_feature_count, 2u);
    // The encoder records a fixed artifact type and version 1.
    EXPECT_EQ(result.encoder.artifact_version, 1u);
    EXPECT_EQ(result.encoder.artifact_type, "zandrel.categorical_encoder");
    EXPECT_EQ(matrix_row(result.matrix, 0), (std::vector<double>{1.5, -2000}));
    EXPECT_EQ(matrix_row(result.matrix, 1), (std::vector<double>{0.5, 7}));
    // "+.5", "7.", "1E+2" and "-0" all parse. EXPECT_EQ cannot tell the sign of the -0 result.
    EXPECT_EQ(matrix_row(result.matrix, 2), (std::vector<double>{0, 100}));
}

TEST(CategoricalEncoder, MixedColumnsKeepInputOrder) {
    const FeatureSchema schema{{"size", "color", "x", "hour"},
                               {K::ordinal(), K::categorical(), K::spatial(), K::periodic(24)}};
    const auto result = fit({{"s", "red", "0.5", "3"}, {"m", "blue", "1.5", "23"}}, {1, 2}, schema);
    // Columns are emitted in input order. Spatial and periodic columns pass through as numbers
    // under their own names.
    EXPECT_EQ(result.encoder.encoded_feature_names, (Names{"size", "color=blue", "color=red", "x", "hour"}));
    ASSERT_EQ(result.encoder.columns.size(), 2u);
    EXPECT_EQ(result.encoder.columns[0].index, 0u);
    EXPECT_EQ(result.encoder.columns[1].index, 1u);
    // "size" ranks m as 0 and s as 1 by byte order. Only the ordinal and categorical columns get a
    // column encoder, and each keeps its input index.
    EXPECT_EQ(matrix_row(result.matrix, 0), (std::vector<double>{1, 0, 1, 0.5, 3}));
    EXPECT_EQ(matrix_row(result.matrix, 1), (std::vector<double>{0, 1, 0, 1.5, 23}));
}

TEST(CategoricalEncoder, FitRefusesBadInputInStepOrder) {
    const auto cat = one_kind("c", K::categorical());
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* label;
        CategoricalRows rows;
        std::vector<double> targets;
        std::optional<FeatureSchema> schema;
        double smoothing;
        std::uint64_t threshold;
        std::optional<std::vector<double>> weights;
        std::string expected;
    };
    // The checks run in a fixed order: rows present, at least one feature, rectangular rows,
    // threshold, smoothing, target length, finite targets, weights, schema validity, schema
    // length, then each column in order. Within a pass-through column a parse failure in any row
    // wins over a non-finite value in an earlier row. Text is not trimmed, and empty text is not a
    // number. The last check is for output names, so categorical "x" with label "a" clashes with a
    // numeric column named "x=a".
    const std::vector<Case> cases = {
        {"no rows", {}, {}, cat, 1, 16, {}, "categorical rows must not be empty"},
        {"no features", {{}}, {1}, cat, 1, 16, {}, "categorical rows must contain at least one feature"},
        {"ragged", {{"a", "1"}, {"b"}}, {1, 2}, cat, 1, 16, {}, "categorical rows must be rectangular"},
        {"threshold zero", {{"a"}}, {1}, cat, 1, 0, {}, "low_cardinality_threshold must be positive"},
        {"negative smoothing",
         {{"a"}},
         {1},
         cat,
         -1,
         16,
         {},
         "categorical smoothing must be finite and non-negative"},
        {"nan smoothing",
         {{"a"}},
         {1},
         cat,
         nan,
         16,
         {},
         "categorical smoothing must be finite and non-negative"},
        {"inf smoothing",
         {{"a"}},
         {1},
         cat,
         inf,
         16,
         {},
         "categorical smoothing must be finite and non-negative"},
        {"target count", {{"a"}, {"b"}}, {1}, cat, 1, 16, {}, "target length must match categorical rows"},
        {"target nan", {{"a"}, {"b"}}, {1, nan}, cat, 1, 16, {}, "categorical targets must be finite"},
        {"weight count",
         {{"a"}},
         {1},
         cat,
         1,
         16,
         std::vector<double>{1, 1},
         "sample_weight length must match y"},
        {"weight negative",
         {{"a"}},
         {1},
         cat,
         1,
         16,
         std::vector<double>{-1},
         "sample weights must be finite and non-negative"},
        {"schema invalid",
         {{"a", "b"}},
         {1},
         FeatureSchema{{"c", "c"}, {K::categorical(), K::categorical()}},
         1,
         16,
         {},
         "feature schema contains duplicate feature name 'c'"},
        {"schema length",
         {{"a", "b"}},
         {1},
         FeatureSchema{{"a", "b", "c"}, {K::numeric(), K::numeric(), K::numeric()}},
         1,
         16,
         {},
         "feature schema length 3 does not match categorical feature count 2"},
        {"sparse set kind",
         {{"1", "a"}},
         {1},
         FeatureSchema{{"n", "ids"}, {K::numeric(), K::sparse_set()}},
         1,
         16,
         {},
         "categorical encoder cannot encode sparse-set feature 'ids'"},
        {"earlier column fails first",
         {{"x", "a"}},
         {1},
         FeatureSchema{{"n", "ids"}, {K::numeric(), K::sparse_set()}},
         1,
         16,
         {},
         "feature 'n' must be numeric or marked categorical"},
        {"no schema text",
         {{"abc"}},
         {1},
         std::nullopt,
         1,
         16,
         {},
         "feature 'feature_0' must be numeric or marked categorical"},
        {"empty text",
         {{"1"}, {""}},
         {1, 2},
         std::nullopt,
         1,
         16,
         {},
         "feature 'feature_0' must be numeric or marked categorical"},
        {"blanks are not trimmed",
         {{" 1"}},
         {1},
         std::nullopt,
         1,
         16,
         {},
         "feature 'feature_0' must be numeric or marked categorical"},
        {"nan text",
         {{"1"}, {"nan"}},
         {1, 2},
         std::nullopt,
         1,
         16,
         {},
         "feature 'feature_0' must contain finite numeric values"},
        {"infinity text",
         {{"-Infinity"}},
         {1},
         std::nullopt,
         1,
         16,
         {},
         "feature 'feature_0' must contain finite numeric values"},
        {"unparsable beats non-finite",
         {{"nan"}, {"abc"}},
         {1, 2},
         std::nullopt,
         1,
         16,
         {},
         "feature 'feature_0' must be numeric or marked categorical"},
        {"output name clash",
         {{"a", "1"}, {"b", "2"}},
         {1, 2},
         FeatureSchema{{"x", "x=a"}, {K::categorical(), K::numeric()}},
         1,
         16,
         {},
         "feature schema contains duplicate feature name 'x=a'"},
    };
    for (const auto& c : cases) {
        const std::string text =
            core_error_text([&] { fit(c.rows, c.targets, c.schema, c.smoothing, c.threshold, c.weights); });
        // Every message carries the "invalid input: " prefix, so the cases list only the
        // remainder.
        EXPECT_EQ(text, "invalid input: " + c.expected) << c.label;
    }
    // Negative zero smoothing is accepted.
    EXPECT_EQ(core_error_text([&] { fit({{"a"}}, {1}, cat, -0.0, 16); }), "<no error>");
}

TEST(CategoricalEncoder, TransformAppliesTheFittedEncoding) {
    const FeatureSchema schema{
        {"size", "color", "city", "shape", "x"},
        {K::ordinal(), K::categorical(), K::categorical(), K::categorical(), K::numeric()}};
    const CategoricalRows train = {{"s", "red", "a", "o", "1"},
                                   {"m", "blue", "a", "t", "2"},
                                   {"l", "red", "b", "q", "3"},
                                   {"s", "blue", "c", "q", "4"}};
    // city has 3 values over threshold 2 -> TargetMean; color 2 -> OneHot; shape 3 > 2 -> TargetMean too.
    const auto fitted = fit(train, {1, 3, 5, 7}, schema, 2.0, 2);
    // Numeric "x" passes through last.
    EXPECT_EQ(fitted.encoder.encoded_feature_names,
              (Names{"size", "color=blue", "color=red", "city_target_mean", "shape_target_mean", "x"}));
    const FeatureMatrix m =
        fitted.encoder.transform({{"m", "red", "b", "zz", "9.5"}, {"xl", "green", "nowhere", "o", "-1"}});
    // Known values map; unseen: ordinal -1, one-hot all zero, target mean the prior 4.
    EXPECT_EQ(matrix_row(m, 0)[0], 1.0);
    EXPECT_EQ(matrix_row(m, 0)[1], 0.0);
    EXPECT_EQ(matrix_row(m, 0)[2], 1.0);
    EXPECT_DOUBLE_EQ(matrix_row(m, 0)[3], 13.0 / 3.0); // b: (8 + 5) / 3
    EXPECT_DOUBLE_EQ(matrix_row(m, 0)[4], 4.0);        // unseen shape
    EXPECT_EQ(matrix_row(m, 0)[5], 9.5);
    // "xl" was never seen for the ordinal column and gets -1. "green" leaves both color columns at
    // 0.
    EXPECT_EQ(matrix_row(m, 1)[0], -1.0);
    EXPECT_EQ(matrix_row(m, 1)[1], 0.0);
    EXPECT_EQ(matrix_row(m, 1)[2], 0.0);
    EXPECT_DOUBLE_EQ(matrix_row(m, 1)[3], 4.0);
    EXPECT_DOUBLE_EQ(matrix_row(m, 1)[4], (8.0 + 1.0) / 3.0); // o: (s * prior + 1) / (1 + s)
    EXPECT_EQ(matrix_row(m, 1)[5], -1.0);
    EXPECT_EQ(m.feature_schema()->names, fitted.encoder.encoded_feature_names);
}

TEST(CategoricalEncoder, TransformOfPartitionsGivesZerosForUnseenValues) {
    const auto fitted = fit(column_rows({"a", "b", "c", "d"}), {1, 2, 3, 4}, one_kind("x", K::categorical()));
    // "c" lies in {c} and {a,c}. "zz" lies in no list, so its row is all zeros.
    const FeatureMatrix m = fitted.encoder.transform(column_rows({"c", "zz"}));
    EXPECT_EQ(matrix_row(m, 0), (std::vector<double>{0, 0, 0, 1, 1, 0, 0}));
    EXPECT_EQ(matrix_row(m, 1), (std::vector<double>(7, 0.0)));
}

TEST(CategoricalEncoder, TransformChecksShapeAndNames) {
    const auto fitted =
        fit({{"a", "1"}, {"b", "2"}}, {1, 2}, FeatureSchema{{"c", "n"}, {K::categorical(), K::numeric()}});
    // The column count is checked against original_feature_count.
    EXPECT_EQ(core_error_text([&] {
                  fitted.encoder.transform({{"a", "1", "2"}});
              }),
              "invalid input: categorical encoder expected 2 features but received 3");
    // An empty batch of rows is refused.
    EXPECT_EQ(core_error_text([&] { fitted.encoder.transform({}); }),
              "invalid input: categorical rows must not be empty");
    // Pass-through messages name the output column at the next position.
    EXPECT_EQ(core_error_text([&] {
                  fitted.encoder.transform({{"a", "x"}});
              }),
              "invalid input: feature 'n' must be numeric or marked categorical");
    // The copy keeps the columns but has fewer stored output names. A failing pass-through column
    // then falls back to a "feature_" name, here feature_1.
    CategoricalEncoder short_names = fitted.encoder;
    short_names.encoded_feature_names = {"c=a"};
    EXPECT_EQ(core_error_text([&] {
                  short_names.transform({{"a", "x"}});
              }),
              "invalid input: feature 'feature_1' must be numeric or marked categorical");
    // With parseable input, the shortened name list reaches the output schema check, which
    // compares 1 name against 3 produced columns.
    EXPECT_EQ(core_error_text([&] {
                  short_names.transform({{"a", "1"}});
              }),
              "invalid input: feature schema length 1 does not match dataset feature count 3 (3 dense + 0 "
              "sparse-set)");
}

TEST(CategoricalEncoder, TransformUsesTheLaterOfTwoEncodersWithOneIndex) {
    CategoricalEncoder encoder;
    encoder.original_feature_count = 1;
    encoder.encoded_feature_names = {"r"};
    CategoricalColumnEncoder first;
    first.index = 0;
    first.name = "c";
    first.strategy = S::OneHot;
    first.categories = {"a", "b"};
    CategoricalColumnEncoder second = first;
    second.strategy = S::Ordinal;
    second.mapping = {{"a", 5.0}};
    // Both column encoders claim input 0. The one listed later, Ordinal, decides the output: "a"
    // maps to 5, and "b", missing from its mapping, gives -1.
    encoder.columns = {first, second};
    const FeatureMatrix m = encoder.transform(column_rows({"a", "b"}));
    EXPECT_EQ(matrix_column(m, 0), (std::vector<double>{5.0, -1.0}));
}

TEST(CategoricalEncoder, TransformToleratesUnsortedOrRepeatedStoredLabels) {
    CategoricalEncoder encoder;
    encoder.original_feature_count = 1;
    CategoricalColumnEncoder partition;
    partition.index = 0;
    partition.strategy = S::Partition;
    partition.partitions = {{"b", "a", "a"}, {"c"}};
    encoder.columns = {partition};
    encoder.encoded_feature_names = {"p0", "p1"};
    // A stored list need not be sorted or free of repeats. "a" still yields 1 in the list that
    // holds it, twice or not.
    EXPECT_EQ(matrix_row(encoder.transform(column_rows({"a"})), 0), (std::vector<double>{1, 0}));
    CategoricalColumnEncoder one_hot = partition;
    one_hot.strategy = S::OneHot;
    one_hot.categories = {"b", "a", "b"};
    encoder.columns = {one_hot};
    encoder.encoded_feature_names = {"h0", "h1", "h2"};
    // Each stored category is its own output, so the repeated "b" sets both of its columns.
    EXPECT_EQ(matrix_row(encoder.transform(column_rows({"b"})), 0), (std::vector<double>{1, 0, 1}));
}

TEST(CategoricalEncoder, TableShapeHelpers) {
    // Turns rows into columns, one inner vector per feature.
    EXPECT_EQ(categorical_rows_to_columns({{"a", "1"}, {"b", "2"}}),
              (CategoricalColumns{{"a", "b"}, {"1", "2"}}));
    // categorical_row_count needs at least one column, a non-empty first column and equal lengths.
    // It returns that common length.
    EXPECT_EQ(core_error_text([] { categorical_row_count({}); }),
              "invalid input: categorical columns must not be empty");
    EXPECT_EQ(core_error_text([] { categorical_row_count({{}}); }),
              "invalid input: categorical columns must contain at least one row");
    EXPECT_EQ(core_error_text([] {
                  categorical_row_count({{"a"}, {"b", "c"}});
              }),
              "invalid input: categorical columns must be rectangular");
    EXPECT_EQ(categorical_row_count({{"a", "b"}, {"c", "d"}}), 2u);
    // Turns encoded columns back into rows. It needs at least one column and equal lengths.
    EXPECT_EQ(encoded_columns_to_rows({{1, 2}, {3, 4}, {5, 6}}),
              (std::vector<std::vector<double>>{{1, 3, 5}, {2, 4, 6}}));
    EXPECT_EQ(core_error_text([] { encoded_columns_to_rows({}); }),
              "invalid input: encoded categorical matrix must contain at least one column");
    EXPECT_EQ(core_error_text([] {
                  encoded_columns_to_rows({{1}, {1, 2}});
              }),
              "invalid input: encoded categorical columns must be rectangular");
}

} // namespace
} // namespace zandrel::core
