#include "geo_st/readout/readout_forecasters.h"

#include "accelerator/kernels.h"
#include "base/allocation.h"
#include "base/interrupt.h"
#include "geo_st/frame/dense_ops.h"
#include "geo_st/frame/error.h"
#include "geo_st/frame/graph_temporal_frame.h"
#include "neural/random.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

namespace zandrel::st {

StandardizedTarget standardize_target(const Rows& target) {
    double sum = 0.0;
    std::uint64_t count = 0;
    for (const auto& row : target)
        for (double v : row) {
            sum += v;
            ++count;
        }
    StandardizedTarget out;
    if (count > 0) {
        out.mean = sum / static_cast<double>(count);
        double squares = 0.0;
        for (const auto& row : target)
            for (double v : row)
                squares += (v - out.mean) * (v - out.mean);
        const double sigma = std::sqrt(squares / static_cast<double>(count));
        out.scale = std::isnan(sigma) ? 1e-6 : std::max(sigma, 1e-6);
    }
    out.z = target;
    for (auto& row : out.z)
        for (auto& v : row)
            v = (v - out.mean) / out.scale;
    return out;
}

void require_finite_target(const Rows& target) {
    for (const auto& row : target)
        for (double v : row)
            if (!std::isfinite(v)) throw SpatioTemporalError::invalid_frame("target values must be finite");
}

namespace {

constexpr std::uint64_t kQuerySeed = 0x94d049bb133111ebull;
constexpr std::uint64_t kKeySeed = 0x2545f4914f6cdd1dull;

std::uint64_t graph_wavenet_width(const GraphWaveNetConfig& config) {
    return saturating_sum(saturating_product(config.dilation_depth, 4), 3);
}

std::uint64_t staeformer_width(const STAEformerConfig& config) {
    return saturating_sum(saturating_product(config.attention_heads, 2), 3);
}

void check_settings(std::uint64_t lookback, std::uint64_t levels, std::uint64_t hidden_size,
                    std::uint64_t epochs, double learning_rate, const char* message) {
    if (lookback == 0 || levels == 0 || hidden_size == 0 || epochs == 0)
        throw SpatioTemporalError::invalid_frame(message);
    if (!std::isfinite(learning_rate) || !(learning_rate > 0.0))
        throw SpatioTemporalError::invalid_frame("learning_rate must be positive");
}

// The window's width N, after checking that no row is narrower than the newest one names. Rows of a fitted
// frame always agree; a stored history may not.
std::uint64_t window_width(Window window) {
    const std::uint64_t n = window.front().size();
    for (const auto& row : window)
        if (row.size() != n)
            throw SpatioTemporalError::invalid_frame("stored history rows must all have the same width");
    return n;
}

// Large jobs on an accelerator selection diffuse in 32 bits; the rest stay on the CPU in 64 bits.
bool diffusion_offloaded(const ComputeBackendSelection& backend, std::uint64_t n, std::uint64_t channels) {
    return backend.selected != "cpu" && saturating_product(n, channels) >= kAcceleratedDispatchThreshold;
}

// D_j = A R_j for every gathered row, on the CPU in 64 bits or, for large jobs on an accelerator selection,
// as one csr_diffusion of |rows| channels in 32 bits.
Rows diffuse_rows(const ComputeBackendSelection& backend, const CsrAdjacency& graph,
                  const std::vector<const std::vector<double>*>& rows, std::uint64_t n) {
    const std::uint64_t channels = rows.size();
    checked_allocation_count<double>(saturating_product(n, channels));
    if (!diffusion_offloaded(backend, n, channels)) {
        Rows out(channels, std::vector<double>(n, 0.0));
        for (std::uint64_t j = 0; j < channels; ++j)
            graph.multiply_vector(*rows[j], out[j]);
        return out;
    }
    return csr_diffusion_offloaded(backend, graph, rows, n);
}

// body(begin, end) over blocks of nodes in parallel: each node's features are its own, so the result does not
// depend on the split.
template <class Body> void for_node_blocks(std::uint64_t n, const Body& body) {
    tbb::parallel_for(tbb::blocked_range<std::uint64_t>(0, n, 512),
                      [&](const tbb::blocked_range<std::uint64_t>& r) { body(r.begin(), r.end()); });
}

double sigmoid(double z) {
    return 1.0 / (1.0 + std::exp(-z));
}

std::vector<double> graph_wavenet_features(const GraphWaveNetConfig& config, const CsrAdjacency& graph,
                                           Window window) {
    const std::uint64_t l = window.size();
    if (l == 0) throw SpatioTemporalError::invalid_frame("stored lookback must be positive");
    const std::uint64_t k = config.dilation_depth;
    const std::uint64_t f = graph_wavenet_width(config);
    const std::uint64_t n = window_width(window);
    std::vector<double> features(checked_allocation_count<double>(saturating_product(n, f)), 0.0);
    // Level k reads W[L - min(L, 2^k)]; from 2^k >= L on every level falls back to W[0].
    auto lag_index = [l](std::uint64_t level) {
        return level >= 63 || (std::uint64_t{1} << level) >= l ? 0 : l - (std::uint64_t{1} << level);
    };
    std::vector<const std::vector<double>*> gathered;
    gathered.reserve(checked_allocation_count<const void*>(saturating_sum(k, 1)));
    gathered.push_back(&window[l - 1]);
    for (std::uint64_t level = 0; level < k; ++level)
        gathered.push_back(&window[lag_index(level)]);
    const Rows diffused = diffuse_rows(config.backend, graph, gathered, n);
    for_node_blocks(n, [&](std::uint64_t begin, std::uint64_t end) {
        InterruptBudget budget;
        for (std::uint64_t i = begin; i < end; ++i) {
            budget.spend(16 * (k + 1));
            double* x = features.data() + i * f;
            x[0] = window[l - 1][i];
            x[1] = diffused[0][i];
            x[2] = 1.0;
            for (std::uint64_t level = 0; level < k; ++level) {
                const std::uint64_t c = lag_index(level);
                const std::uint64_t p = c >= 1 ? c - 1 : 0;
                const double lagged = window[c][i];
                const double d = diffused[level + 1][i];
                const double delta = lagged - window[p][i];
                double* slot = x + 3 + 4 * level;
                slot[0] = std::tanh(d + lagged) * sigmoid(delta);
                slot[1] = lagged;
                slot[2] = d;
                slot[3] = delta;
            }
        }
    });
    return features;
}

struct AttentionArrays {
    const Rows& queries;
    const Rows& keys;
    const std::vector<double>& spatial;
};

std::vector<double> staeformer_features(const STAEformerConfig& config, const AttentionArrays& heads,
                                        const CsrAdjacency& graph, Window window) {
    const std::uint64_t l = window.size();
    if (l == 0) throw SpatioTemporalError::invalid_frame("stored lookback must be positive");
    const std::uint64_t p = config.attention_heads;
    if (heads.queries.size() < p || heads.keys.size() < p || heads.spatial.size() < p)
        throw SpatioTemporalError::invalid_frame("stored attention arrays are shorter than attention_heads");
    const std::uint64_t f = staeformer_width(config);
    const std::uint64_t n = window_width(window);
    std::vector<double> features(checked_allocation_count<double>(saturating_product(n, f)), 0.0);
    std::vector<const std::vector<double>*> rows(l);
    for (std::uint64_t t = 0; t < l; ++t)
        rows[t] = &window[t];
    const Rows diffused = diffuse_rows(config.backend, graph, rows, n);
    for_node_blocks(n, [&](std::uint64_t begin, std::uint64_t end) {
        // The two histories of node i, oldest first.
        std::vector<double> own(l), spread(l);
        InterruptBudget budget; // a node's attention reads its whole window once per head
        for (std::uint64_t i = begin; i < end; ++i) {
            budget.spend(saturating_product(l, 8 * (p + 1)));
            double* x = features.data() + i * f;
            x[0] = window[l - 1][i];
            x[1] = diffused[l - 1][i];
            x[2] = 1.0;
            for (std::uint64_t t = 0; t < l; ++t) {
                own[t] = window[t][i];
                spread[t] = diffused[t][i];
            }
            for (std::uint64_t h = 0; h < p; ++h) {
                x[3 + 2 * h] = temporal_attention(own, heads.queries[h], heads.keys[h]);
                x[4 + 2 * h] = heads.spatial[h] * temporal_attention(spread, heads.queries[h], heads.keys[h]);
            }
        }
    });
    return features;
}

// ---- the shared driver ----------------------------------------------------------------------------------

struct Prepared {
    StandardizedTarget standardized;
    CsrAdjacency adjacency;
};

Prepared prepare_fit(const GraphTemporalFrame& frame, std::uint64_t lookback) {
    frame.validate();
    if (frame.target.size() <= saturating_sum(lookback, frame.horizon))
        throw SpatioTemporalError::invalid_frame("target length must exceed lookback plus horizon");
    require_finite_target(frame.target);
    return {standardize_target(frame.target), frame.adjacency.row_normalized()};
}

// The H weight rows of the per-step ridge read-outs. G and b sum every window and node in order, as each
// step would on its own; G is the same for every step, so it is summed once, and each entry's sum is
// independent of the others, which lets the entries run in parallel without changing a bit.
template <class Features>
Rows fit_step_weights(const Rows& z, std::uint64_t lookback, std::uint64_t horizon, std::uint64_t f,
                      double ridge, const Features& features) {
    const std::uint64_t windows = z.size() - lookback - horizon + 1;
    const std::uint64_t n = z.front().size();
    checked_allocation_count<double>(saturating_product(f, f));
    checked_allocation_count<double>(saturating_product(horizon, f));
    // Row j of G and of b transposed (one entry per step) belong to one job each: no two jobs share a row.
    Rows g(f, std::vector<double>(f, 0.0));
    Rows bt(f, std::vector<double>(horizon, 0.0));
    // Windows go in chunks of bounded memory and work, so that Ctrl-C is seen between chunks.
    const std::uint64_t per_window = std::max<std::uint64_t>(saturating_product(n, f), 1);
    const std::uint64_t work =
        std::max<std::uint64_t>(saturating_product(per_window, saturating_sum(f, horizon)), 1);
    const std::uint64_t chunk = std::clamp<std::uint64_t>(
        std::min((std::uint64_t{1} << 22) / per_window, (std::uint64_t{1} << 26) / work), 1, windows);
    std::vector<std::vector<double>> block(chunk);
    for (std::uint64_t start = 0; start < windows; start += chunk) {
        check_interrupt();
        const std::uint64_t count = std::min(chunk, windows - start);
        tbb::parallel_for(std::uint64_t{0}, count, [&](std::uint64_t w) {
            block[w] = features(Window(z.data() + start + w, lookback));
        });
        check_interrupt();
        tbb::parallel_for(std::uint64_t{0}, f, [&](std::uint64_t j) {
            double* row = g[j].data();
            double* rhs = bt[j].data();
            for (std::uint64_t w = 0; w < count; ++w) {
                const double* x = block[w].data();
                const std::vector<double>* targets = z.data() + start + w + lookback;
                for (std::uint64_t i = 0; i < n; ++i) {
                    const double* phi = x + i * f;
                    const double xj = phi[j];
                    for (std::uint64_t c = j; c < f; ++c)
                        row[c] += xj * phi[c];
                    for (std::uint64_t h = 0; h < horizon; ++h)
                        rhs[h] += xj * targets[h][i];
                }
            }
        });
    }
    for (std::uint64_t r = 0; r < f; ++r)
        for (std::uint64_t c = 0; c < r; ++c)
            g[r][c] = g[c][r];
    const double penalty = std::isnan(ridge) ? 1e-8 : std::max(ridge, 1e-8);
    for (std::uint64_t r = 0; r < f; ++r)
        g[r][r] += penalty;
    Rows weights(horizon);
    tbb::parallel_for(std::uint64_t{0}, horizon, [&](std::uint64_t h) {
        std::vector<double> b(f);
        for (std::uint64_t j = 0; j < f; ++j)
            b[j] = bt[j][h];
        weights[h] = solve_linear_system(g, std::move(b));
    });
    check_interrupt();
    return weights;
}

template <class Model>
void store_fit(Model& model, const GraphTemporalFrame& frame, Prepared&& prepared, Rows&& weights) {
    model.weights = std::move(weights);
    model.intercepts.assign(frame.horizon, 0.0);
    model.node_ids = frame.node_ids;
    model.frequency = frame.frequency;
    model.horizon = frame.horizon;
    model.adjacency = std::move(prepared.adjacency);
    model.history = std::move(prepared.standardized.z);
    model.target_mean = prepared.standardized.mean;
    model.target_scale = prepared.standardized.scale;
}

// The rows a feature builder diffuses per window: the newest row and one per level, or the whole window.
std::uint64_t diffused_rows_per_window(const GraphWaveNetForecaster& model) {
    return saturating_sum(model.config.dilation_depth, 1);
}

std::uint64_t diffused_rows_per_window(const STAEformerForecaster& model) {
    return model.config.lookback;
}

SpatioTemporalError diverged(std::uint64_t step) {
    return SpatioTemporalError::invalid_frame("forecast step " + std::to_string(step) +
                                              " is not finite: the read-outs diverge over this horizon");
}

bool all_finite(std::span<const double> values) {
    return std::all_of(values.begin(), values.end(), [](double v) { return std::isfinite(v); });
}

bool within_32_bit_range(std::span<const double> values) {
    return std::all_of(values.begin(), values.end(),
                       [](double v) { return std::abs(v) <= std::numeric_limits<float>::max(); });
}

// Read-out r was fitted to predict r + 1 rows past its window, so step i scores the window ending r rows
// before the newest one with r = min(i, H - 1): the steps within the fitted horizon read the observed
// history, later ones the earlier predictions, and every step lands on its own time. The scores join the
// working history as its newest row.
template <class Model> Rows forecast(const Model& model, std::uint64_t steps) {
    if (steps == 0) throw SpatioTemporalError::invalid_frame("prediction horizon must be positive");
    if (model.weights.empty() || !model.adjacency) throw SpatioTemporalError::not_fit();
    const std::uint64_t l = model.config.lookback;
    if (l == 0) throw SpatioTemporalError::invalid_frame("stored lookback must be positive");
    if (model.history.size() < l)
        throw SpatioTemporalError::invalid_frame("stored history is shorter than lookback");
    const std::uint64_t n = model.node_ids.size();
    // The last L observed rows, then the standardised predictions.
    Rows work(model.history.end() - static_cast<std::ptrdiff_t>(l), model.history.end());
    for (const auto& row : work)
        if (row.size() != n)
            throw SpatioTemporalError::invalid_frame("stored history rows must match the node ids");
    // Each step holds a row in the result and one in the working history (vector header, values and the
    // allocator's overhead), and becomes a list of floats in Python.
    const std::uint64_t row_bytes = saturating_product(n, sizeof(double)) + sizeof(std::vector<double>) + 16;
    const std::uint64_t python_row_bytes = saturating_product(n, 32) + 64;
    checked_allocation_bytes(steps, saturating_product(2, row_bytes) + python_row_bytes);
    // A diverging forecast can outgrow what the features hold before the scores do: their sums overflow, or
    // the newest forecast leaves the range of a 32-bit diffusion. Either is the divergence, not a fault of
    // the backend, so the windows that read forecasts are checked before and after the features are built.
    const bool narrowed = diffusion_offloaded(model.config.backend, n, diffused_rows_per_window(model));
    Rows out;
    out.reserve(steps);
    for (std::uint64_t i = 0; i < steps; ++i) {
        check_interrupt();
        const std::size_t r = std::min<std::uint64_t>(i, model.weights.size() - 1);
        // From here on each window's newest row is a forecast that no window has read yet.
        const bool reads_forecasts = i > r;
        const Window window(work.data() + (i - r), l);
        if (reads_forecasts && narrowed && !within_32_bit_range(window.back())) throw diverged(i + 1);
        const std::vector<double> x = model.node_features(*model.adjacency, window);
        if (reads_forecasts && !all_finite(x)) throw diverged(i + 1);
        const auto& w = model.weights[r];
        const std::uint64_t m = w.size();
        if (m == 0) throw SpatioTemporalError::invalid_frame("stored read-out weight rows must not be empty");
        if (r >= model.intercepts.size())
            throw SpatioTemporalError::invalid_frame(
                "stored intercepts are fewer than the read-out weight rows");
        // Cut into rows of M; a stored row of another width than F leaves a short last row, which the
        // read-out refuses.
        const std::uint64_t rows = (x.size() + m - 1) / m;
        std::vector<std::size_t> offsets;
        if (x.size() % m != 0) {
            offsets.resize(rows + 1);
            for (std::uint64_t k = 0; k <= rows; ++k)
                offsets[k] = std::min<std::uint64_t>(k * m, x.size());
        }
        const std::vector<double> means(m, 0.0);
        const std::vector<double> bias(n, model.intercepts[r]);
        std::vector<double> scores = with_spatio_temporal_errors([&] {
            const auto backend = select_affine_scoring_backend(model.config.backend, rows, m);
            const auto set = offsets.empty() ? accelerator::RowSet<double>::rectangular(x, rows, m)
                                             : accelerator::RowSet<double>{x, rows, 0, offsets};
            return accelerator::affine_scores(backend, set, means, w, bias);
        });
        std::vector<double> row(scores.size());
        for (std::size_t k = 0; k < scores.size(); ++k)
            row[k] = scores[k] * model.target_scale + model.target_mean;
        if (!all_finite(row)) throw diverged(i + 1);
        out.push_back(std::move(row));
        work.push_back(std::move(scores));
    }
    return out;
}

double rmse(const Rows& forecast, const Rows& actual) {
    double total = 0.0;
    std::uint64_t count = 0;
    for (std::size_t j = 0; j < std::min(forecast.size(), actual.size()); ++j) {
        if (forecast[j].size() != actual[j].size())
            throw SpatioTemporalError::invalid_frame("prediction and actual rows must have the same width");
        for (std::size_t k = 0; k < actual[j].size(); ++k) {
            const double e = forecast[j][k] - actual[j][k];
            total += e * e;
        }
        count += actual[j].size();
    }
    return std::sqrt(total / static_cast<double>(count == 0 ? 1 : count));
}

} // namespace

// ---- GraphWaveNet ----------------------------------------------------------------------------------

GraphWaveNetForecaster GraphWaveNetForecaster::make(GraphWaveNetConfig config) {
    check_settings(config.lookback, config.dilation_depth, config.hidden_size, config.epochs,
                   config.learning_rate,
                   "lookback, dilation_depth, hidden_size, and epochs must be positive");
    GraphWaveNetForecaster model;
    model.config = std::move(config);
    return model;
}

std::vector<double> GraphWaveNetForecaster::node_features(const CsrAdjacency& graph, Window window) const {
    return graph_wavenet_features(config, graph, window);
}

void GraphWaveNetForecaster::fit(const GraphTemporalFrame& frame) {
    Prepared prepared = prepare_fit(frame, config.lookback);
    Rows rows = fit_step_weights(
        prepared.standardized.z, config.lookback, frame.horizon, graph_wavenet_width(config), config.ridge,
        [&](Window w) { return graph_wavenet_features(config, prepared.adjacency, w); });
    store_fit(*this, frame, std::move(prepared), std::move(rows));
}

Rows GraphWaveNetForecaster::predict(std::uint64_t steps) const {
    return forecast(*this, steps);
}

double GraphWaveNetForecaster::score(const Rows& actual) const {
    return rmse(predict(actual.size()), actual);
}

// ---- STAEformer --------------------------------------------------------------------------------------

double temporal_attention(std::span<const double> v, std::span<const double> q, std::span<const double> k) {
    const std::size_t m = std::min({v.size(), q.size(), k.size()});
    if (m == 0) return 0.0;
    // Windows are short: the exponentials of up to 64 positions live on the stack.
    std::array<double, 64> local;
    std::vector<double> spill;
    double* e = local.data();
    if (m > local.size()) {
        spill.resize(m);
        e = spill.data();
    }
    double mx = -std::numeric_limits<double>::infinity();
    for (std::size_t t = 0; t < m; ++t) {
        e[t] = std::tanh(q[t] * v[t] + k[t]);
        mx = t == 0 ? e[t] : std::max(mx, e[t]);
    }
    double sum = 0.0;
    for (std::size_t t = 0; t < m; ++t) {
        e[t] = std::exp(e[t] - mx);
        sum += e[t];
    }
    const double den = std::max(sum, 1e-12);
    double out = 0.0;
    for (std::size_t t = 0; t < m; ++t)
        out += (e[t] / den) * v[t];
    return out;
}

namespace {

Rows seeded_rows(std::uint64_t rows, std::uint64_t columns, std::uint64_t seed) {
    checked_allocation_count<double>(saturating_product(rows, columns));
    neural::Lcg64 generator{seed};
    const double r = 1.0 / std::sqrt(static_cast<double>(std::max<std::uint64_t>(columns, 1)));
    Rows out(rows, std::vector<double>(columns));
    for (auto& row : out)
        for (auto& v : row)
            v = generator.next_symmetric(r);
    return out;
}

} // namespace

Rows STAEformerForecaster::initial_temporal_queries(const STAEformerConfig& config) {
    return seeded_rows(config.attention_heads, config.lookback, kQuerySeed);
}

Rows STAEformerForecaster::initial_temporal_keys(const STAEformerConfig& config) {
    return seeded_rows(config.attention_heads, config.lookback, kKeySeed);
}

std::vector<double> STAEformerForecaster::initial_spatial_weights(const STAEformerConfig& config) {
    const std::uint64_t p = config.attention_heads;
    std::vector<double> out(checked_allocation_count<double>(p));
    for (std::uint64_t h = 0; h < p; ++h)
        out[h] = static_cast<double>(h) / static_cast<double>(p) + 0.5;
    return out;
}

STAEformerForecaster STAEformerForecaster::make(STAEformerConfig config) {
    check_settings(config.lookback, config.attention_heads, config.hidden_size, config.epochs,
                   config.learning_rate,
                   "lookback, attention_heads, hidden_size, and epochs must be positive");
    STAEformerForecaster model;
    model.config = std::move(config);
    return model;
}

std::vector<double> STAEformerForecaster::node_features(const CsrAdjacency& graph, Window window) const {
    return staeformer_features(config, {temporal_queries, temporal_keys, spatial_weights}, graph, window);
}

void STAEformerForecaster::fit(const GraphTemporalFrame& frame) {
    Prepared prepared = prepare_fit(frame, config.lookback);
    Rows queries = initial_temporal_queries(config);
    Rows keys = initial_temporal_keys(config);
    std::vector<double> spatial = initial_spatial_weights(config);
    const AttentionArrays heads{queries, keys, spatial};
    Rows rows = fit_step_weights(
        prepared.standardized.z, config.lookback, frame.horizon, staeformer_width(config), config.ridge,
        [&](Window w) { return staeformer_features(config, heads, prepared.adjacency, w); });
    temporal_queries = std::move(queries);
    temporal_keys = std::move(keys);
    spatial_weights = std::move(spatial);
    store_fit(*this, frame, std::move(prepared), std::move(rows));
}

Rows STAEformerForecaster::predict(std::uint64_t steps) const {
    return forecast(*this, steps);
}

double STAEformerForecaster::score(const Rows& actual) const {
    if (actual.empty()) throw SpatioTemporalError::invalid_frame("actual horizon cannot be empty");
    return rmse(predict(actual.size()), actual);
}

} // namespace zandrel::st
