// Lane embeddings: the GraphSAGE encoder trained without supervision on the first-pass relationship graph,
// over six standardised features describing each lane's route and levels.
#include "accelerator/backend.h"
#include "accelerator/error.h"
#include "geo_st/frame/error.h"
#include "geo_st/market/market_fit.h"
#include "neural/graph/graphsage.h"

#include <algorithm>
#include <cmath>
#include <map>

namespace zandrel::st {
namespace {

constexpr std::size_t kLaneFeatures = 6;
// With every lane equal on a feature, the deviation is 0. The floor keeps the division finite, and
// the standardised value becomes 0 for every lane.
constexpr double kDeviationFloor = 1e-6;

// Midpoint, direction and the two levels of every lane, standardised over the lanes in f32.
std::vector<std::vector<float>> standardised_lane_features(const MarketPanelFrame& f,
                                                           std::span<const double> primary_means,
                                                           std::span<const double> secondary_means) {
    // Lane l reads `coordinates[l]`, `primary_means[l]` and `secondary_means[l]`, so each of these
    // needs at least as many entries as there are lane ids.
    const std::size_t lanes = f.lane_ids.size();
    std::vector<std::vector<float>> rows(lanes, std::vector<float>(kLaneFeatures));
    for (std::size_t l = 0; l < lanes; ++l) {
        const std::array<double, 4>& c = f.coordinates[l];
        const double values[kLaneFeatures] = {(c[0] + c[2]) / 2.0, (c[1] + c[3]) / 2.0, c[2] - c[0],
                                              c[3] - c[1],         primary_means[l],    secondary_means[l]};
        // The values are rounded to float first, and the statistics below are then taken in double
        // from those rounded floats.
        for (std::size_t k = 0; k < kLaneFeatures; ++k)
            rows[l][k] = static_cast<float>(values[k]);
    }
    for (std::size_t k = 0; k < kLaneFeatures; ++k) {
        double mean = 0.0;
        for (const std::vector<float>& row : rows)
            mean += static_cast<double>(row[k]);
        // With no lanes there are no rows, so no row is ever written with the undefined mean.
        mean /= static_cast<double>(lanes);
        double squares = 0.0;
        for (const std::vector<float>& row : rows)
            squares += (static_cast<double>(row[k]) - mean) * (static_cast<double>(row[k]) - mean);
        // This is the population deviation, dividing by the lane count rather than by count − 1.
        const double deviation = std::max(std::sqrt(squares / static_cast<double>(lanes)), kDeviationFloor);
        for (std::vector<float>& row : rows)
            row[k] = static_cast<float>((static_cast<double>(row[k]) - mean) / deviation);
    }
    return rows;
}

// Relationship lists are flattened in order into (source, target) lane-index pairs. Duplicates are
// kept, and a pair is dropped when either id is not a lane of the frame.
std::vector<std::pair<std::uint64_t, std::uint64_t>>
relationship_edges(const MarketPanelFrame& f, const std::vector<std::vector<MarketRelationship>>& graph) {
    std::map<std::string_view, std::uint64_t> index; // a repeated identifier keeps its last lane
    for (std::size_t i = 0; i < f.lane_ids.size(); ++i)
        index[f.lane_ids[i]] = i;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> edges;
    for (const std::vector<MarketRelationship>& list : graph) {
        for (const MarketRelationship& r : list) {
            const auto source = index.find(r.source_lane_id);
            const auto target = index.find(r.target_lane_id);
            if (source != index.end() && target != index.end())
                edges.emplace_back(source->second, target->second);
        }
    }
    return edges;
}

// Runs `f` and lets a `SpatioTemporalError` pass unchanged. Any other `zandrel::Error` is rethrown
// as `invalid_frame`, with the prefix before its message. Exceptions of other types propagate as
// they are.
template <class F> auto wrapped(std::string_view prefix, F&& f) -> decltype(f()) {
    try {
        return f();
    } catch (const SpatioTemporalError&) {
        throw;
    } catch (const zandrel::Error& error) {
        throw SpatioTemporalError::invalid_frame(std::string(prefix) + error.what());
    }
}

} // namespace

// Builds features and edges first. Only when there is at least one edge does it create the graph,
// select a dense backend, configure one hidden layer of `hidden_dim` for `epochs` and fit the
// encoder.
std::vector<std::vector<float>>
learn_lane_embeddings(const MarketPanelFrame& frame, std::span<const double> primary_means,
                      std::span<const double> secondary_means,
                      const std::vector<std::vector<MarketRelationship>>& graph, std::uint64_t hidden_dim,
                      std::uint64_t epochs, const std::string& backend) {
    std::vector<std::vector<float>> features =
        standardised_lane_features(frame, primary_means, secondary_means);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> edges = relationship_edges(frame, graph);
    // Without edges, the result is the six standardised features per lane rather than `hidden_dim`
    // columns.
    if (edges.empty()) return features;

    const neural::GraphSageGraph lane_graph = wrapped("invalid learned market graph: ", [&] {
        // The edge list is moved into the graph, so `edges` is not used after this.
        return neural::GraphSageGraph::create(frame.lane_ids.size(), std::move(edges));
    });
    // Only the backend, the hidden layer sizes and the epoch count differ from the library
    // defaults.
    neural::GraphSageConfig config = neural::GraphSageConfig::defaults();
    config.backend = wrapped("invalid market graph backend: ", [&] {
        return accelerator::select_backend_for_operation(backend, accelerator::AcceleratorOperation::Dense);
    });
    config.hidden_dims = {hidden_dim};
    config.epochs = epochs;
    neural::GraphSageEncoder encoder = wrapped("invalid market graph kernel: ", [&] {
        // The encoder's input width is the six features built above.
        return neural::GraphSageEncoder::create(std::move(config), kLaneFeatures);
    });
    neural::FloatRows rows;
    for (const std::vector<float>& row : features)
        rows.push_row(row);
    const neural::Matrix embeddings =
        wrapped("market graph kernel fitting failed: ", [&] { return encoder.fit(lane_graph, rows); });
    // The row count comes from the fitted matrix, and each row is copied as `cols` floats.
    std::vector<std::vector<float>> out(embeddings.rows);
    for (std::size_t r = 0; r < embeddings.rows; ++r)
        out[r].assign(embeddings.row(r), embeddings.row(r) + embeddings.cols);
    return out;
}

} // namespace zandrel::st
