// Forecast accuracy and the competition scores. Sums run in input order; the MASE scales pool over series in
// ascending id order so that no result depends on hashing.
#include "core/forecasting/evaluation/metrics.h"

#include "base/checked_sort.h"
#include "core/error.h"
#include "core/forecasting/frame/row_blocks.h"
#include "core/utilities/text.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace zandrel::core {
namespace {

// Identifies one forecast cell by series, timestamp and horizon. series_id is a view into the
// prediction or actual it came from, so a key must not outlive those vectors.
struct MatchKey {
    std::string_view series_id;
    Timestamp timestamp;
    std::uint64_t horizon = 0;
    friend bool operator==(const MatchKey&, const MatchKey&) = default;
};

// Starts from the series id's hash and folds in the timestamp seconds, nanoseconds and horizon in
// that order, so each part affects the bucket.
struct MatchKeyHash {
    std::size_t operator()(const MatchKey& k) const noexcept {
        std::size_t h = std::hash<std::string_view>{}(k.series_id);
        const auto mix = [&h](std::uint64_t v) {
            h ^= std::hash<std::uint64_t>{}(v) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
        };
        mix(static_cast<std::uint64_t>(k.timestamp.seconds));
        mix(k.timestamp.nanos);
        mix(k.horizon);
        return h;
    }
};

// Builds the text naming a key, used by the duplicate, missing and unmatched error messages.
std::string key_text(const MatchKey& k) {
    return "series " + std::string(k.series_id) + ", timestamp " + timestamp_display_text(k.timestamp) +
           ", horizon " + std::to_string(k.horizon);
}

// Returns the mean absolute seasonal difference of the training actuals, pooled over series. Rows
// are grouped by series id in ascending order, sorted by timestamp, and each row is compared with
// the row seasonality positions later. Example: seasonality 1 with values 1, 3, 2 gives (2 + 1) /
// 2 = 1.5.
double mase_scale(const std::vector<ForecastActual>& training, std::uint64_t seasonality) {
    if (seasonality == 0) raise_invalid_input("MASE seasonality must be positive");
    if (training.empty()) raise_invalid_input("MASE requires training actuals");
    std::map<std::string_view, std::vector<const ForecastActual*>> by_series;
    for (std::size_t k = 0; k < training.size(); ++k) {
        check_interrupt_at_row(k);
        const ForecastActual& a = training[k];
        if (!std::isfinite(a.value)) raise_invalid_input("training actual values must be finite");
        by_series[a.series_id].push_back(&a);
    }
    double sum = 0.0;
    std::uint64_t count = 0;
    InterruptBudget budget;
    for (auto& [id, values] : by_series) {
        budget.spend(16 + values.size()); // as many series as rows, or one of them all
        // The stable sort keeps rows with equal timestamps in input order, so the differences do
        // not depend on the sort.
        checked_stable_sort(values, [](const ForecastActual* x, const ForecastActual* y) {
            return x->timestamp < y->timestamp;
        });
        // A series with no more rows than the seasonality adds neither differences nor count, but
        // its values were still checked for finiteness above.
        if (values.size() <= seasonality) continue;
        const std::size_t s = static_cast<std::size_t>(seasonality);
        for (std::size_t i = 0; i + s < values.size(); ++i) {
            check_interrupt_at_row(i);
            sum += std::abs(values[i + s]->value - values[i]->value);
        }
        count += values.size() - s;
    }
    // This is raised when every series is too short, for example seasonality 7 with no series
    // above 7 rows.
    if (count == 0) raise_invalid_input("MASE requires more training rows than the seasonality");
    const double scale = sum / static_cast<double>(count);
    // An entirely flat history would make MASE divide by zero, so it is rejected here.
    if (scale == 0.0) raise_invalid_input("MASE scale must be non-zero");
    return scale;
}

// Zero passes, while NaN and infinities fail because they are not finite.
bool finite_non_negative(double v) {
    return std::isfinite(v) && v >= 0.0;
}

} // namespace

// Matches each actual to exactly one prediction by series, timestamp and horizon, then averages
// the errors. The error is forecast minus actual, so a positive bias means over-forecasting.
// Duplicates on either side, an actual without a forecast, and a forecast without an actual are
// all invalid input.
ForecastMetricSet evaluate_forecast_metrics(const ForecastResult& forecast,
                                            const std::vector<ForecastActual>& actuals,
                                            const std::vector<ForecastActual>& training_actuals,
                                            std::optional<std::uint64_t> mase_seasonality) {
    if (actuals.empty()) raise_invalid_input("forecast metrics require at least one actual value");
    const std::vector<ForecastPrediction>& predictions = forecast.predictions();
    // Indexes each prediction by its key first, so each actual is found in constant expected time.
    std::unordered_map<MatchKey, std::size_t, MatchKeyHash> by_key;
    by_key.reserve(predictions.size());
    for (std::size_t k = 0; k < predictions.size(); ++k) {
        check_interrupt_at_row(k);
        const ForecastPrediction& p = predictions[k];
        const MatchKey key{p.series_id, p.timestamp, p.horizon};
        if (!by_key.emplace(key, k).second) raise_invalid_input("duplicate forecast for " + key_text(key));
    }
    std::unordered_set<MatchKey, MatchKeyHash> seen;
    seen.reserve(actuals.size());
    double abs_error = 0.0, error = 0.0, squared_error = 0.0, abs_actual = 0.0, smape_sum = 0.0;
    std::uint64_t smape_count = 0;
    for (std::size_t k = 0; k < actuals.size(); ++k) {
        check_interrupt_at_row(k);
        const ForecastActual& a = actuals[k];
        if (!std::isfinite(a.value)) raise_invalid_input("actual forecast values must be finite");
        const MatchKey key{a.series_id, a.timestamp, a.horizon};
        if (!seen.insert(key).second) raise_invalid_input("duplicate actual for " + key_text(key));
        const auto found = by_key.find(key);
        if (found == by_key.end()) raise_invalid_input("missing forecast for " + key_text(key));
        const double f = predictions[found->second].mean;
        const double e = f - a.value;
        abs_error += std::abs(e);
        error += e;
        squared_error += e * e;
        abs_actual += std::abs(a.value);
        // sMAPE skips pairs where forecast and actual are both zero and averages over the rest.
        // For example, actual 0 with forecast 0 is skipped, while actual 2 with forecast 1 adds 2
        // * 1 / 3, about 0.667.
        const double denominator = std::abs(f) + std::abs(a.value);
        if (denominator > 0.0) {
            smape_sum += 2.0 * std::abs(e) / denominator;
            ++smape_count;
        }
    }
    // Each actual matched a distinct prediction, so a size difference means some prediction has no
    // actual. The rescan reports the first such prediction in prediction order.
    if (seen.size() != by_key.size()) {
        for (std::size_t k = 0; k < predictions.size(); ++k) {
            check_interrupt_at_row(k);
            const ForecastPrediction& p = predictions[k];
            const MatchKey key{p.series_id, p.timestamp, p.horizon};
            if (!seen.contains(key))
                raise_invalid_input("forecast has no matching actual for " + key_text(key));
        }
    }
    // n is positive because empty actuals were rejected at the start.
    const double n = static_cast<double>(actuals.size());
    ForecastMetricSet m;
    m.mae = abs_error / n;
    m.bias = error / n;
    m.rmse = std::sqrt(squared_error / n);
    const double mean_abs_actual = abs_actual / n;
    // The mean absolute actual normalises the RMSE. With all-zero actuals it is left unset when
    // every error is zero; otherwise it divides by 1e-12 and becomes very large.
    if (mean_abs_actual > 0.0)
        m.normalized_rmse = m.rmse / mean_abs_actual;
    else if (squared_error != 0.0) // NaN counts as non-zero
        m.normalized_rmse = m.rmse / 1e-12;
    // WAPE is total absolute error over total absolute actual, so errors 1 and 3 on actuals 10 and
    // 10 give 0.2, and all-zero actuals give 0.
    m.wape = abs_actual > 0.0 ? abs_error / abs_actual : 0.0;
    m.smape = smape_count > 0 ? smape_sum / static_cast<double>(smape_count) : 0.0;
    // MASE is computed only when a seasonality is given, and it then raises unless the training
    // actuals yield a usable scale.
    if (mase_seasonality) m.mase = m.mae / mase_scale(training_actuals, *mase_seasonality);
    return m;
}

// Takes the unweighted mean of each metric across folds, so a short fold counts as much as a long
// one. MASE is averaged only over folds that have it and stays absent if none do, and an empty
// fold list gives no result.
std::optional<ForecastMetricSet> aggregate_fold_metrics(const std::vector<BacktestFoldResult>& folds) {
    if (folds.empty()) return std::nullopt;
    ForecastMetricSet total;
    double mase_sum = 0.0;
    std::size_t mase_count = 0;
    for (const BacktestFoldResult& fold : folds) {
        const ForecastMetricSet& m = fold.metrics;
        total.mae += m.mae;
        total.rmse += m.rmse;
        total.normalized_rmse += m.normalized_rmse;
        total.wape += m.wape;
        total.smape += m.smape;
        total.bias += m.bias;
        if (m.mase) {
            mase_sum += *m.mase;
            ++mase_count;
        }
    }
    const double n = static_cast<double>(folds.size());
    total.mae /= n;
    total.rmse /= n;
    total.normalized_rmse /= n;
    total.wape /= n;
    total.smape /= n;
    total.bias /= n;
    if (mase_count > 0) total.mase = mase_sum / static_cast<double>(mase_count);
    return total;
}

// Works like mase_scale but on plain value vectors already in time order, pooled over all series
// as the sum of absolute seasonal differences divided by their count. It does not check the
// seasonality itself, and competition_forecast_metrics rejects zero before calling it.
double competition_mase_scale(const std::vector<std::vector<double>>& training_series,
                              std::uint64_t seasonality) {
    if (training_series.empty()) raise_invalid_input("competition MASE requires training series");
    double sum = 0.0;
    std::uint64_t count = 0;
    for (const std::vector<double>& series : training_series) {
        check_interrupt();
        for (const double v : series)
            if (!std::isfinite(v)) raise_invalid_input("M-competition training values must be finite");
        // Every series has its values checked for finiteness before a short one is skipped.
        if (series.size() <= seasonality) continue;
        const std::size_t s = static_cast<std::size_t>(seasonality);
        for (std::size_t i = 0; i + s < series.size(); ++i)
            sum += std::abs(series[i + s] - series[i]);
        count += series.size() - s;
    }
    if (count == 0)
        raise_invalid_input("M-competition MASE requires more training rows than the seasonality");
    const double scale = sum / static_cast<double>(count);
    if (!(scale > 0.0)) raise_invalid_input("M-competition MASE scale is zero");
    return scale;
}

// Scores aligned actual and forecast vectors. sMAPE is averaged over pairs that are not both zero,
// and MASE is mean absolute error over the pooled competition scale. With baselines it adds the
// ratios to them and OWA, their mean.
CompetitionMetrics competition_forecast_metrics(const std::vector<std::vector<double>>& training_series,
                                                const std::vector<double>& actuals,
                                                const std::vector<double>& forecasts,
                                                std::uint64_t seasonality,
                                                std::optional<CompetitionBaselines> baselines) {
    if (seasonality == 0) raise_invalid_input("competition seasonality must be positive");
    if (actuals.empty()) raise_invalid_input("competition metrics require at least one actual value");
    if (actuals.size() != forecasts.size())
        raise_invalid_input("competition actual and forecast lengths must match");
    for (std::size_t i = 0; i < actuals.size(); ++i)
        if (!std::isfinite(actuals[i]) || !std::isfinite(forecasts[i]))
            raise_invalid_input("competition actual and forecast values must be finite");
    double smape_sum = 0.0, abs_error = 0.0;
    std::size_t smape_count = 0;
    for (std::size_t i = 0; i < actuals.size(); ++i) {
        const double e = std::abs(actuals[i] - forecasts[i]);
        abs_error += e;
        const double denominator = std::abs(actuals[i]) + std::abs(forecasts[i]);
        if (denominator > 0.0) {
            smape_sum += 2.0 * e / denominator;
            ++smape_count;
        }
    }
    CompetitionMetrics m;
    m.smape = smape_count > 0 ? smape_sum / static_cast<double>(smape_count) : 0.0;
    m.mase = (abs_error / static_cast<double>(actuals.size())) /
             competition_mase_scale(training_series, seasonality);
    if (baselines) {
        if (!finite_non_negative(baselines->smape) || !finite_non_negative(baselines->mase))
            raise_invalid_input("competition baseline metrics must be finite and non-negative");
        // A zero baseline is floored at 1e-12, so the ratio stays finite but very large. For
        // example, sMAPE 0.1 against a baseline of 0.2 gives 0.5.
        m.smape_ratio_to_baseline = m.smape / std::max(baselines->smape, 1e-12);
        m.mase_ratio_to_baseline = m.mase / std::max(baselines->mase, 1e-12);
        // OWA averages the two ratios, so ratios of 0.5 and 0.9 give 0.7.
        m.owa = (*m.smape_ratio_to_baseline + *m.mase_ratio_to_baseline) * 0.5;
    }
    return m;
}

// Returns the mean squared seasonal difference of one training series, not its square root,
// because wrmsse takes the root after dividing. The series needs more rows than the period; for
// example, period 1 with values 1, 3, 2 gives (4 + 1) / 2 = 2.5.
double rmsse_scale(const std::vector<double>& train, std::uint64_t seasonal_period) {
    if (seasonal_period == 0) raise_invalid_input("RMSSE seasonal_period must be positive");
    if (seasonal_period >= train.size())
        raise_invalid_input("RMSSE training history must be longer than seasonal_period");
    for (const double v : train)
        if (!std::isfinite(v)) raise_invalid_input("RMSSE training values must be finite");
    const std::size_t m = static_cast<std::size_t>(seasonal_period);
    double sum = 0.0;
    for (std::size_t i = 0; i + m < train.size(); ++i) {
        const double d = train[i + m] - train[i];
        sum += d * d;
    }
    const double scale = sum / static_cast<double>(train.size() - m);
    if (!(scale > 0.0)) raise_invalid_input("RMSSE scale is zero");
    return scale;
}

// Validates every series and computes its scale before any score is built, so one bad series fails
// the whole call. Each RMSSE is then sqrt(mean squared error / scale), and the total sums each
// RMSSE times its weight's share of all weights.
WrmsseResult wrmsse(const std::vector<WrmsseSeries>& series, std::uint64_t seasonal_period) {
    if (series.empty()) raise_invalid_input("WRMSSE requires at least one series");
    if (seasonal_period == 0) raise_invalid_input("WRMSSE seasonal_period must be positive");
    std::vector<double> scales;
    scales.reserve(series.size());
    double weight_sum = 0.0;
    for (const WrmsseSeries& s : series) {
        check_interrupt();
        // Ids made only of whitespace are rejected as empty.
        if (trim_unicode_whitespace(s.series_id).empty())
            raise_invalid_input("WRMSSE series ids must be non-empty");
        if (s.actual.empty()) raise_invalid_input("WRMSSE actual values must contain at least one horizon");
        if (s.actual.size() != s.forecast.size())
            raise_invalid_input("WRMSSE actual and forecast lengths differ for series '" + s.series_id + "'");
        for (std::size_t h = 0; h < s.actual.size(); ++h)
            if (!std::isfinite(s.actual[h]) || !std::isfinite(s.forecast[h]))
                raise_invalid_input("WRMSSE actual and forecast values must be finite");
        if (!finite_non_negative(s.weight))
            raise_invalid_input("WRMSSE weights must be finite and non-negative");
        scales.push_back(rmsse_scale(s.train, seasonal_period));
        weight_sum += s.weight;
    }
    // Zero-weight series are allowed only if some other series carries weight.
    if (!(weight_sum > 0.0)) raise_invalid_input("WRMSSE weights must sum to a positive value");
    WrmsseResult result;
    result.series.reserve(series.size());
    for (std::size_t k = 0; k < series.size(); ++k) {
        const WrmsseSeries& s = series[k];
        double squared = 0.0;
        for (std::size_t h = 0; h < s.actual.size(); ++h) {
            const double d = s.actual[h] - s.forecast[h];
            squared += d * d;
        }
        WrmsseSeriesScore score;
        score.series_id = s.series_id;
        score.weight = s.weight;
        score.scale = scales[k];
        // For example, errors 1 and 3 give a mean square of 5, and with scale 2.5 the RMSSE is
        // sqrt(2), about 1.414.
        score.rmsse = std::sqrt(squared / static_cast<double>(s.actual.size()) / scales[k]);
        score.normalized_weight = s.weight / weight_sum;
        score.contribution = score.normalized_weight * score.rmsse;
        result.wrmsse += score.contribution;
        result.series.push_back(std::move(score));
    }
    return result;
}

// Gives each hierarchy level the weight 1 / number of levels and sums the weighted scores, so
// levels scoring 0.6 and 1.0 give 0.8. Duplicate names stay as separate levels.
LevelWrmsseResult
aggregate_equal_level_wrmsse(const std::vector<std::pair<std::string, double>>& level_scores) {
    if (level_scores.empty()) raise_invalid_input("aggregate WRMSSE requires at least one hierarchy level");
    for (const auto& [name, value] : level_scores) {
        if (name.empty()) raise_invalid_input("hierarchy level names must be non-empty");
        if (!finite_non_negative(value))
            raise_invalid_input("hierarchy level WRMSSE values must be finite and non-negative");
    }
    const double level_weight = 1.0 / static_cast<double>(level_scores.size());
    LevelWrmsseResult result;
    result.levels.reserve(level_scores.size());
    for (const auto& [name, value] : level_scores) {
        const double contribution = level_weight * value;
        result.levels.push_back({name, level_weight, value, contribution});
        result.wrmsse += contribution;
    }
    return result;
}

// Maps each id in `ids` to its raw weight clamped at zero, or 0 when it has no raw entry, and a
// later raw entry for the same id replaces an earlier one. Raw ids not in `ids` are dropped, and
// weights are not normalised.
std::map<std::string, double>
ordered_nonnegative_weights(const std::vector<std::string>& ids,
                            const std::vector<std::pair<std::string, double>>& raw) {
    if (ids.empty()) raise_invalid_input("ordered weights require at least one id");
    std::map<std::string_view, double> by_id;
    for (const auto& [id, weight] : raw) {
        if (trim_unicode_whitespace(id).empty()) raise_invalid_input("ordered weight ids must be non-empty");
        if (!std::isfinite(weight)) raise_invalid_input("ordered weights must be finite");
        // by_id holds views into the strings of `raw`, which stays alive for the whole call.
        by_id.insert_or_assign(std::string_view(id), weight);
    }
    std::vector<double> weights;
    weights.reserve(ids.size());
    double total = 0.0;
    for (const std::string& id : ids) {
        const auto found = by_id.find(id);
        const double w = found == by_id.end() ? 0.0 : std::max(found->second, 0.0);
        weights.push_back(w);
        total += w;
    }
    std::map<std::string, double> result;
    for (std::size_t k = 0; k < ids.size(); ++k)
        result.insert_or_assign(ids[k], total > 0.0 ? weights[k] : 1.0);
    return result;
}

} // namespace zandrel::core
