// The calibration fields of a benchmark report: interval coverage and mean width per forecast horizon,
// coverage per spatial block, and a residual autocorrelation figure passed through.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>

namespace zandrel::prob {

struct BenchmarkCalibrationReport {
    std::map<std::uint64_t, double> coverage_by_horizon;
    std::map<std::string, double> coverage_by_spatial_block; // byte order
    std::map<std::uint64_t, double> width_by_horizon;
    std::optional<double> residual_morans_i_after_calibration;
};

BenchmarkCalibrationReport
benchmark_calibration_report(std::span<const double> actual, std::span<const double> lower,
                             std::span<const double> upper, std::span<const std::uint64_t> horizons,
                             std::span<const std::string> spatial_blocks,
                             std::optional<double> residual_morans_i_after_calibration);
// Compact JSON in field order; horizon keys are decimal strings in numeric order, non-finite numbers null.
std::string serialize(const BenchmarkCalibrationReport& report);

} // namespace zandrel::prob
