// Regressor prediction: the matrix entry points (CPU rows or the accelerator's dense sum), the array entry
// points with their four evaluators, and the flat ensemble a model holder keeps. Every CPU path adds the
// trees' scaled outputs in tree order; the array paths start the sum at the initial prediction, the matrix
// path at zero.
#include "core/booster/model/model.h"

#include "accelerator/error.h"
#include "accelerator/kernels.h"
#include "base/interrupt.h"
#include "core/booster/predict/predict_rows.h"
#include "core/data/checked_loops.h"
#include "core/data/matrix.h"
#include "core/error.h"
#include "core/tree/flat_tree.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <string>

namespace zandrel::core {
namespace {

// Used only by the accelerator test in predict_raw_auto_backend: the accelerator is tried when
// rows x (trees + 1) reaches this count, or when that product overflows.
constexpr std::size_t kAcceleratorMinimumCells = 16384;
// predict_rows_parallel uses the chunked path only when rows reach kFlatChunkMinRows and trees
// reach kFlatChunkMinTrees; each chunk then covers this many rows.
constexpr std::size_t kFlatChunkRows = 16384;
constexpr std::size_t kFlatChunkMinRows = 10000;
constexpr std::size_t kFlatChunkMinTrees = 32;
// Rows per task of the flat walk below the chunked size: each row's sum is its own, so finer blocks only
// spread a few hundred rows over more threads.
constexpr std::size_t kFlatRowGrain = 256;

constexpr std::string_view kNeedsSparseSets =
    "prediction requires sparse_sets for a model with list-valued sparse splits";

// One FlatTree per tree, in the model's tree order, so walking the result adds outputs in the same
// order as every other path.
std::vector<FlatTree> flat_trees(const std::vector<Tree>& trees) {
    std::vector<FlatTree> out;
    out.reserve(trees.size());
    for (const Tree& t : trees)
        out.emplace_back(t);
    return out;
}

// Raises only when both hold: the matrix carries no sparse sets and some tree has a list-valued
// sparse split. A matrix without sparse sets is fine for a model that never reads them.
void check_matrix_sparse_sets(const Model& model, const FeatureMatrix& x) {
    if (x.sparse_sets().empty() && model.requires_sparse_sets()) raise_invalid_input(kNeedsSparseSets);
}

// The overflow check keeps a wrapped product from matching by chance; e.g. 3 rows x 4 cols must
// come with exactly 12 values, or the call raises.
void check_shape(std::size_t rows, std::size_t cols, std::size_t count) {
    std::size_t cells = 0;
    if (__builtin_mul_overflow(rows, cols, &cells) || cells != count)
        raise_invalid_input("matrix shape " + std::to_string(rows) + "x" + std::to_string(cols) +
                            " does not match " + std::to_string(count) + " values");
}

// Scans in blocks of 65536 values. Once any block finds a non-finite value, blocks that start
// later return at once through the shared flag; relaxed order is enough because the flag only ever
// moves from true to false.
bool all_finite(std::span<const double> values) {
    std::atomic<bool> ok{true};
    for_row_blocks(values.size(), 1 << 16, [&](std::size_t begin, std::size_t end) {
        if (!ok.load(std::memory_order_relaxed)) return;
        for (std::size_t i = begin; i < end; ++i)
            if (!std::isfinite(values[i])) {
                ok.store(false, std::memory_order_relaxed);
                return;
            }
    });
    return ok.load();
}

// Bundles the dense values with the sparse columns into the row view that FlatTree::predict reads
// for the array entry points.
ArrayRows array_rows(const PredictionArrays& x) {
    return ArrayRows{x.cols, x.values, x.sparse_offsets, x.sparse_ids};
}

// Identity returns without touching the vector; any other transform is applied element by element
// through apply_prediction_transform.
void transform_in_place(std::vector<double>& out, PredictionTransform transform) {
    if (transform == PredictionTransform::Identity) return;
    for_row_blocks(out.size(), kPredictRowGrain * 16, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i)
            out[i] = apply_prediction_transform(transform, out[i]);
    });
}

// What a general walk of one row through one tree costs, in the budget's units.
constexpr std::uint64_t kWalkWork = 8;

// Walks every tree for up to kGroup rows at once (the rows' walks interleave, hiding each load's latency) and
// adds learning rate x leaf value to each row's sum, tree by tree. Left while threshold >= x.
constexpr std::size_t kGroup = 16;

// The leaf of tree t (an index into the tree's steps) of each of up to kGroup rows.
void walk_tree(const FlatTreeEnsemble& e, std::size_t t, const double* const* rows, std::size_t count,
               std::uint32_t* at) {
    // A tree's step indices, including each step's left and right, are relative to its own offset
    // in the shared steps array, so every row starts at its root step 0.
    const FlatStep* steps = e.steps.data() + e.tree_offsets[t];
    std::fill(at, at + count, 0u);
    // Runs exactly the tree's deepest level count. A leaf step points left and right at itself, so
    // a row that reaches a shallow leaf early stays on it for the remaining rounds.
    for (std::size_t d = 0; d < e.tree_depths[t]; ++d)
        for (std::size_t k = 0; k < count; ++k) {
            const FlatStep& s = steps[at[k]];
            // Branch-free: which way a row goes is data, and mispredicted jumps would cost more than the
            // walk.
            const std::uint32_t right = !(s.threshold >= rows[k][s.feature]);
            // 0u - right is all ones when right is 1 and zero otherwise, so the mask picks either
            // 0 or right - left. E.g. left 3, right 7: flag 1 gives 3 + 4 = 7, flag 0 gives 3.
            // Unsigned wrap-around keeps this correct even when right < left.
            at[k] = s.left + ((s.right - s.left) & (0u - right));
        }
}

// leaf_values runs parallel to steps, so tree offset + leaf index addresses the value. Each value
// is scaled by the learning rate and added tree by tree, which keeps the sum order the same for
// every row.
void add_tree_outputs(const FlatTreeEnsemble& e, const double* const* rows, std::size_t count, double* sums) {
    const double lr = e.learning_rate;
    for (std::size_t t = 0; t < e.tree_offsets.size(); ++t) {
        std::uint32_t at[kGroup];
        walk_tree(e, t, rows, count, at);
        for (std::size_t k = 0; k < count; ++k)
            sums[k] += e.leaf_values[e.tree_offsets[t] + at[k]] * lr;
    }
}

// Rows [begin, end): each sum starts at `start` and gets every tree added in tree order.
void predict_flat_rows(const FlatTreeEnsemble& e, double start, const double* values, std::size_t cols,
                       std::size_t begin, std::size_t end, double* out) {
    // A group's rows walk every tree: with thousands of trees a block of rows takes seconds.
    InterruptBudget budget;
    const std::size_t trees = e.tree_offsets.size();
    for (std::size_t r = begin; r < end; r += kGroup) {
        const std::size_t count = std::min(kGroup, end - r);
        // One budget unit per row-tree walk, charged per group before the group's walks.
        budget.spend(count * trees);
        const double* rows[kGroup];
        double sums[kGroup];
        // Each group of up to kGroup rows gets its row pointers and starting sums filled. A
        // trailing group smaller than kGroup only touches its first count entries.
        for (std::size_t k = 0; k < count; ++k) {
            rows[k] = values + (r + k) * cols;
            sums[k] = start;
        }
        add_tree_outputs(e, rows, count, sums);
        for (std::size_t k = 0; k < count; ++k)
            out[r + k] = sums[k];
    }
}

// Appends one tree. Its offset is the current size of steps. A branch also gets a 0.0 in
// leaf_values, so that array stays aligned with steps.
void pack_flat_table(const std::vector<FlatAxisNode>& table, FlatTreeEnsemble& e) {
    const std::size_t base = e.steps.size();
    e.tree_offsets.push_back(base);
    // Depth is filled parent-first: the table is in pre-order, so depth[i] is already final when i
    // is reached. E.g. a root with two leaves gives depths 0, 1, 1 and a deepest level of 1, i.e.
    // one walk round.
    std::vector<std::size_t> depth(table.size(), 0);
    std::size_t deepest = 0;
    for (std::size_t i = 0; i < table.size(); ++i) {
        const FlatAxisNode& n = table[i];
        const auto self = static_cast<std::uint32_t>(i);
        if (n.is_leaf) {
            e.steps.push_back({0.0, 0, self, self});
            e.leaf_values.push_back(n.value);
        } else {
            e.steps.push_back({n.threshold, static_cast<std::uint32_t>(n.feature),
                               static_cast<std::uint32_t>(n.left), static_cast<std::uint32_t>(n.right)});
            e.leaf_values.push_back(0.0);
            depth[n.left] = depth[i] + 1; // children come after their parent in pre-order
            depth[n.right] = depth[i] + 1;
        }
        deepest = std::max(deepest, depth[i]);
    }
    e.tree_depths.push_back(deepest);
}

// A one-split tree with its leaf values already multiplied by the learning rate, so the stump loop
// only adds.
struct Stump {
    std::size_t feature;
    double threshold;
    double left;  // left leaf value x learning rate
    double right; // right leaf value x learning rate
};

// Returns nullopt as soon as any tree is not an axis branch with two constant leaves. Otherwise it
// returns one stump per tree, in tree order.
std::optional<std::vector<Stump>> stumps_of(const Model& model) {
    std::vector<Stump> out;
    out.reserve(model.trees.size());
    for (const Tree& t : model.trees) {
        const auto* b = std::get_if<node::Branch>(&t.root);
        if (b == nullptr) return std::nullopt;
        const auto* a = std::get_if<split::Axis>(&b->split);
        const auto* l = std::get_if<node::Leaf>(&*b->left);
        const auto* r = std::get_if<node::Leaf>(&*b->right);
        if (a == nullptr || l == nullptr || r == nullptr) return std::nullopt;
        out.push_back(
            {a->feature, a->threshold, l->value * model.learning_rate, r->value * model.learning_rate});
    }
    return out;
}

// The largest dense feature any tree reads is inside the rows' width.
bool trees_fit_width(const Model& model, std::size_t cols) {
    // A tree that reads no dense feature has no maximum and always fits.
    for (const Tree& t : model.trees) {
        std::optional<std::size_t> top = max_dense_feature(t.root);
        if (top && *top >= cols) return false;
    }
    return true;
}

// Sums start at the initial prediction. Within a row block, the stumps are the outer loop, so each
// stump reads its one column down the block. Each row still gets the stumps added in tree order.
std::vector<double> predict_stumps(const Model& model, const std::vector<Stump>& stumps,
                                   const PredictionArrays& x) {
    std::vector<double> out(x.rows, model.init_prediction);
    for_row_blocks(x.rows, kPredictRowGrain * 4, [&](std::size_t begin, std::size_t end) {
        InterruptBudget budget;
        for (const Stump& s : stumps) {
            // One unit per row per stump. The general walk charges kWalkWork per row-tree, because
            // its walks cost more.
            budget.spend(end - begin);
            const double* column = x.values.data() + s.feature;
            for (std::size_t r = begin; r < end; ++r)
                out[r] += column[r * x.cols] <= s.threshold ? s.left : s.right;
        }
    });
    transform_in_place(out, model.prediction_transform);
    return out;
}

// Handles what the packed paths cannot: sparse-set splits, non-axis splits, and features beyond
// the width, read through the ArrayRows view.
std::vector<double> predict_general(const Model& model, const PredictionArrays& x) {
    const std::vector<FlatTree> flat = flat_trees(model.trees);
    const ArrayRows rows = array_rows(x);
    std::vector<double> out(x.rows, model.init_prediction);
    for_row_blocks(x.rows, kPredictRowGrain, [&](std::size_t begin, std::size_t end) {
        InterruptBudget budget;
        for (const FlatTree& t : flat) {
            budget.spend((end - begin) * kWalkWork);
            for (std::size_t r = begin; r < end; ++r)
                out[r] += t.predict(rows, r) * model.learning_rate;
        }
    });
    transform_in_place(out, model.prediction_transform);
    return out;
}

} // namespace

// Only Expm1 changes the value; every other transform returns raw unchanged.
double apply_prediction_transform(PredictionTransform transform, double raw) noexcept {
    return transform == PredictionTransform::Expm1 ? std::expm1(raw) : raw;
}

bool Model::requires_sparse_sets() const {
    for (const Tree& t : trees)
        if (contains_sparse_list_split(t.root)) return true;
    return false;
}

std::optional<double> Model::constant_prediction() const {
    double a = init_prediction;
    for (const Tree& t : trees) {
        const auto* leaf = std::get_if<node::Leaf>(&t.root);
        if (leaf == nullptr) return std::nullopt;
        a += leaf->value * learning_rate;
    }
    return apply_prediction_transform(prediction_transform, a);
}

// Returns nullopt if sparse sets are needed or any tree fails to flatten. Trees already appended
// are then dropped along with the local ensemble.
std::optional<FlatTreeEnsemble> Model::build_flat_trees() const {
    if (requires_sparse_sets()) return std::nullopt;
    FlatTreeEnsemble e;
    e.init_prediction = init_prediction;
    e.learning_rate = learning_rate;
    e.prediction_transform = prediction_transform;
    e.trees.reserve(trees.size());
    for (const Tree& t : trees)
        if (!append_flat_tree(t, e)) return std::nullopt;
    return e;
}

bool append_flat_tree(const Tree& tree, FlatTreeEnsemble& e) {
    std::vector<FlatAxisNode> table;
    // Returns before touching e when the tree cannot be flattened, so a failed tree leaves the
    // ensemble as it was.
    if (!flatten_axis_tree(tree.root, table).first) return false;
    for (const FlatAxisNode& n : table)
        if (!n.is_leaf) e.required_cols = std::max<std::size_t>(e.required_cols, n.feature + 1);
    pack_flat_table(table, e);
    e.trees.push_back(std::move(table));
    return true;
}

// Returns the tree's unscaled leaf values, with no learning rate and no initial prediction. It
// falls back to the general per-row walk when the tree cannot be packed or reads beyond the matrix
// width.
std::vector<double> tree_outputs(const Tree& tree, const FeatureMatrix& x) {
    FlatTreeEnsemble e;
    if (!append_flat_tree(tree, e) || e.required_cols > x.cols()) return predict_dataset(tree, x);
    // Matrix values are finite, so the packed walk routes every row as the tree does.
    const std::size_t cols = x.cols();
    const double* values = x.values().data();
    std::vector<double> out(x.rows());
    for_row_blocks(x.rows(), kFlatRowGrain, [&](std::size_t begin, std::size_t end) {
        for (std::size_t r = begin; r < end; r += kGroup) {
            const std::size_t count = std::min(kGroup, end - r);
            const double* rows[kGroup];
            for (std::size_t k = 0; k < count; ++k)
                rows[k] = values + (r + k) * cols;
            std::uint32_t at[kGroup];
            walk_tree(e, 0, rows, count, at);
            for (std::size_t k = 0; k < count; ++k)
                out[r + k] = e.leaf_values[at[k]];
        }
    });
    return out;
}

// Adds the trees' scaled outputs to `start` for rows [begin, end). No transform is applied here;
// that is left to the caller.
void add_flat_ensemble_rows(const FlatTreeEnsemble& e, double start, const double* values, std::size_t cols,
                            std::size_t begin, std::size_t end, double* out) {
    predict_flat_rows(e, start, values, cols, begin, end, out);
}

// ---- matrix input

std::vector<double> Model::predict_dataset(const FeatureMatrix& x, const FlatTreeEnsemble* kept) const {
    // Uses the backend from the training configuration when one is set; otherwise uses a CPU-only
    // selection.
    if (training_config && training_config->backend)
        return predict_raw_auto_backend(x, *training_config->backend, kept);
    return predict_raw_auto_backend(x, accelerator::BackendSelection{"cpu", "cpu", {"cpu"}}, kept);
}

std::vector<double> Model::predict_with_backend_name(const FeatureMatrix& x, std::string_view backend) const {
    accelerator::BackendSelection selection;
    try {
        selection =
            accelerator::select_backend_for_operation(backend, accelerator::AcceleratorOperation::Dense);
    } catch (const accelerator::AcceleratorError& e) {
        raise_invalid_input(e.what());
    }
    return predict_raw_auto_backend(x, selection);
}

// Each row's layout is [init, lr x tree 1, ..., lr x tree n], so the row's sum equals the raw
// prediction before the transform.
std::vector<double> Model::predict_additive(const FeatureMatrix& x) const {
    check_matrix_sparse_sets(*this, x);
    const std::size_t width = trees.size() + 1;
    const std::vector<FlatTree> flat = flat_trees(trees);
    std::vector<double> out(x.rows() * width);
    for_row_blocks(x.rows(), kPredictRowGrain, [&](std::size_t begin, std::size_t end) {
        InterruptBudget budget;
        for (std::size_t r = begin; r < end; ++r) {
            budget.spend(flat.size() * kWalkWork);
            double* terms = out.data() + r * width;
            terms[0] = init_prediction;
            for (std::size_t t = 0; t < flat.size(); ++t)
                terms[t + 1] = learning_rate * flat[t].predict(x, r);
        }
    });
    return out;
}

std::vector<double> Model::predict_raw_auto_backend(const FeatureMatrix& x,
                                                    const accelerator::BackendSelection& selection,
                                                    const FlatTreeEnsemble* kept) const {
    // A kept ensemble exists only for a model without sparse-set splits.
    if (kept == nullptr) check_matrix_sparse_sets(*this, x);
    const std::size_t rows = x.rows();
    const std::size_t width = trees.size() + 1;
    std::size_t cells = 0;
    // An overflowing product counts as large. E.g. 1000 rows with 15 trees gives 16000 cells, so
    // the rows stay on the CPU.
    const bool large = __builtin_mul_overflow(rows, width, &cells) || cells >= kAcceleratorMinimumCells;
    if (!trees.empty() && selection.selected != "cpu" && large) {
        const std::vector<double> additive = predict_additive(x);
        // The terms are narrowed to float for the accelerator. A dense layer with all-one weights
        // and zero bias then sums each row's terms, including the initial-prediction term.
        std::vector<float> terms(additive.size());
        for_checked_slices(0, additive.size(), [&](std::size_t begin, std::size_t end) {
            for (std::size_t i = begin; i < end; ++i)
                terms[i] = static_cast<float>(additive[i]);
        });
        const std::vector<float> ones(width, 1.0f);
        const std::vector<float> bias{0.0f};
        std::vector<float> sums;
        try {
            sums = accelerator::dense_layer(
                selection, accelerator::RowSet<float>::rectangular(terms, rows, width), ones, bias);
        } catch (const accelerator::AcceleratorError& e) {
            raise_invalid_input(e.what());
        }
        std::vector<double> out(rows);
        for_checked_slices(0, rows, [&](std::size_t begin, std::size_t end) {
            for (std::size_t r = begin; r < end; ++r)
                out[r] = apply_prediction_transform(prediction_transform, static_cast<double>(sums[r]));
        });
        return out;
    }

    // Matrix values are finite, so an axis-only model within the width takes the packed walk.
    std::optional<FlatTreeEnsemble> built;
    // Builds an ensemble only when none was kept; a kept ensemble is used as given.
    if (kept == nullptr && !requires_sparse_sets() && trees_fit_width(*this, x.cols()))
        built = build_flat_trees();
    const FlatTreeEnsemble* packed = kept != nullptr ? kept : built ? &*built : nullptr;
    // A kept ensemble may read more columns than this matrix has; then the general walk below runs
    // instead.
    if (packed != nullptr && packed->required_cols <= x.cols()) {
        std::vector<double> out(rows);
        for_row_blocks(rows, kFlatRowGrain, [&](std::size_t begin, std::size_t end) {
            // The trees are summed from zero and the initial prediction is added afterwards, as
            // the matrix path does.
            predict_flat_rows(*packed, 0.0, x.values().data(), x.cols(), begin, end, out.data());
            for (std::size_t r = begin; r < end; ++r)
                out[r] = apply_prediction_transform(prediction_transform, init_prediction + out[r]);
        });
        return out;
    }
    // The general walk applies the transform inside each block, once every tree has been added.
    const std::vector<FlatTree> flat = flat_trees(trees);
    std::vector<double> sum(rows, 0.0);
    for_row_blocks(rows, kPredictRowGrain, [&](std::size_t begin, std::size_t end) {
        InterruptBudget budget;
        for (const FlatTree& t : flat) {
            budget.spend((end - begin) * kWalkWork);
            for (std::size_t r = begin; r < end; ++r)
                sum[r] += t.predict(x, r) * learning_rate;
        }
        for (std::size_t r = begin; r < end; ++r)
            sum[r] = apply_prediction_transform(prediction_transform, init_prediction + sum[r]);
    });
    return sum;
}

// ---- array input

void Model::validate_dense_prediction_arrays(std::size_t rows, std::size_t cols,
                                             std::span<const double> values) const {
    // Shape first, then the model's feature count, then finiteness. The packed walks rely on this
    // last check to route rows the way the trees do.
    check_shape(rows, cols, values.size());
    if (cols != feature_count)
        raise_invalid_input("X has " + std::to_string(cols) + " features, but model expects " +
                            std::to_string(feature_count));
    if (!all_finite(values)) raise_invalid_input("dataset values must be finite");
}

void Model::validate_prediction_arrays(const PredictionArrays& x) const {
    validate_dense_prediction_arrays(x.rows, x.cols, x.values);
    // sparse_offsets and sparse_ids are per-column pairs, so their counts must match.
    if (x.sparse_offsets.size() != x.sparse_ids.size())
        raise_invalid_input("sparse_offsets and sparse_ids must contain the same number of columns");
    if (x.sparse_offsets.empty() && requires_sparse_sets()) raise_invalid_input(kNeedsSparseSets);
    for (std::size_t j = 0; j < x.sparse_offsets.size(); ++j) {
        const std::vector<std::size_t>& offsets = x.sparse_offsets[j];
        const std::string column = std::to_string(j);
        // CSR-style offsets: e.g. offsets 0,2,2,5 for 3 rows give row 0 ids 0..1, row 1 none, and
        // row 2 ids 2..4.
        if (offsets.size() != x.rows + 1)
            raise_invalid_input("sparse_offsets column " + column + " must have rows + 1 entries");
        if (offsets.front() != 0 || offsets.back() != x.sparse_ids[j].size())
            raise_invalid_input("sparse_offsets column " + column + " must span sparse_ids exactly");
        // Starts at 1 so each entry is compared with the one before it. The raise happens inside
        // the checked slice loop.
        for_checked_slices(1, offsets.size(), [&](std::size_t begin, std::size_t end) {
            for (std::size_t i = begin; i < end; ++i)
                if (offsets[i] < offsets[i - 1])
                    raise_invalid_input("sparse_offsets column " + column + " must be non-decreasing");
        });
    }
}

std::vector<double> Model::predict_arrays(const PredictionArrays& x) const {
    validate_prediction_arrays(x);
    // A model whose trees are all leaves skips every walk.
    if (std::optional<double> c = constant_prediction()) return std::vector<double>(x.rows, *c);
    // The stump and flat tables index the row directly; a tree reading beyond the width takes the general
    // walk, which sees such a column as missing.
    if (!requires_sparse_sets() && trees_fit_width(*this, x.cols)) {
        if (std::optional<std::vector<Stump>> stumps = stumps_of(*this))
            return predict_stumps(*this, *stumps, x);
        if (std::optional<FlatTreeEnsemble> e = build_flat_trees())
            return predict_rows_parallel(*e, x.rows, x.cols, x.values);
    }
    return predict_general(*this, x);
}

// Same per-row layout as predict_additive, but read through the array rows.
std::vector<double> Model::predict_additive_arrays(const PredictionArrays& x) const {
    validate_prediction_arrays(x);
    const std::size_t width = trees.size() + 1;
    const std::vector<FlatTree> flat = flat_trees(trees);
    const ArrayRows rows = array_rows(x);
    std::vector<double> out(x.rows * width);
    for_row_blocks(x.rows, kPredictRowGrain, [&](std::size_t begin, std::size_t end) {
        InterruptBudget budget;
        for (std::size_t r = begin; r < end; ++r) {
            budget.spend(flat.size() * kWalkWork);
            double* terms = out.data() + r * width;
            terms[0] = init_prediction;
            for (std::size_t t = 0; t < flat.size(); ++t)
                terms[t + 1] = learning_rate * flat[t].predict(rows, r);
        }
    });
    return out;
}

std::vector<double> predict_rows_parallel(const FlatTreeEnsemble& e, std::size_t rows, std::size_t cols,
                                          std::span<const double> values) {
    check_shape(rows, cols, values.size());
    if (e.required_cols > cols)
        raise_invalid_input("tree uses feature index " + std::to_string(e.required_cols - 1) +
                            ", but the data have " + std::to_string(cols) + " features");
    // Below either minimum, the work is split into row blocks of kFlatRowGrain. Each block applies
    // the transform to its own rows.
    if (rows < kFlatChunkMinRows || e.trees.size() < kFlatChunkMinTrees) {
        std::vector<double> out(rows);
        for_row_blocks(rows, kFlatRowGrain, [&](std::size_t begin, std::size_t end) {
            predict_flat_rows(e, e.init_prediction, values.data(), cols, begin, end, out.data());
            for (std::size_t r = begin; r < end; ++r)
                out[r] = apply_prediction_transform(e.prediction_transform, out[r]);
        });
        return out;
    }
    std::vector<double> out(rows);
    // Rounds up: e.g. 40000 rows make 3 chunks, covering [0,16384), [16384,32768) and
    // [32768,40000).
    const std::size_t chunks = (rows + kFlatChunkRows - 1) / kFlatChunkRows;
    tbb::parallel_for(std::size_t{0}, chunks, [&](std::size_t c) {
        // Checked once per chunk, on top of the budget inside predict_flat_rows.
        check_interrupt();
        const std::size_t begin = c * kFlatChunkRows;
        const std::size_t end = std::min(rows, begin + kFlatChunkRows);
        predict_flat_rows(e, e.init_prediction, values.data(), cols, begin, end, out.data());
    });
    transform_in_place(out, e.prediction_transform);
    return out;
}

} // namespace zandrel::core
