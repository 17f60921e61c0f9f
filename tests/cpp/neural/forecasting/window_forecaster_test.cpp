/*
 * Exercises the windowed forecasting pipeline from windows to predictions, using daily frames
 * whose rows stay in the order written. A frame becomes a `WindowDataset` of training windows plus
 * one last window per series. The row kernels pool, standardise and narrow those windows, and
 * `TanhMlp` trains on them and predicts, on the host or on the metal backend. `WindowForecaster`
 * chains these steps: fit builds the scaler and network, and predict steps forward from each
 * series' anchor row.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "../support.h"
#include "core/forecasting/frame/frame.h"
#include "neural/forecasting/nbeats.h"
#include "neural/forecasting/tanh_mlp.h"
#include "neural/forecasting/window_dataset.h"
#include "neural/forecasting/window_kernels.h"

namespace zandrel::neural {
namespace {

using testing::core_error_text;
using testing::cpu;
using testing::error_text;

// Names metal as both requested and selected; tests using it expect results within 1e-5 of the
// same network run on `cpu()`, but not always equal.
const accelerator::BackendSelection kMetal{"metal", "metal", {"cpu", "metal"}};

// Day d lands d * 86400 seconds after a fixed base, so day 2 is base + 172800; the third argument
// is left empty.
core::ForecastRow row(const std::string& id, std::int64_t day, double target) {
    return core::ForecastRow::make(id, core::Timestamp{1704067200 + day * 86400, 0}, {}, target);
}

// Rows kept in the order given (frames read from JSON are taken as written).
core::ForecastFrame as_written(std::vector<core::ForecastRow> rows) {
    // Rows are assigned directly, with no sorting; the Daily frequency is what makes prediction
    // stamps advance by 86400 seconds per horizon step.
    core::ForecastFrame frame;
    frame.rows = std::move(rows);
    frame.frequency = core::Frequency::Daily;
    return frame;
}

// Value i becomes day i, so a series of n values spans days 0 to n - 1.
std::vector<core::ForecastRow> series(const std::string& id, const std::vector<double>& values) {
    std::vector<core::ForecastRow> rows;
    for (std::size_t i = 0; i < values.size(); ++i)
        rows.push_back(row(id, static_cast<std::int64_t>(i), values[i]));
    return rows;
}

// ---- windows

TEST(WindowDataset, CutsOneWindowPerValueAfterTheFirstInputSize) {
    // With input size 3 and four values only (1, 2, 3) -> 4 fits, and the forecasting window is
    // the final three values.
    const WindowDataset d = build_window_dataset(as_written(series("s", {1, 2, 3, 4})), 3);
    ASSERT_EQ(d.windows.size(), 1u);
    EXPECT_EQ(d.windows[0].series_id, "s");
    EXPECT_EQ(d.windows[0].inputs, (std::vector<double>{1, 2, 3}));
    EXPECT_EQ(d.windows[0].target, 4.0);
    EXPECT_EQ(d.last_windows.at("s"), (std::vector<double>{2, 3, 4}));
    EXPECT_EQ(d.frequency, core::Frequency::Daily);
}

// Windows come in the order series first appear (b before a), while `last_windows` iterates keyed
// by id, so "a" comes first although b was written first.
TEST(WindowDataset, WindowsFollowTheSeriesListAndTailsTheByteOrder) {
    auto rows = series("b", {1, 2, 3});
    for (auto& r : series("a", {10, 20, 30, 40}))
        rows.push_back(r);
    // Input size 2: b gives (1, 2) -> 3, and a gives (10, 20) -> 30 and (20, 30) -> 40, three
    // windows in all.
    const WindowDataset d = build_window_dataset(as_written(rows), 2);
    ASSERT_EQ(d.windows.size(), 3u);
    EXPECT_EQ(d.windows[0].series_id, "b");
    EXPECT_EQ(d.windows[0].target, 3.0);
    EXPECT_EQ(d.windows[1].series_id, "a");
    EXPECT_EQ(d.windows[1].inputs, (std::vector<double>{10, 20}));
    EXPECT_EQ(d.windows[2].inputs, (std::vector<double>{20, 30}));
    EXPECT_EQ(d.windows[2].target, 40.0);
    ASSERT_EQ(d.last_windows.size(), 2u);
    EXPECT_EQ(d.last_windows.begin()->first, "a");
    EXPECT_EQ(d.last_windows.at("b"), (std::vector<double>{2, 3}));
}

// a appears in two runs; the whole of a is windowed once per run, so its single window appears
// twice, while `last_windows` keeps one entry for a.
TEST(WindowDataset, ASeriesInTwoRunsIsWindowedTwice) {
    std::vector<core::ForecastRow> rows{row("a", 0, 1), row("a", 1, 2), row("b", 0, 7),
                                        row("b", 1, 8), row("b", 2, 9), row("a", 2, 3)};
    const WindowDataset d = build_window_dataset(as_written(rows), 2);
    ASSERT_EQ(d.windows.size(), 3u); // a: (1, 2) -> 3, b: (7, 8) -> 9, a again: (1, 2) -> 3
    EXPECT_EQ(d.windows[0].series_id, "a");
    EXPECT_EQ(d.windows[2].series_id, "a");
    EXPECT_EQ(d.windows[2].inputs, d.windows[0].inputs);
    EXPECT_EQ(d.last_windows.at("a"), (std::vector<double>{2, 3}));
}

// A series needs at least input_size + 1 rows; with x (3 rows) before y (1 row), the error names
// x, the first short series met, not the shortest.
TEST(WindowDataset, RefusesZeroInputSizeAndTheFirstShortSeries) {
    const auto frame = as_written(series("a", {1, 2, 3}));
    EXPECT_EQ(error_text([&] { build_window_dataset(frame, 0); }),
              "invalid argument: input_size must be positive");
    auto rows = series("long", {1, 2, 3, 4, 5});
    for (auto& r : series("x", {1, 2, 3}))
        rows.push_back(r);
    for (auto& r : series("y", {1}))
        rows.push_back(r);
    EXPECT_EQ(error_text([&] { build_window_dataset(as_written(rows), 3); }),
              "invalid argument: series 'x' needs more than 3 rows");
}

// ---- row kernels

TEST(WindowKernels, AveragePoolDividesEachChunkByItsOwnLength) {
    // The last chunk is divided by its own length: over 7 values with size 3 the chunks give 6/3,
    // 15/3 and 7/1; a size above the length gives one mean, size 1 changes nothing, and empty
    // input stays empty.
    EXPECT_EQ(average_pool(std::vector<double>{1, 2, 3, 4, 5, 6, 7}, 3), (std::vector<double>{2, 5, 7}));
    EXPECT_EQ(average_pool(std::vector<double>{1, 2, 3, 4, 5}, 2), (std::vector<double>{1.5, 3.5, 5}));
    EXPECT_EQ(average_pool(std::vector<double>{1, 2, 6}, 10), (std::vector<double>{3}));
    EXPECT_EQ(average_pool(std::vector<double>{4, 5}, 1), (std::vector<double>{4, 5}));
    EXPECT_TRUE(average_pool(std::vector<double>{}, 2).empty());
}

TEST(WindowKernels, StandardisedPairsScaleThenPool) {
    // Mean 1 and scale 2 map each value v to (v - 1) / 2, so 3 -> 1 and the target 13 -> 6.
    const std::vector<double> w{3, 5, 7, 9, 11};
    const StandardisedPair plain = standardised_training_pair(w, 13, 1.0, 2.0);
    EXPECT_EQ(plain.inputs, (std::vector<double>{1, 2, 3, 4, 5}));
    EXPECT_EQ(plain.target, 6.0);
    // Pooling by 2 applies after scaling, (1, 2) -> 1.5, (3, 4) -> 3.5, (5) -> 5, and leaves the
    // target unpooled.
    const StandardisedPair pooled = standardised_training_pair(w, 13, 1.0, 2.0, 2);
    EXPECT_EQ(pooled.inputs, (std::vector<double>{1.5, 3.5, 5}));
    EXPECT_EQ(pooled.target, 6.0);
    // The series input matches the training pair's inputs, so training and forecasting see
    // identically prepared windows.
    EXPECT_EQ(standardised_series_input(w, 1.0, 2.0), plain.inputs);
    EXPECT_EQ(standardised_series_input(w, 1.0, 2.0, 2), pooled.inputs);
}

TEST(WindowKernels, LeadingValuesNarrowTheFirstInputSizeValues) {
    // Only the first n values are narrowed to float; a shorter input is returned whole without an
    // error.
    EXPECT_EQ(leading_values_f32(std::vector<double>{0.1, 2, 3}, 2), (std::vector<float>{0.1f, 2.0f}));
    EXPECT_EQ(leading_values_f32(std::vector<double>{1, 2}, 5), (std::vector<float>{1.0f, 2.0f}));
}

// `w1` holds one row of input weights per hidden unit: unit 0 gets (0.5, -1.0) and unit 1 gets
// (2.0, 0.25).
TanhMlp small_network() {
    TanhMlp net;
    net.input_width = 2;
    net.hidden_size = 2;
    net.w1 = {0.5, -1.0, 2.0, 0.25};
    net.b1 = {0.1, -0.2};
    net.w2 = {1.5, -0.5};
    net.b2 = 0.3;
    net.backend = cpu();
    return net;
}

TEST(WindowKernels, PredictRowReadsTheFirstInputWidthValues) {
    const TanhMlp net = small_network();
    // x = (1, 2): unit 0 = tanh(0.1 + 0.5 - 2) = tanh(-1.4), unit 1 = tanh(-0.2 + 2 + 0.5) = tanh(2.3)
    const double want = 0.3 + (1.5 * std::tanh(-1.4) - 0.5 * std::tanh(2.3));
    // Values past `input_width` are ignored, a row shorter than it is refused, and with all
    // weights and hidden biases zero every tanh is 0, so the output is exactly `b2`.
    EXPECT_NEAR(tanh_mlp_predict_row(net, std::vector<double>{1, 2}), want, 1e-15);
    EXPECT_EQ(tanh_mlp_predict_row(net, std::vector<double>{1, 2, 9, 9, 9}),
              tanh_mlp_predict_row(net, std::vector<double>{1, 2}));
    EXPECT_EQ(error_text([&] { tanh_mlp_predict_row(net, std::vector<double>{1}); }),
              "invalid argument: NBEATS input is shorter than input_size");
    TanhMlp zero = net;
    std::fill(zero.w1.begin(), zero.w1.end(), 0.0);
    std::fill(zero.b1.begin(), zero.b1.end(), 0.0);
    std::fill(zero.w2.begin(), zero.w2.end(), 0.0);
    EXPECT_EQ(tanh_mlp_predict_row(zero, std::vector<double>{4, 5}), 0.3);
}

// The anchor is the last row of the id in frame order (index 2 for a), returned paired with its
// id; an unknown id yields no value.
TEST(WindowKernels, LastSeriesRowIsTheLastOfItsRowsInFrameOrder) {
    const auto frame = as_written({row("a", 0, 1), row("b", 0, 5), row("a", 1, 2), row("b", 1, 6)});
    const auto last = last_series_row(frame, "a");
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(last->first, "a");
    EXPECT_EQ(last->second.target, 2.0);
    EXPECT_EQ(last->second.timestamp, frame.rows[2].timestamp);
    EXPECT_FALSE(last_series_row(frame, "c").has_value());
}

// ---- network

TEST(TanhMlp, InitialWeightsFollowTheirPhase) {
    // Weights come from sines and cosines of multiples of the phase divided by the fan-in: `w1[0]`
    // uses 1 * 0.017, `w1[4]` uses 5 * 0.017, `w2` uses 3 * and 4 * 0.017; biases start at zero.
    const TanhMlp net = TanhMlp::create(3, 2, cpu(), 0.017);
    ASSERT_EQ(net.w1.size(), 6u);
    EXPECT_EQ(net.w1[0], std::sin(0.017) / 3.0);
    EXPECT_EQ(net.w1[4], std::sin(5 * 0.017) / 3.0); // unit 1, input 1
    EXPECT_EQ(net.b1, (std::vector<double>{0, 0}));
    EXPECT_EQ(net.w2, (std::vector<double>{std::cos(3 * 0.017) / 2.0, std::cos(4 * 0.017) / 2.0}));
    EXPECT_EQ(net.b2, 0.0);
}

TEST(TanhMlp, OneSgdStepByHand) {
    TanhMlp net = small_network();
    const std::vector<double> x{1, 2};
    const double a0 = std::tanh(-1.4), a1 = std::tanh(2.3);
    const double p = 0.3 + (a0 * 1.5 + a1 * -0.5);
    // e is the derivative of the squared error, 2 (p - target); each update is the learning rate
    // times its gradient.
    const double e = (p - 0.7) * 2, lr = 0.1, step = lr * e;
    // Hidden gradients use the output weights from before the step (1.5 and -0.5), so `w2` is
    // updated only after they are taken.
    const double g0 = e * 1.5 * (1 - a0 * a0) * lr, g1 = e * -0.5 * (1 - a1 * a1) * lr;
    net.train(x, std::vector<double>{0.7}, 1, lr);
    EXPECT_NEAR(net.b2, 0.3 - step, 1e-15);
    EXPECT_NEAR(net.w2[0], 1.5 - a0 * step, 1e-15);
    EXPECT_NEAR(net.w2[1], -0.5 - a1 * step, 1e-15);
    EXPECT_NEAR(net.b1[0], 0.1 - g0, 1e-15);
    EXPECT_NEAR(net.b1[1], -0.2 - g1, 1e-15);
    // `w1[1]` is unit 0's weight on input x1 = 2, and `w1[2]` is unit 1's weight on input x0 = 1.
    EXPECT_NEAR(net.w1[1], -1.0 - 2 * g0, 1e-15);
    EXPECT_NEAR(net.w1[2], 2.0 - 1 * g1, 1e-15);
}

TEST(TanhMlp, DeviceTrainingFollowsTheHostToSinglePrecision) {
    std::vector<double> inputs, targets;
    // Forty samples of three inputs each, flattened row after row, with one target per sample.
    for (int p = 0; p < 40; ++p) {
        for (int i = 0; i < 3; ++i)
            inputs.push_back(std::sin(0.3 * p + i));
        targets.push_back(std::cos(0.2 * p));
    }
    TanhMlp host = TanhMlp::create(3, 4, cpu(), 0.017);
    TanhMlp device = TanhMlp::create(3, 4, kMetal, 0.017);
    host.train(inputs, targets, 5, 0.05);
    device.train(inputs, targets, 5, 0.05);
    ASSERT_EQ(device.w1.size(), host.w1.size());
    for (std::size_t k = 0; k < host.w1.size(); ++k)
        EXPECT_NEAR(device.w1[k], host.w1[k], 1e-5);
    EXPECT_NEAR(device.b2, host.b2, 1e-5);
    // A `b2` that differs proves the metal path actually ran instead of falling back to the host.
    EXPECT_NE(device.b2, host.b2);
}

TEST(TanhMlp, DeviceFailureLeavesTheParameters) {
    TanhMlp net = TanhMlp::create(1, 2, kMetal, 0.017);
    const TanhMlp before = net;
    const std::vector<double> inputs{std::numeric_limits<double>::infinity()};
    // The infinite input is refused before any step, so every weight keeps its initial value.
    EXPECT_EQ(error_text([&] { net.train(inputs, std::vector<double>{1.0}, 3, 0.1); }),
              "invalid argument: tanh-MLP training inputs and targets must be finite and rectangular");
    EXPECT_EQ(net.w1, before.w1);
    EXPECT_EQ(net.w2, before.w2);
}

TEST(NBeatsForward, LargeBatchesRunTheDenseLayerAndAgreeToSinglePrecision) {
    // 64 rows x 16 inputs x 16 units = 16384 multiply-adds: the smallest batch that leaves the host.
    TanhMlp net = TanhMlp::create(16, 16, kMetal, 0.017);
    net.b1[3] = 0.2;
    net.b2 = -0.4;
    std::vector<std::vector<double>> rows;
    for (int r = 0; r < 64; ++r) {
        std::vector<double> row;
        for (int i = 0; i < 17; ++i) // one value beyond the width, ignored
            row.push_back(std::sin(r + 0.5 * i));
        rows.push_back(row);
    }
    const std::vector<double> device = nbeats_forward(net, rows);
    TanhMlp host = net;
    host.backend = cpu();
    const std::vector<double> exact = nbeats_forward(host, rows);
    ASSERT_EQ(device.size(), 64u);
    bool any_rounding = false;
    for (std::size_t r = 0; r < rows.size(); ++r) {
        EXPECT_EQ(exact[r], tanh_mlp_predict_row(host, rows[r]));
        EXPECT_NEAR(device[r], exact[r], 1e-5);
        // Each device result is exactly a float widened to double, i.e. computed in single
        // precision.
        EXPECT_EQ(device[r], static_cast<double>(static_cast<float>(device[r])));
        any_rounding = any_rounding || device[r] != exact[r];
    }
    EXPECT_TRUE(any_rounding);
    // Below the gate the device backend stays on the host in f64.
    const std::vector<std::vector<double>> few(rows.begin(), rows.begin() + 63);
    const std::vector<double> small = nbeats_forward(net, few);
    for (std::size_t r = 0; r < few.size(); ++r)
        EXPECT_EQ(small[r], exact[r]);
    // A short row is refused on the device path too.
    rows[5].resize(15);
    EXPECT_EQ(error_text([&] { nbeats_forward(net, rows); }),
              "invalid argument: NBEATS input is shorter than input_size");
}

// ---- the forecaster

WindowForecasterConfig config(std::uint64_t input_size, std::optional<std::uint64_t> pooling = std::nullopt) {
    // Three hidden units and four epochs on the cpu; unset pooling means the network reads all
    // `input_size` values.
    WindowForecasterConfig c;
    c.backend = cpu();
    c.input_size = input_size;
    c.hidden_size = 3;
    c.epochs = 4;
    c.pooling_size = pooling;
    return c;
}

TEST(WindowForecaster, NHiTSNetworkSeesThePooledWidth) {
    // The width is input_size divided by pooling, rounded up: 5/2 -> 3, 12/12 -> 1, 12/5 -> 3, and
    // no pooling keeps 7.
    EXPECT_EQ(WindowForecaster::create(config(5, 2)).network().input_width, 3u);
    EXPECT_EQ(WindowForecaster::create(config(12, 12)).network().input_width, 1u);
    EXPECT_EQ(WindowForecaster::create(config(12, 5)).network().input_width, 3u);
    EXPECT_EQ(WindowForecaster::create(config(7)).network().input_width, 7u);
    // Phases differ: the same width starts from other weights.
    EXPECT_NE(WindowForecaster::create(config(4, 1)).network().w1,
              WindowForecaster::create(config(4)).network().w1);
}

// A failed fit leaves the model as it was before: unfitted at first, and later with the network
// and scaler of the last good fit.
TEST(WindowForecaster, FailedFitsChangeNothing) {
    WindowForecaster model = WindowForecaster::create(config(2));
    const TanhMlp initial = model.network();
    const auto good = as_written(series("a", {1, 3, 2, 5, 4}));
    EXPECT_EQ(core_error_text([&] {
                  model.fit(as_written(series("a", {1, 2})));
              }),
              "invalid input: invalid argument: series 'a' needs more than 2 rows");
    EXPECT_FALSE(model.is_fitted());
    model.fit(good);
    EXPECT_TRUE(model.is_fitted());
    const TanhMlp trained = model.network();
    const auto scaler = model.scaler();
    EXPECT_NE(trained.w1, initial.w1);
    auto bad = series("a", {1, 2, 3});
    bad[1].target = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(core_error_text([&] { model.fit(as_written(bad)); }),
              "invalid input: invalid argument: scaler values must be finite");
    EXPECT_EQ(model.network().w1, trained.w1);
    EXPECT_EQ(model.scaler(), scaler);
}

TEST(WindowForecaster, ScalerCoversEveryRowNotOnlyTheWindows) {
    WindowForecaster model = WindowForecaster::create(config(2));
    // Values 1, 2, 3, 6 give mean 3 and a population scale of sqrt(14 / 4).
    model.fit(as_written(series("a", {1, 2, 3, 6})));
    // mean 3, population deviation sqrt((4 + 1 + 0 + 9) / 4)
    EXPECT_EQ(model.scaler()->mean, 3.0);
    EXPECT_EQ(model.scaler()->scale, std::sqrt(14.0 / 4.0));
}

TEST(WindowForecaster, PredictionsComeSeriesBySeriesWithAdvancedStamps) {
    // A pooled model reports "nhits"; predictions come grouped by id in order (a before b), each
    // with horizons 1..h stamped h days after that series' anchor.
    WindowForecaster model = WindowForecaster::create(config(2, 2));
    auto rows = series("b", {1, 2, 3, 5});
    for (auto& r : series("a", {9, 7, 8, 6, 7}))
        rows.push_back(r);
    model.fit(as_written(rows));
    const core::ForecastResult result = model.predict(2);
    ASSERT_EQ(result.predictions().size(), 4u);
    const auto& p = result.predictions();
    EXPECT_EQ(p[0].series_id, "a");
    EXPECT_EQ(p[0].model, "nhits");
    EXPECT_EQ(p[1].horizon, 2u);
    EXPECT_EQ(p[1].timestamp.seconds, rows.back().timestamp.seconds + 2 * 86400);
    EXPECT_EQ(p[2].series_id, "b");
    EXPECT_EQ(p[2].timestamp.seconds, rows[3].timestamp.seconds + 86400);
}

TEST(WindowForecaster, InterleavedSeriesAnchorOnTheirLastRowInFrameOrder) {
    // With input size 1 the anchor is the last row written, not the latest stamp: a anchors on day
    // 1 and predicts day 2, b on day 4 and predicts day 5.
    WindowForecaster model = WindowForecaster::create(config(1));
    // Rows as written: a on days 0, 2, 1 and b on days 5, 4; the anchors are the last rows, days 1 and 4.
    model.fit(as_written({row("a", 0, 1), row("b", 5, 4), row("a", 2, 2), row("b", 4, 6), row("a", 1, 3)}));
    const core::ForecastResult result = model.predict(1);
    const auto& p = result.predictions();
    ASSERT_EQ(p.size(), 2u);
    EXPECT_EQ(p[0].series_id, "a");
    EXPECT_EQ(p[0].timestamp.seconds, 1704067200 + 2 * 86400);
    EXPECT_EQ(p[1].timestamp.seconds, 1704067200 + 5 * 86400);
}

} // namespace
} // namespace zandrel::neural
