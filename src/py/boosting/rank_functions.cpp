// Module functions over rank buckets and the portfolio of ranked assets. Bodies copy their arguments into
// native rows with the interpreter lock held, run one engine routine with the lock released and build the
// Python result; JSON results are compact text with every object's keys in byte order.
#include "py/boosting/rank_functions.h"

#include <string>

#include "base/interrupt.h"
#include "core/booster/ranking/portfolio.h"
#include "core/data/checked_loops.h"
#include "py/frame/convert.h"
#include "py/frame/interrupt.h"
#include "py/frame/pool.h"
#include "json/writer.h"

namespace zandrel::py {

namespace {

using namespace zandrel::core;

// What making one row of a result (a few Python objects) costs, in the budget's units.
constexpr std::uint64_t kResultRowWork = 64;

// (series id, actual return, predicted return)
std::vector<RankAssetRow> asset_rows_arg(const Call& c, std::size_t i) {
    // Each item is read through fixed_tuple_items with length 3 and converted field by field in
    // tuple order, so the first field must be a string and the other two floats.
    return c.convert(i, [](PyObject* sequence) {
        std::vector<RankAssetRow> rows;
        for_each_item(sequence, [&](PyObject* item) {
            PyObject* const* t = fixed_tuple_items(item, 3);
            rows.push_back({to_str(t[0]), to_f64(t[1]), to_f64(t[2])});
        });
        return rows;
    });
}

// (observed bucket, predicted bucket)
std::vector<BucketPair> bucket_pairs_arg(const Call& c, std::size_t i) {
    // Buckets are read as unsigned integers, so the observed bucket comes first and the predicted
    // bucket second in each pair.
    return c.convert(i, [](PyObject* sequence) {
        std::vector<BucketPair> pairs;
        for_each_item(sequence, [&](PyObject* item) {
            PyObject* const* t = fixed_tuple_items(item, 2);
            pairs.emplace_back(to_u64(t[0]), to_u64(t[1]));
        });
        return pairs;
    });
}

// The side is kept as raw text here and turned into a PortfolioSide only in
// portfolio_summary_value, after every row has been copied.
struct SideDecisionRow {
    std::string side;
    double weight, actual_return, predicted_return;
};

// (side, weight, actual return, predicted return)
std::vector<SideDecisionRow> decision_rows_arg(const Call& c, std::size_t i) {
    return c.convert(i, [](PyObject* sequence) {
        std::vector<SideDecisionRow> rows;
        for_each_item(sequence, [&](PyObject* item) {
            PyObject* const* t = fixed_tuple_items(item, 4);
            rows.push_back({to_str(t[0]), to_f64(t[1]), to_f64(t[2]), to_f64(t[3])});
        });
        return rows;
    });
}

// Exact texts only: no trimming, no case folding.
PortfolioSide parse_portfolio_side(const std::string& text) {
    // Matching is exact, so "Long" or " long" raises a ValueError naming the two accepted texts.
    if (text == "short") return PortfolioSide::Short;
    if (text == "long") return PortfolioSide::Long;
    throw PythonError::fixed(ExcClass::Value, "side must be 'long' or 'short'");
}

// A dict of floats, keys inserted in the given order.
Ref float_dict(std::initializer_list<std::pair<const char*, double>> items) {
    // Python dicts keep insertion order, so the result's keys appear in the order listed by the
    // caller. Callers cast their counts to double, so a long_count of 3 arrives as the float 3.0.
    Ref dict = Ref::steal(check(PyDict_New()));
    for (const auto& [key, value] : items) {
        Ref v = to_py(value);
        // A failed insert raises the pending Python error, and the partly built dict is released
        // with its Ref.
        if (PyDict_SetItemString(dict.get(), key, v.get()) != 0) throw PythonError::fetch();
    }
    return dict;
}

// ---- JSON rows (keys written in byte order; the writer puts null for a non-finite float)

void write_scored_asset(json::Writer& w, const RankScoredAsset& a) {
    // The keys are written in byte order ("predicted_rank_bucket" before "predicted_return"
    // because 'a' < 'e'). Any new key must go into its byte-order slot.
    w.begin_object();
    w.key("actual_return");
    w.f64(a.actual_return);
    w.key("observed_rank_bucket");
    w.u64(a.observed_rank_bucket);
    w.key("predicted_rank_bucket");
    w.u64(a.predicted_rank_bucket);
    w.key("predicted_return");
    w.f64(a.predicted_return);
    w.key("rank_probabilities");
    w.begin_array();
    for (double p : a.rank_probabilities)
        w.f64(p);
    w.end_array();
    w.key("rps");
    w.f64(a.rps);
    w.key("series_id");
    w.string(a.series_id);
    w.end_object();
}

// "series_id" comes before "side" because 'e' < 'i', and "weight" comes last.
void write_decision(json::Writer& w, const PortfolioDecision& d) {
    w.begin_object();
    w.key("actual_return");
    w.f64(d.actual_return);
    w.key("predicted_return");
    w.f64(d.predicted_return);
    w.key("series_id");
    w.string(d.series_id);
    w.key("side");
    w.string(portfolio_side_name(d.side));
    w.key("weight");
    w.f64(d.weight);
    w.end_object();
}

// In byte order "asset_count" precedes "assets" and "decision_return" precedes "decisions", since
// '_' sorts below 's'. decision_return repeats portfolio.net_return at the top level.
std::string rank_portfolio_summary_json(const RankPortfolioSummary& s) {
    json::Writer w(json::Layout::Compact);
    w.begin_object();
    w.key("asset_count");
    w.u64(s.asset_count);
    w.key("assets");
    w.begin_array();
    for_each_checked(s.assets, [&](const RankScoredAsset& a) { write_scored_asset(w, a); });
    w.end_array();
    w.key("decision_return");
    w.f64(s.portfolio.net_return);
    w.key("decisions");
    w.begin_array();
    for_each_checked(s.decisions, [&](const PortfolioDecision& d) { write_decision(w, d); });
    w.end_array();
    w.key("mean_rps");
    w.f64(s.mean_rps);
    w.key("portfolio");
    w.begin_object();
    w.key("gross_exposure");
    w.f64(s.portfolio.gross_exposure);
    w.key("long_count");
    w.u64(s.portfolio.long_count);
    w.key("long_return");
    w.f64(s.portfolio.long_return);
    w.key("net_exposure");
    w.f64(s.portfolio.net_exposure);
    w.key("net_return");
    w.f64(s.portfolio.net_return);
    w.key("short_count");
    w.u64(s.portfolio.short_count);
    w.key("short_return");
    w.f64(s.portfolio.short_return);
    w.end_object();
    w.key("rank_hit_rates");
    w.begin_object();
    w.key("asset_count");
    w.u64(s.rank_hit_rates.asset_count);
    w.key("directional_extreme_count");
    w.u64(s.rank_hit_rates.directional_extreme_count);
    w.key("directional_extreme_rate");
    w.f64(s.rank_hit_rates.directional_extreme_rate);
    w.key("exact_bucket_rate");
    w.f64(s.rank_hit_rates.exact_bucket_rate);
    w.key("within_one_bucket_rate");
    w.f64(s.rank_hit_rates.within_one_bucket_rate);
    w.end_object();
    w.end_object();
    return w.take();
}

// Probabilities, shrinkage, then the metadata in its fixed order.
std::string calibration_json(const RankProbabilityCalibration& c) {
    // Unlike the other writers, these keys do not follow byte order: "probabilities" is written
    // before "metadata", and the metadata keys keep their own fixed order.
    json::Writer w(json::Layout::Compact);
    w.begin_object();
    w.key("probabilities");
    w.begin_array();
    InterruptBudget budget; // bucket_count squared cells
    for (const std::vector<double>& row : c.probabilities) {
        // Each cell costs 8 units, so a row of 5 probabilities spends 40 and a 5 by 5 table spends
        // 200 in total.
        budget.spend(8 * row.size());
        w.begin_array();
        for (double p : row)
            w.f64(p);
        w.end_array();
    }
    w.end_array();
    w.key("shrinkage");
    w.f64(c.shrinkage);
    w.key("metadata");
    w.begin_object();
    w.key("method");
    w.string(c.metadata.method);
    w.key("bucket_count");
    w.u64(c.metadata.bucket_count);
    w.key("validation_support");
    w.u64(c.metadata.validation_support);
    w.key("dirichlet_prior");
    w.f64(c.metadata.dirichlet_prior);
    w.key("shrinkage_to_confusion");
    w.f64(c.metadata.shrinkage_to_confusion);
    w.key("fallback");
    w.string(c.metadata.fallback);
    w.end_object();
    w.end_object();
    return w.take();
}

// ---- bodies

Ref portfolio_summary_value(Call& c) {
    // Sides are parsed with the lock held, so a bad side raises a ValueError before the engine
    // runs. Each decision gets an empty series id because these rows carry none.
    const std::vector<SideDecisionRow> rows = decision_rows_arg(c, 0);
    std::vector<PortfolioDecision> decisions;
    decisions.reserve(rows.size());
    for_each_checked(rows, [&](const SideDecisionRow& row) {
        decisions.push_back({std::string(), parse_portfolio_side(row.side), row.weight, row.actual_return,
                             row.predicted_return});
    });
    const PortfolioSummary s = run_released(std::nullopt, [&] { return portfolio_summary(decisions); });
    return float_dict({{"gross_exposure", s.gross_exposure},
                       {"long_count", static_cast<double>(s.long_count)},
                       {"long_return", s.long_return},
                       {"net_exposure", s.net_exposure},
                       {"net_return", s.net_return},
                       {"short_count", static_cast<double>(s.short_count)},
                       {"short_return", s.short_return}});
}

Ref extreme_portfolio_decisions_value(Call& c) {
    const std::vector<RankAssetRow> rows = asset_rows_arg(c, 0);
    const std::vector<PortfolioDecision> decisions =
        run_released(std::nullopt, [&] { return extreme_portfolio_decisions(rows); });
    // The list is allocated at full length, and each slot is filled once with PyList_SET_ITEM.
    // That call takes over the tuple's reference, which is why the tuple is released into it.
    // Every row spends kResultRowWork from the output budget.
    Ref list = Ref::steal(check(PyList_New(static_cast<Py_ssize_t>(decisions.size()))));
    OutputBudget budget;
    for (std::size_t k = 0; k < decisions.size(); ++k) {
        budget.spend(kResultRowWork);
        const PortfolioDecision& d = decisions[k];
        Ref id = to_py(std::string_view(d.series_id));
        Ref side = to_py(portfolio_side_name(d.side));
        Ref weight = to_py(d.weight);
        Ref actual = to_py(d.actual_return);
        Ref predicted = to_py(d.predicted_return);
        PyList_SET_ITEM(
            list.get(), static_cast<Py_ssize_t>(k),
            tuple_of({id.get(), side.get(), weight.get(), actual.get(), predicted.get()}).release());
    }
    return list;
}

Ref rank_hit_rates_value(Call& c) {
    const std::vector<BucketPair> pairs = bucket_pairs_arg(c, 0);
    // The default of 5 buckets matches the default in the registered signature.
    const std::uint64_t bucket_count = c.u64_or(1, 5);
    const RankHitRates r = run_released(std::nullopt, [&] { return rank_hit_rates(pairs, bucket_count); });
    return float_dict({{"asset_count", static_cast<double>(r.asset_count)},
                       {"directional_extreme_count", static_cast<double>(r.directional_extreme_count)},
                       {"directional_extreme_rate", r.directional_extreme_rate},
                       {"exact_bucket_rate", r.exact_bucket_rate},
                       {"within_one_bucket_rate", r.within_one_bucket_rate}});
}

Ref rank_buckets_value(Call& c) {
    const std::vector<double> values = c.f64s(0);
    const std::uint64_t bucket_count = c.u64_or(1, 5);
    return to_py(run_released(std::nullopt, [&] { return rank_buckets(values, bucket_count); }));
}

Ref rank_scored_assets_value(Call& c) {
    const std::vector<RankAssetRow> rows = asset_rows_arg(c, 0);
    const std::uint64_t bucket_count = c.u64(1);
    const std::vector<std::vector<double>> table = c.f64_rows(2);
    const double shrinkage = c.f64(3);
    // The engine call and the JSON writing both run with the lock released, since the writer
    // touches no Python objects. Only the final string conversion needs the interpreter.
    const std::string text = run_released(std::nullopt, [&] {
        const std::vector<RankScoredAsset> assets = rank_scored_assets(rows, bucket_count, table, shrinkage);
        json::Writer w(json::Layout::Compact);
        w.begin_array();
        for_each_checked(assets, [&](const RankScoredAsset& a) { write_scored_asset(w, a); });
        w.end_array();
        return w.take();
    });
    return to_py(std::string_view(text));
}

Ref rank_portfolio_summary_value(Call& c) {
    const std::vector<RankAssetRow> rows = asset_rows_arg(c, 0);
    const std::uint64_t bucket_count = c.u64(1);
    const std::vector<std::vector<double>> table = c.f64_rows(2);
    const double shrinkage = c.f64(3);
    const std::string text = run_released(std::nullopt, [&] {
        return rank_portfolio_summary_json(rank_portfolio_summary(rows, bucket_count, table, shrinkage));
    });
    return to_py(std::string_view(text));
}

Ref rank_portfolio_decision_loss_value(Call& c) {
    const std::vector<RankAssetRow> rows = asset_rows_arg(c, 0);
    const std::uint64_t bucket_count = c.u64(1);
    const std::vector<std::vector<double>> table = c.f64_rows(2);
    const double shrinkage = c.f64(3);
    const double weight = c.f64(4);
    return to_py(run_released(std::nullopt, [&] {
        return rank_portfolio_decision_loss(rows, bucket_count, table, shrinkage, weight);
    }));
}

// Both bucket lists are copied as unsigned integers before the release, and the calibration is
// turned into JSON text while the lock is still released.
Ref rank_probability_calibration_value(Call& c) {
    const std::vector<std::uint64_t> actual = c.u64s(0);
    const std::vector<std::uint64_t> predicted = c.u64s(1);
    const std::uint64_t bucket_count = c.u64(2);
    const std::uint64_t support = c.u64(3);
    const std::string text = run_released(std::nullopt, [&] {
        return calibration_json(rank_probability_calibration(actual, predicted, bucket_count, support));
    });
    return to_py(std::string_view(text));
}

Ref calibrated_rank_bucket_probabilities_value(Call& c) {
    const std::uint64_t predicted_bucket = c.u64(0);
    const std::uint64_t bucket_count = c.u64(1);
    const std::vector<std::vector<double>> table = c.f64_rows(2);
    const double shrinkage = c.f64(3);
    return to_py(run_released(std::nullopt, [&] {
        return calibrated_rank_bucket_probabilities(predicted_bucket, bucket_count, table, shrinkage);
    }));
}

} // namespace

// Each signature below lists its parameters in the positional order its body reads with c, so
// renaming or reordering a parameter means changing that body as well.
const Entry portfolio_summary_value_entry =
    def<"portfolio_summary_value(decisions)", portfolio_summary_value>();
const Entry extreme_portfolio_decisions_value_entry =
    def<"extreme_portfolio_decisions_value(asset_rows)", extreme_portfolio_decisions_value>();
const Entry rank_hit_rates_value_entry =
    def<"rank_hit_rates_value(asset_rows, bucket_count=5)", rank_hit_rates_value>();
const Entry rank_buckets_value_entry =
    def<"rank_buckets_value(values, bucket_count=5)", rank_buckets_value>();
const Entry rank_scored_assets_value_entry =
    def<"rank_scored_assets_value(asset_rows, bucket_count, calibration_probabilities, shrinkage)",
        rank_scored_assets_value>();
const Entry rank_portfolio_summary_value_entry =
    def<"rank_portfolio_summary_value(asset_rows, bucket_count, calibration_probabilities, shrinkage)",
        rank_portfolio_summary_value>();
const Entry rank_portfolio_decision_loss_value_entry =
    def<"rank_portfolio_decision_loss_value(asset_rows, bucket_count, calibration_probabilities, shrinkage, "
        "rps_tiebreak_weight)",
        rank_portfolio_decision_loss_value>();
const Entry rank_probability_calibration_value_entry =
    def<"rank_probability_calibration_value(actual_buckets, predicted_buckets, bucket_count, "
        "validation_support)",
        rank_probability_calibration_value>();
const Entry calibrated_rank_bucket_probabilities_value_entry = def<
    "calibrated_rank_bucket_probabilities_value(predicted_bucket, bucket_count, calibration_probabilities, "
    "shrinkage)",
    calibrated_rank_bucket_probabilities_value>();

} // namespace zandrel::py
