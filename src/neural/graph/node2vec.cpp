// Settings, walk graph, alias sampler and walks of the node2vec encoder.
#include "neural/graph/node2vec.h"

#include <algorithm>
#include <cmath>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "base/allocation.h"
#include "base/checked_sort.h"
#include "base/interrupt.h"
#include "neural/slices.h"
#include "neural/error.h"
#include "neural/graph/graphsage_internal.h"
#include "neural/random.h"

namespace zandrel::neural {

namespace acc = zandrel::accelerator;

// Rejects zero counts and a non-positive learning_rate, p or q, and rejects a negative
// min_learning_rate or l2_regularization; a min_learning_rate of exactly zero is accepted.
void Node2VecConfig::validate() const {
    if (dim == 0) throw invalid_argument("dim must be positive");
    if (walk_length == 0 || walks_per_node == 0 || window_size == 0)
        throw invalid_argument("walk_length, walks_per_node, and window_size must be positive");
    if (epochs == 0 || negative_samples == 0)
        throw invalid_argument("epochs and negative_samples must be positive");
    if (learning_rate <= 0.0f || min_learning_rate < 0.0f)
        throw invalid_argument("learning rates must be positive/non-negative");
    if (p <= 0.0f || q <= 0.0f) throw invalid_argument("p and q must be positive");
    if (l2_regularization < 0.0f) throw invalid_argument("l2_regularization must be non-negative");
}

std::vector<float> resolve_edge_weights(std::size_t edge_count,
                                        const std::optional<std::vector<float>>& weights) {
    // With no weights given, every edge weighs 1.0; given weights come back unchanged once
    // checked. A weight of zero passes here, and build then drops that edge, so it adds neither an
    // out-edge nor a neighbour.
    if (!weights) return std::vector<float>(edge_count, 1.0f);
    if (weights->size() != edge_count) throw invalid_argument("edge_weights length must match edge count");
    for (const float w : *weights) {
        if (!std::isfinite(w) || w < 0.0f)
            throw invalid_argument("edge_weights must be finite and non-negative");
    }
    return *weights;
}

bool Node2VecGraph::adjacent(std::uint64_t a, std::uint64_t b) const {
    // Binary search over a's neighbour list in both directions, so this holds when an edge runs
    // either way between a and b; it depends on build leaving every list sorted.
    const auto list = neighbors.list(a);
    return std::binary_search(list.begin(), list.end(), b);
}

Node2VecGraph Node2VecGraph::build(std::uint64_t node_count, const EdgeList& edges,
                                   std::span<const float> weights) {
    // Every endpoint is checked before anything is sized from node_count, so a bad edge throws
    // before any allocation.
    for (const auto& [source, target] : edges) {
        if (source >= node_count || target >= node_count)
            throw invalid_argument("edge endpoint must be in [0, node_count)");
    }
    const std::size_t n = checked_allocation_count<std::uint64_t>(node_count);
    Node2VecGraph graph;
    graph.node_count = node_count;
    // Counting sort by source keeps each out-list in input order.
    std::vector<std::uint64_t> out_degree(n + 1, 0);
    // both_degree counts each kept edge once at its source and once at its target, so a self loop
    // counts twice in its own list until unique drops the repeat.
    std::vector<std::uint64_t> both_degree(n + 1, 0);
    // Counts go one slot to the right (index v + 1), so after the running sum slot v holds the
    // start of v's range and slot n holds the total. Example: edges (0,1) and (2,1) with n = 3
    // give out_degree [0,1,0,1], then [0,1,1,2], so node 0 owns [0,1), node 1 the empty [1,1) and
    // node 2 owns [1,2).
    in_slices(edges.size(), 8, [&](std::size_t begin, std::size_t end) {
        for (std::size_t e = begin; e < end; ++e) {
            if (weights[e] == 0.0f) continue;
            ++out_degree[edges[e].first + 1];
            ++both_degree[edges[e].first + 1];
            ++both_degree[edges[e].second + 1];
        }
    });
    in_slices(n, 2, [&](std::size_t begin, std::size_t end) {
        for (std::size_t v = begin; v < end; ++v) {
            out_degree[v + 1] += out_degree[v];
            both_degree[v + 1] += both_degree[v];
        }
    });
    // All n + 1 entries are kept, because out_begin and out_end read slots v and v + 1.
    graph.out_offsets = out_degree;
    graph.out_targets.resize(out_degree[n]);
    graph.out_weights.resize(out_degree[n]);
    std::vector<std::uint64_t> ids(both_degree[n]);
    // The write cursors start at each range's beginning. The second pass must skip the same
    // zero-weight edges as the counting pass, or the cursors would run past their counted ranges.
    std::vector<std::uint64_t> out_at(out_degree.begin(), out_degree.end() - 1);
    std::vector<std::uint64_t> both_at(both_degree.begin(), both_degree.end() - 1);
    in_slices(edges.size(), 8, [&](std::size_t begin, std::size_t end) {
        for (std::size_t e = begin; e < end; ++e) {
            if (weights[e] == 0.0f) continue;
            const auto [s, t] = edges[e];
            graph.out_targets[out_at[s]] = t;
            graph.out_weights[out_at[s]++] = weights[e];
            // Each kept edge goes into both endpoints' lists, so these writes fill exactly the
            // ranges that both_degree counted.
            ids[both_at[s]++] = t;
            ids[both_at[t]++] = s;
        }
    });
    NeighborLists& lists = graph.neighbors;
    lists.offsets.reserve(n + 1);
    lists.ids.reserve(ids.size());
    InterruptBudget budget; // sorting a list costs about 16 steps per id
    for (std::size_t v = 0; v < n; ++v) {
        // The charge is 16 per id plus one, so even a node with no neighbours spends something.
        budget.spend(16 * (both_degree[v + 1] - both_degree[v]) + 1);
        auto first = ids.begin() + static_cast<std::ptrdiff_t>(both_degree[v]);
        auto last = ids.begin() + static_cast<std::ptrdiff_t>(both_degree[v + 1]);
        checked_sort_distinct(std::span(first, last), std::less<>{}); // a hub's list may be most of the graph
        // After the sort, unique drops repeated neighbours (duplicate edges, both directions of a
        // pair, self loops). The list can then be shorter than its counted range, so it is
        // appended compactly, and each offsets entry marks where node v's list ends.
        last = std::unique(first, last);
        lists.ids.insert(lists.ids.end(), first, last);
        lists.offsets.push_back(lists.ids.size());
    }
    return graph;
}

// ---- alias sampler

AliasSampler AliasSampler::create(std::span<const float> weights) {
    AliasSampler sampler;
    sampler.assign(weights);
    return sampler;
}

void AliasSampler::assign(std::span<const float> weights) {
    const std::size_t n = weights.size();
    // An empty list throws, as do a non-finite or negative weight and a total of zero.
    if (n == 0) throw invalid_argument("alias sampler requires at least one weight");
    float total = -0.0f;
    InterruptBudget budget; // the negative sampler's table holds a weight per node
    for (const float w : weights) {
        budget.spend(1);
        if (!std::isfinite(w) || w < 0.0f)
            throw invalid_argument("alias sampler weights must be finite and non-negative");
        total += w;
    }
    if (total <= 0.0f) throw invalid_argument("alias sampler weights must have positive total mass");
    const float count = static_cast<float>(n);
    scaled_.resize(n);
    probabilities.assign(n, 0.0f);
    aliases.resize(n);
    small_.clear();
    large_.clear();
    for (std::size_t i = 0; i < n; ++i) {
        budget.spend(2);
        // Each weight is scaled by n / total, so the cells average exactly one. Example: weights
        // {1, 3} give n = 2 and total 4, so scaled is {0.5, 1.5}; index 0 goes to small_ and index
        // 1 to large_.
        scaled_[i] = (weights[i] * count) / total;
        aliases[i] = i;
        (scaled_[i] < 1.0f ? small_ : large_).push_back(i);
    }
    // Each round fills one short column l: l is kept with probability scaled[l], the rest of the
    // column goes to g, and g's remaining mass drops by what it gave. In the example, l = 0 and g
    // = 1 give probabilities[0] = 0.5 and aliases[0] = 1, and scaled[1] becomes 0.5 + 1.5 - 1 =
    // 1.0, which goes back to large_ and ends the loop.
    while (!small_.empty() && !large_.empty()) {
        budget.spend(2);
        const std::uint64_t l = small_.back();
        small_.pop_back();
        const std::uint64_t g = large_.back();
        large_.pop_back();
        probabilities[l] = scaled_[l];
        aliases[l] = g;
        scaled_[g] = (scaled_[l] + scaled_[g]) - 1.0f;
        (scaled_[g] < 1.0f ? small_ : large_).push_back(g);
    }
    // Columns left in either list hold about one cell, up to float rounding, so they keep
    // themselves outright and their alias stays their own index. In the example, column 1 gets
    // 1.0, so a sample yields 0 with chance 0.5 × 0.5 = 0.25 and 1 with chance 0.75, matching the
    // 1:3 weights.
    for (const std::uint64_t i : small_)
        probabilities[i] = 1.0f;
    for (const std::uint64_t i : large_)
        probabilities[i] = 1.0f;
}

std::uint64_t AliasSampler::sample(std::uint64_t z1, std::uint64_t z2) const {
    // z1 picks a column uniformly, and the modulo needs at least one assigned weight. The column
    // is kept when its probability exceeds the fraction made from z2; otherwise its alias is
    // returned.
    const std::uint64_t column = z1 % probabilities.size();
    const float u = static_cast<float>(z2) * 0x1p-64f;
    return probabilities[column] > u ? column : aliases[column];
}

// ---- walks

void transition_weights(const Node2VecGraph& graph, const Node2VecConfig& config,
                        std::optional<std::uint64_t> prev, std::uint64_t cur, std::vector<float>& out) {
    out.clear();
    // The factor is 1/p for stepping straight back to prev, 1/q for a target not adjacent to prev
    // in either direction, and 1 for a target adjacent to prev; the first step has no prev and
    // keeps the raw weights. Example with p = 2 and q = 0.5: going back gets half its edge weight,
    // and moving away gets twice. The output holds one weight per out-edge in out_targets order.
    const float return_factor = 1.0f / config.p;
    const float out_factor = 1.0f / config.q;
    for (std::size_t e = graph.out_begin(cur); e < graph.out_end(cur); ++e) {
        const std::uint64_t t = graph.out_targets[e];
        float f = 1.0f;
        if (prev) {
            if (t == *prev)
                f = return_factor;
            else if (!graph.adjacent(*prev, t))
                f = out_factor;
        }
        out.push_back(graph.out_weights[e] * f);
    }
}

namespace {

// Appends walk k to `walk` (cleared first), reusing the caller's scratch; the budget runs across the walks
// of a block, so many short walks look for Ctrl-C as often as one long one.
void walk_into(const Node2VecGraph& graph, const Node2VecConfig& config, std::uint64_t k,
               std::vector<std::uint64_t>& walk, std::vector<float>& weights, AliasSampler& sampler,
               InterruptBudget& budget) {
    walk.clear();
    // The start node wraps k over the nodes, so each round of node_count walks starts once from
    // every node.
    walk.push_back(k % graph.node_count);
    // The generator is seeded only from k and the config seed, so a walk comes out the same
    // whatever block or thread runs it.
    SplitMix64 rng{(k * kSplitMixGamma) ^ config.seed ^ kWalkSeedMask};
    while (walk.size() < config.walk_length) {
        const std::uint64_t cur = walk.back();
        const std::size_t begin = graph.out_begin(cur);
        const std::size_t degree = graph.out_end(cur) - begin;
        budget.spend(16 + degree);
        // A node with no out-edges ends the walk early, so a walk can hold fewer than walk_length
        // nodes.
        if (degree == 0) break;
        std::optional<std::uint64_t> prev;
        if (walk.size() >= 2) prev = walk[walk.size() - 2];
        transition_weights(graph, config, prev, cur, weights);
        float total = -0.0f;
        for (const float w : weights)
            total += w;
        std::uint64_t index = 0;
        // assign throws when the total mass is zero, so when the biased weights sum to zero the
        // step picks an out-edge uniformly instead.
        if (total <= 0.0f) {
            index = rng.next() % degree;
        } else {
            sampler.assign(weights);
            // z1 and z2 are drawn in separate statements because C++ leaves the order of argument
            // evaluation unspecified; this fixes which draw picks the column.
            const std::uint64_t z1 = rng.next();
            const std::uint64_t z2 = rng.next();
            index = sampler.sample(z1, z2);
        }
        // index counts within cur's out-range, so begin turns it into a position in out_targets.
        walk.push_back(graph.out_targets[begin + index]);
    }
}

} // namespace

std::vector<std::uint64_t> generate_walk(const Node2VecGraph& graph, const Node2VecConfig& config,
                                         std::uint64_t k) {
    std::vector<std::uint64_t> walk;
    std::vector<float> weights;
    AliasSampler sampler;
    // Fresh scratch on every call; the walk matches walk k of generate_walks, since both go
    // through walk_into.
    InterruptBudget budget;
    walk_into(graph, config, k, walk, weights, sampler, budget);
    return walk;
}

NeighborLists generate_walks(const Node2VecGraph& graph, const Node2VecConfig& config) {
    // The walk count saturates instead of wrapping, and its product with walk_length passes the
    // allocation check before anything is sized.
    const std::uint64_t count = saturating_mul(graph.node_count, config.walks_per_node);
    // Each walk writes its own slot of walk_length ids; the slots are packed in index order afterwards.
    const std::size_t slots =
        checked_allocation_count<std::uint64_t>(saturating_mul(count, config.walk_length));
    const std::size_t walks = static_cast<std::size_t>(count);
    const std::size_t width = static_cast<std::size_t>(config.walk_length);
    std::vector<std::uint64_t> ids(slots);
    std::vector<std::uint64_t> lengths(walks);
    // Walks are split into blocks with grain 256, and each block reuses one scratch set. Walk k
    // writes only its slot at k × width and lengths[k], so no two blocks write the same memory.
    tbb::parallel_for(
        tbb::blocked_range<std::size_t>(0, walks, 256), [&](const tbb::blocked_range<std::size_t>& r) {
            std::vector<std::uint64_t> walk;
            std::vector<float> weights;
            AliasSampler sampler;
            InterruptBudget budget;
            check_interrupt();
            for (std::size_t k = r.begin(); k != r.end(); ++k) {
                budget.spend(width);
                walk_into(graph, config, k, walk, weights, sampler, budget);
                std::copy(walk.begin(), walk.end(), ids.begin() + static_cast<std::ptrdiff_t>(k * width));
                lengths[k] = walk.size();
            }
        });
    NeighborLists out;
    out.offsets.resize(walks + 1);
    std::size_t at = 0;
    InterruptBudget budget;
    // Packing moves each walk left to offset at. Every length is at most width, so at never
    // exceeds k × width, and the copy's destination never starts inside its source. Example: width
    // 4 and lengths 4, 2, 4 move walk 1 from 4 to 4 and walk 2 from 8 to 6.
    for (std::size_t k = 0; k < walks; ++k) {
        budget.spend(1 + lengths[k]);
        const std::size_t from = k * width;
        std::copy(ids.begin() + static_cast<std::ptrdiff_t>(from),
                  ids.begin() + static_cast<std::ptrdiff_t>(from + lengths[k]),
                  ids.begin() + static_cast<std::ptrdiff_t>(at));
        at += lengths[k];
        out.offsets[k + 1] = at;
    }
    // Cuts the tail left by walks that ended early and releases its memory.
    ids.resize(at);
    ids.shrink_to_fit();
    out.ids = std::move(ids);
    return out;
}

bool node2vec_offloads(const acc::BackendSelection& backend, std::uint64_t work) {
    return offloads(backend, work);
}

Node2VecEncoder Node2VecEncoder::create(Node2VecConfig config, std::optional<std::string_view> backend_name) {
    // The settings are checked before a backend is chosen, so a bad config throws first; errors
    // from the selection go through with_accelerator_errors.
    config.validate();
    Node2VecEncoder encoder;
    encoder.backend = with_accelerator_errors([&] {
        return acc::select_backend_for_operation(backend_name,
                                                 acc::AcceleratorOperation::ScalarGraphTraining);
    });
    encoder.config = config;
    // Only the widths are set here. rows stays 0 until fit, and that is how encode recognises an
    // unfitted encoder.
    encoder.embeddings.cols = config.dim;
    encoder.context_embeddings.cols = config.dim;
    return encoder;
}

Matrix Node2VecEncoder::encode() const {
    if (embeddings.rows == 0) throw invalid_argument("Node2VecEncoder must be fitted before encode");
    // Returns the table by value, so callers cannot change the encoder through it.
    return embeddings;
}

} // namespace zandrel::neural
