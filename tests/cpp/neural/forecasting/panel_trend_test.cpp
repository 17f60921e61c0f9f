#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

#include "../support.h"
#include "base/interrupt.h"
#include "neural/forecasting/panel_network.h"
#include "neural/forecasting/panel_trend.h"
#include "neural/random.h"

namespace zandrel::neural {
namespace {

using testing::cpu;
using testing::error_text;

const accelerator::BackendSelection kMetal{"metal", "metal", {"cpu", "metal"}};
const accelerator::BackendSelection kCuda{"cuda", "cuda", {"cpu"}};

double uniform(SplitMix64& rng) {
    return static_cast<double>(rng.next() >> 11) * 0x1p-53;
}

// Residual of the normal equations, formed here without the solver: (X'WX + lambda I) b - X'Wy.
std::vector<double> normal_residual(const std::vector<std::vector<double>>& x, const std::vector<double>& y,
                                    const std::vector<double>& w, double lambda,
                                    const std::vector<double>& b) {
    const std::size_t p = b.size();
    std::vector<double> out(p, 0.0);
    for (std::size_t i = 0; i < p; ++i) {
        double lhs = lambda * b[i];
        double rhs = 0.0;
        for (std::size_t j = 0; j < x.size(); ++j) {
            const double wj = std::isnan(w[j]) || w[j] < 0 ? 0.0 : w[j];
            double fitted = 0.0;
            for (std::size_t k = 0; k < p; ++k)
                fitted += x[j][k] * b[k];
            lhs += x[j][i] * wj * fitted;
            rhs += x[j][i] * wj * y[j];
        }
        out[i] = lhs - rhs;
    }
    return out;
}

TEST(NeuralPanelRidge, AgreesWithTheNormalEquations) {
    SplitMix64 rng{17};
    for (const double lambda : {0.0, 1e-6, 0.5}) {
        std::vector<std::vector<double>> x(40, std::vector<double>(5));
        std::vector<double> y(40), w(40);
        for (std::size_t j = 0; j < 40; ++j) {
            for (double& v : x[j])
                v = 4.0 * uniform(rng) - 2.0;
            y[j] = 3.0 * uniform(rng) - 1.0;
            w[j] = 2.0 * uniform(rng) - 0.3; // some negative weights
        }
        w[7] = std::numeric_limits<double>::quiet_NaN();
        const auto b = fit_weighted_ridge(x, y, w, lambda, cpu());
        ASSERT_EQ(b.size(), 5u);
        for (const double r : normal_residual(x, y, w, lambda, b))
            EXPECT_NEAR(r, 0.0, 1e-12);
        // NaN and negative weights count as zero: the same system without those rows.
        std::vector<std::vector<double>> kept_x;
        std::vector<double> kept_y, kept_w;
        for (std::size_t j = 0; j < 40; ++j)
            if (w[j] > 0.0) {
                kept_x.push_back(x[j]);
                kept_y.push_back(y[j]);
                kept_w.push_back(w[j]);
            }
        EXPECT_EQ(fit_weighted_ridge(kept_x, kept_y, kept_w, lambda, cpu()), b);
        // Extra targets and weights beyond the rows take no part.
        auto long_y = y, long_w = w;
        long_y.push_back(1e9);
        long_w.push_back(1.0);
        EXPECT_EQ(fit_weighted_ridge(x, long_y, long_w, lambda, cpu()), b);
        // The accelerator's single-precision products stay close.
        const auto accelerated =
            fit_weighted_ridge(x, y, std::vector<double>(w.begin(), w.end()), lambda, kMetal);
        for (std::size_t k = 0; k < 5; ++k)
            EXPECT_NEAR(accelerated[k], b[k], 1e-4 * (1.0 + std::fabs(b[k])));
    }
}

TEST(NeuralPanelRidge, DegenerateSystems) {
    EXPECT_TRUE(fit_weighted_ridge({}, {}, {}, 1.0, cpu()).empty());
    const std::vector<std::vector<double>> x = {{1.0, 2.0}, {3.0, -1.0}};
    const std::vector<double> y = {4.0, 5.0};
    EXPECT_EQ(fit_weighted_ridge(x, y, std::vector<double>{0.0, -2.0}, 0.0, cpu()),
              (std::vector<double>{0.0, 0.0}));
    EXPECT_EQ(fit_weighted_ridge(x, y, std::vector<double>{0.0, -2.0}, 1e-6, cpu()),
              (std::vector<double>{0.0, 0.0}));
    EXPECT_EQ(error_text([&] { fit_weighted_ridge(x, y, std::vector<double>{1.0}, 0.0, kCuda); }),
              "invalid argument: CUDA Quarn is not available in this build");
    // On the accelerator the targets must match the rows one for one.
    EXPECT_EQ(error_text([&] {
                  fit_weighted_ridge(x, std::vector<double>{4.0}, std::vector<double>{1.0, 1.0}, 0.0, kMetal);
              }),
              "invalid argument: dense layer weights length must equal input width times output width");
    const std::vector<std::vector<double>> ragged = {{1.0, 2.0}, {3.0}};
    EXPECT_EQ(error_text([&] { fit_weighted_ridge(ragged, y, y, 0.0, cpu()); }),
              "invalid argument: ridge rows must all have the same length");
}

TEST(NeuralPanelRidge, EqualPivotsTakeTheLaterRow) {
    // Rows [1, x] and [1, y] tie in the first column. Taking the later row gives b1 = b - y * b2 with
    // b2 = (a - b) / (x - y); taking the earlier one would round differently.
    const double x = 1.0 / 3.0, y = 0.2, a = 0.7, b = 0.11;
    const double later2 = (a - b) / (x - y), later1 = b - y * later2;
    const double earlier2 = (b - a) / (y - x), earlier1 = a - x * earlier2;
    ASSERT_NE(later1, earlier1);
    const auto solution = solve_linear_system({{1.0, x}, {1.0, y}}, {a, b});
    ASSERT_TRUE(solution);
    EXPECT_EQ(*solution, (std::vector<double>{later1, later2}));
    // A pivot below 1e-12 ends the solve; exactly 1e-12 does not.
    EXPECT_FALSE(solve_linear_system({{1.0, 2.0}, {2.0, 4.0}}, {1.0, 2.0}));
    EXPECT_FALSE(solve_linear_system({{1e-13}}, {1.0}));
    EXPECT_EQ(*solve_linear_system({{1e-12}}, {1e-12}), std::vector<double>{1.0});
    EXPECT_EQ(*solve_linear_system({}, {}), std::vector<double>{});
}

TEST(NeuralPanelTrend, ChangepointsWeightsAndDesignRows) {
    NeuralPanelConfig config;
    config.n_changepoints = 3;
    config.changepoints_range = 0.8;
    const auto c = place_changepoints(config);
    ASSERT_EQ(c.size(), 3u);
    EXPECT_DOUBLE_EQ(c[0], 0.2);
    EXPECT_DOUBLE_EQ(c[1], 0.4);
    EXPECT_DOUBLE_EQ(c[2], 0.6);
    config.changepoints_range = 7.0; // clamped to 1
    EXPECT_EQ(place_changepoints(config), (std::vector<double>{0.25, 0.5, 0.75}));
    config.n_changepoints = 0;
    EXPECT_TRUE(place_changepoints(config).empty());

    EXPECT_EQ(sample_weight(0, 3, true), 1.0);
    EXPECT_NEAR(sample_weight(1, 3, true), 0.5, 1e-15);
    EXPECT_EQ(sample_weight(2, 3, true), 0.0);
    EXPECT_EQ(sample_weight(0, 1, true), 1.0);
    EXPECT_EQ(sample_weight(2, 3, false), 1.0);

    EXPECT_EQ(trend_design_row(3, 5, std::vector<double>{0.2, 0.8}),
              (std::vector<double>{1.0, 0.75, 0.55, 0.0}));
    EXPECT_EQ(trend_design_row(0, 1, {}), (std::vector<double>{1.0, 0.0}));
}

core::ForecastFrame line_frame() {
    // a: 3 + 2i, b: 10 - i, hourly, eight rows each.
    std::vector<core::ForecastRow> rows;
    for (int i = 0; i < 8; ++i) {
        rows.push_back(core::ForecastRow::make("a", {i * 3600, 0}, {}, 3.0 + 2.0 * i));
        rows.push_back(core::ForecastRow::make("b", {i * 3600, 0}, {}, 10.0 - i));
    }
    return core::ForecastFrame::with_default_metadata(std::move(rows), core::Frequency::Hourly);
}

TEST(NeuralPanelTrend, GlobalFitOfOneLine) {
    std::vector<core::ForecastRow> rows;
    for (int i = 0; i < 6; ++i)
        rows.push_back(core::ForecastRow::make("a", {i * 3600, 0}, {}, 3.0 + 2.0 * i));
    const auto frame = core::ForecastFrame::with_default_metadata(std::move(rows), core::Frequency::Hourly);
    const StandardScaler scaler{4.0, 2.0};
    NeuralPanelConfig config;
    config.n_changepoints = 0;
    config.backend = cpu();
    NeuralPanelTrendState state;
    state.series_lengths["a"] = 6;
    fit_trend(frame, scaler, config, state);
    // Scaled targets (3 + 2i - 4) / 2 = -0.5 + 5 tau with tau = i / 5.
    ASSERT_EQ(state.global_trend_coefficients.size(), 2u);
    EXPECT_NEAR(state.global_level, -0.5, 1e-5);
    EXPECT_NEAR(state.global_slope, 5.0, 1e-5);
    EXPECT_EQ(state.global_level, state.global_trend_coefficients[0]);
    EXPECT_TRUE(state.local_trend_coefficients.empty());
    for (std::uint64_t t = 0; t < 6; ++t)
        EXPECT_NEAR(trend_at(state, config, "a", t), scaler.transform(3.0 + 2.0 * t), 1e-5);
    // A series without entries: tau 0, no correction.
    EXPECT_EQ(trend_at(state, config, "zzz", 4), state.global_trend_coefficients[0]);
}

TEST(NeuralPanelTrend, LocalCorrectionsFollowEachSeries) {
    const auto frame = line_frame();
    const StandardScaler scaler{0.0, 1.0};
    NeuralPanelConfig config;
    config.n_changepoints = 2;
    config.trend_mode = NeuralPanelGlobalLocalMode::Local;
    config.backend = cpu();
    NeuralPanelTrendState state;
    state.series_lengths = {{"a", 8}, {"b", 8}};
    fit_trend(frame, scaler, config, state);
    EXPECT_EQ(state.global_trend_coefficients.size(), 4u);
    ASSERT_EQ(state.local_trend_coefficients.size(), 2u);
    for (std::uint64_t t = 0; t < 8; ++t) {
        const double dt = static_cast<double>(t);
        EXPECT_NEAR(trend_at(state, config, "a", t), 3.0 + 2.0 * dt, 1e-4);
        EXPECT_NEAR(trend_at(state, config, "b", t), 10.0 - dt, 1e-4);
    }
    for (const std::string id : {"a", "b"}) {
        EXPECT_EQ(state.local_levels.at(id), state.local_trend_coefficients.at(id)[0]);
        EXPECT_EQ(state.local_slopes.at(id), state.local_trend_coefficients.at(id)[1]);
    }
    // Levels add up: global plus local intercept is the series' start.
    EXPECT_NEAR(state.global_level + state.local_levels.at("a"), 3.0, 1e-4);

    // Global mode leaves no local fields behind.
    config.trend_mode = NeuralPanelGlobalLocalMode::Global;
    fit_trend(frame, scaler, config, state);
    EXPECT_TRUE(state.local_trend_coefficients.empty());
    EXPECT_TRUE(state.local_levels.empty());
    EXPECT_TRUE(state.local_slopes.empty());
}

TEST(NeuralPanelTrend, EvaluationRules) {
    NeuralPanelTrendState state;
    state.trend_changepoints = {0.5};
    state.global_trend_coefficients = {1.0, 2.0, 4.0};
    state.series_lengths = {{"a", 5}};
    state.local_trend_coefficients = {{"a", {0.5, 0.0, 0.0, 8.0}}}; // longer than the global list
    state.global_level = 100.0;
    NeuralPanelConfig config;
    // tau = 3/4: (1 + 0.5) + 2 * 0.75 + 4 * 0.25; the fourth coefficient has no design entry.
    EXPECT_DOUBLE_EQ(trend_at(state, config, "a", 3), 1.5 + 1.5 + 1.0);
    config.trend = NeuralPanelTrend::Off;
    EXPECT_EQ(trend_at(state, config, "a", 3), 1.0);
    config.trend_mode = NeuralPanelGlobalLocalMode::Glocal;
    EXPECT_EQ(trend_at(state, config, "a", 3), 1.5);
    EXPECT_EQ(trend_at(state, config, "b", 3), 1.0);
    state.global_trend_coefficients.clear();
    EXPECT_EQ(trend_at(state, config, "b", 3), 100.0);
}

TEST(NeuralPanelTrend, AllZeroLocalSolutionLeavesNoEntry) {
    // All-zero targets: the global fit is zero and so is every local target, so the solve returns zeros.
    std::vector<core::ForecastRow> rows;
    for (int i = 0; i < 4; ++i)
        rows.push_back(core::ForecastRow::make("a", {i * 3600, 0}, {}, 0.0));
    const auto frame = core::ForecastFrame::with_default_metadata(std::move(rows), core::Frequency::Hourly);
    NeuralPanelConfig config;
    config.n_changepoints = 0;
    config.trend_mode = NeuralPanelGlobalLocalMode::Local;
    config.backend = cpu();
    NeuralPanelTrendState state;
    fit_trend(frame, StandardScaler{0.0, 1.0}, config, state);
    EXPECT_TRUE(state.local_trend_coefficients.empty());
    EXPECT_EQ(state.local_levels.at("a"), 0.0);
    EXPECT_EQ(state.local_slopes.at("a"), 0.0);
}

} // namespace
} // namespace zandrel::neural

namespace zandrel::neural {
namespace {

// Sizes no machine can hold are refused as allocation failures before any attempt.
TEST(NeuralPanelSizes, HostileSizesAreAllocationFailures) {
    NeuralPanelConfig config;
    config.n_changepoints = 1ull << 62;
    EXPECT_THROW(place_changepoints(config), std::bad_alloc);
    // 2e7 changepoints fit in memory, their 4e14-entry system does not: refused before any design row
    // (a row of 2e7 values per frame row) is laid out.
    std::vector<core::ForecastRow> rows;
    for (int i = 0; i < 3; ++i)
        rows.push_back(core::ForecastRow::make("a", {i * 86400, 0}, {}, double(i)));
    const auto frame = core::ForecastFrame::with_default_metadata(std::move(rows), core::Frequency::Daily);
    NeuralPanelTrendState state;
    state.trend_changepoints.assign(20'000'000, 0.5);
    EXPECT_THROW(fit_global_trend(frame, StandardScaler{0.0, 1.0}, config, state), std::bad_alloc);
    EXPECT_THROW(init_dense_layers(std::vector<std::uint64_t>{1ull << 40, 1ull << 30}, 0), std::bad_alloc);
    MlpState huge;
    huge.input_width = 1ull << 62;
    EXPECT_THROW(mlp_forward_row(huge, std::vector<double>{1.0}, testing::cpu()), std::bad_alloc);
}

} // namespace
} // namespace zandrel::neural

namespace zandrel::neural {
namespace {

struct Stop : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Many changepoints make every trend stage long; each looks for Ctrl-C as it goes.
TEST(NeuralPanelTrendInterrupts, EveryStageOfAWideTrendLooksForCtrlC) {
    // The frame is built first: building it looks for Ctrl-C too.
    std::vector<core::ForecastRow> rows;
    for (int i = 0; i < 600; ++i)
        rows.push_back(core::ForecastRow::make("a", {i * 86400, 0}, {}, double(i % 7)));
    const auto frame = core::ForecastFrame::with_default_metadata(std::move(rows), core::Frequency::Daily);
    struct Restore {
        ~Restore() { g_interrupt_check = nullptr; }
    } restore;
    g_interrupt_check = [] { throw Stop("stop"); };
    NeuralPanelConfig config;
    config.backend = testing::cpu();
    config.n_changepoints = 3'000'000;
    EXPECT_THROW(place_changepoints(config), Stop);
    // 400 parameters: the accumulation of 12 rows and the elimination each pass 1e6 steps of work.
    std::vector<std::vector<double>> x(12, std::vector<double>(400, 0.5));
    for (std::size_t j = 0; j < x.size(); ++j)
        x[j][j] = 2.0;
    const std::vector<double> y(12, 1.0), w(12, 1.0);
    EXPECT_THROW(fit_weighted_ridge(x, y, w, 1e-6, testing::cpu()), Stop);
    EXPECT_THROW(fit_weighted_ridge(x, y, w, 1e-6, kMetal), Stop);
    std::vector<std::vector<double>> identity(400, std::vector<double>(400, 0.0));
    for (std::size_t i = 0; i < 400; ++i)
        identity[i][i] = 1.0;
    EXPECT_THROW(solve_linear_system(identity, std::vector<double>(400, 1.0)), Stop);
    // The global fit over 600 rows of 2,002 values.
    NeuralPanelTrendState state;
    state.trend_changepoints.assign(2'000, 0.5);
    EXPECT_THROW(fit_global_trend(frame, StandardScaler{0.0, 1.0}, config, state), Stop);
    g_interrupt_check = nullptr;
    EXPECT_EQ(*solve_linear_system(identity, std::vector<double>(400, 1.0)), std::vector<double>(400, 1.0));
}

} // namespace
} // namespace zandrel::neural
