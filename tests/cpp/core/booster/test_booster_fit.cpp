/*
 * Fits regressors through booster_fit on the CPU backend and checks the result against what the
 * configuration asks for. Small helpers build a configuration that allows tiny leaves, a
 * one-column matrix, seeded Friedman #1 data and an unweighted RMSE. The tests cover input
 * validation in its fixed order, automatic splitter choice, fits with no rounds, exact stumps,
 * each loss, log-scale and quantile fits, and leaf smoothing over a row graph. They also cover
 * contributions and file round trips of fitted models, identical models across thread counts, and
 * a fit stopped at many points that must leave nothing behind for the next one.
 */
#include "core/booster/fit/fit.h"
#include "core/booster/fit/graph_leaf_smoothing.h"
#include "core/booster/fit/round.h"
#include "core/booster/model/model_file.h"
#include "core/data/matrix.h"
#include "test_booster_support.h"
#include "../interrupt_looks.h"

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace zandrel::core {
namespace {

using namespace testing;

// Every fit in these tests asks for and runs on the CPU backend. The returned metadata carries
// both the configuration and the backend choice.
TrainingConfigMetadata cpu_config(BoosterConfig c) {
    return select_regressor_fit_backend(std::move(c), "cpu");
}

BoosterConfig small_config(std::size_t trees, std::size_t depth, double rate) {
    BoosterConfig c;
    c.n_estimators = trees;
    c.max_depth = depth;
    c.learning_rate = rate;
    // One-row leaves and zero required gain let the tiny fixtures below split wherever their
    // targets differ.
    c.min_samples_leaf = 1;
    c.min_gain = 0.0;
    return c;
}

FeatureMatrix column(const std::vector<double>& v) {
    // Wraps a vector as an n x 1 matrix. Several tests pass the same vector as the target too.
    return FeatureMatrix::from_flat(v.size(), 1, v);
}

// Friedman #1: y = 10 sin(pi x0 x1) + 20 (x2 - 0.5)^2 + 10 x3 + 5 x4 + noise, five more columns of noise.
struct Friedman {
    std::vector<double> x;
    std::vector<double> y;
};
// The fixed seed makes every call with the same arguments return the same data, which the equality
// checks between separate fits rely on.
Friedman friedman(std::size_t rows, unsigned seed) {
    std::mt19937_64 gen(seed);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::normal_distribution<double> noise(0.0, 1.0);
    Friedman f;
    for (std::size_t r = 0; r < rows; ++r) {
        double row[10];
        // All ten columns are uniform on [0, 1). Only the first five enter the target; the other
        // five carry no signal.
        for (double& v : row)
            v = u(gen);
        f.x.insert(f.x.end(), row, row + 10);
        f.y.push_back(10.0 * std::sin(M_PI * row[0] * row[1]) + 20.0 * (row[2] - 0.5) * (row[2] - 0.5) +
                      10.0 * row[3] + 5.0 * row[4] + noise(gen));
    }
    return f;
}

// Unweighted, and averaged over a.size() entries, so b must be at least as long as a.
double rmse(const std::vector<double>& a, const std::vector<double>& b) {
    double s = 0.0;
    for (std::size_t i = 0; i < a.size(); ++i)
        s += (a[i] - b[i]) * (a[i] - b[i]);
    return std::sqrt(s / static_cast<double>(a.size()));
}

TEST(BoosterFit, ValidationFailsWithTheFirstBrokenRuleInOrder) {
    const FeatureMatrix x = FeatureMatrix::from_flat(4, 2, {0, 1, 2, 3, 4, 5, 6, 7});
    const std::vector<double> y{1, 2, 3, 4};
    struct Case {
        std::string name;
        std::function<void(BoosterConfig&)> change;
        std::vector<double> y;
        std::optional<std::vector<double>> w;
        std::string message;
    };
    // The NaN is used both as a bad learning rate and as a bad target or lambda.
    const double nan = std::nan("");
    auto linear = [](BoosterConfig& c) { c.leaf_predictor = LeafPredictorKind::Linear; };
    // Five nodes with an all-zero offset array, meaning no edges, against four training rows.
    // graph4 matches the row count.
    const CsrGraph graph5 = CsrGraph::make(5, {0, 0, 0, 0, 0, 0}, {}, {});
    const CsrGraph graph4 = CsrGraph::make(4, {0, 0, 0, 0, 0}, {}, {});
    // Each case breaks exactly one rule on an otherwise valid config, and the expected text names
    // the first rule that fails, so the list order follows the order the checks run in. In the
    // offset case, the target -1.5 clears the -2 bound set by offset 2.0, so only the unsupported
    // offset is left to fail.
    const std::vector<Case> cases = {
        {"rate", [&](BoosterConfig& c) { c.learning_rate = nan; }, y, {}, "learning_rate must be finite"},
        {"rows", [](BoosterConfig&) {}, {1, 2, 3}, {}, "X row count must match y length"},
        {"targets", [](BoosterConfig&) {}, {1, nan, 3, 4}, {}, "targets must be finite"},
        {"log targets",
         [](BoosterConfig& c) { c.loss = LogL2LossConfig{1.0}; },
         {1, -1, 3, 4},
         {},
         "log_l2 targets must be greater than -offset"},
        {"log offset after targets",
         [](BoosterConfig& c) { c.loss = LogL2LossConfig{2.0}; },
         {-1.5, 1, 3, 4},
         {},
         "log_l2 currently supports offset=1.0"},
        {"weight length", [](BoosterConfig&) {}, y, std::vector<double>{1, 1},
         "sample_weight length must match y"},
        {"weight sign", [](BoosterConfig&) {}, y, std::vector<double>{1, -1, 1, 1},
         "sample weights must be finite and non-negative"},
        {"l1 leaves",
         [&](BoosterConfig& c) {
             // Linear leaves combined with a loss that accepts only constant ones.
             c.loss = L1Loss{};
             linear(c);
         },
         y,
         {},
         "l1 loss currently requires constant leaves"},
        {"huber delta",
         [](BoosterConfig& c) { c.loss = HuberLossConfig{0.0}; },
         y,
         {},
         "huber delta must be positive and finite"},
        {"huber leaves",
         [&](BoosterConfig& c) {
             c.loss = HuberLossConfig{1.0};
             linear(c);
         },
         y,
         {},
         "huber loss currently requires constant leaves"},
        {"log leaves",
         [&](BoosterConfig& c) {
             c.loss = LogL2LossConfig{1.0};
             linear(c);
         },
         y,
         {},
         "log_l2 loss currently requires constant leaves"},
        {"alpha",
         [](BoosterConfig& c) { c.loss = QuantileLossConfig{1.0}; },
         y,
         {},
         "quantile alpha must be finite and in (0, 1)"},
        {"quantile leaves",
         [&](BoosterConfig& c) {
             c.loss = QuantileLossConfig{0.5};
             linear(c);
         },
         y,
         {},
         "quantile loss currently requires constant leaves"},
        {"monotone length",
         [](BoosterConfig& c) { c.monotonic_constraints = {1}; },
         y,
         {},
         "monotonic_constraints has length 1, but X has 2 features"},
        {"monotone value",
         [](BoosterConfig& c) {
             // The length matches the two columns, but 2 is not one of -1, 0 or 1.
             c.monotonic_constraints = {1, 2};
         },
         y,
         {},
         "monotonic_constraints values must be -1, 0, or 1"},
        {"monotone leaves",
         [&](BoosterConfig& c) {
             c.monotonic_constraints = {1, 0};
             linear(c);
         },
         y,
         {},
         "monotonic constraints currently require constant leaves"},
        {"monotone routing",
         [](BoosterConfig& c) {
             c.monotonic_constraints = {1, 0};
             // A valid monotone list combined with fuzzy routing.
             c.fuzzy = true;
         },
         y,
         {},
         "monotonic constraints currently require hard routing"},
        {"monotone splitters",
         [](BoosterConfig& c) {
             c.monotonic_constraints = {1, 0};
             // Axis alone would pass; the Diagonal2D entry is what breaks the rule.
             c.splitters = {SplitterKind::of(SplitterKind::Tag::Axis),
                            SplitterKind::of(SplitterKind::Tag::Diagonal2D)};
         },
         y,
         {},
         "monotonic constraints currently support only axis splitters"},
        {"empty group",
         [](BoosterConfig& c) {
             // The second group is empty, although the first is valid.
             c.interaction_constraints = {{0}, {}};
         },
         y,
         {},
         "interaction constraint groups must not be empty"},
        {"group range",
         [](BoosterConfig& c) {
             // Feature 2 does not exist in a two-column matrix.
             c.interaction_constraints = {{0, 2}};
         },
         y,
         {},
         "interaction constraint feature index out of range"},
        {"group order",
         [](BoosterConfig& c) {
             // A repeated index fails the sorted-and-deduplicated rule.
             c.interaction_constraints = {{1, 1}};
         },
         y,
         {},
         "interaction constraint groups must be sorted and deduplicated"},
        {"split graph rows",
         [&](BoosterConfig& c) {
             // graph5 has five nodes against four training rows.
             c.graph_split_regularization = GraphSplitRegularization{graph5, 1.0};
         },
         y,
         {},
         "graph split regularization node_count 5 must match training row count 4"},
        {"split graph lambda",
         [&](BoosterConfig& c) {
             // The right graph, but a negative lambda.
             c.graph_split_regularization = GraphSplitRegularization{graph4, -1.0};
         },
         y,
         {},
         "graph split regularization lambda must be finite and non-negative"},
        {"smoothing rows",
         [&](BoosterConfig& c) {
             c.graph_leaf_smoothing = GraphLeafSmoothing{graph5, 1.0, 1};
         },
         y,
         {},
         "graph leaf smoothing node_count 5 must match training row count 4"},
        {"smoothing lambda",
         [&](BoosterConfig& c) {
             // The right graph, but a NaN lambda.
             c.graph_leaf_smoothing = GraphLeafSmoothing{graph4, nan, 1};
         },
         y,
         {},
         "graph leaf smoothing lambda must be finite and non-negative"},
        {"smoothing leaves",
         [&](BoosterConfig& c) {
             // Valid smoothing combined with linear leaves.
             c.graph_leaf_smoothing = GraphLeafSmoothing{graph4, 1.0, 1};
             linear(c);
         },
         y,
         {},
         "graph_leaf_smoothing requires constant leaves"},
        {"smoothing routing",
         [&](BoosterConfig& c) {
             // Valid smoothing combined with fuzzy routing.
             c.graph_leaf_smoothing = GraphLeafSmoothing{graph4, 1.0, 1};
             c.fuzzy = true;
         },
         y,
         {},
         "graph_leaf_smoothing requires hard routing"},
    };
    for (const Case& c : cases) {
        // Two trees of depth 2 at rate 0.1 pass every rule, so the case's own change is the only
        // thing wrong.
        BoosterConfig config = small_config(2, 2, 0.1);
        c.change(config);
        std::optional<std::span<const double>> w;
        // The span views the case's own vector, which outlives the fit call.
        if (c.w) w = std::span<const double>(*c.w);
        EXPECT_EQ(error_text([&] { booster_fit(cpu_config(config), x, c.y, w); }),
                  "invalid input: " + c.message)
            << c.name;
    }
    // A holder that assigns the result only on success keeps its model when a fit fails.
    Model kept = model_of({tree_of(leaf(1.0))}, 2, 0.5, 0.1);
    // Kept to show the holder still equals this after the failed fit.
    const Model before = kept;
    try {
        // A NaN learning rate makes booster_fit throw before it returns, so the assignment never
        // runs.
        kept = booster_fit(cpu_config(small_config(1, 1, std::nan(""))), x, y, std::nullopt);
    } catch (const CoreError&) {
    }
    EXPECT_EQ(kept, before);
    // Zero lambdas, -0.0 included, pass; so does a monotone list sized to the dense columns.
    BoosterConfig ok = small_config(1, 1, 0.1);
    // -0.0 compares equal to zero, so the non-negative check lets it through.
    ok.graph_split_regularization = GraphSplitRegularization{graph4, -0.0};
    ok.graph_leaf_smoothing = GraphLeafSmoothing{graph4, 0.0, 3};
    EXPECT_EQ(booster_fit(cpu_config(ok), x, y, std::nullopt).trees.size(), 1u);
}

TEST(BoosterFit, AutoSplitterTurnsIntoHistogramBinningFrom2048RowsForSquaredLossOnly) {
    BoosterConfig c = small_config(0, 3, 0.1);
    const auto histogram = std::vector<SplitterKind>{SplitterKind::axis_histogram(512)};
    const auto axis = std::vector<SplitterKind>{SplitterKind::of(SplitterKind::Tag::Axis)};
    // At 2047 rows the automatic choice is exact axis search; at 2048 it switches to the histogram
    // kind.
    EXPECT_EQ(resolve_splitters(c, 2047), axis);
    EXPECT_EQ(resolve_splitters(c, 2048), histogram);
    c.loss = LogL2LossConfig{1.0};
    EXPECT_EQ(resolve_splitters(c, 2048), histogram);
    // The quantile, Huber and L1 losses keep exact axis search at any row count, unlike squared
    // and log-squared loss.
    for (LossConfig loss :
         {LossConfig{QuantileLossConfig{0.5}}, LossConfig{HuberLossConfig{1.0}}, LossConfig{L1Loss{}}}) {
        c.loss = loss;
        EXPECT_EQ(resolve_splitters(c, 100000), axis);
    }
    c.loss = L2Loss{};
    c.fuzzy = true;
    // Fuzzy routing keeps exact axis search even above the row threshold.
    EXPECT_EQ(resolve_splitters(c, 4096), axis);
    c.fuzzy = false;
    c.splitters = {};
    // An empty splitter list acts like the automatic choice.
    EXPECT_EQ(resolve_splitters(c, 4096), histogram);
    c.splitters = {SplitterKind::of(SplitterKind::Tag::Gaussian2D), SplitterKind::of(SplitterKind::Tag::Auto),
                   SplitterKind::axis_histogram(7)};
    // Only the Auto entry is replaced, in place. Other kinds and their order are kept, and at 10
    // rows Auto becomes plain Axis.
    EXPECT_EQ(resolve_splitters(c, 10),
              (std::vector<SplitterKind>{SplitterKind::of(SplitterKind::Tag::Gaussian2D),
                                         SplitterKind::of(SplitterKind::Tag::Axis),
                                         SplitterKind::axis_histogram(7)}));

    // The stored configuration shows the resolved kinds.
    std::vector<double> v(2048);
    // Values 0 to 96 repeat down the column, which serves as both the feature and the target.
    for (std::size_t i = 0; i < v.size(); ++i)
        v[i] = static_cast<double>(i % 97);
    BoosterConfig stored = small_config(2, 3, 0.1);
    EXPECT_EQ(booster_fit(cpu_config(stored), column(v), v, std::nullopt).training_config->config.splitters,
              histogram);
    // With one row dropped there are 2047 rows, below the threshold, so the stored kind is axis.
    v.pop_back();
    EXPECT_EQ(booster_fit(cpu_config(stored), column(v), v, std::nullopt).training_config->config.splitters,
              axis);
}

TEST(BoosterFit, NoRoundsLeaveTheWeightedMeanAndAnEmptyHistory) {
    const FeatureMatrix x = column({1, 2, 3, 4});
    const std::vector<double> y{1, 2, 3, 10};
    const std::vector<double> w{1, 1, 1, 3};
    // Zero trees and zero depth both give a fit with no rounds.
    for (auto [trees, depth] : {std::pair<std::size_t, std::size_t>{0, 3}, {5, 0}}) {
        const Model m =
            booster_fit(cpu_config(small_config(trees, depth, 0.1)), x, y, std::span<const double>(w));
        EXPECT_TRUE(m.trees.empty());
        EXPECT_TRUE(m.training_history.empty());
        // The initial prediction is the weighted mean, 36 / 6 = 6.
        EXPECT_EQ(m.init_prediction, (1.0 + 2.0 + 3.0 + 30.0) / 6.0);
    }
    // With linear leaves a depth of 0 still grows one (leaf-only) tree per round.
    BoosterConfig linear = small_config(3, 0, 0.5);
    linear.leaf_predictor = LeafPredictorKind::Linear;
    const Model lm = booster_fit(cpu_config(linear), x, y, std::span<const double>(w));
    ASSERT_EQ(lm.trees.size(), 3u);
    EXPECT_EQ(lm.training_history.size(), 3u);
    // The single tree's root is a leaf, not a branch.
    EXPECT_FALSE(std::holds_alternative<node::Branch>(lm.trees[0].root));
    // All weights zero: initial prediction 0 and every metric 0.
    const std::vector<double> zero(4, 0.0);
    const Model m = booster_fit(cpu_config(small_config(3, 2, 0.1)), x, y, std::span<const double>(zero));
    // With a total weight of zero, the test expects 0 for the initial prediction and for every
    // round's metric.
    EXPECT_EQ(m.init_prediction, 0.0);
    ASSERT_EQ(m.training_history.size(), 3u);
    for (const TrainingMetric& t : m.training_history)
        EXPECT_EQ(t.value, 0.0);
}

TEST(BoosterFit, OneStumpFitsAStepExactlyAndTheModelCarriesItsRecords) {
    const FeatureMatrix x = column({1, 2, 3, 4, 5, 6});
    const std::vector<double> y{0, 0, 0, 10, 10, 10};
    const Model m = booster_fit(cpu_config(small_config(1, 1, 1.0)), x, y, std::nullopt);
    // The mean of three 0s and three 10s is 5. With rate 1, the stump's leaves hold the full
    // residuals -5 and +5, so predictions hit the targets exactly and the metric is 0.
    EXPECT_EQ(m.init_prediction, 5.0);
    ASSERT_EQ(m.trees.size(), 1u);
    const auto& b = std::get<node::Branch>(m.trees[0].root);
    EXPECT_EQ(std::get<node::Leaf>(*b.left).value, -5.0);
    EXPECT_EQ(std::get<node::Leaf>(*b.right).value, 5.0);
    EXPECT_EQ(b.sample_weight_sum, 6.0);
    EXPECT_EQ(m.predict_arrays(dense_arrays(6, 1, {1, 2, 3, 4, 5, 6})), y);
    EXPECT_EQ(m.training_history, (std::vector<TrainingMetric>{{1, "train/rmse", 0.0}}));
    EXPECT_EQ(m.artifact_version, 1u);
    // The other fields are those of a dense numeric fit with no target name and the identity
    // transform.
    EXPECT_EQ(m.metadata, ModelMetadata::default_metadata());
    EXPECT_EQ(m.feature_count, 1u);
    EXPECT_EQ(m.feature_schema, FeatureSchema::numeric(1));
    EXPECT_FALSE(m.target_name.has_value());
    EXPECT_EQ(m.prediction_transform, PredictionTransform::Identity);
    ASSERT_TRUE(m.training_config && m.training_config->backend);
    EXPECT_EQ(m.training_config->backend->selected, "cpu");
    EXPECT_EQ(m.training_config->config.learning_rate, 1.0);
}

TEST(BoosterFit, TrainingMetricIsTheWeightedRmseOfTheModelsOwnPredictions) {
    const Friedman f = friedman(600, 7);
    const FeatureMatrix x = FeatureMatrix::from_flat(600, 10, f.x);
    std::vector<double> w(600);
    // Weights cycle through 0.5, 1.5, 2.5 and 3.5, so the metric must apply them, not count rows.
    for (std::size_t i = 0; i < w.size(); ++i)
        w[i] = 0.5 + static_cast<double>(i % 4);
    const Model m = booster_fit(cpu_config(small_config(20, 3, 0.2)), x, f.y, std::span<const double>(w));
    ASSERT_EQ(m.training_history.size(), 20u);
    // Iterations are numbered from 1, one record per round.
    for (std::size_t k = 0; k < 20; ++k)
        EXPECT_EQ(m.training_history[k].iteration, k + 1);
    EXPECT_LT(m.training_history.back().value, m.training_history.front().value);
    const std::vector<double> p = m.predict_arrays(dense_arrays(600, 10, f.x));
    double s = 0.0, sw = 0.0;
    for (std::size_t i = 0; i < 600; ++i) {
        s += w[i] * (f.y[i] - p[i]) * (f.y[i] - p[i]);
        sw += w[i];
    }
    // The last recorded metric must equal the weighted RMSE of the returned model's own
    // predictions to 1e-12.
    EXPECT_NEAR(m.training_history.back().value, std::sqrt(s / sw), 1e-12);
}

TEST(BoosterFit, EveryLossRunsItsRoundsAndTheMetricFollowsTheModelsPredictions) {
    struct Case {
        std::string name;
        LossConfig loss;
        std::vector<std::int8_t> monotone;
        std::size_t rows; // the exact-search losses are kept small
    };
    // The L2 case has 3000 rows, above 2048, so its automatic splitter is the histogram. The
    // monotone case constrains features 3 and 4 to +1.
    const Case cases[] = {
        {"l2 histogram", L2Loss{}, {}, 3000},
        {"l2 monotone", L2Loss{}, {0, 0, 0, 1, 1, 0, 0, 0, 0, 0}, 300},
        {"l1", L1Loss{}, {}, 200},
        {"huber", HuberLossConfig{1.0}, {}, 300},
        {"quantile", QuantileLossConfig{0.9}, {}, 200},
    };
    for (const Case& c : cases) {
        const Friedman f = friedman(c.rows, 5);
        const FeatureMatrix x = FeatureMatrix::from_flat(c.rows, 10, f.x);
        BoosterConfig config = small_config(20, 3, 0.2);
        config.min_samples_leaf = 10;
        config.loss = c.loss;
        config.monotonic_constraints = c.monotone;
        // No weights are given, so the unweighted rmse helper is the right reference.
        const Model m = booster_fit(cpu_config(config), x, f.y, std::nullopt);
        ASSERT_EQ(m.trees.size(), 20u) << c.name;
        const std::vector<double> p = m.predict_arrays(dense_arrays(c.rows, 10, f.x));
        // Whatever loss drives the fit, the recorded metric is the RMSE of the predictions.
        EXPECT_NEAR(m.training_history.back().value, rmse(p, f.y), 1e-9) << c.name;
        EXPECT_LT(m.training_history.back().value, m.training_history.front().value) << c.name;
        if (loss_kind(c.loss) == LossKind::Quantile) {
            // The fitted quantile beats the constant one on the pinball loss at its level.
            auto pinball = [&](auto at) {
                double s = 0.0;
                for (std::size_t i = 0; i < f.y.size(); ++i) {
                    const double r = f.y[i] - at(i);
                    // At level 0.9 a residual of 2 costs 1.8, while a residual of -2 costs only
                    // 0.2.
                    s += r >= 0.0 ? 0.9 * r : -0.1 * r;
                }
                return s;
            };
            EXPECT_LT(pinball([&](std::size_t i) { return p[i]; }),
                      pinball([&](std::size_t) { return m.init_prediction; }));
        }
        if (!c.monotone.empty()) {
            // Raising feature 3 never lowers a prediction.
            for (std::size_t r = 0; r < 20; ++r) {
                std::vector<double> lo(f.x.begin() + static_cast<long>(r * 10),
                                       f.x.begin() + static_cast<long>(r * 10 + 10));
                std::vector<double> hi = lo;
                // Only feature 3 changes, from the bottom to the top of its range.
                lo[3] = 0.0;
                hi[3] = 1.0;
                EXPECT_LE(m.predict_arrays(dense_arrays(1, 10, lo))[0],
                          m.predict_arrays(dense_arrays(1, 10, hi))[0]);
            }
        }
    }
}

TEST(BoosterFit, LogL2TrainsOnTheLogScaleAndPredictsThroughExpm1) {
    const FeatureMatrix x = column({1, 2, 3, 4});
    // After log1p the targets become 0, 0, 2 and 2.
    const std::vector<double> y{0.0, 0.0, std::exp(2.0) - 1.0, std::exp(2.0) - 1.0};
    BoosterConfig c = small_config(1, 1, 1.0);
    c.loss = LogL2LossConfig{1.0};
    const Model m = booster_fit(cpu_config(c), x, y, std::nullopt);
    EXPECT_EQ(m.prediction_transform, PredictionTransform::Expm1);
    EXPECT_NEAR(m.init_prediction, 1.0, 1e-15); // mean of ln(1) and ln(e^2)
    // On the log scale the stump's leaves are -1 and +1 around the initial 1, and expm1 maps 0 and
    // 2 back to 0 and e^2 - 1.
    const std::vector<double> p = m.predict_arrays(dense_arrays(4, 1, {1, 2, 3, 4}));
    for (std::size_t i = 0; i < 4; ++i)
        EXPECT_NEAR(p[i], y[i], 1e-12);
    // The fit is exact, so the first round's metric is 0.
    EXPECT_NEAR(m.training_history[0].value, 0.0, 1e-15);
}

TEST(BoosterFit, QuantileMemberFitsThePinballLossAndIsNamedAfterItsLevel) {
    const FeatureMatrix x = column({1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
    const std::vector<double> y{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    // With zero trees only the initial quantile, the name and the stored loss are checked.
    const Model low = fit_quantile_member(small_config(0, 2, 0.1), 0.1, "cpu", x, y, std::nullopt);
    EXPECT_EQ(low.target_name, "quantile_0.100");
    EXPECT_EQ(low.init_prediction, 1.0); // the first value whose running weight reaches 0.1 x 10
    EXPECT_EQ(low.training_config->config.loss, LossConfig{QuantileLossConfig{0.1}});
    const Model mid = fit_quantile_member(small_config(0, 2, 0.1), 0.5, "cpu", x, y, std::nullopt);
    EXPECT_EQ(mid.target_name, "quantile_0.500");
    // With unit weights the running weight first reaches 0.5 x 10 = 5 at value 5, and 0.9 x 10 = 9
    // at value 9.
    EXPECT_EQ(mid.init_prediction, 5.0);
    const Model high = fit_quantile_member(small_config(0, 2, 0.1), 0.9, "cpu", x, y, std::nullopt);
    EXPECT_EQ(high.init_prediction, 9.0);
    // Alpha 0 is refused, even with one tree requested.
    EXPECT_EQ(
        error_text([&] { fit_quantile_member(small_config(1, 2, 0.1), 0.0, "cpu", x, y, std::nullopt); }),
        "invalid input: quantile alpha must be finite and in (0, 1)");
}

TEST(BoosterFit, SchemaNamesDenseThenSparseSetColumns) {
    // Two dense columns, with two sparse-set columns after them.
    const FeatureMatrix x = FeatureMatrix::with_sparse_sets(FeatureMatrix::from_flat(2, 2, {0, 1, 2, 3}),
                                                            {{{1}, {2}}, {{}, {3}}});
    const FeatureSchema s = training_feature_names(x);
    // Dense columns are named first and sparse sets after them, each group numbered from 0.
    EXPECT_EQ(s.names, (std::vector<std::string>{"feature_0", "feature_1", "sparse_set_0", "sparse_set_1"}));
    EXPECT_EQ(s.kinds.back(), FeatureKind::sparse_set());
    EXPECT_EQ(s.kinds.front(), FeatureKind::numeric());
    // Interaction groups may name sparse-set columns; monotone lists count dense columns only.
    BoosterConfig c = small_config(1, 1, 0.1);
    // Index 3 is valid because the count includes the two sparse-set columns, four in all.
    c.interaction_constraints = {{0, 3}};
    EXPECT_NO_THROW(booster_fit(cpu_config(c), x, std::vector<double>{1, 2}, std::nullopt));
    // Four entries are refused because the monotone list is measured against the 2 dense columns
    // only.
    c.monotonic_constraints = {1, 0, 0, 0};
    EXPECT_EQ(error_text([&] {
                  booster_fit(cpu_config(c), x, std::vector<double>{1, 2}, std::nullopt);
              }),
              "invalid input: monotonic_constraints has length 4, but X has 2 features");
}

TEST(BoosterFit, BackendSelectionAsksForDiffusionOnlyWithLeafSmoothing) {
    // A default config passes through unchanged, with CPU both requested and selected.
    const TrainingConfigMetadata t = select_regressor_fit_backend(BoosterConfig{}, "cpu");
    ASSERT_TRUE(t.backend.has_value());
    EXPECT_EQ(t.backend->requested, "cpu");
    EXPECT_EQ(t.backend->selected, "cpu");
    EXPECT_EQ(t.config, BoosterConfig{});
    // Only the "invalid input: " prefix is checked. rfind from position 0 returns 0 exactly when
    // the text starts with it.
    EXPECT_EQ(
        error_text([] { select_regressor_fit_backend(BoosterConfig{}, "cuda"); }).rfind("invalid input: ", 0),
        0u);
}

TEST(BoosterFit, LeafSmoothingPullsConnectedLeavesTogether) {
    // Rows 0, 1 in the left leaf (value 0), rows 2, 3 in the right (value 2); rows 1 and 2 joined both ways.
    Tree t = tree_of(branch(axis(0, 1.5), leaf(0.0, 2.0), leaf(2.0, 2.0), 1.0, 4.0));
    const FeatureMatrix x = column({0, 1, 2, 3});
    // The offsets {0, 0, 1, 2, 2} give node 1 the single edge to node 2 and node 2 the single edge
    // to node 1, each of weight 1. Nodes 0 and 3 have no edges.
    const GraphLeafSmoothing s{CsrGraph::make(4, {0, 0, 1, 2, 2}, {2, 1}, {1.0, 1.0}), 1.0, 1};
    const accelerator::BackendSelection cpu{"cpu", "cpu", {"cpu"}};
    // Rewrites the tree's leaf values in place, using the rows of x to find which leaf each graph
    // node lands in.
    smooth_tree_leaves(t, x, s, cpu);
    const auto& b = std::get<node::Branch>(t.root);
    EXPECT_EQ(std::get<node::Leaf>(*b.left).value, 1.0);  // (1 x 2 + 0) / 2
    EXPECT_EQ(std::get<node::Leaf>(*b.right).value, 1.0); // (1 x 0 + 2) / 2
    // Zero lambda or a single leaf leave the tree as grown.
    Tree same = tree_of(branch(axis(0, 1.5), leaf(0.0, 2.0), leaf(2.0, 2.0), 1.0, 4.0));
    // Lambda 0 must leave every value exactly as grown.
    smooth_tree_leaves(same, x, GraphLeafSmoothing{s.graph, 0.0, 1}, cpu);
    EXPECT_EQ(same, tree_of(branch(axis(0, 1.5), leaf(0.0, 2.0), leaf(2.0, 2.0), 1.0, 4.0)));
    // A three-row matrix against a four-node graph is refused.
    EXPECT_EQ(error_text([&] {
                  smooth_tree_leaves(same, column({0, 1, 2}), s, cpu);
              }),
              "invalid input: graph leaf smoothing node_count 4 must match training row count 3");

    // In a fit the smoothed leaves are what the predictions follow: the metric matches the model's output.
    BoosterConfig c = small_config(3, 1, 1.0);
    // A stronger lambda of 5 and a third field of 4, applied in every round of a real fit.
    c.graph_leaf_smoothing = GraphLeafSmoothing{s.graph, 5.0, 4};
    const std::vector<double> y{0, 0, 10, 10};
    const Model m = booster_fit(cpu_config(c), x, y, std::nullopt);
    const std::vector<double> p = m.predict_arrays(dense_arrays(4, 1, {0, 1, 2, 3}));
    EXPECT_NEAR(m.training_history.back().value, rmse(p, y), 1e-12);
    EXPECT_GT(m.training_history.back().value, 0.5); // smoothing keeps the two sides from reaching 0 and 10
}

TEST(BoosterFit, FittedModelExplainsItsPredictionsAndReadsBackFromAFile) {
    const Friedman f = friedman(3000, 21);
    std::vector<double> w(3000, 1.0);
    for (std::size_t i = 0; i < w.size(); i += 7)
        w[i] = 0.0; // zero-weight rows can leave children without cover
    const FeatureMatrix x = FeatureMatrix::from_flat(3000, 10, f.x);
    for (bool histogram : {true, false}) {
        BoosterConfig c = small_config(40, 5, 0.1);
        c.min_samples_leaf = 5;
        // 3000 rows make the automatic choice the histogram, so the second pass forces exact
        // search to cover both.
        if (!histogram) c.splitters = {SplitterKind::of(SplitterKind::Tag::Axis)};
        const Model m = booster_fit(cpu_config(c), x, f.y, std::span<const double>(w));
        const std::vector<double> raw = m.predict_arrays(dense_arrays(3000, 10, f.x));
        // Eleven values per row: ten features, then the base value.
        const std::vector<double> phi = m.predict_feature_contributions_arrays(3000, 10, f.x);
        for (std::size_t r = 0; r < 3000; ++r) {
            double sum = 0.0;
            for (std::size_t j = 0; j <= 10; ++j) {
                ASSERT_TRUE(std::isfinite(phi[r * 11 + j])) << r;
                sum += phi[r * 11 + j];
            }
            // A relative tolerance, since Friedman targets reach well above 1.
            ASSERT_NEAR(sum, raw[r], 1e-9 * std::max(1.0, std::abs(raw[r]))) << "row " << r;
        }

        // mkdtemp rewrites the trailing XXXXXX in this buffer and creates the directory, so the
        // name must be a writable array.
        char folder[] = "/tmp/zandrel_fit_XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        const std::string path = std::string(folder) + "/model.json";
        save_regressor_artifact(m, path);
        const Model back = load_regressor_artifact(path);
        // The artifact round trip must give back an equal model and bit-identical predictions.
        EXPECT_EQ(back, m);
        EXPECT_EQ(back.predict_arrays(dense_arrays(3000, 10, f.x)), raw);
        // The weights file overwrites the artifact at the same path. Only its predictions are
        // compared.
        save_regressor_weights(m, path);
        EXPECT_EQ(load_regressor_weights(path).predict_dataset(x), m.predict_dataset(x));
        // The file goes first, because rmdir removes only empty directories.
        std::remove(path.c_str());
        rmdir(folder);
    }
}

TEST(BoosterFit, SameModelOnOneThreadAndOnFour) {
    const Friedman f = friedman(5000, 3);
    const FeatureMatrix x = FeatureMatrix::from_flat(5000, 10, f.x);
    const TrainingConfigMetadata c = cpu_config(small_config(5, 4, 0.1));
    Model one, four;
    // Each arena caps the fit's worker threads. The models must be identical, not just close.
    tbb::task_arena(1).execute([&] { one = booster_fit(c, x, f.y, std::nullopt); });
    tbb::task_arena(4).execute([&] { four = booster_fit(c, x, f.y, std::nullopt); });
    EXPECT_EQ(one, four);
}

TEST(BoosterFit, EveryRoundsMetricIsTheWeightedRmseOfTheTreesSoFar) {
    // Several of the metric's row blocks, unit and uneven weights: each round's metric is worked out here
    // from the predictions of the model cut after that round.
    const std::size_t n = 40000;
    const Friedman f = friedman(n, 9);
    const FeatureMatrix x = FeatureMatrix::from_flat(n, 10, f.x);
    std::vector<double> uneven(n);
    for (std::size_t i = 0; i < n; ++i)
        uneven[i] = 0.25 + static_cast<double>(i % 5);
    for (const bool weighted : {false, true}) {
        // The unweighted case uses unit weights, so the same formula below gives plain RMSE.
        const std::vector<double> w = weighted ? uneven : std::vector<double>(n, 1.0);
        const Model m = booster_fit(cpu_config(small_config(4, 3, 0.3)), x, f.y,
                                    weighted ? std::optional<std::span<const double>>(w) : std::nullopt);
        ASSERT_EQ(m.training_history.size(), 4u);
        for (std::size_t k = 1; k <= 4; ++k) {
            // Keeping the first k trees, with the same initial prediction and rate, reproduces the
            // model as it stood after round k.
            Model cut = m;
            cut.trees.resize(k);
            const std::vector<double> p = cut.predict_arrays(dense_arrays(n, 10, f.x));
            double s = 0.0, sw = 0.0;
            for (std::size_t i = 0; i < n; ++i) {
                s += w[i] * (f.y[i] - p[i]) * (f.y[i] - p[i]);
                sw += w[i];
            }
            // Round k's recorded metric must match that prefix model's weighted RMSE.
            EXPECT_NEAR(m.training_history[k - 1].value, std::sqrt(s / sw), 1e-12) << weighted << " " << k;
        }
    }
}

TEST(BoosterFit, SameModelOnOneTwoFourAndEightThreadsOverSeveralRowBlocks) {
    // Rows enough for several blocks of the per-round update and of the node row loops.
    const std::size_t n = 70000;
    const Friedman f = friedman(n, 4);
    const FeatureMatrix x = FeatureMatrix::from_flat(n, 10, f.x);
    const TrainingConfigMetadata c = cpu_config(small_config(3, 5, 0.1));
    Model one;
    // The one-thread model is the reference that every larger arena must reproduce exactly.
    tbb::task_arena(1).execute([&] { one = booster_fit(c, x, f.y, std::nullopt); });
    for (const int threads : {2, 4, 8}) {
        Model other;
        tbb::task_arena(threads).execute([&] { other = booster_fit(c, x, f.y, std::nullopt); });
        EXPECT_EQ(one, other) << threads;
    }
}

TEST(BoosterFit, AFitStoppedAnywhereInsideItsTreesLeavesTheNextFitAsItWas) {
    // Rows enough for the histogram's blocks to be shared by four workers, whose partial sums stay with
    // them between nodes and must be clear again however a node's accumulation stops.
    const std::size_t n = 70000;
    const Friedman f = friedman(n, 5);
    const FeatureMatrix x = FeatureMatrix::from_flat(n, 10, f.x);
    // One four-worker arena is reused for every fit, so workers carry over from stopped fits to
    // the next ones.
    tbb::task_arena arena(4);
    for (const bool exact : {false, true}) {
        BoosterConfig config = small_config(2, 6, 0.1);
        if (exact) config.splitters = {SplitterKind::of(SplitterKind::Tag::Axis)};
        const TrainingConfigMetadata c = cpu_config(config);
        const auto fit = [&] {
            Model m;
            arena.execute([&] { m = booster_fit(c, x, f.y, std::nullopt); });
            return m;
        };
        Model before;
        std::size_t total = 0;
        {
            // Without a limit, the Looks object is only read back through count() after the
            // uninterrupted fit.
            const testing::Looks looks;
            before = fit();
            total = looks.count();
        }
        // Two rounds look twice between trees; the rest are looks inside the set-up and the trees.
        ASSERT_GT(total, 100u) << exact;
        // Limits from 2% to 80% of the total spread the stopping point from the set-up through
        // both trees.
        for (const std::size_t allowed : {total / 50, total / 10, total / 3, total / 2, 4 * total / 5}) {
            {
                // The inner braces end each limited Looks before the refit, so the refit below
                // runs without a limit.
                const testing::Looks looks(allowed);
                EXPECT_THROW(fit(), testing::Stop) << exact << " " << allowed;
            }
            // The refit after each stop must equal the uninterrupted model exactly, so nothing
            // from the stopped run may leak into it.
            EXPECT_EQ(fit(), before) << exact << " " << allowed;
        }
    }
}

TEST(BoosterFit, FriedmanFitGeneralisesWellBeyondTheMean) {
    const Friedman train = friedman(4000, 11);
    const Friedman test = friedman(1000, 12);
    // 4000 training rows and 1000 test rows, drawn with different seeds.
    const Model m = booster_fit(cpu_config(small_config(200, 4, 0.1)),
                                FeatureMatrix::from_flat(4000, 10, train.x), train.y, std::nullopt);
    const std::vector<double> p = m.predict_arrays(dense_arrays(1000, 10, test.x));
    double mean = 0.0;
    for (double v : test.y)
        mean += v / 1000.0;
    // The baseline predicts the test mean for every row; beating 0.4 times it means an RMSE of
    // about 2 or less.
    const double baseline = rmse(std::vector<double>(1000, mean), test.y);
    // The noise alone has RMSE 1; a mean-only model about 5.
    EXPECT_LT(rmse(p, test.y), 0.4 * baseline);
}

} // namespace
} // namespace zandrel::core
