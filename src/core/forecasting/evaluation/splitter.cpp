// Fold arithmetic over the sorted distinct timestamps: origins min_train_size, +step, ... while a full
// validation window fits. Every sum is bounded by the timestamp count before it is formed, so huge settings
// end the walk instead of wrapping.
#include "core/forecasting/evaluation/splitter.h"

#include "base/allocation.h"
#include "base/interrupt.h"
#include "core/error.h"
#include "core/forecasting/frame/row_blocks.h"

#include <algorithm>
#include <set>
#include <string_view>

namespace zandrel::core {
namespace {

// Pads the index to at least four digits with leading zeros, so position 7 becomes "fold_0007";
// 12345 keeps all five digits as "fold_12345".
std::string fold_id(std::size_t position) {
    std::string digits = std::to_string(position);
    if (digits.size() < 4) digits.insert(0, 4 - digits.size(), '0');
    return "fold_" + digits;
}

// A bounds-checked row lookup. An index past the end raises invalid input instead of reading
// outside the vector.
const ForecastRow& row_at(const ForecastFrame& frame, std::uint64_t position) {
    if (position >= frame.rows.size())
        raise_invalid_input("row index " + std::to_string(position) + " is outside the frame of " +
                            std::to_string(frame.rows.size()) + " rows");
    return frame.rows[static_cast<std::size_t>(position)];
}

// `start`, `end` and `horizon` index `ts`, not rows. For example, with start 0, end 6 and horizon
// 2, training covers ts[0..5] and validation covers ts[6..7]. `split` always passes 1 <= end and
// end + horizon <= ts.size(), so each `ts` access below is in range.
ForecastFold build_fold(const ForecastFrame& frame, const std::vector<Timestamp>& ts, std::size_t start,
                        std::size_t end, std::uint64_t horizon, std::uint64_t step) {
    const std::size_t validation_last = end + static_cast<std::size_t>(horizon) - 1;
    ForecastFold fold;
    // The windows are contiguous runs of the sorted distinct timestamps, so membership is a range test.
    std::set<std::string_view> validation_series;
    // Row indices are recorded in frame order. A row before ts[start] or after ts[validation_last]
    // goes into neither list.
    for (std::size_t k = 0; k < frame.rows.size(); ++k) {
        check_interrupt_at_row(k);
        const ForecastRow& row = frame.rows[k];
        if (row.timestamp >= ts[start] && row.timestamp <= ts[end - 1]) {
            fold.train_indices.push_back(k);
        } else if (row.timestamp >= ts[end] && row.timestamp <= ts[validation_last]) {
            fold.validation_indices.push_back(k);
            // The views point into the frame's own series ids, so the set is valid only while
            // `frame` lives. It counts distinct series in validation only.
            validation_series.insert(row.series_id);
        }
    }
    if (!(ts[end - 1] < ts[end]))
        raise_invalid_input(
            "forecast split leakage: max(train timestamp) must be < min(validation timestamp)");
    fold.train_start = ts[start];
    fold.train_end = ts[end - 1];
    fold.validation_start = ts[end];
    fold.validation_end = ts[validation_last];
    fold.horizon = horizon;
    fold.step = step;
    ForecastFoldMetadata& m = fold.metadata;
    // The origin is the last training timestamp, not the first validation one.
    m.origin_timestamp = ts[end - 1];
    m.train_size = fold.train_indices.size();
    m.validation_size = fold.validation_indices.size();
    // These count distinct timestamps rather than rows; the validation window is always exactly
    // `horizon` timestamps wide.
    m.train_timestamp_count = end - start;
    m.validation_timestamp_count = horizon;
    m.series_count = validation_series.size();
    return fold;
}

} // namespace

// The checks run in this order and the first one that fails raises. `split` reads
// `max_train_size`, not `window`, when it picks a fold's training start.
RollingOriginSplitter RollingOriginSplitter::create(std::uint64_t horizon, std::uint64_t step,
                                                    std::uint64_t min_train_size,
                                                    std::optional<std::uint64_t> max_train_size,
                                                    std::optional<std::uint64_t> n_splits,
                                                    SplitWindow window) {
    if (horizon == 0) raise_invalid_input("forecast horizon must be positive");
    if (step == 0) raise_invalid_input("rolling-origin step must be positive");
    if (min_train_size == 0) raise_invalid_input("min_train_size must be positive");
    if (max_train_size && *max_train_size < min_train_size)
        raise_invalid_input("max_train_size must be greater than or equal to min_train_size");
    if (!max_train_size && window == SplitWindow::Sliding)
        raise_invalid_input("sliding forecast windows require max_train_size");
    if (n_splits && *n_splits == 0) raise_invalid_input("n_splits must be positive when provided");
    return RollingOriginSplitter{horizon, step, min_train_size, max_train_size, n_splits, window};
}

// Step 1, every fold kept, and the training window always starts at the first timestamp.
RollingOriginSplitter RollingOriginSplitter::expanding(std::uint64_t horizon, std::uint64_t min_train_size) {
    return create(horizon, 1, min_train_size, std::nullopt, std::nullopt, SplitWindow::Expanding);
}

// Step 1 and every fold kept. Training spans at most `max_train_size` timestamps, so it grows
// until it reaches that size and then slides.
RollingOriginSplitter RollingOriginSplitter::sliding(std::uint64_t horizon, std::uint64_t min_train_size,
                                                     std::uint64_t max_train_size) {
    return create(horizon, 1, min_train_size, max_train_size, std::nullopt, SplitWindow::Sliding);
}

// Timestamps are pooled across all series, so a fold's windows are the same calendar range for
// every series.
std::vector<ForecastFold> RollingOriginSplitter::split(const ForecastFrame& frame) const {
    std::vector<Timestamp> ts;
    {
        std::set<Timestamp> distinct;
        for (std::size_t k = 0; k < frame.rows.size(); ++k) {
            check_interrupt_at_row(k);
            distinct.insert(frame.rows[k].timestamp);
        }
        ts.assign(distinct.begin(), distinct.end());
    }
    const std::uint64_t count = ts.size();
    // At least one training timestamp must precede the horizon, so 3 distinct timestamps with
    // horizon 3 are rejected.
    if (count <= horizon)
        raise_invalid_input("rolling-origin split requires more than " + std::to_string(horizon) +
                            " distinct timestamps for horizon " + std::to_string(horizon) + ", got " +
                            std::to_string(count));
    // The training ends e with e + horizon <= count, i.e. e <= last_end; none when min_train_size exceeds it.
    const std::uint64_t last_end = count - horizon;
    std::vector<std::uint64_t> ends;
    if (min_train_size <= last_end) {
        // For example, count 10 and horizon 2 give last_end 8. Then min_train_size 3 and step 2
        // give (8-3)/2+1 = 3 folds, ending at 3, 5 and 7. With n_splits 2, k starts at 1, so the
        // latest two (5 and 7) are kept.
        const std::uint64_t fold_count = (last_end - min_train_size) / step + 1;
        const std::uint64_t kept = n_splits ? std::min(*n_splits, fold_count) : fold_count;
        checked_reserve(ends, kept);
        for (std::uint64_t k = fold_count - kept; k < fold_count; ++k)
            ends.push_back(min_train_size + k * step); // <= last_end, no wrap
    }
    // `kept` is at least 1 whenever `fold_count` is, because `create` rejects n_splits 0. So this
    // fires only when min_train_size exceeds last_end.
    if (ends.empty())
        raise_invalid_input("rolling-origin split produced no folds: " + std::to_string(count) +
                            " timestamps cannot satisfy min_train_size " + std::to_string(min_train_size) +
                            " and horizon " + std::to_string(horizon));
    std::vector<ForecastFold> folds;
    folds.reserve(ends.size());
    for (const std::uint64_t end : ends) {
        check_interrupt(); // each fold is a pass over every row
        // With end 7 and max_train_size 4, start is 3 and training covers ts[3..6]. A cap larger
        // than `end` clamps start to 0.
        const std::uint64_t start = max_train_size ? end - std::min(*max_train_size, end) : 0;
        folds.push_back(build_fold(frame, ts, static_cast<std::size_t>(start), static_cast<std::size_t>(end),
                                   horizon, step));
        // Ids are numbered from 0 after trimming, so the first kept fold is always fold_0000.
        folds.back().fold_id = fold_id(folds.size() - 1);
    }
    return folds;
}

// For example, rows at t5, t6, t5 get horizons 1, 2, 1. The ranks are relative to these rows only,
// not to the whole frame.
std::vector<ForecastActual> validation_keys(const ForecastFrame& frame,
                                            const std::vector<std::uint64_t>& rows) {
    std::set<Timestamp> distinct;
    // This first pass validates every position through `row_at`, which is why the second pass can
    // index `frame.rows` directly.
    for (std::size_t k = 0; k < rows.size(); ++k) {
        check_interrupt_at_row(k);
        distinct.insert(row_at(frame, rows[k]).timestamp);
    }
    const std::vector<Timestamp> order(distinct.begin(), distinct.end());
    std::vector<ForecastActual> actuals;
    actuals.reserve(rows.size());
    for (const std::uint64_t position : rows) {
        check_interrupt_at_row(actuals.size());
        const ForecastRow& row = frame.rows[static_cast<std::size_t>(position)];
        // Every row's timestamp is in `order`, so `lower_bound` lands on it exactly and the rank
        // is its 0-based position.
        const auto rank = std::lower_bound(order.begin(), order.end(), row.timestamp) - order.begin();
        actuals.push_back({row.series_id, row.timestamp, static_cast<std::uint64_t>(rank) + 1, row.target});
    }
    return actuals;
}

// Positions are bounds-checked and kept in the given order, and a repeated position yields a
// repeated actual.
std::vector<ForecastActual> select_rows(const ForecastFrame& frame, const std::vector<std::uint64_t>& rows) {
    std::vector<ForecastActual> actuals;
    actuals.reserve(rows.size());
    for (const std::uint64_t position : rows) {
        check_interrupt_at_row(actuals.size());
        const ForecastRow& row = row_at(frame, position);
        actuals.push_back({row.series_id, row.timestamp, 1, row.target});
    }
    return actuals;
}

} // namespace zandrel::core
