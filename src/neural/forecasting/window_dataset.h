// Sliding-window training pairs of the window forecasters (N-BEATS, N-HiTS): every run of `input_size`
// consecutive targets of a series with the value that follows it, and the tail of every series, which
// starts a recursive forecast. Values are the frame's targets as stored; scaling is the forecasters' job.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/forecasting/frame/frame.h"

namespace zandrel::neural {

struct TrainingWindow {
    std::string series_id;
    std::vector<double> inputs; // input_size values, oldest first
    double target = 0.0;        // the value right after the last input
};

struct WindowDataset {
    // Grouped by the frame's series list (a series split into two runs is listed, and windowed, twice),
    // each group in row order.
    std::vector<TrainingWindow> windows;
    // Series id -> its last input_size targets, oldest first; keys in byte order.
    std::map<std::string, std::vector<double>> last_windows;
    core::Frequency frequency = core::Frequency::Hourly;
};

// InvalidArgument "input_size must be positive", or "series '{}' needs more than {} rows" for the first
// series, in series-list order, with input_size rows or fewer.
WindowDataset build_window_dataset(const core::ForecastFrame& frame, std::uint64_t input_size);

} // namespace zandrel::neural
