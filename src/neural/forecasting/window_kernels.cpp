/*
 * Evaluates a trained TanhMlp on one window and prepares windows for it. A window is standardised
 * with a given mean and scale and, for the pooled variant, averaged in chunks of k; the target is
 * only standardised. leading_values_f32 narrows a window's first values to f32. last_series_row
 * takes the last row of one series. None of these functions keeps state between calls.
 */
#include "neural/forecasting/window_kernels.h"

#include "neural/error.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace zandrel::neural {

double tanh_mlp_predict_row(const TanhMlp& network, std::span<const double> x) {
    const std::size_t n = static_cast<std::size_t>(network.input_width);
    if (x.size() < n) throw invalid_argument("NBEATS input is shorter than input_size");
    const std::size_t m = static_cast<std::size_t>(network.hidden_size);
    // Bounds the hidden loop by w2 as well as hidden_size, so the loop only indexes w2 entries
    // that exist.
    const std::size_t outputs = std::min(network.w2.size(), m);
    // -0.0 is the exact additive identity, so with no hidden units b2 + t returns b2 unchanged,
    // including its sign.
    double t = -0.0;
    for (std::size_t j = 0; j < outputs; ++j) {
        // Hidden unit j's weights are the contiguous block w1[j * n, j * n + n), matching the
        // unit-by-unit layout of TanhMlp::w1.
        const double* w = network.w1.data() + j * n;
        double s = -0.0;
        for (std::size_t k = 0; k < n; ++k)
            s += x[k] * w[k];
        t += std::tanh(network.b1[j] + s) * network.w2[j];
    }
    return network.b2 + t;
}

std::optional<std::pair<std::string, core::ForecastRow>> last_series_row(const core::ForecastFrame& frame,
                                                                         std::string series_id) {
    const std::vector<const core::ForecastRow*> rows = frame.rows_for_series(series_id);
    if (rows.empty()) return std::nullopt;
    // series_id was taken by value, so it is moved into the result; the row itself is copied out
    // of the frame.
    return std::pair{std::move(series_id), *rows.back()};
}

std::vector<double> average_pool(std::span<const double> values, std::uint64_t k) {
    const std::size_t n = values.size();
    std::vector<double> pooled;
    if (n == 0) return pooled;
    // A chunk longer than the window is the whole window; 0 (never passed) counts as 1 rather than hang.
    const std::size_t chunk = static_cast<std::size_t>(std::clamp<std::uint64_t>(k, 1, n));
    // Reserves ceil(n / chunk) outputs, e.g. n = 5 and chunk = 2 gives (5 + 1) / 2 = 3.
    pooled.reserve((n + chunk - 1) / chunk);
    // For n = 5 and chunk = 2 the chunks are [0,2), [2,4) and [4,5), and the last mean divides by
    // 1; k = 10 is clamped to 5, giving one mean of all five values.
    for (std::size_t begin = 0; begin < n; begin += chunk) {
        const std::size_t end = std::min(begin + chunk, n);
        double sum = 0.0;
        for (std::size_t i = begin; i < end; ++i)
            sum += values[i];
        pooled.push_back(sum / static_cast<double>(end - begin));
    }
    return pooled;
}

std::vector<double> standardised_series_input(std::span<const double> window, double mean, double scale) {
    std::vector<double> out(window.size());
    for (std::size_t i = 0; i < window.size(); ++i)
        out[i] = (window[i] - mean) / scale;
    return out;
}

std::vector<double> standardised_series_input(std::span<const double> window, double mean, double scale,
                                              std::uint64_t k) {
    // Pooling runs after standardising, so each pooled value is the mean of already-scaled values.
    return average_pool(standardised_series_input(window, mean, scale), k);
}

StandardisedPair standardised_training_pair(std::span<const double> window, double next, double mean,
                                            double scale) {
    return {standardised_series_input(window, mean, scale), (next - mean) / scale};
}

StandardisedPair standardised_training_pair(std::span<const double> window, double next, double mean,
                                            double scale, std::uint64_t k) {
    return {standardised_series_input(window, mean, scale, k), (next - mean) / scale};
}

std::vector<float> leading_values_f32(std::span<const double> window, std::uint64_t n) {
    // Narrows at most the window's length, so an n beyond the window yields only as many values as
    // the window has.
    const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(n, window.size()));
    std::vector<float> out(count);
    for (std::size_t i = 0; i < count; ++i)
        out[i] = static_cast<float>(window[i]);
    return out;
}

} // namespace zandrel::neural
