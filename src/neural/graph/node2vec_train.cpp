// Training of the node2vec encoder: seeded tables, skip-gram pairs, the negative distribution and the two
// engines. Everything after the walks runs on the calling thread in the written order, so a refit with the
// same input is bit-identical.
#include "neural/graph/node2vec.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "accelerator/kernels.h"
#include "base/allocation.h"
#include "base/interrupt.h"
#include "neural/slices.h"
#include "neural/error.h"
#include "neural/graph/graphsage_internal.h"
#include "neural/kernels.h"
#include "neural/random.h"

namespace zandrel::neural {

namespace acc = zandrel::accelerator;

namespace {

// Examples per scalar-graph batch; the last batch of an epoch holds whatever remains.
constexpr std::size_t kBatchExamples = 128;
// The 2^-23 floor on the probability in the loss caps each term at 23 ln 2, about 15.9.
constexpr float kMinProbability = 0x1p-23f;

// Examples per positive pair: the pair and its negatives, saturating.
std::uint64_t draws_per_pair(const Node2VecConfig& config) {
    // At the maximum, adding one would wrap to zero, so the count stays at the maximum instead.
    return config.negative_samples == std::numeric_limits<std::uint64_t>::max() ? config.negative_samples
                                                                                : config.negative_samples + 1;
}

// Node and context ids and pair indices in 32 bits when they fit, halving the memory of large pair lists. A
// pair's two ids sit side by side: the shuffled order visits pairs at random, one cache line each.
template <class Id> struct Pair {
    Id center;
    Id context;
};
template <class Id> using Pairs = std::vector<Pair<Id>>;

// How far ahead of the shuffled visit a pair is fetched into the cache.
constexpr std::size_t kPrefetchDistance = 16;

// For position j the window is [j - window, j + window], clipped to the walk and minus j itself.
// Example: a walk of length 5 with window 2 gives 2, 3, 4, 3, 2 = 14 pairs, and a one-node walk
// gives none. min(window, length) keeps j + window from overflowing when window is huge.
std::uint64_t pair_count(const NeighborLists& walks, std::uint64_t window) {
    std::uint64_t count = 0;
    InterruptBudget budget;
    for (std::size_t k = 0; k < walks.size(); ++k) {
        const std::uint64_t length = walks.offsets[k + 1] - walks.offsets[k];
        budget.spend(1 + length);
        for (std::uint64_t j = 0; j < length; ++j) {
            const std::uint64_t lo = j > window ? j - window : 0;
            const std::uint64_t hi = std::min(length - 1, j + std::min(window, length));
            count += hi - lo; // every position of the window but j itself
        }
    }
    return count;
}

template <class Id>
Pairs<Id> make_pairs(const NeighborLists& walks, std::uint64_t window, std::size_t count) {
    // This must produce exactly pair_count's number of pairs, walking the same walks and
    // positions, because that count sizes the reservation and chose Id; fit picks a 32-bit Id only
    // when node_count also fits.
    Pairs<Id> pairs;
    pairs.reserve(count);
    InterruptBudget budget;
    for (std::size_t k = 0; k < walks.size(); ++k) {
        const auto walk = walks.list(k);
        const std::uint64_t length = walk.size();
        for (std::uint64_t j = 0; j < length; ++j) {
            const std::uint64_t lo = j > window ? j - window : 0;
            const std::uint64_t hi = std::min(length - 1, j + std::min(window, length));
            budget.spend(1 + hi - lo);
            for (std::uint64_t i = lo; i <= hi; ++i) {
                if (i == j) continue;
                pairs.push_back({static_cast<Id>(walk[j]), static_cast<Id>(walk[i])});
            }
        }
    }
    return pairs;
}

// Node c's row starts at element c * d of its table.
struct Tables {
    std::size_t n = 0;
    std::size_t d = 0;
    std::vector<float> nodes;
    std::vector<float> contexts;
};

Tables initial_tables(std::uint64_t node_count, std::uint64_t dim, SplitMix64& rng) {
    Tables t;
    t.n = static_cast<std::size_t>(node_count);
    t.d = static_cast<std::size_t>(dim);
    // Both tables are checked together up front, so an oversized node_count × dim throws before
    // either table allocates.
    const std::size_t size = checked_allocation_count<float>(saturating_mul(node_count, dim));
    // Both tables, checked together.
    checked_allocation_count<float>(saturating_mul(size, 2));
    // Filled a piece at a time, so a huge dimension's first touch of its pages can stop on Ctrl-C too.
    t.nodes.reserve(size);
    t.contexts.reserve(size);
    // Node values spread over about ±scale, where scale = 0.5 / dim; dim 16 gives ±0.03125. Each
    // value takes one draw from the training generator, so every later shuffle and negative
    // depends on the table size too.
    const float scale = 0.5f / static_cast<float>(std::max<std::uint64_t>(dim, 1));
    InterruptBudget budget;
    for (std::size_t k = 0; k < size; ++k) {
        budget.spend(1);
        float u = static_cast<float>(rng.next()) * 0x1p-64f;
        u = u + (-0.5f);
        u = u * 2.0f;
        t.nodes.push_back(u * scale);
    }
    // Context rows start at zero, so the first update touching a context row leaves u unchanged
    // and moves only v.
    while (t.contexts.size() < size) {
        check_interrupt();
        t.contexts.insert(t.contexts.end(), std::min<std::size_t>(size - t.contexts.size(), kInterruptWork),
                          0.0f);
    }
    return t;
}

AliasSampler negative_sampler(const Node2VecGraph& graph) {
    const std::size_t n = static_cast<std::size_t>(graph.node_count);
    std::vector<float> weights(n);
    float total = 0.0f;
    InterruptBudget budget;
    for (std::size_t v = 0; v < n; ++v) {
        budget.spend(graph.out_end(v) - graph.out_begin(v) + 8);
        float out = 0.0f;
        for (std::size_t e = graph.out_begin(v); e < graph.out_end(v); ++e)
            out += graph.out_weights[e];
        // A node's negative weight is its total out-edge weight raised to 0.75, with totals below
        // 1 lifted to 1, including nodes with no out-edges. Example: a total of 16 gives 8.
        weights[v] = std::pow(std::max(out, 1.0f), 0.75f);
        total += weights[v];
    }
    for (float& w : weights) {
        budget.spend(1);
        w = total == 0.0f ? 1.0f / static_cast<float>(n) : w / total;
    }
    return AliasSampler::create(weights);
}

std::uint64_t draw_from(const AliasSampler& sampler, SplitMix64& rng) {
    // The two draws are separate statements so their order is fixed; each sample uses exactly two
    // draws.
    const std::uint64_t z1 = rng.next();
    const std::uint64_t z2 = rng.next();
    return sampler.sample(z1, z2);
}

// The rate of step `step` of `total` linearly decayed, never below the floor; a NaN rate is the floor.
float decayed_rate(std::uint64_t step, float total, const Node2VecConfig& config) {
    // Example: learning_rate 0.025 at step 50 of 100 gives 0.5 × 0.025 = 0.0125.
    const float rate = (1.0f - static_cast<float>(step) / total) * config.learning_rate;
    return std::fmax(rate, config.min_learning_rate);
}

template <class Id> void shuffle(std::vector<Id>& order, SplitMix64& rng) {
    InterruptBudget budget;
    // Fisher–Yates shuffle from the back: position i - 1 swaps with a draw in [0, i). An order of
    // zero or one element takes no draws.
    for (std::size_t i = order.size(); i >= 2; --i) {
        budget.spend(1);
        const std::size_t j = static_cast<std::size_t>(rng.next() % i);
        std::swap(order[i - 1], order[j]);
    }
}

template <class Id> std::vector<Id> identity_order(std::size_t count) {
    std::vector<Id> order(count);
    in_slices(count, 1, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i)
            order[i] = static_cast<Id>(i);
    });
    return order;
}

void prefetch_row(const float* row, std::size_t d) {
    // One prefetch per 16 floats, which is 64 bytes apart.
    for (std::size_t k = 0; k < d; k += 16)
        __builtin_prefetch(row + k);
}

constexpr std::size_t kNegativeChunk = 32;

// Up to kNegativeChunk of the `left` negative draws, their context rows fetched into the cache.
std::size_t draw_chunk(const AliasSampler& negatives, SplitMix64& rng, std::uint64_t& left,
                       std::uint64_t* chunk, const Tables& t, std::size_t d) {
    // Returns 0 once left reaches 0, and that is what ends the negative loop in train_cpu.
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, kNegativeChunk));
    for (std::size_t s = 0; s < n; ++s) {
        chunk[s] = draw_from(negatives, rng);
        prefetch_row(t.contexts.data() + chunk[s] * d, d);
    }
    left -= n;
    return n;
}

template <class Id>
std::vector<float> train_cpu(Tables& t, const Pairs<Id>& pairs, const AliasSampler& negatives,
                             SplitMix64& rng, const Node2VecConfig& config) {
    const std::size_t count = pairs.size();
    // Steps count positive pairs, not negatives, so the rate decays over count × epochs steps; the
    // max with 1 keeps the division away from zero.
    const float total_steps =
        static_cast<float>(std::max<std::uint64_t>(saturating_mul(count, config.epochs), 1));
    std::vector<Id> order = identity_order<Id>(count);
    std::vector<float> curve;
    std::uint64_t step = 0;
    const std::size_t d = t.d;
    InterruptBudget budget;
    std::uint64_t chunk[kNegativeChunk];
    for (std::uint64_t epoch = 0; epoch < config.epochs; ++epoch) {
        // Each epoch shuffles the previous epoch's order and uses the shared generator. Draws must
        // therefore come in the same sequence (tables, shuffle, negatives) for a refit to match.
        shuffle(order, rng);
        float loss = 0.0f;
        for (std::size_t i = 0; i < count; ++i) {
            // Prefetches the pair 16 visits ahead, and the two rows that the visit two ahead will
            // update.
            if (i + kPrefetchDistance < count) __builtin_prefetch(&pairs[order[i + kPrefetchDistance]]);
            if (i + 2 < count) {
                prefetch_row(t.nodes.data() + pairs[order[i + 2]].center * d, d);
                prefetch_row(t.contexts.data() + pairs[order[i + 2]].context * d, d);
            }
            const std::size_t c = pairs[order[i]].center;
            const std::size_t x = pairs[order[i]].context;
            const float lr = decayed_rate(step, total_steps, config);
            float* u = t.nodes.data() + c * d;
            // The draws do not depend on the tables, so a chunk of them is made first and its rows fetched
            // while the positive step runs.
            std::uint64_t left = config.negative_samples;
            std::size_t drawn = draw_chunk(negatives, rng, left, chunk, t, d);
            loss += node2vec_update(u, t.contexts.data() + x * d, d, 1.0f, lr, config.l2_regularization);
            while (drawn > 0) {
                for (std::size_t s = 0; s < drawn; ++s) {
                    // A negative equal to the positive context is skipped but still uses up its
                    // draw, so a pair can get fewer than negative_samples negative updates.
                    if (chunk[s] == x) continue;
                    loss += node2vec_update(u, t.contexts.data() + chunk[s] * d, d, 0.0f, lr,
                                            config.l2_regularization);
                }
                budget.spend(saturating_mul(drawn, d));
                drawn = draw_chunk(negatives, rng, left, chunk, t, d);
            }
            ++step;
            budget.spend(d);
        }
        // The epoch loss sums positive and negative terms and divides by the pair count, so it is
        // per pair, not per update; fit trains only when count is non-zero.
        curve.push_back(loss / static_cast<float>(count));
        check_interrupt();
    }
    return curve;
}

// One batch of (center, target, label) examples as a scalar graph whose loss is the mean squared error of
// the sigmoid scores.
struct BatchGraph {
    // The five arrays run in parallel, one entry per graph node, and a node's index is its
    // position. Operands always name earlier indices, so the node pushed last is the graph's
    // output.
    std::vector<float> values;
    std::vector<std::uint8_t> opcodes;
    std::vector<std::uint32_t> left;
    std::vector<std::uint32_t> right;
    std::vector<std::uint32_t> parameters;

    enum : std::uint8_t { Input = 0, Parameter = 1, Add = 2, Multiply = 3, Divide = 4, Sigmoid = 9 };

    void clear() {
        values.clear();
        opcodes.clear();
        left.clear();
        right.clear();
        parameters.clear();
    }
    std::uint32_t push(float value, std::uint8_t op, std::uint32_t l, std::uint32_t r,
                       std::uint32_t parameter) {
        const auto index = static_cast<std::uint32_t>(values.size());
        values.push_back(value);
        opcodes.push_back(op);
        left.push_back(l);
        right.push_back(r);
        parameters.push_back(parameter);
        return index;
    }
    std::uint32_t input(float value) { return push(value, Input, 0, 0, 0); }
    std::uint32_t parameter(std::uint32_t index) { return push(0.0f, Parameter, 0, 0, index); }
    std::uint32_t op(std::uint8_t code, std::uint32_t l, std::uint32_t r) {
        return push(0.0f, code, l, r, 0);
    }
};

struct Example {
    std::uint64_t center;
    std::uint64_t target;
    float label;
};

void build_batch(BatchGraph& g, std::span<const Example> batch, std::uint64_t node_count, std::uint64_t dim) {
    g.clear();
    // Node 0 is a constant zero that starts every dot product and the running sum.
    const std::uint32_t zero = g.input(0.0f);
    std::uint32_t sum = zero;
    // Parameter indices wrap in 32 bits, as the graph format holds them.
    const auto n = static_cast<std::uint32_t>(node_count);
    const auto d = static_cast<std::uint32_t>(dim);
    for (const Example& ex : batch) {
        const auto c = static_cast<std::uint32_t>(ex.center);
        const auto t = static_cast<std::uint32_t>(ex.target);
        std::uint32_t dot = zero;
        for (std::uint32_t k = 0; k < d; ++k) {
            // Node row c starts at c × d and context row t at (t + n) × d, matching the
            // node-then-context order in which train_scalar_graph lays out the parameters.
            const std::uint32_t a = g.parameter(c * d + k);
            const std::uint32_t b = g.parameter((t + n) * d + k);
            const std::uint32_t product = g.op(BatchGraph::Multiply, a, b);
            dot = g.op(BatchGraph::Add, dot, product);
        }
        // Sigmoid takes dot as both operands.
        const std::uint32_t s = g.op(BatchGraph::Sigmoid, dot, dot);
        // Pushing -label lets Add form score minus label. Each example adds 4d + 5 nodes, so d =
        // 16 with 128 examples gives 8,832 nodes, plus the zero, the size and the final Divide,
        // whose index values.size() - 1 marks it as the mean loss.
        const std::uint32_t y = g.input(-ex.label);
        const std::uint32_t diff = g.op(BatchGraph::Add, s, y);
        const std::uint32_t square = g.op(BatchGraph::Multiply, diff, diff);
        sum = g.op(BatchGraph::Add, sum, square);
    }
    const std::uint32_t size = g.input(static_cast<float>(batch.size()));
    g.op(BatchGraph::Divide, sum, size);
}

template <class Id>
std::vector<float> train_scalar_graph(Tables& t, const Pairs<Id>& pairs, const AliasSampler& negatives,
                                      SplitMix64& rng, const Node2VecConfig& config,
                                      const acc::BackendSelection& backend) {
    const std::size_t count = pairs.size();
    // Parameter indices are 32-bit in the graph format; beyond them an index would wrap onto another row.
    if (t.nodes.size() + t.contexts.size() > (std::uint64_t{1} << 32))
        throw invalid_argument("scalar-graph training supports at most 4294967296 parameters");
    // The node table comes first and the context table after it, so a context row sits at (t + n)
    // × d, as build_batch expects.
    std::vector<float> parameters(t.nodes.size() + t.contexts.size());
    std::copy(t.nodes.begin(), t.nodes.end(), parameters.begin());
    std::copy(t.contexts.begin(), t.contexts.end(),
              parameters.begin() + static_cast<std::ptrdiff_t>(t.nodes.size()));
    // first and second are per-parameter buffers that every backend step reads and updates along
    // with parameters; they persist across all batches and epochs.
    std::vector<float> first(parameters.size(), 0.0f);
    std::vector<float> second(parameters.size(), 0.0f);
    const std::uint64_t examples_per_epoch = saturating_mul(count, draws_per_pair(config));
    // Ceiling division: 1000 pairs with 5 negatives give 6000 examples and 47 batches. This counts
    // every negative, so dropped negatives can make the actual number of batches smaller.
    const std::uint64_t batches_per_epoch =
        examples_per_epoch / kBatchExamples + (examples_per_epoch % kBatchExamples != 0 ? 1 : 0);
    const float total_batches =
        static_cast<float>(std::max<std::uint64_t>(saturating_mul(config.epochs, batches_per_epoch), 1));
    std::uint64_t batch_step = 0;
    std::vector<Id> order = identity_order<Id>(count);
    std::vector<Example> batch;
    batch.reserve(kBatchExamples);
    BatchGraph graph;
    InterruptBudget budget;
    std::vector<float> curve;
    for (std::uint64_t epoch = 0; epoch < config.epochs; ++epoch) {
        shuffle(order, rng);
        float epoch_sum = 0.0f;
        std::uint64_t examples = 0;
        // Examples are made as the batches fill, so the draws come in the order of the whole epoch's list.
        auto flush = [&] {
            if (batch.empty()) return;
            build_batch(graph, batch, t.n, t.d);
            const float lr = decayed_rate(batch_step, total_batches, config);
            // batch_step is advanced before the backend call, so the backend sees steps numbered
            // from 1 while the rate uses the count from 0.
            ++batch_step;
            const float loss = with_accelerator_errors([&] {
                return acc::scalar_graph_train_step(backend, graph.values, graph.opcodes, graph.left,
                                                    graph.right, graph.parameters, graph.values.size() - 1,
                                                    parameters, first, second, batch_step, lr,
                                                    config.l2_regularization);
            });
            // Weighting by batch size makes the epoch value a mean per example, even with a short
            // final batch.
            epoch_sum += loss * static_cast<float>(batch.size());
            examples += batch.size();
            batch.clear();
        };
        auto add = [&](const Example& ex) {
            batch.push_back(ex);
            if (batch.size() == kBatchExamples) flush();
        };
        for (std::size_t i = 0; i < count; ++i) {
            if (i + kPrefetchDistance < count) __builtin_prefetch(&pairs[order[i + kPrefetchDistance]]);
            const std::uint64_t c = pairs[order[i]].center;
            const std::uint64_t x = pairs[order[i]].context;
            add({c, x, 1.0f});
            budget.spend(saturating_mul(draws_per_pair(config), t.d));
            for (std::uint64_t s = 0; s < config.negative_samples; ++s) {
                // A long run of negatives checks for Ctrl-C once every 65,536 draws.
                if ((s & 0xFFFF) == 0xFFFF) check_interrupt();
                const std::uint64_t y = draw_from(negatives, rng);
                if (y != x) add({c, y, 0.0f});
            }
        }
        // Flushes the partial batch so no example carries over into the next epoch.
        flush();
        curve.push_back(epoch_sum / static_cast<float>(std::max<std::uint64_t>(examples, 1)));
        check_interrupt();
    }
    // The tables are written back only after every epoch has finished, so an exception during
    // training leaves t at its initial values.
    std::copy(parameters.begin(), parameters.begin() + static_cast<std::ptrdiff_t>(t.nodes.size()),
              t.nodes.begin());
    std::copy(parameters.begin() + static_cast<std::ptrdiff_t>(t.nodes.size()), parameters.end(),
              t.contexts.begin());
    return curve;
}

template <class Id>
std::vector<float> train(Tables& t, const NeighborLists& walks, std::uint64_t count,
                         const Node2VecGraph& graph, SplitMix64& rng, const Node2VecConfig& config,
                         const acc::BackendSelection& backend) {
    const Pairs<Id> pairs = make_pairs<Id>(walks, config.window_size, static_cast<std::size_t>(count));
    const AliasSampler negatives = negative_sampler(graph);
    // work = pairs × (negatives + 1) × epochs, each product saturating, and node2vec_offloads
    // decides from it which engine trains.
    const std::uint64_t work = saturating_mul(saturating_mul(count, draws_per_pair(config)), config.epochs);
    if (node2vec_offloads(backend, work))
        return train_scalar_graph(t, pairs, negatives, rng, config, backend);
    return train_cpu(t, pairs, negatives, rng, config);
}

void normalize_rows(std::vector<float>& table, std::size_t d) {
    InterruptBudget budget;
    for (std::size_t r = 0; r * d < table.size(); ++r) {
        budget.spend(d);
        float* row = table.data() + r * d;
        float s2 = 0.0f;
        for (std::size_t k = 0; k < d; ++k)
            s2 += row[k] * row[k];
        // All-zero rows are left as they are rather than divided by a zero norm.
        if (s2 > 0.0f) {
            const float norm = std::sqrt(s2);
            for (std::size_t k = 0; k < d; ++k)
                row[k] = row[k] / norm;
        }
    }
}

Matrix as_matrix(std::vector<float> values, std::size_t rows, std::size_t cols) {
    Matrix m;
    m.rows = rows;
    m.cols = cols;
    m.values = std::move(values);
    return m;
}

} // namespace

float node2vec_update(float* u, float* v, std::size_t d, float label, float lr, float l2_regularization) {
    float dot = -0.0f;
    for (std::size_t k = 0; k < d; ++k)
        dot += u[k] * v[k];
    float sigma = 0.0f;
    // Both branches compute the logistic without passing a large positive argument to exp:
    // exp(-dot) ≤ 1 when dot ≥ 0, and exp(dot) < 1 otherwise.
    if (dot >= 0.0f) {
        sigma = 1.0f / (1.0f + std::exp(-dot));
    } else {
        const float e = std::exp(dot);
        sigma = e / (1.0f + e);
    }
    // Example: dot 0, label 1 and lr 0.025 give sigma 0.5 and g = 0.0125, so u gains 0.0125 v and
    // v gains 0.0125 times the old u.
    const float g = (label - sigma) * lr;
    // v moves by the row u had before its own step, so u is copied first, a chunk at a time.
    float before[64];
    // A fixed 64-float buffer handles any width d without a heap allocation; the chunks cover [0,
    // d) in order.
    for (std::size_t at = 0; at < d; at += 64) {
        const std::size_t n = std::min<std::size_t>(64, d - at);
        std::copy(u + at, u + at + n, before);
        kernels::add_scaled(u + at, v + at, g, n);
        kernels::add_scaled(v + at, before, g, n);
    }
    // After the gradient step both rows shrink by the factor 1 - lr × l2; an l2 of 0 skips the
    // pass.
    if (l2_regularization > 0.0f) {
        const float f = 1.0f - lr * l2_regularization;
        for (std::size_t k = 0; k < d; ++k) {
            u[k] = u[k] * f;
            v[k] = v[k] * f;
        }
    }
    // The loss is -log of the probability given to the label: sigma for label 1, and 1 - sigma
    // otherwise.
    const float p = label == 1.0f ? sigma : 1.0f - sigma;
    return -std::log(std::fmax(p, kMinProbability));
}

Matrix Node2VecEncoder::fit(std::uint64_t node_count, const EdgeList& edges,
                            const std::optional<std::vector<float>>& weights) {
    if (node_count == 0) throw invalid_argument("node_count must be positive");
    // Weights are resolved and the graph is built before any walks, so bad edges throw before any
    // heavy work.
    const std::vector<float> resolved = resolve_edge_weights(edges.size(), weights);
    const Node2VecGraph graph = Node2VecGraph::build(node_count, edges, resolved);
    // Checks the epoch count against the allocation limit before the walks run.
    checked_allocation_count<float>(config.epochs); // one loss per epoch is kept
    const NeighborLists walks = generate_walks(graph, config);
    check_interrupt();

    // The training generator has its own seed, and the walks never touch it, so walk generation
    // does not shift the training draws.
    SplitMix64 rng{config.seed ^ kTrainingSeedMask};
    Tables tables = initial_tables(node_count, config.dim, rng);
    const std::uint64_t count = pair_count(walks, config.window_size);
    std::vector<float> curve;
    // No pairs means every walk is one node long (walk_length 1, or no start node has a kept
    // out-edge). The tables keep their initial values, and the curve holds one zero per epoch.
    if (count == 0) {
        curve.assign(static_cast<std::size_t>(config.epochs), 0.0f);
    } else if (count <= std::numeric_limits<std::uint32_t>::max() &&
               node_count <= std::numeric_limits<std::uint32_t>::max()) {
        // Three ids per pair: the two in the pair plus its entry in the shuffle order.
        checked_allocation_count<std::uint32_t>(saturating_mul(count, 3));
        curve = train<std::uint32_t>(tables, walks, count, graph, rng, config, backend);
    } else {
        checked_allocation_count<std::uint64_t>(saturating_mul(count, 3));
        curve = train<std::uint64_t>(tables, walks, count, graph, rng, config, backend);
    }
    // Only the node table is normalised; the context table keeps its trained values.
    if (config.normalize) normalize_rows(tables.nodes, tables.d);
    embeddings = as_matrix(std::move(tables.nodes), tables.n, tables.d);
    context_embeddings = as_matrix(std::move(tables.contexts), tables.n, tables.d);
    loss_curve = std::move(curve);
    return embeddings;
}

} // namespace zandrel::neural
