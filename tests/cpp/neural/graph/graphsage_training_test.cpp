// Training of the homogeneous GraphSAGE encoder against an independent double-precision form of its loss:
// the step one epoch takes is compared with central differences of the loss, and on a graph with two clear
// communities the loss is followed over the epochs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>

#include "../support.h"
#include "neural/graph/graphsage.h"

namespace zandrel::neural {
namespace {

using testing::cpu_config;
using testing::Edges;
using testing::rows;

using DRows = std::vector<std::vector<double>>;

struct DLayer {
    std::size_t in, out;
    std::vector<double> self_weight, neigh_weight, bias;
};

std::vector<DLayer> in_double(const std::vector<GraphSageLayer>& layers) {
    std::vector<DLayer> out;
    for (const GraphSageLayer& l : layers)
        out.push_back({static_cast<std::size_t>(l.in_dim),
                       static_cast<std::size_t>(l.out_dim),
                       {l.self_weight.begin(), l.self_weight.end()},
                       {l.neigh_weight.begin(), l.neigh_weight.end()},
                       {l.bias.begin(), l.bias.end()}});
    return out;
}

// Per node, the distinct targets of its edges, with the node itself added when self loops are on.
std::vector<std::set<std::uint64_t>> aggregation_sets(std::size_t n, const Edges& edges, bool self_loop) {
    std::vector<std::set<std::uint64_t>> sets(n);
    for (auto [s, t] : edges)
        sets[s].insert(t);
    if (self_loop)
        for (std::size_t v = 0; v < n; ++v)
            sets[v].insert(v);
    return sets;
}

// The embeddings; `pre` collects every pre-activation when given.
DRows embed(const DRows& x, const std::vector<DLayer>& layers,
            const std::vector<std::set<std::uint64_t>>& lists, std::vector<double>* pre = nullptr) {
    DRows h = x;
    for (const DLayer& layer : layers) {
        DRows next(h.size(), std::vector<double>(layer.out));
        for (std::size_t v = 0; v < h.size(); ++v) {
            std::vector<double> mean(layer.in, 0.0);
            for (std::uint64_t u : lists[v])
                for (std::size_t i = 0; i < layer.in; ++i)
                    mean[i] += h[u][i] / static_cast<double>(lists[v].size());
            for (std::size_t o = 0; o < layer.out; ++o) {
                double z = layer.bias[o];
                for (std::size_t i = 0; i < layer.in; ++i)
                    z += h[v][i] * layer.self_weight[i * layer.out + o] +
                         mean[i] * layer.neigh_weight[i * layer.out + o];
                if (pre) pre->push_back(z);
                next[v][o] = std::max(z, 0.0);
            }
        }
        h = std::move(next);
    }
    return h;
}

double dot(const std::vector<double>& a, const std::vector<double>& b) {
    double s = 0.0;
    for (std::size_t i = 0; i < a.size(); ++i)
        s += a[i] * b[i];
    return s;
}

double positive_term(double p) {
    return std::log1p(std::exp(-p)); // -ln sigmoid(p)
}
double negative_term(double q) {
    return std::log1p(std::exp(q)); // -ln(1 - sigmoid(q))
}

// ---- the step of one epoch against central differences

// Four nodes where every source with edges reaches all nodes but one, so that one is the only negative the
// sampler can return: 0 -> {1, 2, 3} (negative 0 itself), 1 -> {0, 1, 2} with a self edge (negative 3),
// 2 -> {0, 1, 3} (negative 2 itself). Edge (0, 1) is listed twice; node 3 has no edges of its own.
const Edges kForcedEdges = {{0, 1}, {0, 2}, {0, 3}, {0, 1}, {1, 0}, {1, 1}, {1, 2}, {2, 0}, {2, 1}, {2, 3}};
constexpr std::uint64_t kForcedNegative[] = {0, 3, 2, 0};
constexpr std::uint64_t kNegatives = 2;

// The summed logistic loss of the pairs one epoch walks on that graph.
double forced_pair_loss(const DRows& z) {
    double loss = 0.0;
    for (auto [s, t] : kForcedEdges) {
        loss += positive_term(dot(z[s], z[t]));
        loss += kNegatives * negative_term(dot(z[s], z[kForcedNegative[s]]));
    }
    return loss;
}

// What one gradient step minimises: the mean over all pairs plus l2/2 times the squared weights (not biases).
double objective(const DRows& x, const std::vector<DLayer>& layers,
                 const std::vector<std::set<std::uint64_t>>& lists, double l2) {
    const double pairs = static_cast<double>(kForcedEdges.size() * (kNegatives + 1));
    double decay = 0.0;
    for (const DLayer& layer : layers) {
        for (double w : layer.self_weight)
            decay += w * w;
        for (double w : layer.neigh_weight)
            decay += w * w;
    }
    return forced_pair_loss(embed(x, layers, lists)) / pairs + 0.5 * l2 * decay;
}

// Distinct weights of both signs, large enough that the embeddings are far from the flat start.
void spread_weights(std::vector<GraphSageLayer>& layers) {
    float phase = 0.3f;
    for (GraphSageLayer& layer : layers) {
        for (std::size_t k = 0; k < layer.self_weight.size(); ++k) {
            layer.self_weight[k] = 0.9f * std::sin(1.7f * static_cast<float>(k) + phase);
            layer.neigh_weight[k] = 0.8f * std::cos(2.3f * static_cast<float>(k) + phase);
        }
        for (std::size_t o = 0; o < layer.bias.size(); ++o)
            layer.bias[o] = 0.15f * static_cast<float>(o) - 0.1f;
        phase += 1.1f;
    }
}

TEST(GraphSageTraining, OneEpochStepsAlongTheGradientOfTheLoss) {
    const std::vector<std::vector<float>> features = {
        {0.9f, -0.4f}, {0.2f, 1.1f}, {-0.7f, 0.5f}, {1.3f, 0.8f}};
    DRows x;
    for (const auto& row : features)
        x.emplace_back(row.begin(), row.end());
    constexpr float kL2 = 0.1f;

    for (bool self_loop : {true, false}) {
        SCOPED_TRACE(self_loop);
        GraphSageConfig config = cpu_config({3, 2});
        config.epochs = 1;
        config.negative_samples = kNegatives;
        config.learning_rate = 1.0f; // the step is then the gradient itself
        config.l2_regularization = kL2;
        config.add_self_loop = self_loop;
        GraphSageEncoder encoder = GraphSageEncoder::create(config, 2);
        spread_weights(encoder.layers);
        const std::vector<DLayer> start = in_double(encoder.layers);
        const auto lists = aggregation_sets(4, kForcedEdges, self_loop);

        // Keep away from the rectifier's kink so the differences see one smooth piece, and make sure both
        // sides of it are exercised.
        std::vector<double> pre;
        embed(x, start, lists, &pre);
        std::size_t active = 0;
        for (double z : pre) {
            ASSERT_GT(std::abs(z), 1e-3);
            active += z > 0.0;
        }
        ASSERT_GT(active, 0u);
        ASSERT_LT(active, pre.size());

        const std::vector<GraphSageLayer> before = encoder.layers;
        encoder.fit(GraphSageGraph::create(4, kForcedEdges), rows(features));
        ASSERT_EQ(encoder.loss_curve.size(), 1u);
        const double summed = forced_pair_loss(embed(x, start, lists));
        EXPECT_NEAR(encoder.loss_curve[0], summed, 1e-5 * summed);

        double largest = 0.0;
        auto check = [&](std::size_t l, std::vector<double> DLayer::*field, const std::vector<float>& was,
                         const std::vector<float>& now, const char* name) {
            for (std::size_t k = 0; k < was.size(); ++k) {
                constexpr double h = 1e-6;
                std::vector<DLayer> plus = start, minus = start;
                (plus[l].*field)[k] += h;
                (minus[l].*field)[k] -= h;
                const double expected =
                    (objective(x, plus, lists, kL2) - objective(x, minus, lists, kL2)) / (2 * h);
                const double step = static_cast<double>(was[k]) - static_cast<double>(now[k]);
                EXPECT_NEAR(step, expected, 2e-6 + 1e-4 * std::abs(expected))
                    << "layer " << l << " " << name << "[" << k << "]";
                largest = std::max(largest, std::abs(expected));
            }
        };
        for (std::size_t l = 0; l < 2; ++l) {
            check(l, &DLayer::self_weight, before[l].self_weight, encoder.layers[l].self_weight,
                  "self_weight");
            check(l, &DLayer::neigh_weight, before[l].neigh_weight, encoder.layers[l].neigh_weight,
                  "neigh_weight");
            check(l, &DLayer::bias, before[l].bias, encoder.layers[l].bias, "bias");
        }
        EXPECT_GT(largest, 1e-2); // the comparison is not between two near-zero lists
    }
}

// ---- the loss over the epochs on two communities

// Two groups of six nodes, every ordered pair inside a group an edge, one bridge each way between them.
Edges two_communities() {
    Edges edges;
    for (std::uint64_t group : {0u, 6u})
        for (std::uint64_t a = 0; a < 6; ++a)
            for (std::uint64_t b = 0; b < 6; ++b)
                if (a != b) edges.emplace_back(group + a, group + b);
    edges.emplace_back(0, 6);
    edges.emplace_back(6, 0);
    return edges;
}

// The loss a fit's embeddings have on average over the sampler: each edge's positive term plus k times the
// mean negative term over the nodes its source does not reach (the sampler's accepted draws are uniform
// there).
double expected_loss(const Matrix& embeddings, const Edges& edges, std::uint64_t k) {
    const std::size_t n = embeddings.rows;
    DRows z(n);
    for (std::size_t v = 0; v < n; ++v)
        z[v].assign(embeddings.row(v), embeddings.row(v) + embeddings.cols);
    const auto reached = aggregation_sets(n, edges, false);
    double loss = 0.0;
    for (auto [s, t] : edges) {
        loss += positive_term(dot(z[s], z[t]));
        double negative = 0.0;
        for (std::uint64_t u = 0; u < n; ++u)
            if (!reached[s].count(u)) negative += negative_term(dot(z[s], z[u]));
        loss += static_cast<double>(k) * negative / static_cast<double>(n - reached[s].size());
    }
    return loss;
}

// Mean dot product of embeddings within a group and across the groups (nodes 0-5 and 6-11).
std::pair<double, double> within_and_across(const Matrix& z) {
    double within = 0.0, across = 0.0;
    for (std::size_t a = 0; a < 12; ++a)
        for (std::size_t b = 0; b < 12; ++b) {
            if (a == b) continue;
            double d = 0.0;
            for (std::size_t f = 0; f < z.cols; ++f)
                d += static_cast<double>(z.row(a)[f]) * z.row(b)[f];
            ((a < 6) == (b < 6) ? within : across) += d;
        }
    return {within / 60.0, across / 72.0};
}

// Node 12 has no edges; an odd node count lets the sampler's draws reach every node.
TEST(GraphSageTraining, LossFallsOverTheEpochsOnTwoCommunities) {
    const Edges edges = two_communities();
    std::vector<std::vector<float>> features;
    for (int v = 0; v < 13; ++v)
        features.push_back({std::sin(1.9f * v + 0.5f), std::cos(1.3f * v), v < 6 ? 0.4f : -0.4f});
    const GraphSageGraph graph = GraphSageGraph::create(13, edges);
    // The default step and a ten times larger one: both descend at every checkpoint and pull the groups
    // apart, the larger one to the point where nodes of different groups share no active channel.
    for (float lr : {0.05f, 0.5f}) {
        SCOPED_TRACE(lr);
        std::vector<double> expected;
        std::vector<std::pair<double, double>> dots;
        for (std::uint64_t epochs = 0; epochs <= 200; epochs += 20) {
            GraphSageConfig config = cpu_config({16});
            config.epochs = epochs;
            config.learning_rate = lr;
            GraphSageEncoder encoder = GraphSageEncoder::create(config, 3);
            const Matrix z = encoder.fit(graph, rows(features));
            expected.push_back(expected_loss(z, edges, config.negative_samples));
            dots.push_back(within_and_across(z));
        }
        for (std::size_t c = 1; c < expected.size(); ++c)
            EXPECT_LT(expected[c], expected[c - 1]) << "checkpoint " << c;
        const auto [within0, across0] = dots.front();
        const auto [within, across] = dots.back();
        ASSERT_GT(within0, 0.0);
        EXPECT_LT(across / within, 0.1 * across0 / within0);
        if (lr == 0.5f) {
            EXPECT_LT(expected.back(), expected.front() - 2.0);
            EXPECT_GT(within, 10.0 * within0);
            EXPECT_LT(across, 1e-3 * within);
        }
    }
}

} // namespace
} // namespace zandrel::neural
