/*
 * Builds ForecastResult values and formats keys and level labels. create checks each prediction,
 * sorts them by key and rejects neighbours with the same key text. with_intervals and with_details
 * call the earlier constructor, then test each interval or detail, require its key text to match a
 * prediction, and sort and deduplicate it the same way. Ordering uses key_less on the fields,
 * while matching uses forecast_key_text, so both must agree on what counts as the same key. Every
 * pass spends from an InterruptBudget so long results can be stopped.
 */
#include "core/forecasting/frame/result.h"

#include "base/checked_sort.h"
#include "base/interrupt.h"
#include "core/error.h"
#include "json/number_format.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <string>

namespace zandrel::core {
namespace {

template <class Row> std::string key_text(const Row& r) {
    return forecast_key_text(r.series_id, r.timestamp, r.horizon, r.model);
}

template <class Row> std::string key_description(const Row& r) {
    return "series " + r.series_id + ", timestamp " + timestamp_display_text(r.timestamp) + ", horizon " +
           std::to_string(r.horizon) + ", model " + r.model;
}

// This is a template over two row types, so predictions, intervals and details share one ordering.
// Series ids and models are compared byte-wise, with model compared last.
template <class A, class B> bool key_less(const A& a, const B& b) {
    if (int c = a.series_id.compare(b.series_id); c != 0) return c < 0;
    if (a.timestamp != b.timestamp) return a.timestamp < b.timestamp;
    if (a.horizon != b.horizon) return a.horizon < b.horizon;
    return a.model.compare(b.model) < 0;
}

// The set of key texts lets intervals and details be checked against predictions with logarithmic
// lookups.
std::set<std::string> prediction_keys(const std::vector<ForecastPrediction>& predictions) {
    std::set<std::string> keys;
    InterruptBudget budget;
    for (const ForecastPrediction& p : predictions) {
        budget.spend(64); // a key's text and its place in the set
        keys.insert(key_text(p));
    }
    return keys;
}

bool finite_or_absent(const std::optional<double>& value) {
    return !value || std::isfinite(*value);
}

} // namespace

std::string forecast_key_text(std::string_view series_id, Timestamp timestamp, std::uint64_t horizon,
                              std::string_view model) {
    // The U+001F separators keep fields apart. Series "a" with horizon 3 and model "m" gives a,
    // the separator, the timestamp text, the separator, 3, the separator and m.
    std::string text(series_id);
    text += '\x1f';
    text += forecast_datetime_text(timestamp);
    text += '\x1f';
    text += std::to_string(horizon);
    text += '\x1f';
    text += model;
    return text;
}

std::string forecast_level_label(double level) {
    // 0.9 becomes 90, which is whole, giving "p90". 0.05 becomes 5, padded to "p05". 0.975 becomes
    // 97.5, which is not whole, so "%.6f" gives "0.975000", the trailing zeros are cut to "0.975",
    // and the point is replaced to give "0_975".
    const double percent = level * 100.0;
    const double whole = std::round(percent);
    // The tolerance absorbs floating error: 0.29 * 100.0 is 28.999999999999996 in doubles, and it
    // still labels as "p29".
    if (std::fabs(percent - whole) < 1e-9) {
        std::string digits = std::to_string(static_cast<long long>(whole));
        if (digits.size() < 2) digits.insert(0, 2 - digits.size(), '0');
        return "p" + digits;
    }
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.6f", level);
    std::string text(buffer);
    while (!text.empty() && text.back() == '0')
        text.pop_back();
    if (!text.empty() && text.back() == '.') text.pop_back();
    std::replace(text.begin(), text.end(), '.', '_');
    return text;
}

ForecastResult ForecastResult::join(std::vector<std::vector<ForecastPrediction>>&& parts, std::size_t total) {
    std::vector<ForecastPrediction> predictions;
    // total is used only to reserve; the parts are moved element by element in list order.
    predictions.reserve(total);
    InterruptBudget budget;
    for (std::vector<ForecastPrediction>& part : parts)
        for (ForecastPrediction& p : part) {
            budget.spend(64); // a move into fresh memory
            predictions.push_back(std::move(p));
        }
    return create(std::move(predictions));
}

ForecastResult ForecastResult::create(std::vector<ForecastPrediction> predictions) {
    // Empty input is rejected before any other check runs.
    if (predictions.empty()) raise_invalid_input("forecast result must contain at least one prediction");
    // Results are sized by horizons a caller chose: every pass over them looks for Ctrl-C as it goes.
    InterruptBudget budget;
    for (const ForecastPrediction& p : predictions) {
        budget.spend(1);
        if (p.horizon == 0) raise_invalid_input("forecast horizon values must be positive");
        if (!std::isfinite(p.mean)) raise_invalid_input("forecast means must be finite");
    }
    // After the sort, predictions with equal keys sit next to each other. The single pass over
    // neighbours below then finds any duplicate by comparing key texts.
    checked_stable_sort(predictions,
                        [](const ForecastPrediction& a, const ForecastPrediction& b) { return key_less(a, b); });
    for (std::size_t i = 1; i < predictions.size(); ++i) {
        budget.spend(256); // two keys' texts
        if (key_text(predictions[i - 1]) == key_text(predictions[i]))
            raise_invalid_input("duplicate forecast prediction for " + key_description(predictions[i]));
    }
    ForecastResult result;
    result.predictions_ = std::move(predictions);
    return result;
}

ForecastResult ForecastResult::with_intervals(std::vector<ForecastPrediction> predictions,
                                              std::vector<ForecastIntervalPrediction> intervals) {
    ForecastResult result = create(std::move(predictions));
    // The keys come from predictions that create has already validated.
    const std::set<std::string> keys = prediction_keys(result.predictions_);
    InterruptBudget budget;
    for (const ForecastIntervalPrediction& r : intervals) {
        budget.spend(64);
        if (r.horizon == 0) raise_invalid_input("forecast interval horizon values must be positive");
        // The negated form also rejects NaN, because every comparison with NaN is false. The
        // bounds 0 and 1 themselves are excluded.
        if (!(r.level > 0.0 && r.level < 1.0))
            raise_invalid_input("forecast interval levels must be finite and in (0, 1)");
        if (!std::isfinite(r.lower) || !std::isfinite(r.upper))
            raise_invalid_input("forecast interval bounds must be finite");
        if (r.lower > r.upper)
            raise_invalid_input("forecast interval lower bounds must not exceed upper bounds");
        if (!keys.contains(key_text(r)))
            raise_invalid_input("forecast interval has no matching prediction for " + key_description(r));
    }
    // Intervals are ordered by key and then by level, so the intervals of one prediction are
    // adjacent with ascending levels.
    checked_stable_sort(intervals, [](const ForecastIntervalPrediction& a, const ForecastIntervalPrediction& b) {
        if (key_less(a, b)) return true;
        if (key_less(b, a)) return false;
        return a.level < b.level;
    });
    for (std::size_t i = 1; i < intervals.size(); ++i) {
        budget.spend(256);
        const ForecastIntervalPrediction& r = intervals[i];
        // Levels within 1e-12 of each other count as the same level, so 0.9 and 0.9 + 1e-13 under
        // one key are rejected as duplicates.
        if (key_text(intervals[i - 1]) == key_text(r) && std::fabs(intervals[i - 1].level - r.level) < 1e-12)
            raise_invalid_input("duplicate forecast interval level " + json::format_plain_f64(r.level) +
                                " for " + key_description(r));
    }
    result.intervals_ = std::move(intervals);
    return result;
}

ForecastResult ForecastResult::with_details(std::vector<ForecastPrediction> predictions,
                                            std::vector<ForecastIntervalPrediction> intervals,
                                            std::vector<ForecastPredictionDetail> details) {
    // Every check of with_intervals and create applies before any detail is examined.
    ForecastResult result = with_intervals(std::move(predictions), std::move(intervals));
    const std::set<std::string> keys = prediction_keys(result.predictions_);
    InterruptBudget budget;
    for (const ForecastPredictionDetail& d : details) {
        budget.spend(64);
        if (d.horizon == 0) raise_invalid_input("forecast detail horizon values must be positive");
        if (!finite_or_absent(d.base_mean))
            raise_invalid_input("forecast detail base_mean values must be finite");
        if (!finite_or_absent(d.spatial_correction))
            raise_invalid_input("forecast detail spatial_correction values must be finite");
        if (!finite_or_absent(d.kriging_variance))
            raise_invalid_input("forecast detail kriging_variance values must be finite");
        // NaN has already been rejected by the finite check above. This test adds the rejection of
        // negative variances.
        if (d.kriging_variance && *d.kriging_variance < 0.0)
            raise_invalid_input("forecast detail kriging_variance values must be nonnegative");
        if (!keys.contains(key_text(d)))
            raise_invalid_input("forecast detail has no matching prediction for " + key_description(d));
    }
    // Details have no tie-breaker after the key. The duplicate pass below allows at most one
    // detail per prediction key.
    checked_stable_sort(details, [](const ForecastPredictionDetail& a, const ForecastPredictionDetail& b) {
        return key_less(a, b);
    });
    for (std::size_t i = 1; i < details.size(); ++i) {
        budget.spend(256);
        if (key_text(details[i - 1]) == key_text(details[i]))
            raise_invalid_input("duplicate forecast detail for " + key_description(details[i]));
    }
    result.details_ = std::move(details);
    return result;
}

bool operator==(const ForecastPrediction& a, const ForecastPrediction& b) {
    // Means are compared exactly with ==. create rejects NaN and infinite means, so a validated
    // prediction always equals itself.
    return a.series_id == b.series_id && a.timestamp == b.timestamp && a.horizon == b.horizon &&
           a.model == b.model && a.mean == b.mean;
}
bool operator==(const ForecastIntervalPrediction& a, const ForecastIntervalPrediction& b) {
    return a.series_id == b.series_id && a.timestamp == b.timestamp && a.horizon == b.horizon &&
           a.model == b.model && a.level == b.level && a.lower == b.lower && a.upper == b.upper;
}
bool operator==(const ForecastPredictionDetail& a, const ForecastPredictionDetail& b) {
    return a.series_id == b.series_id && a.timestamp == b.timestamp && a.horizon == b.horizon &&
           a.model == b.model && a.base_mean == b.base_mean && a.spatial_correction == b.spatial_correction &&
           a.kriging_variance == b.kriging_variance && a.selected_neighbors == b.selected_neighbors &&
           a.component_decomposition == b.component_decomposition && a.metadata == b.metadata;
}
bool operator==(const ForecastResult& a, const ForecastResult& b) {
    // All three vectors are compared element by element. The constructors leave them sorted by key
    // and reject duplicate keys, so predictions given in another input order still compare equal.
    return a.predictions_ == b.predictions_ && a.intervals_ == b.intervals_ && a.details_ == b.details_;
}

} // namespace zandrel::core
