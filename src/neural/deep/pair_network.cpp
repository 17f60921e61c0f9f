// The pair-embedding network behind the directional-pair model's network architectures: per-row AdamW-style
// training in f64 with a slot ring of moments, a chronological hold-out and early stopping; prediction
// through two dense-layer calls in f32.
#include <algorithm>
#include <cmath>
#include <limits>

#include "accelerator/kernels.h"
#include "base/allocation.h"
#include "base/interrupt.h"
#include "neural/deep/deep_kernels.h"
#include "neural/deep/directional_pair.h"
#include "neural/error.h"

namespace zandrel::neural::deep {

namespace acc = zandrel::accelerator;

namespace {

// XORed with the seed and the epoch number to seed each epoch's shuffle.
constexpr std::uint64_t kShuffleMix = 0x9E3779B97F4A7C15ull;
// This reserved id is inserted first in both id maps, so row 0 of each embedding table is the row
// that unknown ids use.
constexpr const char* kUnknownId = "__unknown__";

// a * b, or a MemoryError-sized count when the product leaves 64 bits.
unsigned long long count_product(std::initializer_list<unsigned long long> factors) {
    // Saturating at the largest count lets checked_allocation_count refuse the allocation instead
    // of receiving a wrapped, too-small product. Example: {2^33, 2^32} overflows and returns the
    // maximum.
    unsigned long long out = 1;
    for (unsigned long long f : factors)
        if (__builtin_mul_overflow(out, f, &out)) return std::numeric_limits<unsigned long long>::max();
    return out;
}

// Concatenates rows in order, so row r of a width-w table starts at r * w.
std::vector<double> flatten(const Rows& rows) {
    std::vector<double> out;
    for (const auto& row : rows)
        out.insert(out.end(), row.begin(), row.end());
    return out;
}

// The inverse of flatten for a known row count and width; flat must hold at least rows * width
// values.
Rows unflatten(const std::vector<double>& flat, std::size_t rows, std::size_t width) {
    Rows out(rows, std::vector<double>(width));
    for (std::size_t r = 0; r < rows; ++r)
        std::copy_n(flat.begin() + static_cast<std::ptrdiff_t>(r * width), width, out[r].begin());
    return out;
}

std::uint64_t id_or_unknown(const IdMap& map, const std::string& id) {
    const auto it = map.find(id);
    return it == map.end() ? 0 : it->second;
}

// One row's indices and centred features, fixed for the whole fit.
struct SampleRow {
    // Holds indices into the source, target and bucket embedding tables plus the raw target value;
    // the centred features live separately in one flat buffer.
    std::size_t source = 0, target = 0, bucket = 0;
    double target_value = 0.0;
};

// The network's input, activations and output of one row, into caller buffers: x (D), a (H).
double forward_into(const PairNetwork& net, const double* centred, std::size_t width, std::size_t src,
                    std::size_t tgt, std::size_t bucket, double* x, double* a) {
    // x is laid out as [s, t, b, s - t, s * t, q]. Each block is embedding values long, except q,
    // which is projection long. Example: embedding 2 and projection 2 give 12 inputs, with q at
    // x[10] and x[11]. The caller sizes x to net.input and a to net.hidden.
    const std::size_t e_dim = net.embedding;
    const std::size_t n_src = e_dim ? net.source.size() / e_dim : 0;
    const std::size_t n_tgt = e_dim ? net.target.size() / e_dim : 0;
    const std::size_t n_bucket = e_dim ? net.bucket.size() / e_dim : 0;
    // An index past the end of its table falls back to row 0 instead of reading out of bounds.
    const double* s = net.source.data() + (src < n_src ? src : 0) * e_dim;
    const double* t = net.target.data() + (tgt < n_tgt ? tgt : 0) * e_dim;
    const double* b = net.bucket.data() + (bucket < n_bucket ? bucket : 0) * e_dim;
    for (std::size_t e = 0; e < e_dim; ++e) {
        x[e] = s[e];
        x[e_dim + e] = t[e];
        x[2 * e_dim + e] = b[e];
        x[3 * e_dim + e] = s[e] - t[e];
        x[4 * e_dim + e] = s[e] * t[e];
    }
    if (net.projection > 0) {
        // q is the centred feature vector times the dense table, whose row c holds the projection
        // weights of feature c.
        double* q = x + 5 * e_dim;
        std::fill_n(q, net.projection, 0.0);
        for (std::size_t c = 0; c < width; ++c) {
            const double* row = net.dense.data() + c * net.projection;
            for (std::size_t e = 0; e < net.projection; ++e)
                q[e] += centred[c] * row[e];
        }
    }
    double y = net.intercept;
    for (std::size_t j = 0; j < net.hidden; ++j) {
        const double* w = net.weights.data() + j * net.input;
        double sum = -0.0;
        for (std::size_t k = 0; k < net.input; ++k)
            sum += w[k] * x[k];
        // Each hidden unit is tanh of its bias plus its weighted inputs. The output adds each
        // unit's activation times its output weight to the intercept.
        a[j] = std::tanh(net.biases[j] + sum);
        y += net.output[j] * a[j];
    }
    return y;
}

} // namespace

// ---- the slot ring

AdamWSlotRing::AdamWSlotRing(std::size_t slots)
    : m_(checked_allocation_count<double>(std::max<std::size_t>(slots, 1)), 0.0), v_(m_.size(), 0.0) {
    // The ring always has at least one slot, and its moments start at zero. Corrections are set
    // here so step works before the first wrap.
    refresh_corrections();
}

void AdamWSlotRing::refresh_corrections() {
    // The pass count is clamped to 1 so neither correction is ever zero. Before the second wrap
    // they stay at 1 - 0.9 = 0.1 and 1 - 0.999 = 0.001.
    const double n = static_cast<double>(std::max<std::uint64_t>(passes_, 1));
    first_correction_ = 1.0 - std::pow(0.9, n);
    second_correction_ = 1.0 - std::pow(0.999, n);
}

double AdamWSlotRing::step(double p, double g, double lr, double wd) {
    // Slots are taken strictly in call order, not per parameter, so results depend on the exact
    // sequence of calls. The wrap is handled before the update, so the last slot of a pass already
    // uses the corrections of the new pass count.
    const std::size_t slot = cursor_;
    if (++cursor_ == m_.size()) {
        cursor_ = 0;
        ++passes_;
        refresh_corrections();
    }
    // Gradients are clamped to [-10, 10] here, independently of any clipping the caller applies.
    g = g < -10.0 ? -10.0 : (10.0 < g ? 10.0 : g);
    const double m = m_[slot] = 0.9 * m_[slot] + 0.09999999999999998 * g;
    const double v = v_[slot] = 0.999 * v_[slot] + 0.0010000000000000009 * g * g;
    // Weight decay shrinks p before the bias-corrected moment step. The 1e-8 keeps the denominator
    // away from zero when the second moment is zero.
    return p * (1.0 - lr * wd) - (m / first_correction_) * lr / (std::sqrt(v / second_correction_) + 1e-8);
}

void AdamWSlotRing::step_run(double* p, const double* g, std::size_t count, double lr, double wd) {
    // Computes the same expression in the same order as step, so a run gives the same bits as
    // count separate step calls.
    const double decay = 1.0 - lr * wd;
    std::size_t done = 0;
    while (done < count) {
        // The updates before the one that wraps the ring share the current bias corrections.
        const std::size_t chunk = std::min(count - done, m_.size() - 1 - cursor_);
        double* m = m_.data() + cursor_;
        double* v = v_.data() + cursor_;
        const double c1 = first_correction_, c2 = second_correction_;
        for (std::size_t i = 0; i < chunk; ++i) {
            double gi = g[done + i];
            gi = gi < -10.0 ? -10.0 : (10.0 < gi ? 10.0 : gi);
            const double mi = m[i] = 0.9 * m[i] + 0.09999999999999998 * gi;
            const double vi = v[i] = 0.999 * v[i] + 0.0010000000000000009 * gi * gi;
            p[done + i] = p[done + i] * decay - (mi / c1) * lr / (std::sqrt(vi / c2) + 1e-8);
        }
        cursor_ += chunk;
        done += chunk;
        if (done < count) {
            p[done] = step(p[done], g[done], lr, wd);
            ++done;
        }
    }
}

// ---- kernels

std::uint64_t pair_ring_slots(std::uint64_t sources, std::uint64_t targets, std::uint64_t buckets,
                              std::uint64_t embedding, std::uint64_t hidden, std::uint64_t width) {
    using Wide = unsigned __int128;
    // The ring has one slot per trainable value: the embeddings, the intercept, each hidden unit's
    // input weights, bias and output weight, and the dense table. Example: 3 sources, 3 targets, 4
    // buckets, embedding 2, hidden 3, width 2 give 20 + 1 + 14 × 3 + 4 = 67. The sum is done in
    // 128 bits and saturated, so oversized options report the maximum instead of wrapping.
    const Wide projection = width > 0 ? embedding : 0;
    const Wide input = Wide{embedding} * 5 + projection;
    const Wide slots =
        (Wide{sources} + targets + buckets) * embedding + 1 + (input + 2) * hidden + projection * width;
    if (slots > std::numeric_limits<std::uint64_t>::max()) return std::numeric_limits<std::uint64_t>::max();
    return std::max<std::uint64_t>(static_cast<std::uint64_t>(slots), 1);
}

std::uint64_t pair_sample_updates(std::uint64_t embedding, std::uint64_t hidden, std::uint64_t width) {
    const std::uint64_t projection = width > 0 ? embedding : 0;
    // Counts the ring steps one training row makes in fit_pair_embedding_network: the intercept,
    // hidden × (input + 2), three embedding rows and the dense table. With the sizes of the
    // example above this is 1 + 42 + 6 + 4 = 53, fewer than the 67 slots, so the slot a given
    // value lands on shifts from row to row.
    return 1 + hidden * (5 * embedding + projection + 2) + 3 * embedding + projection * width;
}

std::size_t pair_training_rows(std::size_t rows) {
    // With fewer than 12 rows, all of them train. Otherwise the first four fifths, rounded down,
    // train: 13 rows give 52 / 5 = 10.
    return rows < 12 ? rows : 4 * rows / 5;
}

Rows uniform_init_matrix(std::size_t rows, std::size_t columns, std::uint64_t& state) {
    // The size is checked before drawing, so an oversized table is refused rather than partly
    // built. The scale passed to the draw is 1/sqrt(columns), with zero columns treated as one.
    checked_allocation_count<double>(count_product({rows, columns}));
    Rows out = lcg_uniform_rows(
        rows, columns, 1.0 / std::sqrt(static_cast<double>(std::max<std::size_t>(columns, 1))), state);
    tenth_scaling(out);
    return out;
}

PairForward pair_network_forward(const DeepDirectionalPairRow& row, std::span<const double> feature_means,
                                 std::uint64_t source, std::uint64_t target, std::uint64_t bucket,
                                 const PairNetwork& network) {
    // The usable feature width is the smaller of the row's feature count and the dense table's row
    // count; with no projection the features are ignored. A column without a mean is centred on
    // zero.
    const std::size_t width =
        network.projection > 0 ? std::min(row.features.size(), network.dense.size() / network.projection) : 0;
    std::vector<double> centred(width);
    for (std::size_t c = 0; c < width; ++c)
        centred[c] = row.features[c] - (c < feature_means.size() ? feature_means[c] : 0.0);
    PairForward out;
    out.x.resize(network.input);
    out.activations.resize(network.hidden);
    out.y = forward_into(network, centred.data(), width, source, target, bucket, out.x.data(),
                         out.activations.data());
    return out;
}

Rows directional_pair_network_inputs(const DeepDirectionalPairArtifact& a,
                                     const std::vector<DeepDirectionalPairRow>& rows) {
    // Only the embedding tables and the projection are filled, and only each forward pass's input
    // vector x is kept.
    PairNetwork net;
    net.embedding = a.embedding_dim;
    net.projection = a.dense_projection.empty() ? 0 : a.embedding_dim;
    net.input = 5 * net.embedding + net.projection;
    net.source = flatten(a.source_embeddings);
    net.target = flatten(a.target_embeddings);
    net.bucket = flatten(a.pair_bucket_embeddings);
    net.dense = flatten(a.dense_projection);
    Rows out;
    out.reserve(rows.size());
    for (const auto& row : rows) {
        const auto src = a.source_id_map.find(row.source_id);
        const auto tgt = a.target_id_map.find(row.target_id);
        const bool known = src != a.source_id_map.end() && tgt != a.target_id_map.end();
        // A pair whose ids are both known is hashed into its bucket, and a pair with any unknown
        // id uses the artifact's global bucket. Unknown ids themselves map to row 0.
        const std::uint64_t bucket =
            known ? pair_bucket_index(row.source_id, row.target_id, a.pair_bucket_count)
                  : a.pair_global_bucket;
        out.push_back(pair_network_forward(row, a.feature_means,
                                           src == a.source_id_map.end() ? 0 : src->second,
                                           tgt == a.target_id_map.end() ? 0 : tgt->second, bucket, net)
                          .x);
    }
    return out;
}

// ---- fit

DeepDirectionalPairArtifact fit_pair_embedding_network(const std::vector<DeepDirectionalPairRow>& rows,
                                                       const DirectionalPairFitOptions& options) {
    // Every row must carry a target and share the first row's feature width, with only finite
    // features.
    if (rows.empty()) throw invalid_argument("directional pair rows cannot be empty");
    for (const auto& row : rows)
        if (!row.target) throw invalid_argument("directional pair fit rows must include target values");
    const std::size_t width = rows.front().features.size();
    for (const auto& row : rows)
        if (row.features.size() != width ||
            !std::all_of(row.features.begin(), row.features.end(), [](double v) { return std::isfinite(v); }))
            throw invalid_argument(
                "all directional pair feature rows must be finite and have the same width");
    // At least two pair buckets are required.
    if (options.embedding_dim == 0 || options.pair_bucket_count < 2 || options.hidden_dim == 0)
        throw invalid_argument("embedding_dim, hidden_dim, and pair_bucket_count must be positive");
    // The negated test rejects NaN as well as negatives. A clip of zero forces every loss gradient
    // to zero.
    if (!(options.gradient_clip >= 0.0))
        throw invalid_argument("gradient_clip must be a non-negative number");

    const std::size_t n = rows.size();
    std::vector<double> means(width, 0.0);
    double total = -0.0;
    for (const auto& row : rows) {
        for (std::size_t c = 0; c < width; ++c)
            means[c] += row.features[c];
        total += *row.target;
    }
    for (double& m : means)
        m /= static_cast<double>(n);
    // The mean target seeds the intercept, so training starts from predicting the average.
    const double mu = total / static_cast<double>(n);

    // Ids are numbered in order of first appearance, after the reserved unknown id at 0;
    // try_emplace keeps the first number for a repeated id. Example: sources a, b, a give
    // {__unknown__: 0, a: 1, b: 2}.
    IdMap source_ids{{kUnknownId, 0}}, target_ids{{kUnknownId, 0}};
    for (const auto& row : rows) {
        source_ids.try_emplace(row.source_id, source_ids.size());
        target_ids.try_emplace(row.target_id, target_ids.size());
    }

    // Sizes come from the options: every table is checked before it is drawn.
    const std::uint64_t e_dim = options.embedding_dim, hidden = options.hidden_dim,
                        buckets = options.pair_bucket_count;
    const std::uint64_t projection = width > 0 ? e_dim : 0;
    const unsigned __int128 input = static_cast<unsigned __int128>(e_dim) * 5 + projection;
    const std::uint64_t slots =
        pair_ring_slots(source_ids.size(), target_ids.size(), buckets, e_dim, hidden, width);
    // Two doubles per slot, for the first and second moments, and input × hidden hidden weights
    // are checked before anything is allocated.
    checked_allocation_count<double>(count_product({slots, 2}));
    checked_allocation_count<double>(
        count_product({static_cast<unsigned long long>(
                           std::min<unsigned __int128>(input, std::numeric_limits<std::uint64_t>::max())),
                       hidden}));

    PairNetwork net;
    net.embedding = e_dim;
    net.projection = projection;
    net.hidden = hidden;
    net.input = static_cast<std::size_t>(input);
    // Each table reseeds the state from the seed XOR its own constant, so no table's draw depends
    // on the sizes or order of the others.
    std::uint64_t state = options.seed ^ 81;
    net.source = flatten(uniform_init_matrix(source_ids.size(), e_dim, state));
    state = options.seed ^ 113;
    net.target = flatten(uniform_init_matrix(target_ids.size(), e_dim, state));
    state = options.seed ^ 145;
    net.bucket = flatten(uniform_init_matrix(buckets, e_dim, state));
    state = options.seed ^ 177;
    net.dense = flatten(uniform_init_matrix(width, projection, state));
    state = options.seed ^ 209;
    net.weights = flatten(uniform_init_matrix(hidden, net.input, state));
    state = options.seed ^ 241;
    // Output weights are the single row of a 1 × hidden draw; biases start at zero.
    net.output = uniform_init_matrix(1, hidden, state).front();
    net.biases.assign(hidden, 0.0);
    net.intercept = mu;
    AdamWSlotRing ring(static_cast<std::size_t>(slots));

    std::vector<SampleRow> samples(n);
    // Centred features are stored row-major, one width-long slice per row, and computed once for
    // the whole fit.
    std::vector<double> centred(checked_allocation_count<double>(count_product({n, width})));
    InterruptBudget budget; // every pass over the rows looks within it
    for (std::size_t i = 0; i < n; ++i) {
        budget.spend(width + 256); // three keyed look-ups
        const auto& row = rows[i];
        // at() cannot fail here because both maps were filled from these same rows.
        samples[i] = {static_cast<std::size_t>(source_ids.at(row.source_id)),
                      static_cast<std::size_t>(target_ids.at(row.target_id)),
                      static_cast<std::size_t>(pair_bucket_index(row.source_id, row.target_id, buckets)),
                      *row.target};
        for (std::size_t c = 0; c < width; ++c)
            centred[i * width + c] = row.features[c] - means[c];
    }
    const std::size_t train = pair_training_rows(n);
    // With fewer than 12 rows, validation runs over every row, training rows included. Otherwise
    // it covers the trailing rows, which are never shuffled into training.
    const std::size_t validation_begin = n < 12 ? 0 : train;

    const std::size_t d = net.input;
    // grads holds one hidden unit's d weight gradients and, later, the whole dense table's
    // gradients, so it takes the larger of the two sizes.
    std::vector<double> x(d), a(hidden), gx(d), grads(std::max<std::size_t>(d, projection * width));
    std::vector<double> old_output(hidden), s_row(e_dim), t_row(e_dim);
    // The denominator is at least 1, so an empty range gives 0. Each forward pass overwrites the
    // shared x and a buffers.
    const auto mse = [&](std::size_t begin, std::size_t end) {
        double sum = 0.0;
        for (std::size_t i = begin; i < end; ++i) {
            budget.spend(2 * hidden * d + width * projection);
            const SampleRow& r = samples[i];
            const double e = forward_into(net, centred.data() + i * width, width, r.source, r.target,
                                          r.bucket, x.data(), a.data()) -
                             r.target_value;
            sum += e * e;
        }
        return sum / static_cast<double>(std::max<std::size_t>(end - begin, 1));
    };

    const double lr = options.learning_rate, wd = options.weight_decay, clip = options.gradient_clip;
    double best = std::numeric_limits<double>::infinity();
    std::uint64_t patience = 0;
    std::vector<std::size_t> order(train);
    // At least one epoch always runs, even when epochs is 0.
    const std::uint64_t epochs = std::max<std::uint64_t>(options.epochs, 1);
    for (std::uint64_t epoch = 0; epoch < epochs; ++epoch) {
        check_interrupt();
        // The order is reset to the identity before each shuffle, so an epoch's order depends only
        // on the seed and the epoch number.
        for (std::size_t i = 0; i < train; ++i)
            order[i] = i;
        if (train >= 2) {
            std::uint64_t shuffle = epoch ^ (options.seed ^ kShuffleMix);
            // A Fisher–Yates shuffle driven by a 64-bit linear congruential step; it needs at
            // least two rows to have anything to swap.
            for (std::size_t i = train - 1; i >= 1; --i) {
                shuffle = shuffle * 6364136223846793005ull + 1442695040888963407ull;
                std::swap(order[i], order[shuffle % (i + 1)]);
            }
        }
        for (std::size_t index : order) {
            budget.spend(8 * hidden * d + 4 * width * projection + 16 * e_dim);
            const SampleRow& r = samples[index];
            const double* z = centred.data() + index * width;
            const double y = forward_into(net, z, width, r.source, r.target, r.bucket, x.data(), a.data());
            // 2(y - target) is the derivative of the squared error, clipped to ±gradient_clip
            // before any update.
            double g = 2.0 * (y - r.target_value);
            g = g < -clip ? -clip : (clip < g ? clip : g);

            // The ring steps follow a fixed order per row: the intercept; then each hidden unit's
            // output weight, bias and input weights; then the embedding rows; then the dense
            // table. Changing this order changes which moment slots each value uses.
            net.intercept = ring.step(net.intercept, g, lr, wd);
            // The output weights are copied before they change, because the hidden and input
            // gradients need the values from this row's forward pass.
            old_output = net.output;
            for (std::size_t j = 0; j < hidden; ++j) {
                net.output[j] = ring.step(net.output[j], a[j] * g, lr, wd);
                // delta is the gradient at unit j's pre-activation: the tanh slope 1 - a² times
                // the output weight times g. Each input weight's gradient is then x[k] × delta.
                const double delta = (1.0 - a[j] * a[j]) * old_output[j] * g;
                net.biases[j] = ring.step(net.biases[j], delta, lr, wd);
                for (std::size_t k = 0; k < d; ++k)
                    grads[k] = x[k] * delta;
                ring.step_run(net.weights.data() + j * d, grads.data(), d, lr, wd);
            }
            std::fill(gx.begin(), gx.end(), 0.0);
            for (std::size_t j = 0; j < hidden; ++j) {
                // gx[k] sums, over the hidden units, weight times tanh slope times output weight
                // times g, giving the loss gradient with respect to input x[k].
                const double slope = 1.0 - a[j] * a[j], v = old_output[j];
                const double* w = net.weights.data() + j * d;
                for (std::size_t k = 0; k < d; ++k)
                    gx[k] += ((w[k] * slope) * v) * g;
            }
            double* s = net.source.data() + r.source * e_dim;
            double* t = net.target.data() + r.target * e_dim;
            double* b = net.bucket.data() + r.bucket * e_dim;
            // The source and target rows are copied before updating, so the target's gradient uses
            // the source values from the forward pass.
            std::copy_n(s, e_dim, s_row.begin());
            std::copy_n(t, e_dim, t_row.begin());
            for (std::size_t e = 0; e < e_dim; ++e) {
                // Because x holds s, t, b, s - t and s * t, the source gradient is gx of s plus gx
                // of s - t plus t times gx of s * t. The target's is gx of t minus gx of s - t
                // plus s times gx of s * t, and the bucket's is gx of b.
                s[e] = ring.step(s[e], t_row[e] * gx[4 * e_dim + e] + gx[e] + gx[3 * e_dim + e], lr, wd);
                t[e] =
                    ring.step(t[e], gx[e_dim + e] - gx[3 * e_dim + e] + gx[4 * e_dim + e] * s_row[e], lr, wd);
                b[e] = ring.step(b[e], gx[2 * e_dim + e], lr, wd);
            }
            if (projection > 0) {
                const double* gq = gx.data() + 5 * e_dim;
                for (std::size_t c = 0; c < width; ++c)
                    for (std::size_t e = 0; e < projection; ++e)
                        grads[c * projection + e] = z[c] * gq[e];
                ring.step_run(net.dense.data(), grads.data(), width * projection, lr, wd);
            }
        }
        const double val = mse(validation_begin, n);
        // An epoch counts as better only if validation error drops by more than 1e-10. Otherwise
        // patience grows, and training stops once it reaches early_stopping_rounds. The weights
        // kept are those after the last epoch run, not those of the best epoch.
        if (best <= val + 1e-10) {
            if (++patience >= options.early_stopping_rounds) break;
        } else {
            patience = 0;
            best = val;
        }
    }
    // The reported rmse covers every row, training and validation together.
    const double rmse = std::sqrt(mse(0, n));

    DeepDirectionalPairArtifact art;
    art.model_class = "DirectionalPairForecaster";
    art.model_version = "1";
    art.architecture = "pair_embedding_mlp";
    art.feature_means = std::move(means);
    // feature_weights are all zero; in this network, features reach the prediction only through
    // dense_projection.
    art.feature_weights.assign(width, 0.0);
    art.intercept = net.intercept;
    art.global_mean = mu;
    art.schema_hash = deep_schema_hash("directional_pair", width);
    art.loss = options.loss;
    art.seed = options.seed;
    // Tables are unflattened while the id maps are still in place, since the maps' sizes give the
    // row counts; the maps are moved only afterwards.
    art.source_embeddings = unflatten(net.source, source_ids.size(), e_dim);
    art.target_embeddings = unflatten(net.target, target_ids.size(), e_dim);
    art.source_id_map = std::move(source_ids);
    art.target_id_map = std::move(target_ids);
    art.pair_bucket_count = buckets;
    // Bucket 0 is the one prediction uses for pairs with an unknown id.
    art.pair_global_bucket = 0;
    art.embedding_dim = e_dim;
    art.pair_bucket_embeddings = unflatten(net.bucket, buckets, e_dim);
    art.dense_projection = unflatten(net.dense, width, projection);
    art.hidden_weights = unflatten(net.weights, hidden, d);
    art.hidden_biases = std::move(net.biases);
    art.output_weights = std::move(net.output);
    art.train_metrics = {{"rmse", rmse}, {"rows", static_cast<double>(n)}};
    return art;
}

// ---- prediction

namespace {

// Tables that do not fit together are refused before anything is indexed.
void check_network_artifact(const DeepDirectionalPairArtifact& a,
                            const std::vector<DeepDirectionalPairRow>& rows) {
    const auto fail = [](const std::string& what) {
        throw invalid_argument("directional pair artifact " + what);
    };
    const std::uint64_t e = a.embedding_dim;
    if (e == 0) fail("embedding_dim must be positive");
    // Each embedding table must be non-empty with embedding_dim columns, so row 0, the fallback
    // forward_into uses, always exists.
    const auto check_table = [&](const Rows& table, const char* name) {
        if (table.empty()) fail(std::string(name) + " must hold at least one row");
        for (const auto& row : table)
            if (row.size() != e) fail(std::string(name) + " rows must hold embedding_dim values");
    };
    check_table(a.source_embeddings, "source_embeddings");
    check_table(a.target_embeddings, "target_embeddings");
    check_table(a.pair_bucket_embeddings, "pair_bucket_embeddings");
    for (const auto& row : a.dense_projection)
        if (row.size() != e) fail("dense_projection rows must hold embedding_dim values");
    // A row with fewer features than dense_projection has rows is allowed; only rows with more
    // features are refused.
    if (!a.dense_projection.empty())
        for (const auto& row : rows)
            if (row.features.size() > a.dense_projection.size())
                fail("dense_projection has no row for some feature columns");
    // Hidden weights, biases and output weights must agree on the hidden size. Short hidden weight
    // rows are handled when the matrix is built below.
    if (a.hidden_weights.empty()) fail("hidden_weights must hold at least one row");
    if (a.hidden_biases.size() != a.hidden_weights.size() ||
        a.output_weights.size() != a.hidden_weights.size())
        fail("hidden_biases and output_weights must hold one value per hidden row");
}

} // namespace

std::vector<double> predict_pair_embedding_network(const DeepDirectionalPairArtifact& a,
                                                   const std::vector<DeepDirectionalPairRow>& rows) {
    check_network_artifact(a, rows);
    const Rows inputs = directional_pair_network_inputs(a, rows);
    // d is the length of the first input vector: 5 × embedding_dim, plus embedding_dim when there
    // is a projection.
    const std::size_t d = inputs.front().size(), hidden = a.hidden_weights.size();
    std::vector<float> x(checked_allocation_count<float>(count_product({inputs.size(), d})));
    for (std::size_t i = 0; i < inputs.size(); ++i)
        for (std::size_t k = 0; k < d; ++k)
            x[i * d + k] = static_cast<float>(inputs[i][k]);
    // The hidden weights are stored transposed into a d × hidden matrix, with column j holding
    // unit j's weights. A short weight row leaves the rest of its column zero.
    std::vector<float> matrix(checked_allocation_count<float>(count_product({d, hidden})), 0.0f);
    for (std::size_t j = 0; j < hidden; ++j)
        for (std::size_t k = 0; k < d && k < a.hidden_weights[j].size(); ++k)
            matrix[k * hidden + j] = static_cast<float>(a.hidden_weights[j][k]);
    const std::vector<float> biases(a.hidden_biases.begin(), a.hidden_biases.end());
    const std::vector<float> output(a.output_weights.begin(), a.output_weights.end());
    // An overflowing work estimate is passed on as no estimate rather than as a wrapped number.
    const unsigned long long work = count_product({inputs.size(), d, hidden});
    const acc::BackendSelection backend = prediction_backend(
        a.backend,
        work == std::numeric_limits<unsigned long long>::max() ? std::nullopt : std::optional(work),
        acc::AcceleratorOperation::Dense);
    // Prediction runs in f32 through two dense layers with tanh between them. The output weights
    // act as a hidden × 1 matrix with the intercept as its bias, so results match forward_into's
    // f64 arithmetic only up to rounding.
    return with_accelerator_errors([&] {
        std::vector<float> activations =
            acc::dense_layer(backend, acc::RowSet<float>::rectangular(x, inputs.size(), d), matrix, biases);
        tanh_in_place(activations);
        const std::vector<float> y =
            acc::dense_layer(backend, acc::RowSet<float>::rectangular(activations, inputs.size(), hidden),
                             output, std::vector<float>{static_cast<float>(a.intercept)});
        return std::vector<double>(y.begin(), y.end());
    });
}

} // namespace zandrel::neural::deep
