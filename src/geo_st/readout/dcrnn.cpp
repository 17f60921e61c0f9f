/*
 * Fits and runs a diffusion convolutional recurrent forecaster on a graph-temporal frame. fit
 * standardises the target and sets the encoder and recurrent weights from fixed seeds. It then
 * runs recurrent_step over the training positions to keep one hidden state per position, and
 * solves one ridge-regularised least-squares read-out per horizon in parallel; the seeded weights
 * themselves are not updated. predict replays the stored history through recurrent_step, then
 * feeds each clamped prediction back as the next input. backtest fits a fresh copy on a prefix and
 * breaks its errors down by horizon, node and graph hop distance.
 */
#include "geo_st/readout/dcrnn.h"

#include "accelerator/kernels.h"
#include "base/allocation.h"
#include "base/interrupt.h"
#include "geo_st/frame/dense_ops.h"
#include "geo_st/frame/error.h"
#include "geo_st/frame/graph_temporal_frame.h"
#include "neural/random.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>

#include <tbb/parallel_for.h>

namespace zandrel::st {

namespace {

// Fixed seeds give identical initial weights for every fit with the same config.
constexpr std::uint64_t kEncoderSeed = 11400714819323198485ull;
constexpr std::uint64_t kRecurrentSeed = 13787848793156543929ull;

// m = 2k + 2 diffusion features per node.
std::uint64_t diffusion_width(const DcrnnConfig& config) {
    // The columns are the input itself, k forward powers, k reverse powers and a constant 1.
    // Example: k = 2 gives 6. Overflow saturates instead of wrapping.
    return saturating_sum(saturating_product(config.diffusion_steps, 2), 2);
}

Rows seeded_matrix(std::uint64_t rows, std::uint64_t columns, std::uint64_t seed) {
    // Checks the requested element count before anything is built.
    checked_allocation_count<double>(saturating_product(rows, columns));
    neural::Lcg64 generator{seed};
    // Entries come from next_symmetric scaled by 1/sqrt(columns). Example: 6 columns give a scale
    // of about 0.408.
    const double scale = 1.0 / std::sqrt(static_cast<double>(columns));
    Rows out(rows, std::vector<double>(columns));
    for (auto& row : out)
        for (auto& v : row)
            v = generator.next_symmetric(scale);
    return out;
}

// W[c * outputs + j] = rows[j][c]; entries a short stored row lacks are zero.
std::vector<double> input_major(const Rows& rows, std::uint64_t inputs) {
    const std::uint64_t outputs = rows.size();
    // Zero-filled first, so entries a short row lacks stay zero. Example with 2 outputs and 3
    // inputs: rows[1][2] lands at flat[2 * 2 + 1] = flat[5].
    std::vector<double> flat(checked_allocation_count<double>(saturating_product(inputs, outputs)), 0.0);
    for (std::uint64_t j = 0; j < outputs; ++j)
        for (std::uint64_t c = 0; c < inputs && c < rows[j].size(); ++c)
            flat[c * outputs + j] = rows[j][c];
    return flat;
}

// One application of the graph operator to x on the CPU.
std::vector<double> diffusion_power_cpu(const CsrAdjacency& graph, std::span<const double> x) {
    std::vector<double> out(x.size(), 0.0);
    graph.multiply_vector(x, out);
    return out;
}

std::vector<double> diffusion_power_offloaded(const ComputeBackendSelection& backend,
                                              const CsrAdjacency& graph, const std::vector<double>& x) {
    // Wraps the single vector as a batch of one and takes the only result back.
    const std::vector<double>* rows[] = {&x};
    return std::move(csr_diffusion_offloaded(backend, graph, rows, x.size()).front());
}

} // namespace

DcrnnForecaster DcrnnForecaster::make(DcrnnConfig config) {
    // Rejects zero step, size or epoch counts. A NaN learning rate fails the !(> 0) test, so it is
    // rejected too.
    if (config.diffusion_steps == 0 || config.hidden_size == 0 || config.epochs == 0)
        throw SpatioTemporalError::invalid_frame("diffusion_steps, hidden_size, and epochs must be positive");
    if (!std::isfinite(config.learning_rate) || !(config.learning_rate > 0.0))
        throw SpatioTemporalError::invalid_frame("learning_rate must be positive");
    DcrnnForecaster model;
    model.config = std::move(config);
    return model;
}

Rows DcrnnForecaster::initial_encoder_weights(const DcrnnConfig& config) {
    // Shape is hidden_size by diffusion width, applied to each node's diffusion features.
    return seeded_matrix(config.hidden_size, diffusion_width(config), kEncoderSeed);
}

Rows DcrnnForecaster::initial_recurrent_weights(const DcrnnConfig& config) {
    return seeded_matrix(config.hidden_size, config.hidden_size, kRecurrentSeed);
}

// Mean of a linear schedule from start to end over the epochs. Example: start 1, end 0 and 3
// epochs give 1, 0.5 and 0, so the mean is 0.5. A single epoch uses end. NaN becomes 0, and the
// result is clamped to [0, 1].
double dcrnn_teacher_forcing_ratio(const DcrnnConfig& config) {
    const std::uint64_t epochs = config.epochs;
    double tau = config.teacher_forcing_end;
    if (epochs != 1) {
        const double last = static_cast<double>(epochs - 1);
        const double span = config.teacher_forcing_end - config.teacher_forcing_start;
        double sum = 0.0;
        for (std::uint64_t e = 0; e < epochs; ++e) {
            // Polls for an interrupt once every 2^20 epochs.
            if ((e & 0xFFFFF) == 0xFFFFF) check_interrupt();
            sum += config.teacher_forcing_start + (static_cast<double>(e) / last) * span;
        }
        tau = (1.0 / static_cast<double>(epochs)) * sum;
    }
    if (std::isnan(tau)) return 0.0;
    return std::min(1.0, std::max(0.0, tau));
}

std::vector<double> DcrnnForecaster::diffusion_features(std::span<const double> u,
                                                        const CsrAdjacency& forward,
                                                        const CsrAdjacency& reverse) const {
    const std::uint64_t n = u.size();
    const std::uint64_t k = config.diffusion_steps;
    const std::uint64_t m = diffusion_width(config);
    // Each node's row is [u, forward powers 1..k, reverse powers 1..k, 1]. Example with k = 2:
    // column 0 is u, columns 1–2 are forward, 3–4 are reverse and 5 is the constant.
    std::vector<double> features(checked_allocation_count<double>(saturating_product(n, m)), 0.0);
    const bool offload =
        config.backend.selected != "cpu" && saturating_product(k, n) >= kAcceleratedDispatchThreshold;
    for (std::uint64_t i = 0; i < n; ++i) {
        features[i * m] = u[i];
        features[i * m + m - 1] = 1.0;
    }
    for (int direction = 0; direction < 2; ++direction) {
        const CsrAdjacency& graph = direction == 0 ? forward : reverse;
        const std::uint64_t base = 1 + direction * k;
        // Each direction restarts from u, so column base + j holds the (j+1)-th power of that
        // direction's graph applied to u.
        std::vector<double> z(u.begin(), u.end());
        for (std::uint64_t j = 0; j < k; ++j) {
            z = offload ? diffusion_power_offloaded(config.backend, graph, z) : diffusion_power_cpu(graph, z);
            for (std::uint64_t i = 0; i < n; ++i)
                features[i * m + base + j] = z[i];
        }
    }
    return features;
}

// Computes the encoder response p of the diffusion features and the recurrent response q of the
// previous state, both with zero bias, and combines them with tanh_residual_mix. The hidden width
// comes from encoder_weights.
Rows DcrnnForecaster::recurrent_step(const Rows& state, std::span<const double> u,
                                     const CsrAdjacency& forward, const CsrAdjacency& reverse) const {
    const std::uint64_t m = diffusion_width(config);
    const std::uint64_t hidden = encoder_weights.size();
    const auto flat = diffusion_features(u, forward, reverse);
    Rows x(u.size());
    for (std::size_t i = 0; i < x.size(); ++i)
        x[i].assign(flat.begin() + static_cast<std::ptrdiff_t>(i * m),
                    flat.begin() + static_cast<std::ptrdiff_t>((i + 1) * m));
    const std::vector<double> zeros(hidden, 0.0);
    auto p = dense_layer_rows(x, input_major(encoder_weights, m), zeros, m, hidden, &config.backend);
    // A state with another row count than the input (a stored artifact) is cut or padded with zeros.
    Rows resized;
    if (state.size() != u.size()) {
        resized = state;
        resized.resize(u.size(), std::vector<double>(hidden, 0.0));
    }
    auto q = dense_layer_rows(state.size() == u.size() ? state : resized,
                              input_major(recurrent_weights, hidden), zeros, hidden, hidden, &config.backend);
    return tanh_residual_mix(std::move(p), std::move(q));
}

// Each node's row is its m diffusion features followed by its hidden state. State rows or columns
// that are missing stay zero.
std::vector<double> DcrnnForecaster::readout_features(std::span<const double> u, const Rows& state,
                                                      const CsrAdjacency& forward,
                                                      const CsrAdjacency& reverse) const {
    const std::uint64_t n = u.size();
    const std::uint64_t m = diffusion_width(config);
    const std::uint64_t hidden = encoder_weights.size();
    const std::uint64_t d = saturating_sum(m, hidden);
    const auto diffusion = diffusion_features(u, forward, reverse);
    std::vector<double> features(checked_allocation_count<double>(saturating_product(n, d)), 0.0);
    for (std::uint64_t i = 0; i < n; ++i) {
        std::copy_n(diffusion.begin() + static_cast<std::ptrdiff_t>(i * m), m,
                    features.begin() + static_cast<std::ptrdiff_t>(i * d));
        if (i < state.size())
            for (std::uint64_t j = 0; j < hidden && j < state[i].size(); ++j)
                features[i * d + m + j] = state[i][j];
    }
    return features;
}

namespace {

// Read-only references shared by every parallel horizon task; nothing here is written during the
// solve.
struct ReadoutData {
    const DcrnnForecaster& model;
    const Rows& history;
    const std::vector<Rows>& states;
    const CsrAdjacency& forward;
    const CsrAdjacency& reverse;
    double tau;
};

// For each start t, begins from history[t] and states[t] and rolls forward h steps. Each step
// blends the input toward the true next row by tau, so tau = 1 copies it and tau = 0 keeps
// history[t]. At step h the features are regressed on history[t + h + 1] through the normal
// equations G = Σφφᵀ and b = Σφy, summed over all nodes and starts.
std::vector<double> fit_horizon_readout(const ReadoutData& data, std::uint64_t h) {
    const std::uint64_t m = diffusion_width(data.model.config);
    const std::size_t d = m + data.model.encoder_weights.size();
    Rows g(d, std::vector<double>(d, 0.0));
    std::vector<double> b(d, 0.0);
    for (std::size_t t = 0; t < data.states.size(); ++t) {
        check_interrupt();
        std::vector<double> u = data.history[t];
        Rows state = data.states[t];
        for (std::uint64_t s = 0;; ++s) {
            const auto features = data.model.readout_features(u, state, data.forward, data.reverse);
            if (s == h) {
                // t is below T − horizon and h below horizon, so t + h + 1 ≤ T − 1 stays inside
                // the history.
                const auto& target = data.history[t + h + 1];
                for (std::size_t i = 0; i < u.size(); ++i) {
                    const double* phi = features.data() + i * d;
                    const double y = target[i];
                    // G is symmetric and phi[r] * phi[c] == phi[c] * phi[r] exactly: one triangle is summed
                    // and mirrored below, with the same values as summing both.
                    for (std::size_t r = 0; r < d; ++r) {
                        b[r] += phi[r] * y;
                        for (std::size_t c = r; c < d; ++c)
                            g[r][c] += phi[r] * phi[c];
                    }
                }
                break;
            }
            const auto& next = data.history[t + s + 1];
            for (std::size_t i = 0; i < u.size(); ++i)
                u[i] = u[i] * (1.0 - data.tau) + next[i] * data.tau;
            state = data.model.recurrent_step(state, u, data.forward, data.reverse);
        }
    }
    for (std::size_t r = 0; r < d; ++r)
        for (std::size_t c = 0; c < r; ++c)
            g[r][c] = g[c][r];
    // Ridge is at least 1e-8, and a NaN setting becomes 1e-8, so G stays positive definite for the
    // solve.
    const double ridge = std::isnan(data.model.config.ridge) ? 1e-8 : std::max(data.model.config.ridge, 1e-8);
    for (std::size_t r = 0; r < d; ++r)
        g[r][r] += ridge;
    // The solution has d = m + hidden weights, one per read-out feature.
    return solve_linear_system(std::move(g), std::move(b));
}

} // namespace

void DcrnnForecaster::fit(const GraphTemporalFrame& frame) {
    frame.validate();
    for (const auto& row : frame.target)
        for (double v : row)
            if (!std::isfinite(v)) throw SpatioTemporalError::invalid_frame("target values must be finite");

    double sum = 0.0;
    std::uint64_t count = 0;
    for (const auto& row : frame.target)
        for (double v : row) {
            sum += v;
            ++count;
        }
    // Example: targets 1 and 3 give mean 2 and population sigma 1.
    const double mean = count == 0 ? 0.0 : sum / static_cast<double>(count);
    double scale = 1.0;
    if (count > 0) {
        double squares = 0.0;
        for (const auto& row : frame.target)
            for (double v : row)
                squares += (v - mean) * (v - mean);
        const double sigma = std::sqrt(squares / static_cast<double>(count));
        // The 1e-6 floor keeps a constant target from dividing by zero.
        scale = std::isnan(sigma) ? 1e-6 : std::max(sigma, 1e-6);
    }
    Rows history = frame.target;
    for (auto& row : history)
        for (auto& v : row)
            v = (v - mean) / scale;

    encoder_weights = initial_encoder_weights(config);
    recurrent_weights = initial_recurrent_weights(config);
    const std::uint64_t nodes = frame.node_ids.size();
    // Forward diffusion uses the row-normalised adjacency, and reverse diffusion uses the
    // row-normalised transpose.
    CsrAdjacency forward = frame.adjacency.row_normalized();
    CsrAdjacency reverse = frame.adjacency.transposed_row_normalized(nodes);

    // Only positions that still have a target horizon steps ahead get a stored state.
    const std::size_t positions = history.size() - frame.horizon;
    // Checks the total size of all stored states before any state is built.
    checked_allocation_count<double>(
        saturating_product(saturating_product(positions, nodes), config.hidden_size));
    std::vector<Rows> states;
    states.reserve(positions);
    // The recurrence starts from zeros, and states[t] is the state after consuming history[t].
    Rows state(nodes, std::vector<double>(config.hidden_size, 0.0));
    for (std::size_t t = 0; t < positions; ++t) {
        check_interrupt();
        state = recurrent_step(state, history[t], forward, reverse);
        states.push_back(state);
    }

    const double tau = dcrnn_teacher_forcing_ratio(config);
    check_interrupt();
    const ReadoutData data{*this, history, states, forward, reverse, tau};
    Rows rows(frame.horizon);
    // Each horizon writes only its own rows[h], so the tasks share no mutable state.
    tbb::parallel_for(std::uint64_t{0}, frame.horizon,
                      [&](std::uint64_t h) { rows[h] = fit_horizon_readout(data, h); });
    check_interrupt();

    // Fields other than the two seeded weight matrices are assigned only after every read-out has
    // been solved.
    weights = std::move(rows);
    // Intercepts are zero because the fitted read-out has no bias term.
    intercepts.assign(frame.horizon, 0.0);
    node_ids = frame.node_ids;
    frequency = frame.frequency;
    horizon = frame.horizon;
    adjacency = std::move(forward);
    reverse_adjacency = std::move(reverse);
    this->history = std::move(history);
    target_mean = mean;
    target_scale = scale;
}

Rows DcrnnForecaster::predict(std::uint64_t steps) const {
    if (steps == 0) throw SpatioTemporalError::invalid_frame("prediction horizon must be positive");
    if (weights.empty() || !adjacency || !reverse_adjacency || history.empty())
        throw SpatioTemporalError::not_fit();
    // The clamping range is the minimum and maximum of the standardised history, skipping NaN
    // values.
    double lo = std::numeric_limits<double>::infinity();
    double hi = -lo;
    for (const auto& row : history)
        for (double v : row)
            if (!std::isnan(v)) {
                lo = std::min(lo, v);
                hi = std::max(hi, v);
            }
    if (node_ids.empty() || encoder_weights.empty() || recurrent_weights.empty())
        throw SpatioTemporalError::not_fit();
    // A stored history without a number has no clamping range.
    if (!(lo <= hi)) throw SpatioTemporalError::not_fit();

    const CsrAdjacency& forward = *adjacency;
    const CsrAdjacency& reverse = *reverse_adjacency;
    Rows state(history.back().size(), std::vector<double>(encoder_weights.size(), 0.0));
    // Replays the whole stored history from a zero state, matching the state the fit's last
    // position saw.
    for (const auto& row : history) {
        check_interrupt();
        state = recurrent_step(state, row, forward, reverse);
    }
    std::vector<double> u = history.back();
    const std::uint64_t n = u.size();
    const std::uint64_t d = diffusion_width(config) + encoder_weights.size();
    checked_allocation_count<double>(saturating_product(steps, n));
    Rows out;
    out.reserve(steps);
    for (std::uint64_t j = 0; j < steps; ++j) {
        check_interrupt();
        const auto features = readout_features(u, state, forward, reverse);
        // Steps beyond the fitted horizon reuse the last read-out. Example: with horizon 3 and 5
        // steps, j = 3 and 4 use weights[2].
        const std::size_t h = std::min<std::uint64_t>(j, weights.size() - 1);
        const auto& w = weights[h];
        // Stored artifacts are not checked on reading: a read-out row must match the features.
        if (w.size() != d || h >= intercepts.size())
            throw SpatioTemporalError::invalid_frame(
                "stored read-out weights do not match the model's features");
        const std::vector<double> means(d, 0.0);
        const std::vector<double> node_intercepts(n, intercepts[h]);
        auto scores = with_spatio_temporal_errors([&] {
            return accelerator::affine_scores(select_affine_scoring_backend(config.backend, n, d),
                                              accelerator::RowSet<double>::rectangular(features, n, d), means,
                                              w, node_intercepts);
        });
        std::vector<double> row(n);
        for (std::size_t i = 0; i < n; ++i) {
            // Clamped in standardised space, then mapped back with the stored scale and mean.
            scores[i] = std::clamp(scores[i], lo, hi);
            row[i] = scores[i] * target_scale + target_mean;
        }
        // The clamped standardised score becomes the next input, so later steps build on earlier
        // predictions.
        state = recurrent_step(state, scores, forward, reverse);
        out.push_back(std::move(row));
        u = std::move(scores);
    }
    return out;
}

namespace {

struct ErrorSums {
    double abs = 0.0;
    double squares = 0.0;
    double actual = 0.0;
};

void add_error(ErrorSums& sums, double forecast, double actual) {
    const double e = forecast - actual;
    sums.abs += std::abs(e);
    sums.squares += e * e;
    sums.actual += std::abs(actual);
}

// Returns MAE, RMSE and WAPE, where WAPE is the summed absolute error over the summed absolute
// actuals. WAPE is 0 when the actuals sum to zero, and a count of 0 is treated as 1.
std::array<double, 3> error_measures(const ErrorSums& sums, std::size_t n) {
    const double count = static_cast<double>(n == 0 ? 1 : n);
    return {sums.abs / count, std::sqrt(sums.squares / count),
            sums.actual > 0.0 ? sums.abs / sums.actual : 0.0};
}

} // namespace

BacktestBreakdown graph_backtest_breakdown(const Rows& forecast, const Rows& actual,
                                           const std::vector<std::string>& node_ids,
                                           const CsrAdjacency& graph) {
    BacktestBreakdown out;
    const std::size_t steps = std::min(forecast.size(), actual.size());
    for (std::size_t i = 0; i < steps; ++i) {
        ErrorSums sums;
        const std::size_t width = std::min(forecast[i].size(), actual[i].size());
        for (std::size_t k = 0; k < width; ++k)
            add_error(sums, forecast[i][k], actual[i][k]);
        // Divides by the forecast row's width. Example: width 4, 3 shared cells and an absolute
        // sum of 6 give an MAE of 1.5.
        const auto [mae, rmse, wape] = error_measures(sums, forecast[i].size());
        out.by_horizon.push_back({i + 1, mae, rmse, wape});
    }
    auto cell = [&](std::size_t j, std::size_t node, double& f, double& a) {
        if (node >= forecast[j].size() || node >= actual[j].size()) return false;
        f = forecast[j][node];
        a = actual[j][node];
        return true;
    };
    for (std::size_t node = 0; node < node_ids.size(); ++node) {
        ErrorSums sums;
        for (std::size_t j = 0; j < steps; ++j) {
            double f = 0.0, a = 0.0;
            if (cell(j, node, f, a)) add_error(sums, f, a);
        }
        // Divides by the step count even when some of the node's cells are absent.
        const auto [mae, rmse, wape] = error_measures(sums, steps);
        out.by_node.push_back({node_ids[node], mae, rmse, wape});
    }
    // Hop distances by breadth-first search from every source; each reachable pair counts its target's
    // residuals at that distance.
    const std::size_t n = node_ids.size();
    // sum and count are indexed by hop distance and grow as larger distances are reached.
    std::vector<double> sum;
    std::vector<std::uint64_t> count;
    std::vector<std::uint64_t> distance(n);
    std::vector<std::size_t> queue;
    const std::uint64_t rows = graph.node_count();
    for (std::size_t source = 0; source < n; ++source) {
        check_interrupt();
        // Reset for each source, so every source gets its own shortest hop counts.
        std::fill(distance.begin(), distance.end(), std::numeric_limits<std::uint64_t>::max());
        distance[source] = 0;
        queue.assign(1, source);
        for (std::size_t head = 0; head < queue.size(); ++head) {
            const std::size_t at = queue[head];
            const std::uint64_t d = distance[at];
            if (sum.size() <= d) {
                sum.resize(d + 1, 0.0);
                count.resize(d + 1, 0);
            }
            // Every step's residual of this target, in step order, as the pairs are taken one by one.
            for (std::size_t j = 0; j < steps; ++j) {
                double f = 0.0, a = 0.0;
                if (cell(j, at, f, a)) {
                    sum[d] += std::abs(f - a);
                    ++count[d];
                }
            }
            // Nodes beyond the graph's rows have no out-edges to follow.
            if (at >= rows) continue;
            // Edge bounds are clamped to the stored indices, so an overlong indptr entry cannot
            // index past them.
            const std::uint64_t end = std::min<std::uint64_t>(graph.indptr[at + 1], graph.indices.size());
            for (std::uint64_t e = std::min(graph.indptr[at], end); e < end; ++e) {
                const std::uint64_t next = graph.indices[e];
                // Neighbours outside the node list are skipped. The first visit fixes a node's
                // distance, which gives the fewest hops.
                if (next < n && distance[next] == std::numeric_limits<std::uint64_t>::max()) {
                    distance[next] = d + 1;
                    queue.push_back(next);
                }
            }
        }
    }
    // Only distances that received at least one residual are reported, each as its mean absolute
    // residual.
    for (std::size_t d = 0; d < sum.size(); ++d)
        if (count[d] > 0)
            out.graph_distance_residuals.push_back({d, sum[d] / static_cast<double>(count[d]), count[d]});
    return out;
}

BacktestBreakdown DcrnnForecaster::backtest(const GraphTemporalFrame& frame, std::uint64_t train_size) const {
    const std::uint64_t steps = frame.target.size();
    // Needs at least one training row and a full horizon of actual rows after the training prefix.
    if (train_size == 0 || steps < train_size || steps - train_size < frame.horizon)
        throw SpatioTemporalError::invalid_frame("train_size must leave a full forecast horizon");
    frame.validate();
    GraphTemporalFrame train;
    auto prefix = [&](const auto& series) {
        using Series = std::decay_t<decltype(series)>;
        // Keeps the first train_size entries, or the whole series when it is shorter.
        return Series(series.begin(), series.begin() + static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(
                                                           train_size, series.size())));
    };
    train.node_ids = frame.node_ids;
    train.timestamps = prefix(frame.timestamps);
    train.target = prefix(frame.target);
    if (frame.covariates) train.covariates = prefix(*frame.covariates);
    train.adjacency = frame.adjacency;
    train.horizon = frame.horizon;
    train.frequency = frame.frequency;
    train.owner_mask = frame.owner_mask;
    if (frame.target_mask) train.target_mask = prefix(*frame.target_mask);
    if (frame.imputed_mask) train.imputed_mask = prefix(*frame.imputed_mask);
    if (frame.target_weights) train.target_weights = prefix(*frame.target_weights);
    train.covariate_roles = frame.covariate_roles;

    // A fresh model built from the same config, so this one is not changed by the backtest.
    DcrnnForecaster fresh = make(config);
    fresh.fit(train);
    const Rows forecast = fresh.predict(frame.horizon);
    // The actuals are the horizon rows that directly follow the training prefix.
    const Rows actual(frame.target.begin() + static_cast<std::ptrdiff_t>(train_size),
                      frame.target.begin() + static_cast<std::ptrdiff_t>(train_size + frame.horizon));
    return graph_backtest_breakdown(forecast, actual, frame.node_ids, frame.adjacency);
}

} // namespace zandrel::st
