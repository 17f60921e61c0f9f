// Rolling-origin folds of a forecast frame and the actual-value records built from a fold's rows. Folds
// follow the panel's distinct timestamps across every series; each trains on a window ending at its origin
// and validates on the `horizon` timestamps after it.
#pragma once

#include "core/forecasting/frame/frame.h"
#include "core/forecasting/frame/timestamp.h"

#include "json/fwd.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zandrel::core {

// An observed value keyed like a forecast.
struct ForecastActual {
    std::string series_id;
    Timestamp timestamp;
    std::uint64_t horizon = 0;
    double value = 0.0;
};

struct ForecastFoldMetadata {
    Timestamp origin_timestamp;
    std::uint64_t train_size = 0;
    std::uint64_t validation_size = 0;
    std::uint64_t train_timestamp_count = 0;
    std::uint64_t validation_timestamp_count = 0;
    std::uint64_t series_count = 0;
};

struct ForecastFold {
    std::string fold_id;
    std::vector<std::uint64_t> train_indices;
    std::vector<std::uint64_t> validation_indices;
    Timestamp train_start;
    Timestamp train_end;
    Timestamp validation_start;
    Timestamp validation_end;
    std::uint64_t horizon = 0;
    std::uint64_t step = 0;
    ForecastFoldMetadata metadata;
};

enum class SplitWindow : std::uint8_t { Expanding, Sliding };

struct RollingOriginSplitter {
    std::uint64_t horizon = 1;
    std::uint64_t step = 1;
    std::uint64_t min_train_size = 1;
    std::optional<std::uint64_t> max_train_size;
    std::optional<std::uint64_t> n_splits;
    SplitWindow window = SplitWindow::Expanding;

    // Checks the settings; the first failed check is invalid input.
    static RollingOriginSplitter create(std::uint64_t horizon, std::uint64_t step,
                                        std::uint64_t min_train_size,
                                        std::optional<std::uint64_t> max_train_size,
                                        std::optional<std::uint64_t> n_splits, SplitWindow window);
    static RollingOriginSplitter expanding(std::uint64_t horizon, std::uint64_t min_train_size);
    static RollingOriginSplitter sliding(std::uint64_t horizon, std::uint64_t min_train_size,
                                         std::uint64_t max_train_size);

    // The folds in origin order, numbered after the last `n_splits` were kept. Only rows are read.
    std::vector<ForecastFold> split(const ForecastFrame& frame) const;
};

// One actual per row position, in the order given; a timestamp's horizon is its 1-based rank among the
// distinct timestamps of those rows. Positions outside the frame are invalid input.
std::vector<ForecastActual> validation_keys(const ForecastFrame& frame,
                                            const std::vector<std::uint64_t>& rows);
// One actual per row position with horizon 1.
std::vector<ForecastActual> select_rows(const ForecastFrame& frame, const std::vector<std::uint64_t>& rows);

// Compact JSON texts.
std::string forecast_fold_json(const ForecastFold& fold);
std::string forecast_fold_metadata_json(const ForecastFoldMetadata& metadata);

const json::RecordDesc& json_record(const ForecastFoldMetadata*);
const json::RecordDesc& json_record(const ForecastFold*);

} // namespace zandrel::core
