// Scores of a predictive distribution given by a few quantiles: the CRPS approximation from quantile rows and
// the weighted interval score of a median with central intervals. Failures throw the core invalid-input
// error.
#pragma once

#include <cstddef>
#include <span>
#include <utility>
#include <vector>

#include "accelerator/backend.h"
#include "prob/metrics.h"
#include "prob/values.h"

namespace zandrel::prob {

// Prediction rows back to back: row r is values[offsets[r], offsets[r + 1]), or, for a rectangular block,
// values[r * width, (r + 1) * width). Rows may differ in length until `validate_quantile_forecast` checks
// them.
struct PredictionRows {
    Values values;
    std::vector<std::size_t> offsets{0}; // empty for a rectangular block
    std::size_t block_rows = 0, width = 0;

    static PredictionRows rectangular(Values values, std::size_t rows, std::size_t width) {
        PredictionRows out;
        out.values = std::move(values);
        out.offsets.clear();
        out.block_rows = rows;
        out.width = width;
        return out;
    }
    std::size_t rows() const { return offsets.empty() ? block_rows : offsets.size() - 1; }
    std::span<const double> row(std::size_t r) const {
        if (offsets.empty()) return std::span<const double>(values).subspan(r * width, width);
        return std::span<const double>(values).subspan(offsets[r], offsets[r + 1] - offsets[r]);
    }
    void push_row(std::span<const double> row) {
        values.insert(values.end(), row.begin(), row.end());
        offsets.push_back(values.size());
    }
};

// A central 1 - alpha interval per row.
struct CentralInterval {
    double alpha = 0.0;
    Values lower;
    Values upper;
};

// Once this passes, `predictions.values` is the row-major N x L block of predicted quantiles.
void validate_quantile_forecast(std::span<const double> actual, std::span<const double> quantiles,
                                const PredictionRows& predictions);
// actual_i - q_ij for every row and level, row-major, from the affine kernel of the selected backend; for a
// forecast that passed the checks.
std::vector<double> forecast_residuals(const accelerator::BackendSelection& selection,
                                       std::span<const double> actual, const PredictionRows& predictions);
double crps_approximation(std::span<const double> actual, std::span<const double> quantiles,
                          const PredictionRows& predictions, BackendName backend);
double weighted_interval_score(std::span<const double> actual, std::span<const double> median,
                               std::span<const CentralInterval> intervals, BackendName backend);

} // namespace zandrel::prob
