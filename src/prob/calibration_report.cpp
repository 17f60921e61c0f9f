#include "prob/calibration_report.h"

#include <cmath>
#include <vector>

#include "base/interrupt.h"
#include "core/booster/objective/interval_metrics.h"
#include "prob/checks.h"
#include "json/writer.h"

namespace zandrel::prob {

namespace {

// Three parallel columns of one group's rows, kept in input order so the core metrics receive them
// as aligned spans.
struct IntervalRows {
    std::vector<double> actual, lower, upper;
    void add(double a, double l, double u) {
        actual.push_back(a);
        lower.push_back(l);
        upper.push_back(u);
    }
};

// String keys pass through unchanged and integer keys become decimal text, so horizon 12 is
// written under the key "12".
template <class Key> void write_map(json::Writer& w, const std::map<Key, double>& map) {
    w.begin_object();
    for (const auto& [key, value] : map) {
        if constexpr (std::is_same_v<Key, std::string>)
            w.key(key);
        else
            w.key(std::to_string(key));
        w.f64(value);
    }
    w.end_object();
}

} // namespace

BenchmarkCalibrationReport
benchmark_calibration_report(std::span<const double> actual, std::span<const double> lower,
                             std::span<const double> upper, std::span<const std::uint64_t> horizons,
                             std::span<const std::string> spatial_blocks,
                             std::optional<double> residual_morans_i_after_calibration) {
    // These checks require actual, lower and upper to be finite, equally long and non-empty; the
    // two length checks below extend that length to horizons and spatial_blocks.
    validate_paired_values(actual, "actual", lower, "lower");
    validate_paired_values(actual, "actual", upper, "upper");
    if (horizons.size() != actual.size()) invalid("horizons length must match actual length");
    if (spatial_blocks.size() != horizons.size()) invalid("spatial_blocks length must match actual length");
    if (residual_morans_i_after_calibration && !std::isfinite(*residual_morans_i_after_calibration))
        invalid("residual_morans_i_after_calibration must be finite when provided");

    // std::map keeps each group's key sorted, so the report maps fill in ascending key order and
    // rows reach each group in input order.
    std::map<std::uint64_t, IntervalRows> by_horizon;
    std::map<std::string, IntervalRows> by_block;
    InterruptBudget budget;
    for (std::size_t i = 0; i < actual.size(); ++i) {
        budget.spend(32); // two ordered lookups
        by_horizon[horizons[i]].add(actual[i], lower[i], upper[i]);
        by_block[spatial_blocks[i]].add(actual[i], lower[i], upper[i]);
    }
    BenchmarkCalibrationReport report;
    // Every row may be a group of its own.
    for (const auto& [horizon, rows] : by_horizon) {
        // Charged per group plus its rows, since each metric scans the whole group.
        budget.spend(32 + rows.actual.size());
        report.coverage_by_horizon[horizon] = core::interval_coverage(rows.actual, rows.lower, rows.upper);
        report.width_by_horizon[horizon] = core::mean_interval_width(rows.lower, rows.upper);
    }
    for (const auto& [block, rows] : by_block) {
        budget.spend(32 + rows.actual.size());
        report.coverage_by_spatial_block[block] =
            core::interval_coverage(rows.actual, rows.lower, rows.upper);
    }
    report.residual_morans_i_after_calibration = residual_morans_i_after_calibration;
    return report;
}

std::string serialize(const BenchmarkCalibrationReport& report) {
    json::Writer w(json::Layout::Compact);
    w.begin_object();
    w.key("coverage_by_horizon");
    write_map(w, report.coverage_by_horizon);
    w.key("coverage_by_spatial_block");
    write_map(w, report.coverage_by_spatial_block);
    w.key("width_by_horizon");
    write_map(w, report.width_by_horizon);
    w.key("residual_morans_i_after_calibration");
    if (report.residual_morans_i_after_calibration)
        w.f64(*report.residual_morans_i_after_calibration);
    else
        w.null();
    w.end_object();
    return w.take();
}

} // namespace zandrel::prob
