/*
 * Checks the booster's per-feature contributions against exact Shapley values computed here by
 * brute force, and checks the inputs for which contributions are refused. conditional gives one
 * tree's expected output when only a bitmask of features is known. brute_force_shap averages the
 * marginal gain of each feature over every coalition of the others. The tests compare the model's
 * contribution rows, whose last column is the base value, with those numbers and with the raw
 * prediction they must add up to. Further cases cover a zero-cover leaf, single-leaf trees, the
 * refusal messages and the TreeSHAP JSON export.
 */
#include "core/booster/model/model.h"
#include "test_booster_support.h"
#include "json/value.h"
#include "json/writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace zandrel::core {
namespace {

using namespace testing;

// Reads sample_weight_sum from whichever alternative the node holds, so leaves and branches report
// their cover the same way.
double cover(const Node& n) {
    return std::visit([](const auto& v) { return v.sample_weight_sum; }, n);
}

// The tree's expected output when only the features in `known` are known: a known feature follows the row,
// an unknown one averages both children by their covers.
double conditional(const Node& n, const std::vector<double>& row, unsigned known) {
    // Bit i of `known` marks feature i as known, so the mask can cover only as many features as
    // unsigned has bits. Only axis splits are handled here: std::get throws on any other node or
    // split kind.
    if (const auto* l = std::get_if<node::Leaf>(&n)) return l->value;
    const auto& b = std::get<node::Branch>(n);
    const auto& a = std::get<split::Axis>(b.split);
    // A known feature routes the row the way prediction does, with a value equal to the threshold
    // going left.
    if (known & (1u << a.feature))
        return conditional(row[a.feature] <= a.threshold ? *b.left : *b.right, row, known);
    // An unknown feature weights the two subtrees by cover, so a child with zero cover, as in the
    // second test, drops out of the average.
    const double cl = cover(*b.left), cr = cover(*b.right);
    return (cl * conditional(*b.left, row, known) + cr * conditional(*b.right, row, known)) / (cl + cr);
}

// Exact Shapley values of that game, by enumerating every coalition.
std::vector<double> brute_force_shap(const Model& m, const std::vector<double>& row) {
    // Builds the factorials 0! to f! once, so each coalition weight is a table lookup.
    const unsigned f = static_cast<unsigned>(m.feature_count);
    std::vector<double> fact(f + 1, 1.0);
    for (unsigned i = 1; i <= f; ++i)
        fact[i] = fact[i - 1] * i;
    std::vector<double> phi(f, 0.0);
    for (const Tree& t : m.trees)
        for (unsigned i = 0; i < f; ++i)
            for (unsigned s = 0; s < (1u << f); ++s) {
                // Coalitions that already contain i are skipped. With f = 4, each feature sees 8
                // of the 16 masks.
                if (s & (1u << i)) continue;
                const unsigned size = static_cast<unsigned>(__builtin_popcount(s));
                // The Shapley weight is |S|! (f - |S| - 1)! / f!. For f = 4, a one-feature
                // coalition gets 1! x 2! / 4! = 1/12 and the empty one gets 0! x 3! / 4! = 1/4.
                const double w = fact[size] * fact[f - size - 1] / fact[f];
                // Each gain is scaled by the learning rate, so phi adds up to the raw prediction
                // minus the base value, not to the summed tree outputs.
                phi[i] += m.learning_rate * w *
                          (conditional(t.root, row, s | (1u << i)) - conditional(t.root, row, s));
            }
    return phi;
}

// Feature 0 is split twice on one path (the unwinding case); feature 3 is never used.
Model explained_model() {
    // Tree A's covers add up at every branch (1 + 3 = 4, 4 + 2 = 6, 1 + 3 = 4, 6 + 4 = 10). Its
    // thresholds -0.5, 0.0, 0.5 and 1.0 lie between the sample values, so both sides of every
    // split are reached.
    Node a = branch(axis(0, 0.5),
                    branch(axis(1, 0.0), branch(axis(0, -0.5), leaf(1.0, 1.0), leaf(2.0, 3.0), 1.0, 4.0),
                           leaf(-1.0, 2.0), 1.0, 6.0),
                    branch(axis(2, 1.0), leaf(3.0, 1.0), leaf(0.5, 3.0), 1.0, 4.0), 1.0, 10.0);
    // Tree B also splits feature 1 twice on one path, at 0.3 and then at 0.8.
    Node b = branch(axis(1, 0.3), leaf(0.2, 7.0),
                    branch(axis(1, 0.8), leaf(-0.4, 1.0), leaf(0.9, 2.0), 1.0, 3.0), 1.0, 10.0);
    // Four features, initial prediction 0.7 and learning rate 0.3, the same numbers the base check
    // below rebuilds by hand.
    return model_of({tree_of(std::move(a)), tree_of(std::move(b))}, 4, 0.7, 0.3);
}

std::vector<double> sample_rows() {
    // The six values fall on different sides of the trees' thresholds.
    const double picks[] = {-1.0, -0.25, 0.2, 0.6, 0.9, 1.5};
    std::vector<double> x;
    // The index mixes row and column, so rows differ from each other. Row 0, for example, is
    // (-1.0, 0.6, -1.0, 0.6).
    for (int r = 0; r < 60; ++r)
        for (int j = 0; j < 4; ++j)
            x.push_back(picks[(r * (j + 2) + j * 3 + r / 6) % 6]);
    return x;
}

TEST(BoosterContributions, MatchExactShapleyValuesAndAddUpToTheRawPrediction) {
    const Model m = explained_model();
    const std::vector<double> x = sample_rows();
    const std::size_t rows = x.size() / 4;
    // Each output row holds the four feature contributions followed by the base value, hence rows
    // x 5 entries.
    const std::vector<double> contributions = m.predict_feature_contributions_arrays(rows, 4, x);
    const std::vector<double> raw = m.predict_arrays(dense_arrays(rows, 4, x));
    // Base: 0.7 + 0.3 x (tree A's cover-weighted mean + tree B's), worked out by hand.
    const double tree_a = (1.0 * 1.0 + 3.0 * 2.0 + 2.0 * -1.0 + 1.0 * 3.0 + 3.0 * 0.5) / 10.0;
    // Tree A's mean is 9.5 / 10 = 0.95 and tree B's is (1.4 - 0.4 + 1.8) / 10 = 0.28, so the base
    // is 0.7 + 0.285 + 0.084 = 1.069.
    const double tree_b = (7.0 * 0.2 + 1.0 * -0.4 + 2.0 * 0.9) / 10.0;
    EXPECT_NEAR(m.feature_contribution_base_value(), 0.7 + 0.3 * tree_a + 0.3 * tree_b, 1e-15);
    ASSERT_EQ(contributions.size(), rows * 5);
    for (std::size_t r = 0; r < rows; ++r) {
        const std::vector<double> row(x.begin() + static_cast<long>(r * 4),
                                      x.begin() + static_cast<long>(r * 4 + 4));
        const std::vector<double> expected = brute_force_shap(m, row);
        const double* got = contributions.data() + r * 5;
        double sum = got[4];
        for (std::size_t j = 0; j < 4; ++j) {
            EXPECT_NEAR(got[j], expected[j], 1e-12) << "row " << r << " feature " << j;
            sum += got[j];
        }
        // Feature 3 appears in no split, so its contribution must be exactly zero, not merely
        // small.
        EXPECT_EQ(got[3], 0.0);
        EXPECT_EQ(got[4], m.feature_contribution_base_value());
        // The tolerance is 1e-9 absolute up to a prediction of size 1 and grows with the
        // prediction beyond that.
        EXPECT_NEAR(sum, raw[r], 1e-9 * std::max(1.0, std::abs(raw[r]))) << r;
    }
}

TEST(BoosterContributions, ChildWithZeroCoverGivesFiniteValuesThatStillAddUp) {
    // Zero-weight rows can leave a leaf with no cover.
    const Model m =
        model_of({tree_of(branch(axis(0, 0.0), branch(axis(1, 0.0), leaf(1.0, 2.0), leaf(3.0, 3.0), 1.0, 5.0),
                                 leaf(10.0, 0.0), 1.0, 5.0))},
                 2, 0.0, 1.0);
    // The four rows cover the four sign patterns of the two features.
    const std::vector<double> x{-1.0, -1.0, 1.0, -1.0, -1.0, 1.0, 1.0, 1.0};
    const std::vector<double> c = m.predict_feature_contributions_arrays(4, 2, x);
    const std::vector<double> raw = m.predict_arrays(dense_arrays(4, 2, x));
    // The root's right child has cover 0, so the base is (5 x 2.2 + 0 x 10) / 5 = 2.2. Here 2.2 is
    // the left branch's mean, (2 x 1 + 3 x 3) / 5.
    EXPECT_DOUBLE_EQ(m.feature_contribution_base_value(), 2.2);
    for (std::size_t r = 0; r < 4; ++r) {
        ASSERT_TRUE(std::isfinite(c[r * 3]) && std::isfinite(c[r * 3 + 1])) << r;
        // The third column is the base value, so each row's three entries must add up to its raw
        // prediction.
        EXPECT_NEAR(c[r * 3] + c[r * 3 + 1] + c[r * 3 + 2], raw[r], 1e-12) << r;
    }
    // Row (1, -1) reaches the empty leaf: phi0 = ((10 - 2.2) + (10 - 1)) / 2, phi1 = ((1 - 2.2) + 0) / 2.
    EXPECT_NEAR(c[3], 8.4, 1e-12);
    // With the base of 2.2, this row adds up to 8.4 - 0.6 + 2.2 = 10, the value of the empty leaf
    // it reaches.
    EXPECT_NEAR(c[4], -0.6, 1e-12);
    // Row (-1, -1) never enters it: v({}) = 2.2, v({0}) = 2.2, v({1}) = 1, v({0, 1}) = 1.
    EXPECT_NEAR(c[0], 0.5 * ((2.2 - 2.2) + (1.0 - 1.0)), 1e-12);
    // With the base added this gives 0 - 1.2 + 2.2 = 1, the value of the leaf this row reaches.
    EXPECT_NEAR(c[1], 0.5 * ((1.0 - 2.2) + (1.0 - 2.2)), 1e-12);
}

TEST(BoosterContributions, SingleLeafTreesContributeNothingAndMoveOnlyTheBase) {
    // A leaf-only tree gives the same output for every row, so it only shifts the base: 0.5 + 2.0
    // x 0.25 - 1.0 x 0.25 = 0.75.
    const Model m = model_of({tree_of(leaf(2.0, 5.0)), tree_of(leaf(-1.0, 5.0))}, 2, 0.5, 0.25);
    EXPECT_EQ(m.feature_contribution_base_value(), 0.5 + 2.0 * 0.25 + -1.0 * 0.25);
    EXPECT_EQ(m.predict_feature_contributions_arrays(1, 2, std::vector<double>{3.0, 4.0}),
              (std::vector<double>{0.0, 0.0, 0.75}));
}

TEST(BoosterContributions, RefuseWhatPathTreeShapCannotExplain) {
    const std::string not_axis =
        "invalid input: feature contributions support hard axis-aligned splits only; structured, periodic, "
        "sparse, and fuzzy routing need background-based SHAP";
    const std::string bad_cover =
        "invalid input: feature contributions require finite non-negative node cover";
    struct Case {
        std::string name;
        Node root;
        std::string message;
    };
    // Each case pairs one refused tree with the message both entry points must raise for it.
    std::vector<Case> cases;
    cases.push_back(
        {"gaussian", branch(split::Gaussian2D{0, 1, 0.0, 0.0, 1.0, false}, leaf(1.0), leaf(2.0)), not_axis});
    cases.push_back({"fuzzy", branch(fuzzy(axis(0, 0.0), 0.5), leaf(1.0), leaf(2.0)), not_axis});
    cases.push_back({"linear", branch(axis(0, 0.0), linear_leaf(1.0, {1.0}, {0}), leaf(2.0)),
                     "invalid input: feature contributions support constant leaves only; linear leaves need "
                     "background-based SHAP"});
    cases.push_back(
        {"negative cover", branch(axis(0, 0.0), leaf(1.0, -1.0), leaf(2.0, 3.0), 1.0, 2.0), bad_cover});
    cases.push_back({"nan cover", branch(axis(0, 0.0), leaf(1.0), leaf(2.0), 1.0, std::nan("")), bad_cover});
    cases.push_back({"no child cover", branch(axis(0, 0.0), leaf(1.0, 0.0), leaf(2.0, 0.0), 1.0, 0.0),
                     "invalid input: feature contributions require positive child node cover"});
    cases.push_back(
        {"cover sum", branch(axis(0, 0.0), leaf(1.0, 0.5), leaf(2.0, 0.5 + 2e-9), 1.0, 1.0),
         "invalid input: feature contributions require child node covers to sum to the parent cover"});
    cases.push_back({"leaf value", branch(axis(0, 0.0), leaf(INFINITY, 1.0), leaf(2.0, 1.0), 1.0, 2.0),
                     "invalid input: feature contributions require finite constant leaf values"});
    // The refused tree comes after a valid one over feature 1, and the base value and the per-row
    // call must each raise the same text.
    for (Case& c : cases) {
        const Model m = model_of(
            {tree_of(branch(axis(1, 0.0), leaf(0.0), leaf(1.0))), tree_of(std::move(c.root))}, 2, 0, 1);
        EXPECT_EQ(error_text([&] { m.feature_contribution_base_value(); }), c.message) << c.name;
        EXPECT_EQ(error_text([&] {
                      m.predict_feature_contributions_arrays(1, 2, std::vector<double>{0.0, 0.0});
                  }),
                  c.message)
            << c.name;
    }
    // Half a billionth off the parent's cover is within the tolerance.
    const Model close = model_of(
        {tree_of(branch(axis(0, 0.0), leaf(1.0, 500.0), leaf(2.0, 500.0 + 5e-7), 1.0, 1000.0))}, 1, 0, 1);
    // A cover 2e-9 off a parent cover of 1.0 is refused, while 5e-7 off 1000 is accepted, so the
    // cover-sum tolerance is not a fixed absolute amount.
    EXPECT_NO_THROW(close.feature_contribution_base_value());

    Model expm1 = explained_model();
    expm1.prediction_transform = PredictionTransform::Expm1;
    const std::string identity =
        "invalid input: feature contributions require an identity prediction transform; "
        "transformed-output models need background-based SHAP";
    EXPECT_EQ(error_text([&] { expm1.feature_contribution_base_value(); }), identity);
    EXPECT_EQ(
        error_text([&] { expm1.predict_feature_contributions_arrays(1, 4, std::vector<double>(4, 0.0)); }),
        identity);
    // The TreeSHAP export has a message of its own that mentions only the transform.
    EXPECT_EQ(error_text([&] { expm1.tree_shap_ensemble(); }),
              "invalid input: TreeSHAP export requires an identity prediction transform");

    // A split on feature 5 is refused when rows have only 2 columns.
    const Model wide = model_of({tree_of(branch(axis(5, 0.0), leaf(1.0), leaf(2.0)))}, 2, 0, 1);
    EXPECT_EQ(error_text([&] {
                  wide.predict_feature_contributions_arrays(1, 2, std::vector<double>{0.0, 0.0});
              }),
              "invalid input: tree split feature 5 exceeds the prediction width");
    EXPECT_EQ(error_text([&] {
                  // explained_model expects 4 columns, so a 3-column input is refused with a width
                  // message.
                  explained_model().predict_feature_contributions_arrays(1, 3, std::vector<double>(3));
              }),
              "invalid input: X has 3 features, but model expects 4");
}

TEST(BoosterContributions, TreeShapEnsembleCarriesTheTreesBaseOffsetAndOutputKind) {
    // One stump on feature 1 with initial prediction 0.5 and learning rate 0.5.
    const Model m = model_of(
        {tree_of(branch(axis(1, 0.25, true), leaf(2.0, 3.0), leaf(-4.0, 1.0), 1.0, 4.0))}, 2, 0.5, 0.5);
    // Leaves show -1 in children and features and 0 in thresholds. Node values are leaf values
    // times the learning rate (2.0 x 0.5 = 1.0, -4.0 x 0.5 = -2.0), with 0 at the branch.
    // base_offset carries the initial prediction, and children_default here equals children_left.
    EXPECT_EQ(
        json::to_text(m.tree_shap_ensemble(), json::Layout::Compact),
        R"({"base_offset":0.5,"tree_output":"raw_value","trees":[{"children_default":[1,-1,-1],)"
        R"("children_left":[1,-1,-1],"children_right":[2,-1,-1],"features":[1,-1,-1],)"
        R"("node_sample_weight":[4.0,3.0,1.0],"thresholds":[0.25,0.0,0.0],"values":[[0.0],[1.0],[-2.0]]}]})");
    const Model linear =
        model_of({tree_of(branch(axis(0, 0.0), linear_leaf(1.0, {1.0}, {0}), leaf(2.0)))}, 1, 0, 1);
    // The export refuses linear leaves with its own message, separate from the contribution
    // refusals above.
    EXPECT_EQ(error_text([&] { linear.tree_shap_ensemble(); }),
              "invalid input: TreeSHAP feature export requires axis-aligned splits and constant leaves");
}

} // namespace
} // namespace zandrel::core
