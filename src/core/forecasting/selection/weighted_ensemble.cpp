/*
 * Implements the fixed-weight ensemble and the kernels that combine its members' forecasts. create
 * validates the members, picks a backend for dense work and normalises the weights. fit fits
 * copies of the positive-weight members and predict runs those same members. pair_member_forecasts
 * then lines each forecast up with its member's name and weight. combine_member_forecasts checks
 * that every member's keys and interval keys match the first member's. It then accumulates the
 * weighted means, the weighted interval bounds and per-key contribution records, handing the mean
 * sums to the backend's dense kernel when the work is large enough.
 */
#include "core/forecasting/selection/weighted_ensemble.h"

#include "accelerator/kernels.h"
#include "base/allocation.h"
#include "base/interrupt.h"
#include "core/error.h"
#include "core/forecasting/frame/row_blocks.h"
#include "core/forecasting/local/local_steps.h"
#include "core/forecasting/piecewise/piecewise_forecast.h"
#include "core/utilities/text.h"
#include "json/record.h"
#include "json/writer.h"

#include <cmath>
#include <limits>

namespace zandrel::core {

// A zero horizon is rejected here, before the stored config and fitted state reach
// piecewise_forecast.
ForecastResult PiecewiseForecasterMember::predict(std::uint64_t horizon) const {
    if (horizon == 0) raise_invalid_input("forecast horizon must be positive");
    return piecewise_forecast(model_.config, model_.fitted, horizon);
}

// ---- kernels

std::vector<MemberForecastPair>
pair_member_forecasts(const std::vector<const WeightedEnsembleMember*>& members,
                      std::vector<ForecastResult> forecasts) {
    std::vector<MemberForecastPair> pairs;
    pairs.reserve(members.size());
    // Pairs only as far as the shorter of the two lists, by position, so forecasts must arrive in
    // the same order as the members.
    for (std::size_t i = 0; i < members.size() && i < forecasts.size(); ++i)
        pairs.push_back({members[i]->name, members[i]->weight, std::move(forecasts[i])});
    return pairs;
}

std::map<EnsembleKey, json::Value>
member_detail_values(const std::vector<ForecastPredictionDetail>& details) {
    std::map<EnsembleKey, json::Value> out;
    for (std::size_t k = 0; k < details.size(); ++k) {
        check_interrupt_at_row(k);
        const ForecastPredictionDetail& d = details[k];
        // insert_or_assign means a later detail row with the same key replaces an earlier one.
        out.insert_or_assign(EnsembleKey{d.series_id, d.timestamp, d.horizon}, json::to_value(d));
    }
    return out;
}

std::vector<ForecastPrediction> ensemble_mean_rows(const std::vector<std::pair<EnsembleKey, double>>& means,
                                                   std::string_view model) {
    std::vector<ForecastPrediction> rows;
    checked_reserve(rows, means.size());
    for (const auto& [key, mean] : means) {
        check_interrupt_at_row(rows.size());
        // The key tuple is split back into series id, timestamp and horizon, and the model name is
        // copied into every row.
        rows.push_back({std::get<0>(key), std::get<1>(key), std::get<2>(key), std::string(model), mean});
    }
    return rows;
}

std::vector<ForecastPredictionDetail>
ensemble_contribution_details(std::vector<std::pair<EnsembleKey, json::Value::Array>> contributions,
                              std::string_view model) {
    std::vector<ForecastPredictionDetail> details;
    checked_reserve(details, contributions.size());
    // Each member array is moved out of the by-value argument into its detail, so the caller's
    // arrays are not copied again.
    for (auto& [key, members] : contributions) {
        check_interrupt_at_row(details.size());
        ForecastPredictionDetail d;
        d.series_id = std::get<0>(key);
        d.timestamp = std::get<1>(key);
        d.horizon = std::get<2>(key);
        d.model = std::string(model);
        d.component_decomposition = json::Value(json::Value::Object{
            {"aggregation", json::Value("weighted_member_contributions")},
            {"members", json::Value(std::move(members))},
        });
        d.metadata = json::Value(
            json::Value::Object{{"interval_aggregation", json::Value("weighted_quantile_average")}});
        details.push_back(std::move(d));
    }
    return details;
}

namespace {

// Builds messages such as "ensemble member 'a' must have a finite positive aggregation weight".
[[noreturn]] void raise_member_error(std::string_view name, std::string_view what) {
    raise_invalid_input("ensemble member '" + std::string(name) + "' " + std::string(what));
}

bool same_key(const ForecastPrediction& a, const ForecastPrediction& b) {
    return a.series_id == b.series_id && a.timestamp == b.timestamp && a.horizon == b.horizon;
}

bool same_interval_key(const ForecastIntervalPrediction& a, const ForecastIntervalPrediction& b) {
    return a.series_id == b.series_id && a.timestamp == b.timestamp && a.horizon == b.horizon &&
           a.level == b.level;
}

// The CPU backend never takes the dense path. Otherwise the product decides: 4 pairs × 5000 keys =
// 20000 exceeds 16383 and goes dense, while 2 × 5000 = 10000 stays on the scalar sums.
bool dense_combination(const accelerator::BackendSelection& selection, std::size_t pairs, std::size_t keys) {
    if (selection.selected == "cpu") return false;
    // If pairs × keys would overflow size_t, the work is certainly above the threshold, so the
    // answer is dense without computing the product.
    if (keys != 0 && pairs > std::numeric_limits<std::size_t>::max() / keys) return true;
    return pairs * keys > kEnsembleDenseThreshold;
}

// Treats the means as a rows × members matrix and the weights as one output column with zero bias,
// so output i is the sum over p of w_p × x(i, p). CoreError passes through; other library errors
// become invalid input.
std::vector<float> run_dense_sums(const accelerator::BackendSelection& selection,
                                  const std::vector<float>& means, std::size_t rows,
                                  const std::vector<float>& weights) {
    const std::vector<float> bias(1, 0.0f);
    try {
        return accelerator::dense_layer(
            selection, accelerator::RowSet<float>::rectangular(means, rows, weights.size()), weights, bias);
    } catch (const CoreError&) {
        throw;
    } catch (const zandrel::Error& e) {
        raise_invalid_input(e.what());
    }
}

} // namespace

ForecastResult combine_member_forecasts(std::vector<MemberForecastPair> pairs, std::string_view model,
                                        const accelerator::BackendSelection& selection) {
    if (pairs.empty()) raise_invalid_input("ensemble requires at least one positive-weight member");
    // The first pair's rows fix the key order and the key count n that every other member must
    // match.
    const std::vector<ForecastPrediction>& reference = pairs.front().forecast.predictions();
    const std::size_t n = reference.size();
    const bool dense = dense_combination(selection, pairs.size(), n);
    std::vector<double> sums(n, 0.0);
    std::vector<json::Value::Array> contributions(n);
    std::vector<ForecastIntervalPrediction> intervals;
    std::vector<float> dense_means;
    std::vector<float> dense_weights;
    // Row i of this row-major buffer holds every member's mean for key i, so it needs n × pairs
    // entries.
    if (dense) dense_means.resize(checked_allocation_count<float>(n * pairs.size()));
    // Contribution records are only kept when some member has details to report.
    bool any_details = false;
    for (const MemberForecastPair& pair : pairs)
        any_details = any_details || !pair.forecast.details().empty();

    for (std::size_t p = 0; p < pairs.size(); ++p) {
        check_interrupt();
        const MemberForecastPair& pair = pairs[p];
        const double w = pair.weight;
        // Weights are checked again here because pairs can reach this function without passing
        // through create.
        if (!(std::isfinite(w) && w > 0.0))
            raise_member_error(pair.name, "must have a finite positive aggregation weight");
        const std::vector<ForecastPrediction>& rows = pair.forecast.predictions();
        // Each row is compared only with the one before it, so a duplicate key is caught when the
        // equal rows are adjacent.
        for (std::size_t i = 1; i < rows.size(); ++i) {
            check_interrupt_at_row(i);
            if (same_key(rows[i - 1], rows[i]))
                raise_member_error(pair.name, "produced duplicate forecast index values");
        }
        if (p > 0) {
            // Later members must match the reference row for row: the same count and the same key
            // at each position.
            if (rows.size() != n) raise_member_error(pair.name, "produced a mismatched forecast index");
            for (std::size_t i = 0; i < n; ++i) {
                check_interrupt_at_row(i);
                if (!same_key(rows[i], reference[i]))
                    raise_member_error(pair.name, "produced a mismatched forecast index");
            }
        }

        const std::vector<ForecastIntervalPrediction>& bounds = pair.forecast.intervals();
        // The first member seeds the intervals with its bounds scaled by its weight. Example:
        // weights 0.25 and 0.75 with lower bounds 10 and 20 give 2.5 + 15 = 17.5.
        if (p == 0) {
            intervals.reserve(bounds.size());
            for (std::size_t i = 0; i < bounds.size(); ++i) {
                check_interrupt_at_row(i);
                intervals.push_back(bounds[i]);
                ForecastIntervalPrediction& row = intervals.back();
                row.model = std::string(model);
                row.lower *= w;
                row.upper *= w;
            }
        } else {
            // Every key and level is checked before any bound is added, so a mismatch never leaves
            // half-summed intervals.
            if (bounds.size() != intervals.size())
                raise_member_error(pair.name, "produced mismatched interval levels or indices");
            for (std::size_t i = 0; i < bounds.size(); ++i) {
                check_interrupt_at_row(i);
                if (!same_interval_key(bounds[i], intervals[i]))
                    raise_member_error(pair.name, "produced mismatched interval levels or indices");
            }
            for (std::size_t i = 0; i < bounds.size(); ++i) {
                check_interrupt_at_row(i);
                intervals[i].lower += w * bounds[i].lower;
                intervals[i].upper += w * bounds[i].upper;
            }
        }

        const std::map<EnsembleKey, json::Value> details = member_detail_values(pair.forecast.details());
        for (std::size_t i = 0; i < n; ++i) {
            // Polls for interrupts once every 4096 rows, at i = 4095, 8191 and so on, keeping the
            // hot loop cheap.
            if ((i & 0xfff) == 0xfff) check_interrupt();
            const double x = rows[i].mean;
            // The scalar sum is built even on the dense path; the kernel's output overwrites it
            // afterwards.
            sums[i] += w * x;
            if (any_details) {
                // A member with no detail for this key records a null detail, so every member
                // still appears in the contributions.
                json::Value detail;
                if (!details.empty()) {
                    const auto found =
                        details.find(EnsembleKey{rows[i].series_id, rows[i].timestamp, rows[i].horizon});
                    if (found != details.end()) detail = found->second;
                }
                contributions[i].push_back(json::Value(json::Value::Object{
                    {"detail", std::move(detail)},
                    {"mean", json::Value::f64(x)},
                    {"member", json::Value(std::string(pair.name))},
                    {"weight", json::Value::f64(w)},
                    {"weighted_mean", json::Value::f64(w * x)},
                }));
            }
            // Column p of row i. With 3 pairs, key 2 of member 1 lands at index 2 × 3 + 1 = 7.
            if (dense) dense_means[i * pairs.size() + p] = static_cast<float>(x);
        }
        // Weights are pushed in pair order, so entry p lines up with column p of the means.
        if (dense) dense_weights.push_back(static_cast<float>(w));
    }

    if (dense) {
        const std::vector<float> out = run_dense_sums(selection, dense_means, n, dense_weights);
        // Dense results pass through float, so the sums lose double precision. Only the first
        // min(n, out.size()) entries are replaced.
        for (std::size_t i = 0; i < n && i < out.size(); ++i)
            sums[i] = static_cast<double>(out[i]);
    }

    std::vector<std::pair<EnsembleKey, double>> means;
    checked_reserve(means, n);
    for (std::size_t i = 0; i < n; ++i) {
        check_interrupt_at_row(i);
        // Keys come from the reference rows, which every member has already been checked against.
        means.emplace_back(EnsembleKey{reference[i].series_id, reference[i].timestamp, reference[i].horizon},
                           sums[i]);
    }
    std::vector<ForecastPredictionDetail> details;
    if (any_details) {
        std::vector<std::pair<EnsembleKey, json::Value::Array>> per_key;
        checked_reserve(per_key, n);
        for (std::size_t i = 0; i < n; ++i) {
            check_interrupt_at_row(i);
            per_key.emplace_back(means[i].first, std::move(contributions[i]));
        }
        // Contribution arrays are moved into the per-key list, so contributions is left empty
        // after this loop.
        details = ensemble_contribution_details(std::move(per_key), model);
    }
    return ForecastResult::with_details(ensemble_mean_rows(means, model), std::move(intervals),
                                        std::move(details));
}

// ---- the ensemble

WeightedEnsemble WeightedEnsemble::create(std::vector<WeightedEnsembleMember> members,
                                          std::string_view backend) {
    // An error from backend selection that is not a CoreError is reported as invalid input.
    WeightedEnsemble out;
    try {
        out.backend_ =
            accelerator::select_backend_for_operation(backend, accelerator::AcceleratorOperation::Dense);
    } catch (const CoreError&) {
        throw;
    } catch (const zandrel::Error& e) {
        raise_invalid_input(e.what());
    }
    if (members.empty()) raise_invalid_input("weighted ensemble requires at least one member");
    for (std::size_t i = 0; i < members.size(); ++i) {
        const WeightedEnsembleMember& m = members[i];
        // A name that is empty after trimming Unicode whitespace is rejected.
        if (trim_unicode_whitespace(m.name).empty())
            raise_invalid_input("weighted ensemble member names must be non-empty");
        for (std::size_t j = 0; j < i; ++j)
            if (members[j].name == m.name)
                raise_invalid_input("duplicate weighted ensemble member name '" + m.name + "'");
        if (!std::isfinite(m.weight) || m.weight < 0.0)
            raise_invalid_input("weighted ensemble weights must be finite and non-negative");
    }
    // Dividing by the largest weight first keeps every term at or below 1, so the sum cannot
    // overflow. Example: weights 2, 6, 0 become 1/3, 1, 0 with total 4/3, then 0.25, 0.75, 0.
    double largest = 0.0;
    for (const WeightedEnsembleMember& m : members)
        largest = std::max(largest, m.weight);
    // All weights zero leaves largest at 0 and fails here.
    if (!(largest > 0.0)) raise_invalid_input("weighted ensemble requires at least one positive weight");
    double total = 0.0;
    for (const WeightedEnsembleMember& m : members)
        total += m.weight / largest;
    if (!(std::isfinite(total) && total > 0.0))
        raise_invalid_input("weighted ensemble weights could not be normalized");
    for (WeightedEnsembleMember& m : members)
        m.weight = (m.weight / largest) / total;
    out.members_ = std::move(members);
    return out;
}

void WeightedEnsemble::fit(const ForecastFrame& frame) {
    // Zero-weight members are never fitted and keep their current state.
    std::vector<std::size_t> active;
    for (std::size_t i = 0; i < members_.size(); ++i)
        if (members_[i].weight > 0.0) active.push_back(i);
    // Each member fits a copy, so a failure anywhere leaves every member as it was.
    std::vector<EnsembleMember> fitted = run_in_order<EnsembleMember>(active.size(), [&](std::size_t k) {
        EnsembleMember copy = members_[active[k]].forecaster;
        copy->fit(frame);
        return copy;
    });
    // Members are replaced only after every copy has returned from its fit.
    for (std::size_t k = 0; k < active.size(); ++k)
        members_[active[k]].forecaster = std::move(fitted[k]);
}

ForecastResult WeightedEnsemble::predict(std::uint64_t horizon) const {
    if (horizon == 0) raise_invalid_input("forecast horizon must be positive");
    // Skips exactly the members fit skipped. Forecasts come back in member order, so pairing by
    // position holds.
    std::vector<const WeightedEnsembleMember*> active;
    for (const WeightedEnsembleMember& m : members_)
        if (m.weight > 0.0) active.push_back(&m);
    std::vector<ForecastResult> forecasts = run_in_order<ForecastResult>(
        active.size(), [&](std::size_t k) { return active[k]->forecaster->predict(horizon); });
    return combine_member_forecasts(pair_member_forecasts(active, std::move(forecasts)),
                                    kWeightedEnsembleModelName, backend_);
}

json::Value WeightedEnsemble::metadata() const {
    json::Value::Object weights;
    // Zero-weight members are listed too. The backend is written as compact JSON and parsed back
    // into a value.
    for (const WeightedEnsembleMember& m : members_)
        weights.emplace_back(m.name, json::Value::f64(m.weight));
    return json::Value::sorted({
        {"backend", json::parse(accelerator::backend_selection_to_json(backend_, json::Layout::Compact))},
        {"model", json::Value(std::string(kWeightedEnsembleModelName))},
        {"weights", json::Value::sorted(std::move(weights))},
    });
}

} // namespace zandrel::core
