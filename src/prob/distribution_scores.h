// Scores of a predictive distribution given by a few quantiles: the CRPS approximation from quantile rows and
// the weighted interval score of a median with central intervals. Failures throw the core invalid-input
// error.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "accelerator/backend.h"
#include "prob/metrics.h"

namespace zandrel::prob {

// Prediction rows back to back: row r is values[offsets[r], offsets[r + 1]). Rows may differ in length until
// `validate_quantile_forecast` checks them.
struct PredictionRows {
    std::vector<double> values;
    std::vector<std::size_t> offsets{0};

    std::size_t rows() const { return offsets.size() - 1; }
    std::span<const double> row(std::size_t r) const {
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
    std::vector<double> lower;
    std::vector<double> upper;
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
