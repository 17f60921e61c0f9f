#include "neural/forecasting/window_dataset.h"

#include "base/interrupt.h"
#include "neural/error.h"

#include <cstddef>
#include <string_view>
#include <unordered_map>

namespace zandrel::neural {

WindowDataset build_window_dataset(const core::ForecastFrame& frame, std::uint64_t input_size) {
    if (input_size == 0) throw invalid_argument("input_size must be positive");
    // The targets of every series in row order, gathered in one pass (a series' rows need not be adjacent).
    std::unordered_map<std::string_view, std::vector<double>> targets;
    InterruptBudget budget;
    for (const core::ForecastRow& row : frame.rows) {
        budget.spend(64); // a hashed look-up
        targets[row.series_id].push_back(row.target);
    }
    WindowDataset dataset;
    for (const std::string& id : frame.series_ids()) {
        check_interrupt();
        const std::vector<double>& values = targets[id];
        const std::size_t n = values.size();
        if (n <= input_size)
            throw invalid_argument("series '" + id + "' needs more than " + std::to_string(input_size) +
                                   " rows");
        const std::size_t width = static_cast<std::size_t>(input_size);
        for (std::size_t j = width; j < n; ++j) {
            budget.spend(width + 64); // a window is a copy of `width` values and of the id
            dataset.windows.push_back(TrainingWindow{
                id, std::vector<double>(values.begin() + (j - width), values.begin() + j), values[j]});
        }
        dataset.last_windows[id] = std::vector<double>(values.end() - width, values.end());
    }
    dataset.frequency = frame.frequency;
    return dataset;
}

} // namespace zandrel::neural
