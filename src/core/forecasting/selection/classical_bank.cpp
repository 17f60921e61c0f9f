/*
 * Defines a bank of classical local forecasters and picks one of them per fit. Each expert spec is
 * a variant over kinds that can state its minimum training history, build a fresh forecaster and
 * describe itself as JSON. The bank holds out the last `window` rows of every series and fits each
 * eligible expert on the rest. It scores the forecasts of the held-out rows by MSE, or by the
 * average of sMAPE and MASE-scaled MAE, and ranks the experts. It then refits the best-ranked
 * expert that succeeds on the whole frame, and predict serves that forecaster's output under the
 * bank's model name. AutoStatsBank wraps a bank with a slightly different default list and extra
 * frame checks.
 */
#include "core/forecasting/selection/classical_bank.h"

#include "base/interrupt.h"
#include "core/error.h"
#include "core/forecasting/evaluation/metrics.h"
#include "core/forecasting/frame/row_blocks.h"
#include "core/forecasting/local/arima.h"
#include "core/forecasting/local/ets.h"
#include "core/forecasting/local/kalman_forecasters.h"
#include "core/forecasting/local/local_config.h"
#include "core/forecasting/local/local_steps.h"
#include "core/forecasting/local/theta.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <unordered_map>

namespace zandrel::core {
namespace {

// Merges several lambdas into one visitor so each std::visit below can handle every expert kind in
// a single call.
template <class... F> struct Overloaded : F... {
    using F::operator()...;
};
template <class... F> Overloaded(F...) -> Overloaded<F...>;

// Indexed by kind.index(), so the entry order has to follow the alternative order of the spec's
// variant; kKindNames and kTieRanks must stay aligned with it.
constexpr std::array<std::string_view, 14> kKindNames = {"naive",
                                                         "seasonal_naive",
                                                         "window_average",
                                                         "seasonal_window_average",
                                                         "theta",
                                                         "optimized_theta",
                                                         "ets",
                                                         "seasonal_ets",
                                                         "auto_ets",
                                                         "auto_arima",
                                                         "local_level_kalman",
                                                         "kalman",
                                                         "auto_local_level_kalman",
                                                         "auto_kalman"};
// The tag order, except that auto_ets moves up between theta and optimized_theta.
constexpr std::array<std::uint32_t, 14> kTieRanks = {0, 1, 2, 3, 4, 6, 7, 8, 5, 9, 10, 11, 12, 13};

// Serves both as the overflow bound for the row arithmetic and as the starting value of the
// shortest-history search in fit.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Returns 2*s + plus, or nothing when that would overflow uint64. For example, s = 12 and plus = 1
// gives 25. The bound is tested before multiplying.
std::optional<std::uint64_t> twice(std::uint64_t s, std::uint64_t plus) {
    if (s > (kMax - plus) / 2) return std::nullopt;
    return 2 * s + plus;
}

// JSON has no NaN or infinity, so non-finite parameters and losses are written as a default
// json::Value.
json::Value number_or_null(double v) {
    return std::isfinite(v) ? json::Value::f64(v) : json::Value();
}

// Adds the "model" key to the kind's own parameters; the sorted object makes the key order
// independent of how the lambdas listed them.
json::Value described(std::string_view kind, json::Value::Object parameters) {
    parameters.emplace_back("model", std::string(kind));
    return json::Value::sorted(std::move(parameters));
}

// totalOrder on the losses, except that every NaN ranks after every number (a NaN with its sign bit set would
// otherwise come first and win).
bool loss_less(double a, double b) {
    // Two NaNs compare as equal (both directions false), so the stable sort keeps their input
    // order.
    if (std::isnan(a) || std::isnan(b)) return !std::isnan(a) && std::isnan(b);
    // Maps bit patterns to an order-preserving integer key: for negatives the 63 magnitude bits
    // are flipped, so larger magnitudes get smaller keys. -0.0 gets key -1 and +0.0 gets key 0, so
    // -0.0 ranks first.
    const auto key = [](double v) {
        const auto bits = std::bit_cast<std::int64_t>(v);
        return bits < 0 ? bits ^ std::numeric_limits<std::int64_t>::max() : bits;
    };
    return key(a) < key(b);
}

// Reported as validation_objective in metadata, chosen by whether a smape_mase seasonality was
// configured.
constexpr std::string_view kObjectiveMse = "mean_squared_error";
constexpr std::string_view kObjectiveSmapeMase = "smape_mase_average";

// The holdout errors of one expert's forecast, summed in validation-list order.
struct HoldoutSums {
    double squared = 0.0;
    double absolute = 0.0;
    double smape = 0.0;
    // Counts only the rows whose sMAPE denominator was positive, so rows where forecast and actual
    // are both zero add no term.
    std::uint64_t smape_terms = 0;
};

// Scores the forecast against the last `window` rows of every series; nothing when a held-out row has no
// forecast of its horizon.
std::optional<HoldoutSums> holdout_sums(const SeriesHistories& histories, std::uint64_t window,
                                        const ForecastResult& forecast) {
    const std::vector<ForecastPrediction>& predictions = forecast.predictions();
    HoldoutSums sums;
    // Sized window + 1 so a horizon indexes its slot directly; slot 0 stays unused.
    std::vector<const ForecastPrediction*> by_horizon(window + 1);
    for (const auto& [series_id, rows] : histories) {
        check_interrupt();
        // Predictions are sorted by series id first: the series' block, then the first row of every horizon.
        auto it = std::lower_bound(
            predictions.begin(), predictions.end(), series_id,
            [](const ForecastPrediction& p, const std::string& id) { return p.series_id < id; });
        // Cleared per series so no pointer from the previous series can fill a gap in this one.
        std::fill(by_horizon.begin(), by_horizon.end(), nullptr);
        // The lower_bound above needs predictions sorted by series id. Only the first prediction
        // of each horizon 1..window is kept; later duplicates and longer horizons are ignored.
        for (; it != predictions.end() && it->series_id == series_id; ++it)
            if (it->horizon >= 1 && it->horizon <= window && !by_horizon[it->horizon])
                by_horizon[it->horizon] = &*it;
        // The held-out rows are the last `window` rows; fit picks window smaller than every
        // history. With 10 rows and window 2, first = 8, so horizon 1 is scored against rows[8].
        const std::size_t first = rows.size() - window;
        for (std::uint64_t p = 1; p <= window; ++p) {
            // One missing horizon in any series disqualifies the whole forecast, and fit then
            // drops the expert.
            if (!by_horizon[p]) return std::nullopt;
            const double mean = by_horizon[p]->mean;
            const double target = rows[first + p - 1].target;
            const double e = mean - target;
            sums.squared += e * e;
            sums.absolute += std::abs(e);
            // The sMAPE term is 2|e|/(|f|+|y|). For example, forecast 3 and actual 1 give 2*2/4 =
            // 1.0.
            const double denominator = std::abs(mean) + std::abs(target);
            if (denominator > 0.0) {
                sums.smape += 2.0 * std::abs(e) / denominator;
                ++sums.smape_terms;
            }
        }
    }
    return sums;
}

} // namespace

// ---- specs

std::string_view ClassicalExpertSpec::kind_name() const noexcept {
    return kKindNames[kind.index()];
}

std::uint32_t ClassicalExpertSpec::tie_rank() const noexcept {
    return kTieRanks[kind.index()];
}

// Nothing means the requirement overflows uint64; fit treats that as ineligible rather than as a
// huge but satisfiable count.
std::optional<std::uint64_t> ClassicalExpertSpec::minimum_training_rows() const noexcept {
    using R = std::optional<std::uint64_t>;
    return std::visit(Overloaded{
                          [](const expert::Naive&) -> R { return 1; },
                          [](const expert::SeasonalNaive& e) -> R { return e.season_length; },
                          [](const expert::WindowAverage& e) -> R { return e.window_size; },
                          [](const expert::SeasonalWindowAverage& e) -> R {
                              // A zero window_count skips the check and yields 0 rows.
                              if (e.window_count != 0 && e.season_length > kMax / e.window_count)
                                  return std::nullopt;
                              return e.season_length * e.window_count;
                          },
                          [](const expert::Theta&) -> R { return 2; },
                          [](const expert::OptimizedTheta& e) -> R {
                              // The seasonal variant needs 2s+1 rows (15 for s = 7); without a
                              // season length it needs 3.
                              return e.season_length ? twice(*e.season_length, 1) : 3;
                          },
                          [](const expert::Ets&) -> R { return 2; },
                          [](const expert::SeasonalEts& e) -> R { return twice(e.season_length, 0); },
                          [](const expert::AutoEts& e) -> R { return twice(e.season_length, 1); },
                          [](const expert::AutoArima&) -> R { return 1; },
                          [](const expert::LocalLevelKalman&) -> R { return 1; },
                          [](const expert::Kalman&) -> R { return 2; },
                          [](const expert::AutoLocalLevelKalman&) -> R { return 2; },
                          [](const expert::AutoKalman&) -> R { return 3; },
                      },
                      kind);
}

// Builds a new, unfitted forecaster on every call. ClassicalExpertBank::create calls this once per
// expert and reports any CoreError raised here as an invalid expert.
std::unique_ptr<Forecaster> ClassicalExpertSpec::build_forecaster() const {
    using P = std::unique_ptr<Forecaster>;
    return std::visit(
        Overloaded{
            [](const expert::Naive&) -> P { return std::make_unique<NaiveForecaster>(); },
            [](const expert::SeasonalNaive& e) -> P {
                return std::make_unique<SeasonalNaiveForecaster>(
                    SeasonalNaiveForecaster::create(e.season_length));
            },
            [](const expert::WindowAverage& e) -> P {
                return std::make_unique<WindowAverageForecaster>(
                    WindowAverageForecaster::create(e.window_size));
            },
            [](const expert::SeasonalWindowAverage& e) -> P {
                return std::make_unique<SeasonalWindowAverageForecaster>(
                    SeasonalWindowAverageForecaster::create(e.season_length, e.window_count));
            },
            [](const expert::Theta& e) -> P {
                return std::make_unique<ThetaForecaster>(
                    ThetaForecaster::create(e.theta, e.alpha, std::nullopt));
            },
            [](const expert::OptimizedTheta& e) -> P {
                std::optional<ThetaSeasonality> seasonality;
                if (e.season_length) seasonality = ThetaSeasonality::additive(*e.season_length);
                return std::make_unique<OptimizedThetaForecaster>(OptimizedThetaForecaster::create(
                    default_theta_grid(), default_theta_alpha_grid(), seasonality));
            },
            [](const expert::Ets& e) -> P {
                return std::make_unique<EtsForecaster>(
                    EtsForecaster::create(std::nullopt, std::nullopt, e.alpha, e.beta));
            },
            [](const expert::SeasonalEts& e) -> P {
                return std::make_unique<EtsForecaster>(
                    EtsForecaster::create(e.gamma, e.season_length, e.alpha, e.beta));
            },
            [](const expert::AutoEts& e) -> P {
                return std::make_unique<AutoEtsForecaster>(AutoEtsForecaster::bank_default(e.season_length));
            },
            [](const expert::AutoArima& e) -> P {
                return std::make_unique<AutoArimaForecaster>(
                    AutoArimaForecaster::create(AutoArimaConfig::create(e.max_p, e.max_d, 2)));
            },
            [](const expert::LocalLevelKalman&) -> P {
                return std::make_unique<LocalLevelKalmanForecaster>(
                    LocalLevelKalmanForecaster::create(LocalLevelKalmanConfig{0.05, 1.0}));
            },
            [](const expert::Kalman&) -> P {
                return std::make_unique<KalmanForecaster>(
                    KalmanForecaster::create(KalmanConfig{0.05, 0.005, 1.0}));
            },
            [](const expert::AutoLocalLevelKalman&) -> P {
                return std::make_unique<AutoLocalLevelKalmanForecaster>(
                    AutoLocalLevelKalmanForecaster::create(AutoLocalLevelKalmanConfig::bank_default()));
            },
            [](const expert::AutoKalman&) -> P {
                return std::make_unique<AutoKalmanForecaster>(
                    AutoKalmanForecaster::create(AutoKalmanConfig::bank_default()));
            },
        },
        kind);
}

// Each kind contributes its own parameters; the Kalman kinds and Naive carry only the model name,
// and non-finite smoothing values become null.
json::Value ClassicalExpertSpec::to_json() const {
    using O = json::Value::Object;
    const auto u = [](std::uint64_t v) { return json::Value::u64(v); };
    O parameters = std::visit(
        Overloaded{
            [](const expert::Naive&) { return O{}; },
            [&](const expert::SeasonalNaive& e) { return O{{"season_length", u(e.season_length)}}; },
            [&](const expert::WindowAverage& e) { return O{{"window_size", u(e.window_size)}}; },
            [&](const expert::SeasonalWindowAverage& e) {
                return O{{"season_length", u(e.season_length)}, {"window_count", u(e.window_count)}};
            },
            [](const expert::Theta& e) {
                return O{{"theta", number_or_null(e.theta)}, {"alpha", number_or_null(e.alpha)}};
            },
            [](const expert::OptimizedTheta& e) {
                return O{{"season_length", optional_u64_value(e.season_length)}};
            },
            [](const expert::Ets& e) {
                return O{{"alpha", number_or_null(e.alpha)}, {"beta", number_or_null(e.beta)}};
            },
            [&](const expert::SeasonalEts& e) {
                return O{{"alpha", number_or_null(e.alpha)},
                         {"beta", number_or_null(e.beta)},
                         {"gamma", number_or_null(e.gamma)},
                         {"season_length", u(e.season_length)}};
            },
            [&](const expert::AutoEts& e) { return O{{"season_length", u(e.season_length)}}; },
            [&](const expert::AutoArima& e) { return O{{"max_p", u(e.max_p)}, {"max_d", u(e.max_d)}}; },
            [](const expert::LocalLevelKalman&) { return O{}; },
            [](const expert::Kalman&) { return O{}; },
            [](const expert::AutoLocalLevelKalman&) { return O{}; },
            [](const expert::AutoKalman&) { return O{}; },
        },
        kind);
    return described(kind_name(), std::move(parameters));
}

// ---- bank kernels

std::vector<std::vector<double>> series_target_lists(std::span<const std::string> series_ids,
                                                     std::span<const ForecastRow> rows) {
    // One pass over the rows; ids absent from the list are skipped, a repeated id gets the same list.
    std::unordered_map<std::string_view, std::size_t> slot;
    // emplace keeps the first index when an id repeats, so every later copy maps to that first
    // slot.
    slot.reserve(series_ids.size());
    for (std::size_t i = 0; i < series_ids.size(); ++i)
        slot.emplace(series_ids[i], i);
    std::vector<std::vector<double>> lists(series_ids.size());
    // Targets are appended in row order, so each list keeps the frame's order within its series.
    for (std::size_t k = 0; k < rows.size(); ++k) {
        check_interrupt_at_row(k);
        if (const auto it = slot.find(rows[k].series_id); it != slot.end())
            lists[it->second].push_back(rows[k].target);
    }
    // A repeated id received no rows of its own, so it copies the list gathered under its first
    // occurrence.
    for (std::size_t i = 0; i < series_ids.size(); ++i)
        if (const std::size_t first = slot.at(series_ids[i]); first != i) lists[i] = lists[first];
    return lists;
}

// One sorted object per score, in the order given; fit passes them already ranked.
json::Value expert_score_entries(std::span<const ClassicalExpertScore> scores) {
    json::Value::Array entries;
    entries.reserve(scores.size());
    for (const ClassicalExpertScore& s : scores)
        entries.push_back(json::Value::sorted({{"expert", s.expert.to_json()},
                                               {"mse", number_or_null(s.mse)},
                                               {"validation_loss", number_or_null(s.validation_loss)},
                                               {"validation_rows", json::Value::u64(s.validation_rows)}}));
    return json::Value(std::move(entries));
}

// Takes the vector by value and overwrites each row's model name, so the inner forecaster's name
// never reaches callers.
std::vector<ForecastPrediction> relabel_bank_predictions(std::vector<ForecastPrediction> predictions,
                                                         std::string_view model) {
    for (std::size_t k = 0; k < predictions.size(); ++k) {
        check_interrupt_at_row(k);
        predictions[k].model = std::string(model);
    }
    return predictions;
}

// Ascending by loss with NaN losses last, then by tie rank, then by kind name. stable_sort keeps
// bank order for what is left, e.g. two WindowAverage experts with equal loss stay in list order.
void rank_expert_scores(std::vector<ClassicalExpertScore>& scores) {
    std::stable_sort(scores.begin(), scores.end(),
                     [](const ClassicalExpertScore& a, const ClassicalExpertScore& b) {
                         if (loss_less(a.validation_loss, b.validation_loss)) return true;
                         if (loss_less(b.validation_loss, a.validation_loss)) return false;
                         if (a.expert.tie_rank() != b.expert.tie_rank())
                             return a.expert.tie_rank() < b.expert.tie_rank();
                         return a.expert.kind_name() < b.expert.kind_name();
                     });
}

// Picks the holdout length per series. An explicit window must leave at least one training row in
// the shortest series.
std::uint64_t bank_holdout_rows(std::uint64_t shortest, std::optional<std::uint64_t> validation_window) {
    if (validation_window) {
        if (*validation_window >= shortest)
            raise_invalid_input(
                "classical expert validation_window must be smaller than every series history; "
                "minimum history is " +
                std::to_string(shortest) + ", got " + std::to_string(*validation_window));
        return *validation_window;
    }
    if (shortest < 2)
        raise_invalid_input("classical expert bank requires at least two rows per series for a real holdout");
    // Without an explicit window: 2 to 4 rows give 1, otherwise a fifth of the shortest history
    // capped at 8. For example, 23 rows give 4 and 100 rows give 8.
    return shortest < 5 ? 1 : std::min<std::uint64_t>(shortest / 5, 8);
}

// ---- the bank

ClassicalExpertBank ClassicalExpertBank::create(std::vector<ClassicalExpertSpec> experts,
                                                std::optional<std::uint64_t> validation_window,
                                                std::optional<std::uint64_t> smape_mase_seasonality) {
    // Checked in order: expert count, window, seasonality, then each expert's parameters and
    // duplicates.
    if (experts.empty()) raise_invalid_input("classical expert bank requires at least one expert");
    if (validation_window && *validation_window == 0)
        raise_invalid_input("validation_window must be positive when provided");
    if (smape_mase_seasonality && *smape_mase_seasonality == 0)
        raise_invalid_input("smape_mase_average seasonality must be positive");
    for (std::size_t i = 0; i < experts.size(); ++i) {
        const std::string kind(experts[i].kind_name());
        try {
            // Built only to validate the parameters; the forecaster is discarded.
            experts[i].build_forecaster();
        } catch (const CoreError& e) {
            raise_invalid_input("classical expert " + kind + " at index " + std::to_string(i) +
                                " is invalid: " + e.what());
        }
        // Compares each expert with all earlier ones, so a duplicate is reported at the index of
        // its later copy.
        for (std::size_t j = 0; j < i; ++j)
            if (experts[j] == experts[i])
                raise_invalid_input("classical expert bank contains duplicate expert " + kind + " at index " +
                                    std::to_string(i));
    }
    ClassicalExpertBank bank;
    bank.experts_ = std::move(experts);
    bank.validation_window_ = validation_window;
    bank.smape_mase_seasonality_ = smape_mase_seasonality;
    return bank;
}

// Always the same 13 non-seasonal experts; the 7 seasonal ones are added only when s > 1, giving
// 20. AutoStatsBank relies on index 3 being Theta{2.0, 0.3}.
std::vector<ClassicalExpertSpec> ClassicalExpertBank::default_experts(std::uint64_t s) {
    std::vector<ClassicalExpertSpec> experts = {
        {expert::Naive{}},          {expert::WindowAverage{3}},
        {expert::WindowAverage{7}}, {expert::Theta{2.0, 0.3}},
        {expert::Theta{2.0, 0.5}},  {expert::OptimizedTheta{std::nullopt}},
        {expert::Ets{0.3, 0.1}},    {expert::Ets{0.5, 0.1}},
        {expert::AutoArima{2, 1}},  {expert::LocalLevelKalman{}},
        {expert::Kalman{}},         {expert::AutoLocalLevelKalman{}},
        {expert::AutoKalman{}},
    };
    if (s > 1) {
        experts.push_back({expert::SeasonalNaive{s}});
        experts.push_back({expert::SeasonalWindowAverage{s, 3}});
        experts.push_back({expert::OptimizedTheta{s}});
        experts.push_back({expert::SeasonalEts{0.3, 0.1, 0.1, s}});
        experts.push_back({expert::SeasonalEts{0.5, 0.1, 0.1, s}});
        experts.push_back({expert::SeasonalEts{0.5, 0.1, 0.3, s}});
        experts.push_back({expert::AutoEts{s}});
    }
    return experts;
}

ClassicalExpertBank ClassicalExpertBank::default_for_season(std::uint64_t season_length) {
    return create(default_experts(season_length), std::nullopt, std::nullopt);
}

void ClassicalExpertBank::fit(const ForecastFrame& frame) {
    const SeriesHistories histories = complete_histories(frame, kind_name());
    if (histories.empty()) raise_invalid_input("classical expert bank requires at least one series");
    // The shortest series bounds both the holdout window and which experts can be trained on what
    // is left.
    std::uint64_t shortest = kMax;
    for (const auto& [series_id, rows] : histories)
        shortest = std::min<std::uint64_t>(shortest, rows.size());
    const std::uint64_t window = bank_holdout_rows(shortest, validation_window_);

    std::vector<ForecastRow> training_rows;
    training_rows.reserve(frame.rows.size());
    // The training frame is every series minus its last `window` rows, so each series is scored on
    // its own tail.
    for (const auto& [series_id, rows] : histories)
        append_rows(training_rows, std::span<const ForecastRow>(rows).first(rows.size() - window));
    const ForecastFrame training =
        ForecastFrame::create(std::move(training_rows), frame.frequency, frame.metadata);
    // Cannot underflow, since bank_holdout_rows returns a window smaller than shortest.
    const std::uint64_t shortest_training = shortest - window;

    // The MASE scale depends on the training frame only; when it cannot be computed no expert is scored.
    std::optional<double> mase_scale;
    bool scale_failed = false;
    if (smape_mase_seasonality_) {
        try {
            const std::vector<std::string> ids = training.series_ids();
            mase_scale =
                competition_mase_scale(series_target_lists(ids, training.rows), *smape_mase_seasonality_);
        } catch (const CoreError&) {
            // Leaves scored empty, so fit ends with the no-expert error below rather than falling
            // back to MSE.
            scale_failed = true;
        }
    }

    std::vector<std::optional<ClassicalExpertScore>> scored;
    if (!scale_failed) {
        // Experts are independent and each is scored whole, so the parallel scoring equals the sequential
        // one.
        scored = run_in_order<std::optional<ClassicalExpertScore>>(
            experts_.size(), [&](std::size_t i) -> std::optional<ClassicalExpertScore> {
                const ClassicalExpertSpec& expert = experts_[i];
                const std::optional<std::uint64_t> required = expert.minimum_training_rows();
                // Skips experts whose required history exceeds the shortest training series or
                // overflows; the shortest series decides for the whole panel.
                if (!required || *required > shortest_training) return std::nullopt;
                std::optional<HoldoutSums> sums;
                try {
                    std::unique_ptr<Forecaster> model = expert.build_forecaster();
                    model->fit(training);
                    sums = holdout_sums(histories, window, model->predict(window));
                } catch (const CoreError&) {
                    return std::nullopt;
                }
                if (!sums) return std::nullopt;
                // Every series contributes exactly `window` terms; with 3 series and window 2, n =
                // 6.
                const std::uint64_t n = window * histories.size();
                const double mse = sums->squared / static_cast<double>(n);
                double loss = mse;
                // With a MASE scale the loss is 0.5*(mean sMAPE + MAE/scale), with the scale
                // floored at 1e-12 against division by zero. For example, sMAPE 0.2, MAE 4 and
                // scale 2 give 0.5*(0.2 + 2) = 1.1. Otherwise the loss is the MSE.
                if (mase_scale) {
                    const double smape =
                        sums->smape_terms == 0 ? 0.0 : sums->smape / static_cast<double>(sums->smape_terms);
                    const double mae = sums->absolute / static_cast<double>(n);
                    loss = 0.5 * (smape + mae / std::max(*mase_scale, 1e-12));
                }
                return ClassicalExpertScore{expert, mse, loss, n};
            });
    }
    std::vector<ClassicalExpertScore> scores;
    for (std::optional<ClassicalExpertScore>& s : scored)
        if (s) scores.push_back(std::move(*s));
    if (scores.empty())
        raise_invalid_input("no classical expert has enough training history for an honest validation score");
    rank_expert_scores(scores);

    // Refits in rank order on the complete frame; the first expert that fits wins, and a failing
    // refit falls through to the next-ranked one.
    for (const ClassicalExpertScore& score : scores) {
        check_interrupt();
        std::unique_ptr<Forecaster> model;
        try {
            model = score.expert.build_forecaster();
            model->fit(frame);
        } catch (const CoreError&) {
            continue;
        }
        // Copied out first because `score` refers into `scores`, which the next statement moves
        // into the fit.
        const ClassicalExpertSpec selected = score.expert;
        // fitted_ is replaced only here, so any error earlier in fit leaves the previous selection
        // in place.
        fitted_ = ClassicalBankFit{selected, std::move(scores),
                                   std::shared_ptr<const Forecaster>(std::move(model))};
        return;
    }
    raise_invalid_input("no classical expert could be refit on the complete frame");
}

ForecastResult ClassicalExpertBank::predict(std::uint64_t horizon) const {
    return predict_as(horizon, kind_name());
}

// Checks the horizon before the fitted state, so an unfitted bank asked for horizon 0 reports the
// horizon error.
ForecastResult ClassicalExpertBank::predict_as(std::uint64_t horizon, std::string_view model) const {
    if (horizon == 0) raise_invalid_input("forecast horizon must be positive");
    if (!fitted_) raise_invalid_input("forecaster must be fitted before predict");
    ForecastResult inner = fitted_->forecaster->predict(horizon);
    return ForecastResult::create(relabel_bank_predictions(inner.predictions(), model));
}

// The configured experts are always listed; the selection and the scores appear only after a
// successful fit.
json::Value ClassicalExpertBank::metadata() const {
    json::Value::Array experts;
    experts.reserve(experts_.size());
    for (const ClassicalExpertSpec& e : experts_)
        experts.push_back(e.to_json());
    return json::Value::sorted(
        {{"experts", json::Value(std::move(experts))},
         {"model", std::string(kind_name())},
         {"selected_expert", fitted_ ? fitted_->selected.to_json() : json::Value()},
         {"validation_objective", std::string(smape_mase_seasonality_ ? kObjectiveSmapeMase : kObjectiveMse)},
         {"validation_scores",
          fitted_ ? expert_score_entries(fitted_->scores) : json::Value(json::Value::Array{})},
         {"validation_window", optional_u64_value(validation_window_)}});
}

// ---- the statistics bank

std::vector<ClassicalExpertSpec> AutoStatsBank::experts_for_season(std::uint64_t season_length) {
    // Replaces the entry at index 3 of the default list (Theta{2.0, 0.3}) with Theta{2.0, 0.2}, so
    // it depends on that list's order.
    std::vector<ClassicalExpertSpec> experts = ClassicalExpertBank::default_experts(season_length);
    experts[3] = {expert::Theta{2.0, 0.2}};
    return experts;
}

AutoStatsBank AutoStatsBank::create(std::uint64_t season_length,
                                    std::optional<std::uint64_t> validation_window,
                                    std::optional<std::uint64_t> smape_mase_seasonality) {
    return AutoStatsBank(ClassicalExpertBank::create(experts_for_season(season_length), validation_window,
                                                     smape_mase_seasonality),
                         season_length);
}

// Adds observed-target and regularity checks ahead of the bank's own fit; a failed check leaves
// the bank's previous fit untouched.
void AutoStatsBank::fit(const ForecastFrame& frame) {
    require_observed_targets(frame, kind_name());
    require_regular(frame, kind_name());
    bank_.fit(frame);
}

// Reuses the bank's forecast but labels every row with AutoStatsBank's own model name.
ForecastResult AutoStatsBank::predict(std::uint64_t horizon) const {
    return bank_.predict_as(horizon, kind_name());
}

// Nests the whole bank description and repeats the selected expert at the top level.
json::Value AutoStatsBank::metadata() const {
    const std::optional<ClassicalBankFit>& fitted = bank_.fitted();
    return json::Value::sorted({{"classical_bank", bank_.metadata()},
                                {"model", std::string(kind_name())},
                                {"season_length", json::Value::u64(season_length_)},
                                {"selected_expert", fitted ? fitted->selected.to_json() : json::Value()}});
}

} // namespace zandrel::core
