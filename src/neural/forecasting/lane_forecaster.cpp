// The lane forecaster's construction, fit and metadata report: lane tables from the frame's ids, each lane's
// generated covariates, and the inner neural panel forecaster fitted on the frame with every row reading
// its lane's generated covariates (kept once per lane, never copied into the rows).
#include "neural/forecasting/lane_forecaster.h"

#include <array>
#include <limits>
#include <set>
#include <utility>

#include "base/allocation.h"
#include "base/interrupt.h"
#include "core/error.h"
#include "neural/error.h"
#include "json/record.h"
#include "json/writer.h"

namespace zandrel::neural {

namespace {

// The order here fixes both the trailing lane_graph_ names and the order in which lane_covariates
// reads them; the two must agree.
constexpr std::array<std::string_view, 4> kGraphFeatures = {"origin_hash", "destination_hash",
                                                            "direction_hash_delta", "observed_lane_mean"};

// An overflowing product becomes the largest size_t rather than a small wrapped value, so the
// allocation check that follows sees it as too large.
std::size_t saturating_product(std::size_t a, std::size_t b) {
    std::size_t out = 0;
    return __builtin_mul_overflow(a, b, &out) ? std::numeric_limits<std::size_t>::max() : out;
}

[[noreturn]] void raise_missing(std::string_view what, std::string_view key) {
    core::raise_invalid_input("missing " + std::string(what) + " for '" + std::string(key) + "'");
}

// One lane's generated covariates as a map.
core::CovariateMap lane_covariates(const std::string& id, const LaneTables& tables, std::uint64_t dim) {
    // Failures come in a fixed order: an id that does not split, then a missing origin,
    // destination or lane embedding, then missing graph features.
    const auto split = split_lane_id(id);
    if (!split)
        core::raise_invalid_input("lane neural panel expects series_id='origin:destination', got '" + id +
                                  "'");
    const std::string origin(split->first), destination(split->second);
    const auto o = tables.origin_embeddings.find(origin);
    if (o == tables.origin_embeddings.end()) raise_missing("origin embedding", origin);
    const auto d = tables.destination_embeddings.find(destination);
    if (d == tables.destination_embeddings.end()) raise_missing("destination embedding", destination);
    const auto l = tables.lane_embeddings.find(id);
    if (l == tables.lane_embeddings.end()) raise_missing("lane embedding", id);
    const auto g = tables.graph_directional_features.find(id);
    if (g == tables.graph_directional_features.end()) raise_missing("graph directional features", id);

    // An index past the end of a stored vector reads as 0.0, so a vector shorter than dim still
    // fills every name.
    auto at = [](const std::vector<double>& v, std::uint64_t i) { return i < v.size() ? v[i] : 0.0; };
    const std::vector<std::string>& names = tables.generated_lane_feature_names;
    core::CovariateMap out;
    std::size_t n = 0;
    // The guard n + 2 < size leaves room for all three names of a step. Example: dim 2 gives 10
    // names; steps 0 and 1 fill names 0 to 5, and the graph features fill 6 to 9.
    for (std::uint64_t i = 0; i < dim && n + 2 < names.size(); ++i) {
        // The interrupt check runs once every 16384 steps.
        if ((i & 0x3fff) == 0x3fff) check_interrupt();
        out.insert_or_assign(names[n++], at(o->second, i));
        out.insert_or_assign(names[n++], at(d->second, i));
        out.insert_or_assign(names[n++], at(l->second, i));
    }
    for (const std::string_view feature : kGraphFeatures) {
        if (n >= names.size()) break;
        const auto value = g->second.find(std::string(feature));
        // A graph feature absent from the lane's map reads as 0.0.
        out.insert_or_assign(names[n++], value == g->second.end() ? 0.0 : value->second);
    }
    return out;
}

} // namespace

std::optional<std::pair<std::string_view, std::string_view>> split_lane_id(std::string_view id) {
    // The colon takes precedence, so "a->b:c" splits into "a->b" and "c", not at the arrow.
    if (const std::size_t colon = id.find(':'); colon != std::string_view::npos)
        return std::pair{id.substr(0, colon), id.substr(colon + 1)};
    if (const std::size_t arrow = id.find("->"); arrow != std::string_view::npos)
        return std::pair{id.substr(0, arrow), id.substr(arrow + 2)};
    return std::nullopt;
}

double lane_hash_fraction(std::string_view text) {
    std::uint64_t h = 1469598103934665603u;
    for (const char byte : text)
        h = (h ^ static_cast<unsigned char>(byte)) * 1099511628211u;
    // The modulus limits the result to 0.0 through 0.9999, in steps of 0.0001.
    return static_cast<double>(h % 10000) / 10000.0;
}

std::vector<std::string> fallback_keys(std::string_view lane_id) {
    const auto split = split_lane_id(lane_id);
    if (!split) return {"global"};
    const std::string o(split->first), d(split->second);
    // Example: "A:B" gives pair:A:B, origin_parent:A, destination_parent:B, origin:A,
    // destination:B, global.
    return {"pair:" + o + ":" + d, "origin_parent:" + o, "destination_parent:" + d,
            "origin:" + o,         "destination:" + d,   "global"};
}

std::vector<std::string> generated_lane_feature_names(std::uint64_t embedding_dim) {
    constexpr std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
    // The comparison against (max - 4) / 3 keeps 3 * dim + 4 from overflowing; a larger dim asks
    // for the maximum count, which checked_reserve refuses. Example: dim 8 gives 28 names.
    const std::uint64_t count = embedding_dim > (most - 4) / 3 ? most : 3 * embedding_dim + 4;
    std::vector<std::string> names;
    checked_reserve(names, count);
    for (std::uint64_t i = 0; i < embedding_dim; ++i) {
        if ((i & 0xffff) == 0xffff) check_interrupt();
        const std::string index = std::to_string(i);
        names.push_back("lane_origin_embedding_" + index);
        names.push_back("lane_destination_embedding_" + index);
        names.push_back("lane_embedding_" + index);
    }
    for (const std::string_view feature : kGraphFeatures)
        names.push_back("lane_graph_" + std::string(feature));
    return names;
}

LaneTables build_lane_tables(const core::ForecastFrame& frame, double local_l2, std::uint64_t seed,
                             std::uint64_t embedding_dim) {
    LaneTables t;
    const std::vector<std::string> ids = frame.series_ids();
    InterruptBudget budget;
    for (const std::string& id : ids) {
        budget.spend(256);
        // insert_or_assign means an id listed twice in series_ids ends up with a single entry.
        t.fallback_index.insert_or_assign(id, fallback_keys(id));
    }
    t.generated_lane_feature_names = generated_lane_feature_names(embedding_dim);

    // One pass sums the panel and every lane, each lane's rows in frame order as rows_for_series gives them.
    struct Sum {
        double total = 0.0;
        std::size_t count = 0;
    };
    std::map<std::string, Sum> lanes;
    double panel = 0.0;
    auto current = lanes.end();
    for (const core::ForecastRow& row : frame.rows) {
        budget.spend(16);
        panel += row.target;
        // Caching the iterator skips the map lookup for consecutive rows of one lane; if a lane's
        // rows recur later, try_emplace finds the existing sum and keeps adding to it.
        if (current == lanes.end() || current->first != row.series_id)
            current = lanes.try_emplace(row.series_id).first;
        current->second.total += row.target;
        ++current->second.count;
    }
    // An empty frame gives a panel mean of 0.0 instead of dividing by zero.
    const double panel_mean = frame.rows.empty() ? 0.0 : panel / static_cast<double>(frame.rows.size());

    for (const std::string& id : ids) {
        check_interrupt();
        // A listed id with no rows gets a default zero sum here, so its mean is 0.0.
        const Sum& sum = lanes[id];
        const double mean = sum.count == 0 ? 0.0 : sum.total / static_cast<double>(sum.count);
        // Example: lane mean 12, panel mean 10 and local_l2 1 give ((12 - 10) / 2) * 0.05 = 0.05.
        t.lane_biases.insert_or_assign(id, ((mean - panel_mean) / (local_l2 + 1.0)) * 0.05);
        const auto split = split_lane_id(id);
        // Only ids that split get origin and destination vectors; because of the cache, an origin
        // shared by several lanes is computed once.
        if (split) {
            lane_key_embedding(t.origin_embeddings, std::string(split->first), seed, embedding_dim,
                               kOriginKeySalt);
            lane_key_embedding(t.destination_embeddings, std::string(split->second), seed, embedding_dim,
                               kDestinationKeySalt);
        }
        lane_key_embedding(t.lane_embeddings, id, seed, embedding_dim, kLaneKeySalt);
        // An id that does not split gets a lane vector but no graph features; lane_covariates
        // later refuses it at the split step.
        if (split) {
            const double origin = lane_hash_fraction(split->first);
            const double destination = lane_hash_fraction(split->second);
            t.graph_directional_features.insert_or_assign(
                id, std::map<std::string, double>{{"origin_hash", origin},
                                                  {"destination_hash", destination},
                                                  {"direction_hash_delta", origin - destination},
                                                  {"observed_lane_mean", mean}});
        }
    }
    return t;
}

SeriesCovariates lane_series_covariates(const core::ForecastFrame& frame, const LaneTables& tables,
                                        std::uint64_t embedding_dim) {
    // Each lane holds a map node and a name per generated covariate: refuse what memory cannot hold before
    // building any.
    checked_allocation_bytes(
        saturating_product(tables.fallback_index.size(), tables.generated_lane_feature_names.size()), 256);
    SeriesCovariates out;
    InterruptBudget budget;
    const std::string* previous = nullptr;
    for (const core::ForecastRow& row : frame.rows) {
        budget.spend(16);
        // The previous pointer skips consecutive rows of one lane, and the contains check covers a
        // lane whose rows reappear later.
        if (previous != nullptr && *previous == row.series_id) continue;
        previous = &row.series_id;
        if (!out.contains(row.series_id))
            out.emplace(row.series_id, lane_covariates(row.series_id, tables, embedding_dim));
    }
    return out;
}

core::ForecastRow widened_lane_row(const core::ForecastRow& row, const core::CovariateMap& generated) {
    // The row starts from the generated map, and try_emplace adds the row's own covariates only
    // under names still absent, so generated values win any clash.
    core::ForecastRow widened{row.series_id, row.timestamp, row.target, generated};
    // A generated value replaces the row's own covariate of the same name.
    for (const auto& [name, value] : row.covariates)
        widened.covariates.try_emplace(name, value);
    return widened;
}

void check_lane_rows(const core::ForecastFrame& frame, const SeriesCovariates& generated) {
    // A lane's generated values are the same in each of its rows and the frame's own values passed these
    // checks already, so the first row of each lane, widened, meets every check the widened frame would.
    std::vector<core::ForecastRow> firsts;
    // The string_views in seen point into the frame's rows, which outlive this function.
    firsts.reserve(generated.size());
    std::set<std::string_view> seen;
    InterruptBudget budget;
    for (const core::ForecastRow& row : frame.rows) {
        budget.spend(16);
        // Comparing with the last first row skips consecutive repeats without a set lookup.
        if (!firsts.empty() && firsts.back().series_id == row.series_id) continue;
        if (seen.insert(row.series_id).second)
            firsts.push_back(widened_lane_row(row, generated.at(row.series_id)));
    }
    // The created frame is discarded; the call is made only for the checks it applies to these
    // first rows.
    core::ForecastFrame::create(std::move(firsts), frame.frequency, frame.metadata);
}

core::ForecastFrame widen_lane_frame(const core::ForecastFrame& frame, const LaneTables& tables,
                                     std::uint64_t embedding_dim) {
    // Every row grows by a map node and a name per generated covariate: refuse what memory cannot hold
    // before copying anything.
    checked_allocation_bytes(
        saturating_product(frame.rows.size(), tables.generated_lane_feature_names.size()), 256);
    const SeriesCovariates generated = lane_series_covariates(frame, tables, embedding_dim);
    std::vector<core::ForecastRow> rows;
    checked_reserve(rows, frame.rows.size());
    InterruptBudget budget;
    for (const core::ForecastRow& row : frame.rows) {
        // The interrupt budget grows with each row's final covariate count, so wide rows trigger
        // checks sooner.
        budget.spend(64 * (tables.generated_lane_feature_names.size() + row.covariates.size()));
        rows.push_back(widened_lane_row(row, generated.at(row.series_id)));
    }
    return core::ForecastFrame::create(std::move(rows), frame.frequency, frame.metadata);
}

NeuralPanelConfig inner_lane_config(const NeuralPanelConfig& config, std::span<const std::string> names) {
    NeuralPanelConfig inner = config;
    // try_emplace keeps the mode of any name the caller's configuration already lists.
    for (const std::string& name : names)
        inner.future_regressors.try_emplace(name, NeuralPanelComponentMode::Additive);
    return inner;
}

LaneNeuralPanelForecaster LaneNeuralPanelForecaster::create(NeuralPanelConfig config,
                                                            std::uint64_t embedding_dim) {
    // This check runs before config.validate, so a zero dim is reported first even when the
    // configuration is also invalid.
    if (embedding_dim == 0) throw invalid_argument("embedding_dim must be positive");
    config.validate();
    LaneNeuralPanelForecaster out;
    out.inner = NeuralPanelForecaster::create(config);
    out.config = std::move(config);
    out.embedding_dim = embedding_dim;
    return out;
}

void LaneNeuralPanelForecaster::fit(const core::ForecastFrame& frame) {
    // Every stage works on local tables and a local inner forecaster, so an exception at any point
    // leaves the current fit untouched.
    LaneTables next_tables = build_lane_tables(frame, config.local_l2, config.seed, embedding_dim);
    SeriesCovariates generated = lane_series_covariates(frame, next_tables, embedding_dim);
    check_lane_rows(frame, generated);
    NeuralPanelForecaster next_inner;
    try {
        next_inner = NeuralPanelForecaster::create(
            inner_lane_config(config, next_tables.generated_lane_feature_names));
    } catch (const NeuralError& error) {
        // An error from the inner forecaster's creation is rethrown as core invalid input carrying
        // the same text.
        core::raise_invalid_input(error.what());
    }
    // The inner forecaster receives the frame plus the per-lane generated covariates, not a
    // widened copy of every row.
    next_inner.fit(frame, std::move(generated));
    // The forecaster and the tables are replaced together only after the inner fit returns.
    inner = std::move(next_inner);
    tables = std::move(next_tables);
}

json::Value LaneNeuralPanelForecaster::metadata_value() const {
    using json::Value;
    Value::Array graph_features;
    for (const std::string_view feature : kGraphFeatures)
        graph_features.emplace_back(std::string(feature));
    Value lane_config = Value::sorted({
        {"embedding_dim", Value::u64(embedding_dim)},
        {"fallback_index", json::to_value(tables.fallback_index)},
        {"origin_embeddings", json::to_value(tables.origin_embeddings)},
        {"destination_embeddings", json::to_value(tables.destination_embeddings)},
        {"lane_embeddings", json::to_value(tables.lane_embeddings)},
        {"lane_biases", json::to_value(tables.lane_biases)},
        {"graph_directional_features", json::to_value(tables.graph_directional_features)},
        {"generated_lane_feature_names", json::to_value(tables.generated_lane_feature_names)},
        {"static_covariates", json::to_value(tables.generated_lane_feature_names)},
        {"graph_features", Value(std::move(graph_features))},
    });
    Value report = inner.metadata_value();
    // The inner report's members are moved out, lane_config is appended, and Value::sorted
    // rebuilds the object from them.
    Value::Object members = std::move(report.as_object());
    members.emplace_back("lane_config", std::move(lane_config));
    return Value::sorted(std::move(members));
}

std::string LaneNeuralPanelForecaster::metadata_json() const {
    return json::to_text(metadata_value(), json::Layout::Compact);
}

} // namespace zandrel::neural
