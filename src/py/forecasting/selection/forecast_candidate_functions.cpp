// Module functions over candidate choice and forecast reconciliation. Arguments are converted with the
// interpreter lock held; each decision runs with it released and its core error becomes ValueError.
#include "py/forecasting/selection/forecast_candidate_functions.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/forecasting/hierarchy/candidates.h"
#include "core/forecasting/hierarchy/reconciliation.h"
#include "py/accelerator/accelerator_functions.h"
#include "py/boosting/booster_results.h"
#include "py/frame/convert.h"
#include "py/frame/pool.h"

namespace zandrel::py {

namespace {

using namespace zandrel::core;

// The operation runs with the interpreter lock released. Every function therefore converts all of
// its Python arguments into C++ values before calling this. The lambdas capture those locals by
// reference, and the values outlive the call.
template <class F> auto released(F&& operation) {
    return run_released(std::nullopt, operation);
}

// A dict from str to float, read into name order; int values are converted.
CandidateScores scores_arg(const Call& c, std::size_t i) {
    // A non-dict raises TypeError through type_mismatch. Each key becomes one map entry, and a
    // value that does not convert raises from to_f64 before anything is returned.
    return c.convert(i, [](PyObject* object) {
        if (!PyDict_Check(object)) throw PythonError::type_mismatch(object, "PyDict");
        CandidateScores scores;
        PyObject *key = nullptr, *value = nullptr;
        Py_ssize_t position = 0;
        while (PyDict_Next(object, &position, &key, &value)) {
            // The check runs whenever 16383, 32767 and so on entries are already stored, so Ctrl-C
            // can stop the loop over a very large dict.
            if ((scores.size() & 0x3fff) == 0x3fff) check_interrupt();
            // The conversions may run Python code; the dict's items are held while they do.
            Ref held_key = Ref::borrow(key), held_value = Ref::borrow(value);
            std::string name = to_str(held_key.get());
            scores[std::move(name)] = to_f64(held_value.get());
        }
        return scores;
    });
}

// This narrows to 32 bits: 4294967295 is accepted, while 4294967296 or more raises out_of_range
// instead of wrapping.
std::uint32_t u32_arg(const Call& c, std::size_t i) {
    const std::uint64_t wide = c.u64(i);
    if (wide > UINT32_MAX) throw out_of_range();
    return static_cast<std::uint32_t>(wide);
}

// ---- candidate choice and guards

Ref forecast_candidate_choice_value(Call& c) {
    // This is not const because it is moved into the options inside the released lambda.
    std::string source = c.str(0);
    const auto scores = scores_arg(c, 1);
    const auto inner = c.opt_u64(2);
    const std::string name = released([&] {
        // The two thresholds are fixed at 0.05 and 0.03, and the Python signature gives the caller
        // no way to change them. Only the inner origin count is taken from the caller.
        const auto options = CandidateChoiceOptions::make(std::move(source), inner, 0.05, 0.03);
        return choose_candidate(options, scores);
    });
    // The chosen name comes back as an owned string, and it is turned into a Python str only after
    // the lock is held again.
    return to_py(std::string_view(name));
}

Ref forecast_validation_unavailable_candidate_choice_value(Call& c) {
    const std::string model = c.str(0);
    const std::string profile = c.str(1);
    const auto candidates = c.strs(2);
    const std::string name =
        released([&] { return choose_validation_unavailable_candidate(model, profile, candidates); });
    return to_py(std::string_view(name));
}

Ref forecast_candidate_validation_cutoff_indices_value(Call& c) {
    const std::uint64_t count = c.u64(0);
    const std::uint64_t horizon = c.u64(1);
    const auto profile = c.opt_str(2);
    // The profile is optional and is passed through as is. The resulting index list is converted
    // to Python after the released call returns.
    return to_py(released([&] { return candidate_validation_cutoff_indices(count, horizon, profile); }));
}

Ref forecast_magnitude_guard_allows_value(Call& c) {
    const double forecast = c.f64(0);
    const double training = c.f64(1);
    return to_py_bool(released([&] { return magnitude_guard_allows(forecast, training); }));
}

Ref forecast_requires_lag_spine_value(Call& c) {
    const std::string source = c.str(0);
    const std::uint64_t season = c.u64(1);
    const std::uint64_t horizon = c.u64(2);
    return to_py_bool(released([&] { return requires_lag_spine(source, season, horizon); }));
}

Ref forecast_validation_ensemble_weights_value(Call& c) {
    const auto scores = scores_arg(c, 0);
    return to_py(released([&] { return validation_ensemble_weights(scores); }));
}

Ref forecast_shared_candidate_names_value(Call&) {
    return to_py(released([] { return shared_candidate_names(); }));
}

Ref forecast_selectable_candidate_names_value(Call& c) {
    const std::string model = c.str(0);
    const std::string source = c.str(1);
    return to_py(released([&] { return selectable_candidate_names(model, source); }));
}

Ref forecast_include_autostats_candidate_value(Call& c) {
    const std::string source = c.str(0);
    const std::uint64_t season = c.u64(1);
    const std::uint64_t horizon = c.u64(2);
    return to_py_bool(released([&] { return include_autostats_candidate(source, season, horizon); }));
}

Ref forecast_candidate_complexity_rank_value(Call& c) {
    const std::string name = c.str(0);
    // The rank is widened to 64 bits so that to_py produces a Python int whatever the rank's own
    // integer type is.
    return to_py(static_cast<std::uint64_t>(released([&] { return candidate_complexity_rank(name); })));
}

Ref forecast_native_auto_raw_candidate_is_confident_value(Call& c) {
    const auto selected = c.opt_str(0);
    const auto gain = c.opt_f64(1);
    return to_py_bool(released([&] { return native_auto_raw_candidate_is_confident(selected, gain); }));
}

Ref forecast_lag_origin_consistency_guard_value(Call& c) {
    const std::string candidate = c.str(0);
    const std::string source = c.str(1);
    const auto lag = c.f64s(2);
    const auto scores = c.f64s(3);
    const auto report =
        released([&] { return lag_origin_consistency_guard(candidate, source, lag, scores); });
    // An empty result means the guard raised nothing, and Python sees None. Otherwise the report
    // text is returned.
    return report ? to_py(std::string_view(*report)) : none();
}

Ref forecast_relative_loss_displacement_allowed_value(Call& c) {
    const double baseline = c.f64(0);
    const double candidate = c.f64(1);
    const double gain = c.f64(2);
    return to_py_bool(
        released([&] { return relative_loss_displacement_allowed(baseline, candidate, gain); }));
}

Ref forecast_stable_magnitude_candidate_choice_value(Call& c) {
    const std::string selected = c.str(0);
    // The magnitudes use the same dict reader as the scores: names mapped to floats, with int
    // values accepted.
    const auto scores = scores_arg(c, 1);
    const auto magnitudes = scores_arg(c, 2);
    const double training = c.f64(3);
    const auto inner = c.opt_u64(4);
    const std::string name = released(
        [&] { return choose_stable_magnitude_candidate(selected, scores, magnitudes, training, inner); });
    return to_py(std::string_view(name));
}

// ---- baseline candidates

Ref forecast_seasonal_naive_candidate_value(Call& c) {
    const auto values = c.f64s(0);
    const std::uint64_t season = c.u64(1);
    return to_py(released([&] { return seasonal_naive_candidate(values, season); }));
}

Ref forecast_trend_candidate_value(Call& c) {
    const auto values = c.f64s(0);
    const std::uint64_t step = c.u64(1);
    const std::uint64_t season = c.u64(2);
    const std::string mode = c.str(3);
    return to_py(released([&] { return trend_candidate(values, step, season, mode); }));
}

Ref forecast_calendar_profile_candidate_value(Call& c) {
    const auto values = c.f64s(0);
    // The days are read as 32-bit values and the target is range-checked by u32_arg, so a target
    // of 2^32 raises out_of_range instead of wrapping.
    const auto days = u32s(c, 1);
    const std::uint32_t target = u32_arg(c, 2);
    const std::string mode = c.str(3);
    const auto period = c.opt_u64(4);
    return to_py(released([&] { return calendar_profile_candidate(values, days, target, mode, period); }));
}

Ref forecast_weighted_blend_candidate_value(Call& c) {
    const auto primary = c.f64s(0);
    const auto secondary = c.f64s(1);
    const double weight = c.f64(2);
    return to_py(released([&] { return weighted_blend_candidate(primary, secondary, weight); }));
}

// ---- reconciliation

// (id, parent) 2-tuples: a list item or a non-str part is a TypeError naming the argument, a tuple of
// another length the module-wide ValueError.
std::vector<HierarchyEntry> hierarchy_arg(const Call& c, std::size_t i) {
    // Any sequence is accepted. Its size is checked first so the vector can be reserved once, and
    // then each item must be a 2-tuple.
    return c.convert(i, [](PyObject* sequence) {
        std::vector<HierarchyEntry> out;
        out.reserve(static_cast<std::size_t>(checked_sequence_size(sequence)));
        for_each_item(sequence, [&](PyObject* item) {
            PyObject* const* parts = fixed_tuple_items(item, 2);
            // The parent starts empty, and a None second part leaves it that way, which marks a
            // node with no parent.
            HierarchyEntry entry{to_str(parts[0]), std::nullopt};
            if (parts[1] != Py_None) entry.parent = to_str(parts[1]);
            out.push_back(std::move(entry));
        });
        return out;
    });
}

Ref forecast_proportional_total_reconciliation_value(Call& c) {
    const auto base = c.f64s(0);
    const double target = c.f64(1);
    const double gamma = c.f64(2);
    return to_py(released([&] { return reconcile_proportional_total(base, target, gamma); }));
}

Ref forecast_hierarchy_reconcile_value(Call& c) {
    auto entries = hierarchy_arg(c, 0);
    auto base = c.f64_rows(1);
    const std::string method_name = c.str_or(2, "bottom_up");
    auto variances = c.opt_f64s(3);
    std::optional<ForecastRows> residuals;
    // given() tells an omitted residuals argument apart from a supplied one. Only a supplied value
    // is converted as rows.
    if (c.given(4)) residuals = c.f64_rows(4);
    // shrinkage, level and variances are read for every method but used only by min_trace,
    // middle_out and wls respectively. The other methods ignore them.
    const double shrinkage = c.f64_or(5, 0.5);
    const auto level = c.opt_u64(6);
    const auto backend = c.opt_str(7);

    // The hierarchy is built before the method name is checked, so a malformed hierarchy is
    // reported ahead of an unknown method.
    Hierarchy hierarchy = Hierarchy::from_nodes(std::move(entries));
    ReconciliationMethod method;
    // Names are matched exactly with no normalisation, so "Bottom_Up" or "bottom-up" falls through
    // to the unsupported-method error. Only min_trace has an alias, mint.
    if (method_name == "bottom_up") {
        method.kind = ReconciliationKind::BottomUp;
    } else if (method_name == "top_down") {
        method.kind = ReconciliationKind::TopDown;
    } else if (method_name == "middle_out") {
        // middle_out and wls need their extra argument present, and min_trace needs residuals. A
        // missing one raises ValueError before any reconciliation work starts.
        if (!level) throw value_error("middle_out reconciliation requires level");
        method.kind = ReconciliationKind::MiddleOut;
        method.level = *level;
    } else if (method_name == "ols") {
        method.kind = ReconciliationKind::Ols;
    } else if (method_name == "wls") {
        if (!variances) throw value_error("wls reconciliation requires variances");
        method.kind = ReconciliationKind::Wls;
        method.variances = std::move(*variances);
    } else if (method_name == "min_trace" || method_name == "mint") {
        if (!residuals) throw value_error("min_trace reconciliation requires residuals");
        method.kind = ReconciliationKind::MinTrace;
        method.residuals = std::move(*residuals);
        method.shrinkage = shrinkage;
    } else {
        throw value_error("unsupported reconciliation method " + quoted_text(method_name));
    }
    // The reconciler is built and run while the lock is released. The string_view refers to
    // backend's string, which lives until the lambda returns.
    const std::string text = released([&] {
        const HierarchyReconciler reconciler(std::move(hierarchy), std::move(method),
                                             backend ? std::optional<std::string_view>(*backend)
                                                     : std::nullopt);
        // The JSON records the backend that the reconciler itself reports, together with the
        // reconciled rows.
        return reconciliation_json(reconciler.backend(), reconciler.reconcile(base));
    });
    return to_py(std::string_view(text));
}

} // namespace

// Each signature string gives the Python parameter names and defaults. Their order must match the
// slot indices that the matching function reads from Call.
const Entry forecast_candidate_function_entries[] = {
    def<"forecast_candidate_choice_value(source, candidate_scores, inner_origin_count=None)",
        forecast_candidate_choice_value>(),
    def<"forecast_validation_unavailable_candidate_choice_value(model, validation_profile, "
        "available_candidates)",
        forecast_validation_unavailable_candidate_choice_value>(),
    def<"forecast_candidate_validation_cutoff_indices_value(timestamp_count, horizon, "
        "validation_profile=None)",
        forecast_candidate_validation_cutoff_indices_value>(),
    def<"forecast_magnitude_guard_allows_value(forecast_max_abs, training_max_abs)",
        forecast_magnitude_guard_allows_value>(),
    def<"forecast_requires_lag_spine_value(source, season_length, horizon)",
        forecast_requires_lag_spine_value>(),
    def<"forecast_seasonal_naive_candidate_value(values, season_length)",
        forecast_seasonal_naive_candidate_value>(),
    def<"forecast_trend_candidate_value(values, step, season_length, mode)",
        forecast_trend_candidate_value>(),
    def<"forecast_calendar_profile_candidate_value(values, day_of_months, target_day_of_month, mode, "
        "elapsed_phase_period=None)",
        forecast_calendar_profile_candidate_value>(),
    def<"forecast_validation_ensemble_weights_value(candidate_scores)",
        forecast_validation_ensemble_weights_value>(),
    def<"forecast_shared_candidate_names_value()", forecast_shared_candidate_names_value>(),
    def<"forecast_selectable_candidate_names_value(model, source)",
        forecast_selectable_candidate_names_value>(),
    def<"forecast_include_autostats_candidate_value(source, season_length, horizon)",
        forecast_include_autostats_candidate_value>(),
    def<"forecast_candidate_complexity_rank_value(candidate)", forecast_candidate_complexity_rank_value>(),
    def<"forecast_native_auto_raw_candidate_is_confident_value(selected_candidate=None, "
        "inner_raw_relative_rmse_gain=None)",
        forecast_native_auto_raw_candidate_is_confident_value>(),
    def<"forecast_lag_origin_consistency_guard_value(candidate, source, lag_scores, candidate_scores)",
        forecast_lag_origin_consistency_guard_value>(),
    def<"forecast_relative_loss_displacement_allowed_value(baseline_loss, candidate_loss, min_relative_gain)",
        forecast_relative_loss_displacement_allowed_value>(),
    def<"forecast_stable_magnitude_candidate_choice_value(selected_candidate, candidate_scores, "
        "candidate_forecast_max_abs, training_max_abs, inner_origin_count=None)",
        forecast_stable_magnitude_candidate_choice_value>(),
    def<"forecast_proportional_total_reconciliation_value(base_values, target_total, gamma)",
        forecast_proportional_total_reconciliation_value>(),
    def<"forecast_hierarchy_reconcile_value(hierarchy, base_forecasts, method=\"bottom_up\", variances=None, "
        "residuals=None, shrinkage=0.5, level=None, backend=None)",
        forecast_hierarchy_reconcile_value>(),
    def<"forecast_weighted_blend_candidate_value(primary_forecast, secondary_forecast, primary_weight)",
        forecast_weighted_blend_candidate_value>(),
};

} // namespace zandrel::py
