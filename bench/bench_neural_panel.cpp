// Times one training epoch of the neural panel forecaster's autoregressive network: n_lags 28, hidden layers
// [64, 64], n_forecasts 7 and 3 quantiles (21 outputs), over the windows of 200 daily series of 730 rows, on
// "cpu". The samples are built by the fit's own stages (scaler, trend, windows).
// Usage: bench_neural_panel [samples.f64] [epochs]  -- writes every sample as 28 inputs, 21 targets and its
// weight (float64) to the file, so bench_neural_panel_torch.py can train the same network on them.
//        bench_neural_panel fit <targets.f64> <epochs>  -- times the whole fit of the same model on the panel
// whose 200 x 730 targets (series by series, float64) are in the file: the native side of
// bench_neural_panel.py.
// Build: cmake --build build --target bench_neural_panel
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "neural/forecasting/panel_forecaster.h"
#include "neural/random.h"

using namespace zandrel;
using namespace zandrel::neural;

namespace {

constexpr int kSeries = 200, kRows = 730;

// The whole fit on the targets of the file, series s%03d daily from 2024-01-01.
int time_fit(const char* path, int epochs) {
    std::FILE* file = std::fopen(path, "rb");
    if (file == nullptr) {
        std::fprintf(stderr, "cannot read %s\n", path);
        return 1;
    }
    std::vector<double> targets(static_cast<std::size_t>(kSeries) * kRows);
    const std::size_t got = std::fread(targets.data(), 8, targets.size(), file);
    std::fclose(file);
    if (got != targets.size()) {
        std::fprintf(stderr, "%s holds %zu of %zu targets\n", path, got, targets.size());
        return 1;
    }
    std::vector<core::ForecastRow> panel;
    for (int s = 0; s < kSeries; ++s) {
        char id[16];
        std::snprintf(id, sizeof id, "s%03d", s);
        for (int i = 0; i < kRows; ++i)
            panel.push_back(core::ForecastRow::make(id, core::Timestamp{1704067200 + i * 86400LL, 0}, {},
                                                    targets[static_cast<std::size_t>(s) * kRows + i]));
    }
    const core::ForecastFrame frame =
        core::ForecastFrame::with_default_metadata(std::move(panel), core::Frequency::Daily);
    NeuralPanelConfig config;
    config.n_lags = 28;
    config.n_forecasts = 7;
    config.quantiles = {0.1, 0.5, 0.9};
    config.ar_layers = {64, 64};
    config.epochs = static_cast<std::uint64_t>(epochs);
    config.backend = {"cpu", "cpu", {"cpu"}};
    auto model = NeuralPanelForecaster::create(config);
    const auto start = std::chrono::steady_clock::now();
    model.fit(frame);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("fit_seconds %.6f\n", seconds);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc > 3 && std::string(argv[1]) == "fit") return time_fit(argv[2], std::stoi(argv[3]));
    const int series_count = kSeries, rows = kRows;
    NeuralPanelConfig config;
    config.n_lags = 28;
    config.n_forecasts = 7;
    config.quantiles = {0.1, 0.9};
    config.ar_layers = {64, 64};
    config.epochs = argc > 2 ? std::stoi(argv[2]) : 1;
    config.backend = {"cpu", "cpu", {"cpu"}};

    SplitMix64 rng{7};
    std::vector<core::ForecastRow> panel;
    for (int s = 0; s < series_count; ++s) {
        char id[16];
        std::snprintf(id, sizeof id, "s%03d", s);
        const double level = 50.0 + s % 17, slope = 0.01 * (s % 5);
        for (int i = 0; i < rows; ++i) {
            const double noise = static_cast<double>(rng.next() >> 11) * 0x1p-53 - 0.5;
            const double y = level + slope * i + 5.0 * std::sin(2.0 * M_PI * i / 7.0) + noise;
            panel.push_back(core::ForecastRow::make(id, core::Timestamp{1704067200 + i * 86400LL, 0}, {}, y));
        }
    }
    const core::ForecastFrame frame =
        core::ForecastFrame::with_default_metadata(std::move(panel), core::Frequency::Daily);

    // The fit's stages up to the networks: its samples are what the autoregressive network trains on.
    auto state = NeuralPanelForecaster::create(config);
    const NeuralPanelTrainingData data = prepare_training_data(frame, state.config);
    std::vector<double> targets;
    for (const auto& row : frame.rows)
        targets.push_back(row.target);
    state.scaler = StandardScaler::fit(targets);
    for (const std::string& id : data.series_ids)
        state.trend.series_lengths[id] = rows;
    fit_trend(frame, *state.scaler, state.config, state.trend);
    std::vector<MlpSample> samples = build_ar_samples(data.windows, state);
    const std::uint64_t outputs = state.config.quantiles.size() * config.n_forecasts;

    if (argc > 1) {
        std::FILE* file = std::fopen(argv[1], "wb");
        if (file == nullptr) {
            std::fprintf(stderr, "cannot write %s\n", argv[1]);
            return 1;
        }
        for (const MlpSample& s : samples) {
            std::fwrite(s.inputs.data(), 8, s.inputs.size(), file);
            std::fwrite(s.targets.data(), 8, s.targets.size(), file);
            std::fwrite(&s.weight, 8, 1, file);
        }
        std::fclose(file);
    }

    const auto start = std::chrono::steady_clock::now();
    const MlpState net = train_mlp(config.n_lags, outputs, config.ar_layers, std::move(samples), state.config,
                                   config.seed ^ 0xA71, config.backend);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("samples %zu\nepochs %llu\nseconds_per_epoch %.6f\nfirst_bias %.17g\n", data.windows.size(),
                static_cast<unsigned long long>(config.epochs), seconds / static_cast<double>(config.epochs),
                net.layers.back().biases[0]);
    return 0;
}
