#include "geo_st/readout/propagation_delay.h"

#include "accelerator/kernels.h"
#include "base/allocation.h"
#include "base/checked_sort.h"
#include "base/interrupt.h"
#include "geo_st/frame/csr_adjacency.h"
#include "geo_st/frame/dense_ops.h"
#include "geo_st/frame/error.h"
#include "geo_st/frame/graph_temporal_frame.h"
#include "geo_st/readout/readout_forecasters.h"

#include <algorithm>
#include <array>
#include <cmath>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

namespace zandrel::st {
namespace {

constexpr double kWeightFloor = 1e-12;
constexpr std::uint64_t kNodeGrain = 256;

using D = std::vector<double>;

[[noreturn]] void invalid(const char* message) {
    throw SpatioTemporalError::invalid_frame(message);
}

// The edges regrouped by target node, each group in edge order, so that a node's sums add their terms in the
// order a pass over all edges would, and nodes can be summed independently. Built once per fit or forecast.
struct DelayPlan {
    std::uint64_t n = 0;
    std::vector<std::uint64_t> offsets; // n + 1: node g's in-edges are [offsets[g], offsets[g + 1])
    std::vector<std::uint64_t> sources;
    std::vector<std::uint64_t> delays;
    std::vector<double> weights;
    std::vector<double> denominators; // per node, the in-edges' |w| summed in edge order
    std::uint64_t max_delay = 0;
    // From 16384 edges on an accelerator: per distinct delay (ascending) the CSR of its edges by target with
    // the normalised weights.
    bool offloaded = false;
    std::vector<std::pair<std::uint64_t, CsrAdjacency>> by_delay;
};

DelayPlan make_plan(std::span<const Edge> edges, std::span<const double> weights,
                    std::span<const std::uint64_t> delays, std::uint64_t n,
                    const ComputeBackendSelection& backend) {
    const std::uint64_t e_count = edges.size();
    DelayPlan plan;
    plan.n = n;
    plan.offsets.assign(checked_allocation_count<std::uint64_t>(saturating_sum(n, 1)), 0);
    for (const auto& [source, target] : edges) {
        if (source >= n || target >= n) invalid("stored edges must name nodes of the history");
        ++plan.offsets[target + 1];
    }
    for (std::uint64_t g = 0; g < n; ++g)
        plan.offsets[g + 1] += plan.offsets[g];
    plan.sources.resize(e_count);
    plan.delays.resize(e_count);
    plan.weights.resize(e_count);
    std::vector<std::uint64_t> next(plan.offsets.begin(), plan.offsets.end() - 1);
    for (std::uint64_t e = 0; e < e_count; ++e) {
        const std::uint64_t at = next[edges[e].second]++;
        plan.sources[at] = edges[e].first;
        plan.delays[at] = delays[e];
        plan.weights[at] = weights[e];
        plan.max_delay = std::max(plan.max_delay, delays[e]);
    }
    plan.denominators.assign(n, 0.0);
    for (std::uint64_t g = 0; g < n; ++g)
        for (std::uint64_t k = plan.offsets[g]; k < plan.offsets[g + 1]; ++k)
            plan.denominators[g] += std::abs(plan.weights[k]);

    plan.offloaded = backend.selected != "cpu" && e_count >= kAcceleratedDispatchThreshold;
    if (!plan.offloaded) return plan;
    std::vector<std::uint64_t> distinct(delays.begin(), delays.end());
    checked_sort_distinct(distinct);
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    for (std::uint64_t d : distinct) {
        CsrAdjacency graph;
        graph.indptr.assign(n + 1, 0);
        for (std::uint64_t g = 0; g < n; ++g) {
            const double den = plan.denominators[g];
            if (den > kWeightFloor)
                for (std::uint64_t k = plan.offsets[g]; k < plan.offsets[g + 1]; ++k)
                    if (plan.delays[k] == d) {
                        graph.indices.push_back(plan.sources[k]);
                        graph.data.push_back(plan.weights[k] / den);
                    }
            graph.indptr[g + 1] = graph.indices.size();
        }
        plan.by_delay.emplace_back(d, std::move(graph));
    }
    return plan;
}

// The row an edge of delay d reads when predicting row t + 1.
std::uint64_t lag_row(std::uint64_t t, std::uint64_t d) {
    return d > t + 1 ? 0 : t + 1 - d;
}

template <class Body> void for_node_blocks(std::uint64_t n, const Body& body) {
    tbb::parallel_for(tbb::blocked_range<std::uint64_t>(0, n, kNodeGrain),
                      [&](const tbb::blocked_range<std::uint64_t>& r) { body(r.begin(), r.end()); });
}

std::vector<double> cpu_signal(const DelayPlan& plan, const Rows& rows, std::uint64_t t) {
    std::vector<double> signal(plan.n, 0.0);
    for_node_blocks(plan.n, [&](std::uint64_t begin, std::uint64_t end) {
        InterruptBudget budget; // a node reads every edge into it
        for (std::uint64_t g = begin; g < end; ++g) {
            budget.spend(plan.offsets[g + 1] - plan.offsets[g] + 1);
            double sum = 0.0;
            for (std::uint64_t k = plan.offsets[g]; k < plan.offsets[g + 1]; ++k)
                sum += rows[lag_row(t, plan.delays[k])][plan.sources[k]] * plan.weights[k];
            const double den = plan.denominators[g];
            signal[g] = den > kWeightFloor ? sum / den : sum;
        }
    });
    return signal;
}

// One csr_diffusion per distinct delay in 32 bits, the outputs summed into a 32-bit accumulator.
std::vector<double> offloaded_signal(const DelayPlan& plan, const Rows& rows, std::uint64_t t,
                                     const ComputeBackendSelection& backend) {
    std::vector<float> sum(plan.n, 0.0f);
    for (const auto& [d, graph] : plan.by_delay) {
        const std::vector<double>* lag[] = {&rows[lag_row(t, d)]};
        const Rows out = csr_diffusion_offloaded(backend, graph, lag, plan.n);
        // The values were widened from 32 bits, so narrowing them back is exact.
        for (std::uint64_t g = 0; g < std::min<std::uint64_t>(plan.n, out[0].size()); ++g)
            sum[g] += static_cast<float>(out[0][g]);
    }
    return std::vector<double>(sum.begin(), sum.end());
}

std::vector<double> plan_signal(const DelayPlan& plan, const Rows& rows, std::uint64_t t,
                                const ComputeBackendSelection& backend) {
    return plan.offloaded ? offloaded_signal(plan, rows, t, backend) : cpu_signal(plan, rows, t);
}

// The pooled normal equations A = sum x x^T, b = sum x y over x = (1, u, v), every term added in the order
// of (t, node); the symmetric entries are the same sums, so each is kept once.
struct NormalEquations {
    double count = 0.0, u = 0.0, v = 0.0, uu = 0.0, uv = 0.0, vv = 0.0;
    double y = 0.0, uy = 0.0, vy = 0.0;

    void add(double ui, double vi, double yi) {
        count += 1.0;
        u += ui;
        v += vi;
        uu += ui * ui;
        uv += ui * vi;
        vv += vi * vi;
        y += yi;
        uy += ui * yi;
        vy += vi * yi;
    }
};

// The CPU signals of steps first .. last (inclusive) for all nodes, added to the normal equations step by
// step. The history is read node-major, so each in-edge adds one contiguous run of its source's values to a
// run of its target's signals: the same terms in the same order per (step, node) as one step at a time.
void accumulate_cpu(const DelayPlan& plan, const Rows& z, std::uint64_t first, std::uint64_t last,
                    NormalEquations& normal) {
    const std::uint64_t n = plan.n;
    const std::uint64_t rows = z.size();
    std::vector<double> by_node(checked_allocation_count<double>(saturating_product(n, rows)));
    for_node_blocks(n, [&](std::uint64_t begin, std::uint64_t end) {
        for (std::uint64_t t = 0; t < rows; ++t)
            for (std::uint64_t g = begin; g < end; ++g)
                by_node[g * rows + t] = z[t][g];
    });
    // Steps go in blocks of bounded memory and work, so that Ctrl-C is seen between blocks.
    const std::uint64_t edges = std::max<std::uint64_t>(plan.sources.size(), 1);
    const std::uint64_t block = std::clamp<std::uint64_t>(
        std::min((std::uint64_t{1} << 21) / std::max<std::uint64_t>(n, 1), (std::uint64_t{1} << 24) / edges),
        1, 256);
    std::vector<double> signal(checked_allocation_count<double>(saturating_product(block, n)));
    for (std::uint64_t start = first; start <= last; start += block) {
        check_interrupt();
        const std::uint64_t count = std::min(block, last - start + 1);
        for_node_blocks(n, [&](std::uint64_t begin, std::uint64_t end) {
            std::array<double, 256> sum;
            for (std::uint64_t g = begin; g < end; ++g) {
                std::fill_n(sum.begin(), count, 0.0);
                for (std::uint64_t k = plan.offsets[g]; k < plan.offsets[g + 1]; ++k) {
                    // start >= largest delay - 1, so every lag row exists.
                    const double* source =
                        by_node.data() + plan.sources[k] * rows + (start + 1 - plan.delays[k]);
                    const double w = plan.weights[k];
                    for (std::uint64_t s = 0; s < count; ++s)
                        sum[s] += source[s] * w;
                }
                const double den = plan.denominators[g];
                for (std::uint64_t s = 0; s < count; ++s)
                    signal[s * n + g] = den > kWeightFloor ? sum[s] / den : sum[s];
            }
        });
        for (std::uint64_t s = 0; s < count; ++s) {
            const std::vector<double>& now = z[start + s];
            const std::vector<double>& next = z[start + s + 1];
            const double* v = signal.data() + s * n;
            for (std::uint64_t j = 0; j < n; ++j)
                normal.add(now[j], v[j], next[j]);
        }
    }
}

void accumulate_offloaded(const DelayPlan& plan, const Rows& z, std::uint64_t first, std::uint64_t last,
                          const ComputeBackendSelection& backend, NormalEquations& normal) {
    for (std::uint64_t t = first; t <= last; ++t) {
        check_interrupt();
        const std::vector<double> v = offloaded_signal(plan, z, t, backend);
        for (std::uint64_t j = 0; j < plan.n; ++j)
            normal.add(z[t][j], v[j], z[t + 1][j]);
    }
}

void require_positive_delays(std::span<const std::uint64_t> delays, const char* message) {
    if (std::find(delays.begin(), delays.end(), std::uint64_t{0}) != delays.end()) invalid(message);
}

// round(x * 10^12) / 10^12, halves away from zero. Past about 1.8e296 the product overflows while x has no
// decimals left to round, so x is kept rather than turned into infinity.
double round_to_12_decimals(double x) {
    const double scaled = x * 1e12;
    return std::isfinite(scaled) ? std::round(scaled) / 1e12 : x;
}

} // namespace

std::vector<std::uint64_t> resolve_edge_delays(const std::vector<std::uint64_t>& prior,
                                               std::uint64_t edge_count) {
    if (prior.empty())
        return std::vector<std::uint64_t>(checked_allocation_count<std::uint64_t>(edge_count), 1);
    if (prior.size() != edge_count) invalid("edge_delay_prior must match edge count");
    return prior;
}

std::vector<double> delayed_graph_signal(const Rows& rows, std::span<const Edge> edges,
                                         std::span<const double> weights,
                                         std::span<const std::uint64_t> delays, std::uint64_t t,
                                         const ComputeBackendSelection& backend) {
    if (rows.empty() || t >= rows.size()) invalid("signal step must name a row of the history");
    const std::uint64_t n = rows.front().size();
    for (const auto& row : rows)
        if (row.size() != n) invalid("stored history rows must all have the same width");
    if (weights.size() != edges.size() || delays.size() != edges.size())
        invalid("edges, edge weights and delays must have the same length");
    return plan_signal(make_plan(edges, weights, delays, n, backend), rows, t, backend);
}

DelayAwareGraphTransformer DelayAwareGraphTransformer::make(DelayAwareGraphConfig config) {
    if (config.horizon == 0) invalid("horizon must be positive");
    if (!std::isfinite(config.ridge) || config.ridge < 0.0) invalid("ridge must be finite and non-negative");
    require_positive_delays(config.edge_delay_prior, "edge_delay_prior values must be positive");
    DelayAwareGraphTransformer model;
    model.config = std::move(config);
    return model;
}

void DelayAwareGraphTransformer::fit(const GraphTemporalFrame& frame) {
    frame.validate();
    const CsrAdjacency& adjacency = frame.adjacency;
    const std::uint64_t n = frame.node_ids.size();
    std::vector<Edge> new_edges;
    std::vector<double> new_weights;
    for (std::uint64_t r = 0; r < n; ++r)
        for (std::uint64_t k = adjacency.indptr[r]; k < adjacency.indptr[r + 1]; ++k) {
            new_edges.emplace_back(r, adjacency.indices[k]);
            new_weights.push_back(adjacency.data[k]);
        }
    if (new_edges.empty()) invalid("delay-aware graph transformer requires at least one directed edge");
    const std::vector<std::uint64_t> delays = resolve_edge_delays(config.edge_delay_prior, new_edges.size());
    // Only a configuration read from text can hold a zero delay: it would read the row being predicted.
    require_positive_delays(delays, "edge_delay_prior values must be positive");
    const std::uint64_t max_delay = *std::max_element(delays.begin(), delays.end());
    const std::uint64_t t_count = frame.target.size();
    if (t_count <= saturating_sum(max_delay, config.horizon))
        invalid("target length must exceed maximum edge delay plus horizon");
    require_finite_target(frame.target);
    StandardizedTarget standardized = standardize_target(frame.target);
    const Rows& z = standardized.z;

    const DelayPlan plan = make_plan(new_edges, new_weights, delays, n, config.backend);
    NormalEquations normal;
    if (plan.offloaded)
        accumulate_offloaded(plan, z, max_delay - 1, t_count - 2, config.backend, normal);
    else
        accumulate_cpu(plan, z, max_delay - 1, t_count - 2, normal);
    check_interrupt();
    // A ridge read from text may be NaN; it then takes the floor.
    const double penalty = std::isnan(config.ridge) ? kWeightFloor : std::max(config.ridge, kWeightFloor);
    std::vector<double> solved = solve_linear_system({{normal.count, normal.u, normal.v},
                                                      {normal.u, normal.uu + penalty, normal.uv},
                                                      {normal.v, normal.uv, normal.vv + penalty}},
                                                     {normal.y, normal.uy, normal.vy});

    coefficients = std::move(solved);
    node_ids = frame.node_ids;
    frequency = frame.frequency;
    edges = std::move(new_edges);
    edge_weights = std::move(new_weights);
    history = std::move(standardized.z);
    target_mean = standardized.mean;
    target_scale = standardized.scale;
}

Rows DelayAwareGraphTransformer::predict(std::uint64_t steps) const {
    if (steps == 0) invalid("prediction horizon must be positive");
    if (coefficients.empty()) throw SpatioTemporalError::not_fit();
    const std::vector<std::uint64_t> delays = resolve_edge_delays(config.edge_delay_prior, edges.size());
    // A record read from text is checked here, before anything is read from it.
    if (coefficients.size() < 3) invalid("stored coefficients must hold three values");
    if (edge_weights.size() != edges.size()) invalid("stored edge weights must match the edges");
    require_positive_delays(delays, "stored edge delays must be positive");
    const std::uint64_t n = node_ids.size();
    if (n == 0) invalid("stored node ids must not be empty");
    if (history.empty()) invalid("stored history must not be empty");
    const std::uint64_t max_delay = delays.empty() ? 1 : *std::max_element(delays.begin(), delays.end());
    if (history.size() < max_delay) invalid("stored history is shorter than the largest edge delay");
    for (const auto& row : history)
        if (row.size() != n) invalid("stored history rows must match the node ids");
    const DelayPlan plan = make_plan(edges, edge_weights, delays, n, config.backend);

    // The forecasts reach back at most the largest delay, so the newest rows stand for the whole history.
    const std::uint64_t keep = std::max<std::uint64_t>(max_delay, 1);
    // Every step keeps a working row and an output row of n values, each with its vector header.
    const std::uint64_t row_bytes = saturating_sum(saturating_product(n, sizeof(double)), sizeof(D));
    checked_allocation_bytes(
        saturating_product(saturating_sum(keep, steps), saturating_product(row_bytes, 2)), 1);
    Rows work(history.end() - static_cast<std::ptrdiff_t>(keep), history.end());
    work.reserve(keep + steps);
    Rows out;
    out.reserve(steps);
    const std::array<double, 2> means{0.0, 0.0};
    const std::array<double, 2> slopes{coefficients[1], coefficients[2]};
    const std::vector<double> intercepts(n, coefficients[0]);
    std::vector<double> features(2 * n);
    for (std::uint64_t i = 0; i < steps; ++i) {
        check_interrupt();
        const std::uint64_t t = work.size() - 1;
        const std::vector<double> signal = plan_signal(plan, work, t, config.backend);
        for (std::uint64_t j = 0; j < n; ++j) {
            features[2 * j] = work[t][j];
            features[2 * j + 1] = signal[j];
        }
        std::vector<double> scores = with_spatio_temporal_errors([&] {
            const auto backend = select_affine_scoring_backend(config.backend, n, 2);
            return accelerator::affine_scores(
                backend, accelerator::RowSet<double>::rectangular(features, n, 2), means, slopes, intercepts);
        });
        std::vector<double> row(scores.size());
        for (std::size_t j = 0; j < scores.size(); ++j)
            row[j] = round_to_12_decimals(scores[j] * target_scale + target_mean);
        out.push_back(std::move(row));
        work.push_back(std::move(scores));
    }
    return out;
}

double DelayAwareGraphTransformer::score(const Rows& actual) const {
    if (actual.empty()) invalid("actual must contain at least one row");
    const Rows forecast = predict(actual.size());
    double sum = 0.0;
    std::uint64_t count = 0;
    for (std::size_t r = 0; r < std::min(actual.size(), forecast.size()); ++r) {
        if (forecast[r].size() != actual[r].size()) invalid("prediction and actual row widths must match");
        for (std::size_t j = 0; j < actual[r].size(); ++j) {
            const double e = actual[r][j] - forecast[r][j];
            sum += e * e;
            ++count;
        }
    }
    return std::sqrt(sum / static_cast<double>(count));
}

EdgeDelaySensitivity DelayAwareGraphTransformer::edge_delay_sensitivity() const {
    EdgeDelaySensitivity out;
    if (coefficients.size() >= 3) out.graph_signal_coefficient = coefficients[2];
    std::vector<std::uint64_t> delays;
    try {
        delays = resolve_edge_delays(config.edge_delay_prior, edges.size());
    } catch (const SpatioTemporalError&) {
        // An unfitted model keeps whatever prior it was given until it meets its edges.
        if (!coefficients.empty()) throw;
    }
    checked_sort_distinct(delays);
    for (std::uint64_t d : delays) {
        if (out.delay_counts.empty() || out.delay_counts.back().first != d)
            out.delay_counts.emplace_back(d, 0);
        ++out.delay_counts.back().second;
    }
    return out;
}

} // namespace zandrel::st
