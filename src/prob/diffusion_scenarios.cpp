/*
 * Generates deterministic spatio-temporal scenarios around a point forecast. Each scenario starts
 * from hashed shocks for every horizon row and node, the shocks spread along weighted edges for a
 * fixed number of steps, and the point forecast is added on. Per-cell mean and population variance
 * across scenarios follow, plus an edge-weighted correlation of the mean grid's deviations. The
 * diffusion, statistics and correlation stages each choose CPU or the selected accelerator by
 * their own work size, and the statistics and correlation choices are recorded in metadata. All
 * scenarios share one flat buffer ordered scenario, horizon row, node.
 */
#include "prob/diffusion_scenarios.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "accelerator/error.h"
#include "accelerator/kernels.h"
#include "base/allocation.h"
#include "base/interrupt.h"
#include "prob/checks.h"
#include "prob/dispatch.h"
#include "json/number_format.h"
#include "json/writer.h"

namespace zandrel::prob {

namespace acc = zandrel::accelerator;

namespace {

constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();

// row(i) for i in [0, n) over the pool; a row is about `row_work` steps (one per node, edge or scenario), and
// a block looks for Ctrl-C each time about kInterruptWork of them are done.
template <class F> void parallel_rows(std::size_t n, std::size_t grain, std::uint64_t row_work, F&& row) {
    // Each block keeps its own budget, so interrupt checks need no shared counter; grain is the
    // TBB split size.
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, grain), [&](const auto& range) {
        InterruptBudget budget;
        for (std::size_t i = range.begin(); i < range.end(); ++i) {
            budget.spend(row_work);
            row(i);
        }
    });
}

// A number written as text, in the interrupt budget's units of work.
constexpr std::uint64_t kWrittenNumberWork = 16;

// A compressed-sparse-row graph over the targets: each target's incoming edges in input order.
struct TargetCsr {
    // offsets has nodes + 1 entries; target v's edges occupy [offsets[v], offsets[v + 1]) of
    // sources and weights.
    std::vector<std::uint32_t> offsets, sources;
    std::vector<float> weights;
};

// Three nodes with edges 0→2, 1→0, 2→2 give offsets 0, 1, 1, 3 and sources 1, 0, 2. weight_of maps
// each edge to its stored weight, rounded to float. Indices are stored as u32, so a source or edge
// count above that range is refused.
TargetCsr target_csr(std::size_t nodes, std::span<const DiffusionEdge> edges, std::string_view count_message,
                     auto&& weight_of) {
    // Buckets edges by target; indexing by target relies on check_inputs having bounded it by the
    // node count.
    std::vector<std::vector<std::size_t>> incoming(nodes);
    for (std::size_t e = 0; e < edges.size(); ++e)
        incoming[edges[e].target].push_back(e);
    TargetCsr csr;
    csr.offsets.reserve(nodes + 1);
    csr.offsets.push_back(0);
    std::uint64_t count = 0;
    for (std::size_t v = 0; v < nodes; ++v) {
        for (std::size_t e : incoming[v]) {
            if (edges[e].source > kU32Max) invalid("node index exceeds u32");
            if (++count > kU32Max) invalid(count_message);
            csr.sources.push_back(static_cast<std::uint32_t>(edges[e].source));
            csr.weights.push_back(static_cast<float>(weight_of(edges[e])));
        }
        csr.offsets.push_back(static_cast<std::uint32_t>(count));
    }
    return csr;
}

// Every edge reads x from the previous state and adds into next, so edge order within a step does
// not change which values are read. Dividing by max(inflow, 1) shares out a target's weights. Two
// edges of weight 2 into one node give inflow 4, so each adds 2 · 0.5 / 4 = 0.25 of its source; a
// single edge of weight 0.5 adds 0.5 · 0.5 / 1 = 0.25.
std::vector<double> diffused_cpu(const std::vector<double>& state, std::size_t nodes,
                                 std::span<const DiffusionEdge> edges, std::span<const double> inflow) {
    std::vector<double> next = state;
    // A row is one (scenario, horizon) pair of n nodes; rows are independent, so they run in
    // parallel.
    const std::size_t rows = nodes == 0 ? 0 : state.size() / nodes;
    parallel_rows(rows, 64, edges.size(), [&](std::size_t r) {
        const double* x = state.data() + r * nodes;
        double* y = next.data() + r * nodes;
        for (const DiffusionEdge& e : edges)
            y[e.target] += (e.weight * 0.5 * x[e.source]) / std::max(inflow[e.target], 1.0);
    });
    return next;
}

std::vector<double> diffused_accelerated(const acc::BackendSelection& selection,
                                         const std::vector<double>& state, std::size_t nodes,
                                         std::span<const DiffusionEdge> edges,
                                         std::span<const double> inflow) {
    // Folds the same 0.5 / max(inflow, 1) factor into the float edge weights.
    const TargetCsr csr =
        target_csr(nodes, edges, "diffusion edge count exceeds u32", [&](const DiffusionEdge& e) {
            return (e.weight * 0.5) / std::max(inflow[e.target], 1.0);
        });
    const std::vector<float> values(state.begin(), state.end());
    const std::vector<float> out = with_accelerator_errors(
        [&] { return acc::csr_diffusion(selection, csr.offsets, csr.sources, csr.weights, 1, values); });
    // The kernel's output, computed from a float copy, is added onto the unrounded double state,
    // just as the CPU path starts next from a copy of state.
    std::vector<double> next(state.size());
    for (std::size_t i = 0; i < state.size(); ++i)
        next[i] = state[i] + static_cast<double>(out[i]);
    return next;
}

// One dense-kernel pass: each cell's S values (row-major cells x S) times S copies of 1/S.
std::vector<double> accelerated_cell_means(const acc::BackendSelection& selection,
                                           const std::vector<float>& rows, std::size_t cells,
                                           std::uint64_t scenarios) {
    // 1/S is rounded to float, so these means carry single-precision error.
    const std::vector<float> weights(scenarios, 1.0f / static_cast<float>(scenarios));
    const float bias = 0.0f;
    const std::vector<float> out = with_accelerator_errors([&] {
        return acc::dense_layer(selection, acc::RowSet<float>::rectangular(rows, cells, scenarios), weights,
                                std::span<const float>(&bias, 1));
    });
    // Only the first `cells` outputs, one per cell row, are copied out.
    return std::vector<double>(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(cells));
}

// Deviations of a mean row from its own mean, and their sum of squares.
double row_deviations(const double* row, std::size_t nodes, double* d) {
    double sum = 0.0;
    for (std::size_t i = 0; i < nodes; ++i)
        sum += row[i];
    const double centre = sum / static_cast<double>(nodes);
    double ss = 0.0;
    for (std::size_t i = 0; i < nodes; ++i) {
        d[i] = row[i] - centre;
        ss += d[i] * d[i];
    }
    return ss;
}

// Sums w · d[target] · d[source] over edges and horizon rows, then divides by Σ|w| times each
// row's sum of squares, clamped to [−1, 1]. A flat row (sum of squares ≤ 1e-12) adds nothing, and
// with no edges or no varying row the result is 0. One edge 0→1 of weight 1 on row 1, 3 gives num
// −1, den 2, so −0.5.
double spatial_correlation_cpu(const std::vector<double>& mean, std::size_t horizon, std::size_t nodes,
                               std::span<const DiffusionEdge> edges) {
    if (edges.empty()) return 0.0;
    double num = 0.0, den = 0.0;
    std::vector<double> d(nodes);
    InterruptBudget budget;
    for (std::size_t h = 0; h < horizon; ++h) {
        budget.spend(nodes + edges.size());
        const double ss = row_deviations(mean.data() + h * nodes, nodes, d.data());
        if (ss <= 1e-12) continue;
        for (const DiffusionEdge& e : edges) {
            num += d[e.target] * (d[e.source] * e.weight);
            den += std::abs(e.weight) * ss;
        }
    }
    return den > 1e-12 ? std::clamp(num / den, -1.0, 1.0) : 0.0;
}

// Computes the same figure through the kernel. Every row's deviations go in as float over the
// raw-weight CSR, and num pairs each deviation with the output at its own cell. den is Σ|w| times
// each varying row's sum of squares, which equals the CPU path's per-edge sum.
double spatial_correlation_accelerated(const acc::BackendSelection& selection,
                                       const std::vector<double>& mean, std::size_t horizon,
                                       std::size_t nodes, std::span<const DiffusionEdge> edges) {
    const TargetCsr csr = target_csr(nodes, edges, "spatial correlation edge count exceeds u32",
                                     [](const DiffusionEdge& e) { return e.weight; });
    double total_weight = 0.0;
    for (const DiffusionEdge& e : edges)
        total_weight += std::abs(e.weight);
    std::vector<float> deviations(horizon * nodes);
    std::vector<double> d(nodes);
    double den = 0.0;
    InterruptBudget budget;
    for (std::size_t h = 0; h < horizon; ++h) {
        budget.spend(nodes);
        const double ss = row_deviations(mean.data() + h * nodes, nodes, d.data());
        std::copy(d.begin(), d.end(), deviations.begin() + static_cast<std::ptrdiff_t>(h * nodes));
        if (ss > 1e-12) den += ss * total_weight;
    }
    const std::vector<float> out = with_accelerator_errors(
        [&] { return acc::csr_diffusion(selection, csr.offsets, csr.sources, csr.weights, 1, deviations); });
    double num = 0.0;
    for (std::size_t i = 0; i < deviations.size(); ++i)
        num += static_cast<double>(deviations[i]) * static_cast<double>(out[i]);
    return den > 1e-12 ? std::clamp(num / den, -1.0, 1.0) : 0.0;
}

// Requires at least one horizon row and one node, every row as wide as the first and finite, and
// edges inside [0, n) with finite weights; zero and negative weights pass.
void check_inputs(const PredictionRows& point_forecast, std::span<const DiffusionEdge> edges) {
    const std::size_t t = point_forecast.rows();
    if (t == 0) invalid("point_forecast must contain at least one horizon row");
    const std::size_t n = point_forecast.row(0).size();
    if (n == 0) invalid("point_forecast must contain at least one node column");
    for (std::size_t h = 0; h < t; ++h) {
        const std::span<const double> row = point_forecast.row(h);
        if (row.size() != n) invalid("point_forecast must have a fixed node width");
        for (double v : row)
            if (!std::isfinite(v)) invalid("point_forecast must contain only finite values");
    }
    for (const DiffusionEdge& e : edges) {
        if (e.source >= n || e.target >= n)
            invalid("edge source and target must reference point_forecast columns");
        if (!std::isfinite(e.weight)) invalid("edge weights must be finite");
    }
}

std::string stage_backend(bool on_accelerator, const acc::BackendSelection& selection) {
    return on_accelerator ? selection.selected : std::string("cpu");
}

} // namespace

DiffusionScenarioConfig DiffusionScenarioConfig::create(std::uint64_t scenario_count,
                                                        std::uint64_t diffusion_steps, BackendName backend,
                                                        double shock_scale) {
    static constexpr std::array kOperations{acc::AcceleratorOperation::CsrDiffusion,
                                            acc::AcceleratorOperation::Dense};
    DiffusionScenarioConfig config;
    // The backend is selected before the counts are checked, so a backend failure is reported
    // first; an absent backend means cpu, and the selection covers both operations used later.
    config.backend = with_accelerator_errors(
        [&] { return acc::select_backend_for_operations(backend.value_or("cpu"), kOperations); });
    if (scenario_count == 0) invalid("scenario_count must be positive");
    if (diffusion_steps == 0) invalid("diffusion_steps must be positive");
    if (!std::isfinite(shock_scale) || !(shock_scale > 0.0))
        invalid("shock_scale must be finite and positive");
    config.scenario_count = scenario_count;
    config.diffusion_steps = diffusion_steps;
    config.shock_scale = shock_scale;
    config.metadata = {
        {"architecture", "geo_temporal_diffusion_scenario"},
        {"auto_geo_enabled", "false"},
        {"backend_requested", config.backend.requested},
        {"backend_selected", config.backend.selected},
        {"capability_tier", "experimental"},
        {"primary_benchmark_evidence", "false"},
    };
    return config;
}

double diffusion_shock(const DiffusionScenarioConfig& config, std::uint64_t scenario, std::uint64_t horizon,
                       std::uint64_t row, std::uint64_t node) {
    // A hash of position rather than a random stream, so a cell's shock is the same whichever
    // thread computes it. With horizon = t and row = h, (t · s + h) is the flat state row.
    // Unsigned arithmetic wraps mod 2^64, and diffusion_steps enters the hash, so changing the
    // step count changes every shock.
    const std::uint64_t x = (horizon * scenario + row) * 1103515245ull +
                            (node + config.diffusion_steps) * 12345ull + 1103725110ull;
    const auto m = static_cast<double>(x % 10000ull);
    // m lies in [0, 9999], so the shock lies in [−scale, scale): m = 0 gives −scale and m = 5000
    // gives 0.
    return ((m / 10000.0) - 0.5) * 2.0 * config.shock_scale;
}

DiffusionScenarioResult generate_diffusion_scenarios(const DiffusionScenarioConfig& config,
                                                     const PredictionRows& point_forecast,
                                                     std::span<const DiffusionEdge> edges) {
    check_inputs(point_forecast, edges);
    const std::size_t t = point_forecast.rows(), n = point_forecast.row(0).size();
    const std::uint64_t s_count = config.scenario_count;
    // Saturating products and checked counts refuse grids too large to allocate instead of
    // wrapping; S = 1000, t = 24 and n = 500 give 24000 rows and 12,000,000 cells.
    const std::size_t state_rows = checked_allocation_count<double>(saturating_product(s_count, t));
    const std::size_t cells = checked_allocation_count<double>(saturating_product(state_rows, n));
    // The state, the scenarios and the single-precision copies of the accelerated stages.
    checked_allocation_bytes(cells, 3 * sizeof(double));

    std::vector<double> state(cells);
    parallel_rows(state_rows, 16, n, [&](std::size_t r) {
        // Row r is scenario r / t at horizon r % t, so with t = 24, row 50 is scenario 2 at
        // horizon 2.
        const std::uint64_t s = r / t, h = r % t;
        for (std::size_t k = 0; k < n; ++k)
            state[r * n + k] = diffusion_shock(config, s, t, h, k);
    });

    // inflow sums the absolute incoming weights of each target and stays fixed across steps.
    std::vector<double> inflow(n, 0.0);
    for (const DiffusionEdge& e : edges)
        inflow[e.target] += std::abs(e.weight);
    // The diffusion backend is chosen once for all steps, from edges × rows of work.
    const bool diffuse_accelerated =
        runs_accelerated(config.backend, saturating_product(edges.size(), state_rows));
    for (std::uint64_t step = 0; step < config.diffusion_steps; ++step) {
        check_interrupt();
        // With no edges the state keeps its shocks, though each step still checks for interrupts.
        if (edges.empty()) continue;
        state = diffuse_accelerated ? diffused_accelerated(config.backend, state, n, edges, inflow)
                                    : diffused_cpu(state, n, edges, inflow);
    }

    DiffusionScenarioResult result;
    result.horizon = t;
    result.nodes = n;
    result.scenarios = std::move(state);
    // Each scenario value is the point forecast plus its diffused shock, written in place over the
    // moved state buffer.
    parallel_rows(state_rows, 16, n, [&](std::size_t r) {
        const std::span<const double> point = point_forecast.row(r % t);
        for (std::size_t k = 0; k < n; ++k)
            result.scenarios[r * n + k] = point[k] + result.scenarios[r * n + k];
    });
    check_interrupt();

    const std::size_t grid = t * n;
    const bool stats_accelerated =
        runs_accelerated(config.backend, saturating_product(saturating_product(s_count, t), n));
    // Cell is h · n + i, and scenario s's value sits s whole grids into the buffer.
    auto scenario_value = [&](std::uint64_t s, std::size_t cell) {
        return result.scenarios[s * grid + cell];
    };
    result.scenario_mean.assign(grid, 0.0);
    result.scenario_variance.assign(grid, 0.0);
    if (stats_accelerated) {
        // Transposes to cells × S so the dense kernel averages each cell's scenarios in one pass.
        std::vector<float> rows(grid * s_count);
        InterruptBudget budget; // a cell gathers one value of every scenario
        for (std::size_t cell = 0; cell < grid; ++cell) {
            budget.spend(s_count);
            for (std::uint64_t s = 0; s < s_count; ++s)
                rows[cell * s_count + s] = static_cast<float>(scenario_value(s, cell));
        }
        result.scenario_mean = accelerated_cell_means(config.backend, rows, grid, s_count);
        // Squared deviations are formed in double from the float-derived means, then rounded to
        // float for a second averaging pass; dividing by S makes this a population variance.
        for (std::size_t cell = 0; cell < grid; ++cell) {
            budget.spend(s_count);
            for (std::uint64_t s = 0; s < s_count; ++s) {
                const double d = scenario_value(s, cell) - result.scenario_mean[cell];
                rows[cell * s_count + s] = static_cast<float>(d * d);
            }
        }
        result.scenario_variance = accelerated_cell_means(config.backend, rows, grid, s_count);
    } else {
        // Two passes per cell, mean then squared deviations, both divided by S; tasks split by
        // horizon row, so each writes only its own cells.
        const auto divisor = static_cast<double>(s_count);
        parallel_rows(t, 1, 1, [&](std::size_t h) {
            InterruptBudget budget; // a cell gathers one value of every scenario
            for (std::size_t i = 0; i < n; ++i) {
                budget.spend(2 * s_count);
                const std::size_t cell = h * n + i;
                double sum = 0.0;
                for (std::uint64_t s = 0; s < s_count; ++s)
                    sum += scenario_value(s, cell);
                const double mean = sum / divisor;
                double squares = 0.0;
                for (std::uint64_t s = 0; s < s_count; ++s) {
                    const double d = scenario_value(s, cell) - mean;
                    squares += d * d;
                }
                result.scenario_mean[cell] = mean;
                result.scenario_variance[cell] = squares / divisor;
            }
        });
    }

    const bool correlation_accelerated =
        runs_accelerated(config.backend, saturating_product(t, edges.size()));
    result.spatial_correlation =
        correlation_accelerated
            ? spatial_correlation_accelerated(config.backend, result.scenario_mean, t, n, edges)
            : spatial_correlation_cpu(result.scenario_mean, t, n, edges);

    // Since scenarios are point plus diffused shock, mean_absolute_delta is the average net shift
    // that diffusion leaves in the mean; mean_variance averages the cell variances.
    double delta = 0.0, variance = 0.0;
    for (std::size_t h = 0; h < t; ++h)
        for (std::size_t i = 0; i < n; ++i)
            delta += std::abs(result.scenario_mean[h * n + i] - point_forecast.row(h)[i]);
    for (double v : result.scenario_variance)
        variance += v;
    result.point_forecast_comparison = {
        {"mean_absolute_delta", delta / static_cast<double>(std::max<std::size_t>(grid, 1))},
        {"mean_variance", variance / static_cast<double>(n * t)},
    };

    result.metadata = config.metadata;
    result.metadata["scenario_count"] = std::to_string(s_count);
    result.metadata["diffusion_steps"] = std::to_string(config.diffusion_steps);
    result.metadata["shock_scale"] = json::format_plain_f64(config.shock_scale);
    // Mean and variance share one decision, so both keys always name the same backend.
    result.metadata["scenario_mean_backend"] = stage_backend(stats_accelerated, config.backend);
    result.metadata["scenario_variance_backend"] = stage_backend(stats_accelerated, config.backend);
    result.metadata["spatial_correlation_backend"] = stage_backend(correlation_accelerated, config.backend);
    return result;
}

std::string diffusion_scenarios_json(const PredictionRows& point_forecast,
                                     std::span<const DiffusionEdge> edges, std::uint64_t scenario_count,
                                     std::uint64_t diffusion_steps, double shock_scale, BackendName backend) {
    // Writes the scenarios as S nested t × n arrays in the buffer's scenario-major order, then the
    // mean and variance grids, the correlation, the comparison figures and the string metadata.
    const DiffusionScenarioConfig config =
        DiffusionScenarioConfig::create(scenario_count, diffusion_steps, backend, shock_scale);
    const DiffusionScenarioResult r = generate_diffusion_scenarios(config, point_forecast, edges);
    const std::size_t t = r.horizon, n = r.nodes;
    InterruptBudget budget; // every scenario's every value is written: the text runs to gigabytes
    auto write_grid = [&](json::Writer& w, const double* values) {
        w.begin_array();
        for (std::size_t h = 0; h < t; ++h) {
            budget.spend(kWrittenNumberWork * n);
            w.begin_array();
            for (std::size_t i = 0; i < n; ++i)
                w.f64(values[h * n + i]);
            w.end_array();
        }
        w.end_array();
    };
    json::Writer w(json::Layout::Compact);
    w.begin_object();
    w.key("scenarios");
    w.begin_array();
    for (std::uint64_t s = 0; s < config.scenario_count; ++s)
        write_grid(w, r.scenarios.data() + s * t * n);
    w.end_array();
    w.key("scenario_mean");
    write_grid(w, r.scenario_mean.data());
    w.key("scenario_variance");
    write_grid(w, r.scenario_variance.data());
    w.key("spatial_correlation");
    w.f64(r.spatial_correlation);
    w.key("point_forecast_comparison");
    w.begin_object();
    for (const auto& [key, value] : r.point_forecast_comparison) {
        w.key(key);
        w.f64(value);
    }
    w.end_object();
    w.key("metadata");
    w.begin_object();
    for (const auto& [key, value] : r.metadata) {
        w.key(key);
        w.string(value);
    }
    w.end_object();
    w.end_object();
    return w.take();
}

} // namespace zandrel::prob
