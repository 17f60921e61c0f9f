// The embedding-table trainer. Every sum over groups visits them in ascending id order, so results do not
// depend on the thread count or on hashing.
#include "neural/embedding/embedding_table.h"

#include "base/allocation.h"
#include "base/checked_sort.h"
#include "base/interrupt.h"
#include "accelerator/kernels.h"
#include "neural/error.h"
#include "neural/random.h"

#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>

namespace zandrel::neural {
namespace {

namespace acc = zandrel::accelerator;

// Rounds of the alternating fit. Each round updates every embedding for a fixed readout and bias,
// then re-fits the bias, then solves for the readout.
constexpr int kIterations = 24;
// Added to the diagonal of the readout system, which makes the weighted Gram matrix positive
// definite.
constexpr double kRidge = 0.01;
// Used as the pivot threshold in solve_readout_system and as the near-zero test on the initial
// readout's squared norm.
constexpr double kPivotFloor = 1e-12;
// Work is measured as groups × dim × dim; at or above this value a non-cpu backend builds the
// normal equations. For example, 64 groups with dim 16 reach exactly 16384.
constexpr std::uint64_t kDenseWorkThreshold = 16384;

// There is one group per distinct id: mean_target averages its samples' targets and weight is
// their count. That is enough because every sample of an id shares one embedding.
struct Group {
    std::uint64_t id = 0;
    double mean_target = 0.0;
    double weight = 0.0;
};

// A uniform in [0, 1]; a draw that is not above zero is replaced by one more draw, taken as it comes.
double positive_uniform(SplitMix64& rng) {
    // Scaling a 64-bit draw by 2^-64 maps it into [0, 1], and rounding to double can reach 1.0 for
    // draws near the top.
    double u = static_cast<double>(rng.next()) * 0x1p-64;
    if (!(u > 0.0)) u = static_cast<double>(rng.next()) * 0x1p-64;
    return u;
}

// Σ f32(x_i²) summed in f64.
double squared_norm(const float* x, std::size_t n) {
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const float square = x[i] * x[i];
        sum += static_cast<double>(square);
    }
    return sum;
}

// Products are taken in f64, unlike squared_norm, which squares in f32 first.
double dot(const float* a, const float* b, std::size_t n) {
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i)
        sum += static_cast<double>(a[i]) * static_cast<double>(b[i]);
    return sum;
}

// Sums and counts per id build up in a hash map whose iteration order is unspecified, so the
// groups are then sorted by id. For example, ids {7, 3, 7} with targets {1, 2, 3} give id 3 with
// mean 2 and weight 1, then id 7 with mean 2 and weight 2.
std::vector<Group> group_samples(const std::vector<std::uint64_t>& ids, const std::vector<float>& targets) {
    std::unordered_map<std::uint64_t, std::pair<double, std::uint64_t>> sums;
    InterruptBudget budget; // a hash look-up per sample
    for (std::size_t i = 0; i < ids.size(); ++i) {
        budget.spend(64);
        auto& [sum, count] = sums[ids[i]];
        sum += static_cast<double>(targets[i]);
        ++count;
    }
    std::vector<Group> groups;
    groups.reserve(sums.size());
    for (const auto& [id, entry] : sums) {
        budget.spend(16);
        groups.push_back(
            Group{id, entry.first / static_cast<double>(entry.second), static_cast<double>(entry.second)});
    }
    // Ids are distinct, so the stable order is the one order.
    checked_stable_sort(groups, [](const Group& a, const Group& b) { return a.id < b.id; });
    return groups;
}

// The count-weighted mean of the priors, accumulated in f32, becomes the starting readout; if it
// is nearly zero, the unit vector e0 replaces it. A seeded nudge c in [0, 0.05] is then added, c
// to w[0] and c / j to w[j], and w is scaled to unit length. With dim 3 and c = 0.04 the additions
// are 0.04, 0.04 and 0.02. dim must be at least 1 because w[0] is written.
std::vector<float> initial_readout(const std::vector<Group>& groups, const std::vector<float>& priors,
                                   std::size_t dim, std::uint64_t seed) {
    std::vector<float> w(dim, 0.0f);
    double total = 0.0;
    InterruptBudget budget;
    for (std::size_t g = 0; g < groups.size(); ++g) {
        budget.spend(dim);
        const float weight = static_cast<float>(groups[g].weight);
        const float* prior = priors.data() + g * dim;
        for (std::size_t i = 0; i < dim; ++i)
            w[i] += prior[i] * weight;
        total += groups[g].weight;
    }
    if (total > 0.0) {
        const float divisor = static_cast<float>(total);
        for (float& value : w)
            value /= divisor;
    }
    if (squared_norm(w.data(), dim) < kPivotFloor) {
        std::fill(w.begin(), w.end(), 0.0f);
        w[0] = 1.0f;
    }
    // This stream depends only on the seed, not on any id, unlike the per-group prior streams.
    SplitMix64 rng{splitmix64_mix(seed + kSplitMixGamma)};
    const float c = static_cast<float>(positive_uniform(rng)) * 0.05f;
    w[0] += c;
    for (std::size_t j = 1; j < dim; ++j)
        w[j] += c / static_cast<float>(j);
    const double norm2 = squared_norm(w.data(), dim);
    if (norm2 != 0.0) {
        const double scale = 1.0 / std::sqrt(norm2);
        for (float& value : w)
            value = static_cast<float>(static_cast<double>(value) * scale);
    }
    return w;
}

// Clamps at the largest uint64 on overflow, so the groups × dim × dim test cannot wrap to a small
// value and skip the dense path.
std::uint64_t saturating_product(std::uint64_t a, std::uint64_t b) {
    std::uint64_t out = 0;
    return __builtin_mul_overflow(a, b, &out) ? std::numeric_limits<std::uint64_t>::max() : out;
}

// A = Σ weight·e eᵀ + 0.01·I and y = Σ weight·(mean − b)·e, in f64 on the calling thread.
void normal_equations_cpu(const std::vector<Group>& groups, const std::vector<float>& embeddings,
                          std::size_t dim, double b, std::vector<double>& a, std::vector<double>& y) {
    // a and y must already hold dim × dim and dim entries; both are overwritten in full.
    std::fill(a.begin(), a.end(), 0.0);
    std::fill(y.begin(), y.end(), 0.0);
    InterruptBudget budget; // a group adds dim^2 / 2 products
    for (std::size_t g = 0; g < groups.size(); ++g) {
        budget.spend(dim * (dim + 3) / 2);
        const float* e = embeddings.data() + g * dim;
        const double weight = groups[g].weight;
        // Weighting by the count gives the same sums as going sample by sample: over a group's
        // samples, Σ(t − b)e equals weight·(mean − b)·e.
        const double residual = groups[g].mean_target - b;
        for (std::size_t i = 0; i < dim; ++i) {
            const double scaled = weight * static_cast<double>(e[i]);
            double* row = a.data() + i * dim;
            // Only the upper triangle j ≥ i is accumulated; the lower half is mirrored after the
            // loop.
            for (std::size_t j = i; j < dim; ++j)
                row[j] += static_cast<double>(e[j]) * scaled;
            y[i] += weight * residual * static_cast<double>(e[i]);
        }
    }
    for (std::size_t i = 0; i < dim; ++i) {
        for (std::size_t j = 0; j < i; ++j)
            a[i * dim + j] = a[j * dim + i];
        // With 0.01 on the diagonal this is the ridge system for minimising Σ weight·(mean − b −
        // w·e)² + 0.01‖w‖².
        a[i * dim + i] += kRidge;
    }
}

// The same sums by one dense layer in f32: inputs are Xᵀ (dim rows of one value per group), the weights one
// row per group holding its X row and its scaled residual.
void normal_equations_dense(const acc::BackendSelection& selection, const std::vector<Group>& groups,
                            const std::vector<float>& embeddings, std::size_t dim, double b,
                            std::vector<double>& a, std::vector<double>& y) {
    // Each group's row is scaled by √weight, so every product of two entries carries the weight
    // once. The extra column holds (mean − b)·√weight, which gives weight·(mean − b)·e_i. The
    // output is read as a dim × (dim + 1) block: its first dim columns are A, already full so no
    // mirroring is needed, and its last column is y. The sums are f32, so they can differ from the
    // cpu path.
    const std::size_t n = groups.size();
    std::vector<float> inputs(checked_allocation_bytes(dim, n * sizeof(float)) / sizeof(float));
    std::vector<float> weights(checked_allocation_bytes(n, (dim + 1) * sizeof(float)) / sizeof(float));
    InterruptBudget budget;
    for (std::size_t g = 0; g < n; ++g) {
        budget.spend(2 * dim);
        const float root = static_cast<float>(std::sqrt(groups[g].weight));
        const float* e = embeddings.data() + g * dim;
        float* row = weights.data() + g * (dim + 1);
        for (std::size_t i = 0; i < dim; ++i) {
            const float x = root * e[i];
            inputs[i * n + g] = x;
            row[i] = x;
        }
        row[dim] = static_cast<float>((groups[g].mean_target - b) * std::sqrt(groups[g].weight));
    }
    // A zero bias leaves the layer's output as the bare products.
    const std::vector<float> bias(dim + 1, 0.0f);
    const std::vector<float> out = with_accelerator_errors([&] {
        return acc::dense_layer(selection, acc::RowSet<float>::rectangular(inputs, dim, n), weights, bias);
    });
    for (std::size_t i = 0; i < dim; ++i) {
        for (std::size_t j = 0; j < dim; ++j)
            a[i * dim + j] = static_cast<double>(out[i * (dim + 1) + j]);
        a[i * dim + i] += kRidge;
        y[i] = static_cast<double>(out[i * (dim + 1) + dim]);
    }
}

} // namespace

// n comes from y, and a must hold n × n values. The pivot is the first row with the strictly
// largest magnitude in column k, so ties keep the earliest row. Each pivot is scaled to 1 and
// cleared from every other row, above and below it, so on success a is the identity and y holds
// the solution. On false both are partly changed, and the caller keeps its previous readout.
bool solve_readout_system(std::vector<double>& a, std::vector<double>& y) {
    const std::size_t n = y.size();
    InterruptBudget budget; // each pivot clears n rows of n - k values
    for (std::size_t k = 0; k < n; ++k) {
        budget.spend(n * (n - k) + n);
        std::size_t p = k;
        double largest = std::fabs(a[k * n + k]);
        for (std::size_t r = k + 1; r < n; ++r) {
            const double magnitude = std::fabs(a[r * n + k]);
            if (magnitude > largest) {
                largest = magnitude;
                p = r;
            }
        }
        // Written as !(>) so that a NaN pivot also fails.
        if (!(largest > kPivotFloor)) return false;
        if (p != k) {
            for (std::size_t j = 0; j < n; ++j)
                std::swap(a[k * n + j], a[p * n + j]);
            std::swap(y[k], y[p]);
        }
        const double pivot = a[k * n + k];
        // Columns left of k are already zero in the pivot row, so scaling starts at k.
        for (std::size_t j = k; j < n; ++j)
            a[k * n + j] /= pivot;
        y[k] /= pivot;
        for (std::size_t i = 0; i < n; ++i) {
            const double factor = a[i * n + k];
            if (i == k || std::fabs(factor) <= kPivotFloor) continue;
            for (std::size_t j = k; j < n; ++j)
                a[i * n + j] -= factor * a[k * n + j];
            y[i] -= factor * y[k];
        }
    }
    return true;
}

EmbeddingTable train_embedding_table(std::uint64_t dim_arg, const std::vector<std::uint64_t>& ids,
                                     const std::vector<float>& targets, double lambda,
                                     ArtifactFallbackKind fallback, std::optional<std::uint64_t> random_state,
                                     std::string_view backend) {
    // The backend is resolved first, so an unknown backend name fails before the argument checks
    // run.
    const acc::BackendSelection selection = with_accelerator_errors(
        [&] { return acc::select_backend_for_operation(backend, acc::AcceleratorOperation::Dense); });
    if (dim_arg == 0) throw invalid_argument("embedding dimension must be positive");
    if (!std::isfinite(lambda) || !(lambda > 0.0))
        throw invalid_argument("prior_strength must be positive and finite");
    if (ids.size() != targets.size()) throw invalid_argument("ids and target must have the same length");

    // With no samples there are no groups, the training block is skipped and an empty table of
    // width dim_arg is built.
    const std::vector<Group> groups = group_samples(ids, targets);
    const std::size_t n_groups = groups.size();
    const std::size_t dim = static_cast<std::size_t>(dim_arg);
    std::vector<EmbeddingRow> rows;
    if (n_groups > 0) {
        // The vectors sized by dim (priors, embeddings, rows, the dim x dim system) are checked first.
        checked_allocation_bytes(dim, sizeof(double));
        checked_allocation_bytes(n_groups, 3 * sizeof(float) * dim);
        checked_allocation_bytes(dim, dim * sizeof(double));
        const std::uint64_t seed = random_state.value_or(kEmbeddingDefaultSeed);
        std::vector<float> priors(n_groups * dim);
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n_groups, 256),
                          [&](const tbb::blocked_range<std::size_t>& range) {
                              InterruptBudget budget;
                              for (std::size_t g = range.begin(); g != range.end(); ++g) {
                                  budget.spend(4 * dim);
                                  // Seeding from id xor seed makes a group's prior depend only on
                                  // its id and the seed, not on its position or on which thread
                                  // draws it. Each component is (u − 0.5)·0.2, which lies within
                                  // [−0.1, 0.1].
                                  SplitMix64 rng{splitmix64_mix((groups[g].id ^ seed) + kSplitMixGamma)};
                                  float* prior = priors.data() + g * dim;
                                  for (std::size_t i = 0; i < dim; ++i)
                                      prior[i] = (static_cast<float>(positive_uniform(rng)) - 0.5f) * 0.2f;
                              }
                          });
        std::vector<float> embeddings = priors;
        std::vector<float> w = initial_readout(groups, priors, dim, seed);
        // The starting bias is the sample mean of the targets; for example, groups with mean 2,
        // weight 1 and mean 4, weight 3 give (2 + 12) / 4 = 3.5.
        const double n_samples = static_cast<double>(ids.size());
        double b = 0.0;
        InterruptBudget budget;
        for (const Group& group : groups) {
            budget.spend(1);
            b += group.mean_target * group.weight;
        }
        b /= n_samples;

        const bool use_dense =
            selection.selected != "cpu" &&
            saturating_product(saturating_product(n_groups, dim), dim) >= kDenseWorkThreshold;
        // Reused across rounds; both builders overwrite them in full.
        std::vector<double> a(dim * dim), y(dim);
        for (int iteration = 0; iteration < kIterations; ++iteration) {
            check_interrupt();
            // Fixed for the whole parallel update, because w changes only after the solve.
            const double g_norm = squared_norm(w.data(), dim);
            tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n_groups, 256),
                              [&](const tbb::blocked_range<std::size_t>& range) {
                                  std::vector<double> r(dim);
                                  InterruptBudget rows;
                                  for (std::size_t g = range.begin(); g != range.end(); ++g) {
                                      rows.spend(4 * dim);
                                      const double n = groups[g].weight;
                                      const double residual = groups[g].mean_target - b;
                                      const float* prior = priors.data() + g * dim;
                                      double h = 0.0;
                                      for (std::size_t i = 0; i < dim; ++i) {
                                          // For a fixed w and b, each embedding exactly minimises
                                          // λ‖e − prior‖² + n(mean − b − w·e)². With r = λ·prior +
                                          // n(mean − b)w, the Sherman–Morrison inverse of λI + n w
                                          // wᵀ gives e = r/λ − w·n(w·r)/((n‖w‖² + λ)λ), so no
                                          // matrix is formed. When w is all zeros, h is 0 and e
                                          // equals the prior.
                                          r[i] = lambda * static_cast<double>(prior[i]) +
                                                 n * residual * static_cast<double>(w[i]);
                                          h += static_cast<double>(w[i]) * r[i];
                                      }
                                      const double d =
                                          g_norm > 0.0 ? (n * g_norm + lambda) * lambda : lambda * lambda;
                                      float* e = embeddings.data() + g * dim;
                                      for (std::size_t i = 0; i < dim; ++i)
                                          e[i] = static_cast<float>(r[i] / lambda -
                                                                    static_cast<double>(w[i]) * (n * h) / d);
                                  }
                              });
            // The bias is re-fitted to the new embeddings as the sample-weighted mean of mean −
            // w·e, which is the least-squares intercept for a fixed w and fixed embeddings.
            b = 0.0;
            for (std::size_t g = 0; g < n_groups; ++g) {
                budget.spend(dim);
                b += (groups[g].mean_target - dot(w.data(), embeddings.data() + g * dim, dim)) *
                     groups[g].weight;
            }
            b /= n_samples;
            if (use_dense)
                normal_equations_dense(selection, groups, embeddings, dim, b, a, y);
            else
                normal_equations_cpu(groups, embeddings, dim, b, a, y);
            // A failed solve leaves w as it was for the next round.
            if (solve_readout_system(a, y))
                for (std::size_t i = 0; i < dim; ++i)
                    w[i] = static_cast<float>(y[i]);
        }

        // Rows follow the groups, so they are already in ascending id order, and each component is
        // clamped to [−1, 1]. The readout w and bias b are not kept; only the clamped embeddings
        // go into the table.
        rows.resize(n_groups);
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n_groups, 256),
                          [&](const tbb::blocked_range<std::size_t>& range) {
                              InterruptBudget budget;
                              for (std::size_t g = range.begin(); g != range.end(); ++g) {
                                  budget.spend(2 * dim + 16);
                                  const float* e = embeddings.data() + g * dim;
                                  std::vector<float> values(e, e + dim);
                                  for (float& v : values)
                                      v = v < -1.0f ? -1.0f : (v > 1.0f ? 1.0f : v);
                                  rows[g] = EmbeddingRow{groups[g].id, std::move(values)};
                              }
                          });
    }
    // from_artifact validates the rows again, checks the fresh checksum and computes the global
    // mean over the stored rows.
    return EmbeddingTable::from_artifact(EmbeddingTableArtifact::create(dim_arg, std::move(rows), fallback));
}

} // namespace zandrel::neural
