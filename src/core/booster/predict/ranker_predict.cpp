/*
 * Computes ranker scores for a feature matrix along one of three paths. predict uses the backend
 * stored in the training config when there is one and otherwise goes straight to the CPU path.
 * predict_with_selection hands large enough work to an accelerator and sends the rest to
 * predict_cpu. predict_cpu uses a kept flat ensemble when one fits the matrix; otherwise it
 * evaluates each tree over the whole dataset and accumulates the outputs scaled by the learning
 * rate. The accelerated path lays out one float row per input row and sums each row with a dense
 * layer. predict_with_groups scores the rows, then hands the scores to ranking_metrics.
 */
#include "core/booster/model/ranker_model.h"

#include "core/booster/model/model.h"
#include "core/booster/predict/predict_rows.h"

#include "accelerator/error.h"
#include "accelerator/kernels.h"
#include "base/interrupt.h"
#include "core/data/checked_loops.h"
#include "core/data/matrix.h"
#include "core/error.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <string>

namespace zandrel::core {
namespace {

constexpr std::size_t kRowGrain = 1024;
constexpr std::size_t kFlatRowGrain = 256;
// Threshold on rows × (trees + 1) cells. For example, 1000 rows and 15 trees give 16000 cells and
// stay on the CPU, while 1024 rows and 15 trees give exactly 16384 and may be accelerated.
constexpr std::uint64_t kAcceleratedSize = 16384;

// Calls body once per row index, with one interrupt check per block of at most kRowGrain rows.
// Unlike core::for_row_blocks it has no serial shortcut for small inputs. Each index is visited by
// exactly one block, so the writes to a row never race.
template <class F> void for_row_blocks(std::size_t rows, F&& body) {
    tbb::parallel_for(
        tbb::blocked_range<std::size_t>(0, rows, kRowGrain),
        [&](const tbb::blocked_range<std::size_t>& r) {
            check_interrupt();
            for (std::size_t i = r.begin(); i < r.end(); ++i)
                body(i);
        },
        tbb::simple_partitioner());
}

// The +1 counts the initial-score column. The 128-bit product cannot wrap even for huge rows and
// trees. A model with no trees, or a backend named "cpu", always stays on the CPU.
bool accelerate(std::size_t rows, std::size_t trees, const accelerator::BackendSelection& selection) {
    if (trees == 0 || selection.selected == "cpu") return false;
    const unsigned __int128 cells =
        static_cast<unsigned __int128>(rows) * (static_cast<unsigned __int128>(trees) + 1);
    return cells >= kAcceleratedSize;
}

} // namespace

// A tree with a list-valued sparse split makes the model unflattenable, and without a kept
// ensemble it also needs sparse_sets.
bool RankerModel::requires_sparse_sets() const {
    for (const Tree& tree : trees)
        if (contains_sparse_list_split(tree.root)) return true;
    return false;
}

// Returns nullopt if any tree needs sparse sets or append_flat_tree rejects any tree, so a partial
// ensemble is never returned.
std::optional<FlatTreeEnsemble> RankerModel::build_flat_trees() const {
    if (requires_sparse_sets()) return std::nullopt;
    FlatTreeEnsemble e;
    e.init_prediction = init_score;
    e.learning_rate = learning_rate;
    e.trees.reserve(trees.size());
    for (const Tree& tree : trees)
        if (!append_flat_tree(tree, e)) return std::nullopt;
    return e;
}

void RankerModel::validate_prediction_input(const FeatureMatrix& x, const FlatTreeEnsemble* kept) const {
    if (x.cols() != feature_count)
        raise_invalid_input("X has " + std::to_string(x.cols()) + " features, but model expects " +
                            std::to_string(feature_count));
    if (kept == nullptr && requires_sparse_sets() && x.sparse_sets().empty())
        raise_invalid_input("prediction requires sparse_sets for a model with list-valued sparse splits");
}

std::vector<double> RankerModel::predict_cpu(const FeatureMatrix& x, const FlatTreeEnsemble* kept) const {
    validate_prediction_input(x, kept);
    const std::size_t n = x.rows();
    // Tree outputs summed from zero in tree order, then added to the initial score.
    std::vector<double> sums(n, 0.0);
    // The flat path is taken only when the kept ensemble's required columns fit in x; otherwise
    // the code falls back to the per-tree path.
    if (kept != nullptr && kept->required_cols <= x.cols()) {
        core::for_row_blocks(n, kFlatRowGrain, [&](std::size_t begin, std::size_t end) {
            // The start value 0.0 makes the flat kernel sum only tree outputs. The initial score
            // is then added afterwards, the same order as the per-tree path below.
            add_flat_ensemble_rows(*kept, 0.0, x.values().data(), x.cols(), begin, end, sums.data());
            for (std::size_t i = begin; i < end; ++i)
                sums[i] = init_score + sums[i];
        });
        return sums;
    }
    // Trees are applied in order and each row is touched by one block per pass, so a row's
    // floating-point sum has the same order on every run.
    for (const Tree& tree : trees) {
        const std::vector<double> outputs = predict_dataset(tree, x);
        for_row_blocks(n, [&](std::size_t i) { sums[i] += outputs[i] * learning_rate; });
    }
    for_row_blocks(n, [&](std::size_t i) { sums[i] = init_score + sums[i]; });
    return sums;
}

std::vector<double> RankerModel::predict_with_selection(const FeatureMatrix& x,
                                                        const accelerator::BackendSelection& selection,
                                                        const FlatTreeEnsemble* kept) const {
    validate_prediction_input(x, kept);
    const std::size_t n = x.rows();
    const std::size_t t = trees.size();
    if (!accelerate(n, t, selection)) return predict_cpu(x, kept);

    // Column 0 of each row holds the initial score and column k + 1 holds learning_rate × output
    // of tree k. With 3 trees, each row has 4 floats.
    const std::size_t width = t + 1;
    std::vector<float> terms(n * width);
    for_row_blocks(n, [&](std::size_t i) { terms[i * width] = static_cast<float>(init_score); });
    for (std::size_t k = 0; k < t; ++k) {
        const std::vector<double> outputs = predict_dataset(trees[k], x);
        for_row_blocks(n, [&](std::size_t i) {
            terms[i * width + k + 1] = static_cast<float>(learning_rate * outputs[i]);
        });
    }
    // All-ones weights and a zero bias make the single output per row the plain sum of that row's
    // terms.
    const std::vector<float> ones(width, 1.0f);
    const std::vector<float> bias(1, 0.0f);
    std::vector<float> sums;
    try {
        sums = accelerator::dense_layer(selection, accelerator::RowSet<float>::rectangular(terms, n, width),
                                        ones, bias);
    } catch (const accelerator::AcceleratorError& e) {
        // Accelerator failures surface as CoreError with the same message.
        throw CoreError(std::string(e.what()));
    }
    // The dense layer's float results are widened to double, one per row.
    return first_outputs(sums, 1);
}

std::vector<double> RankerModel::predict(const FeatureMatrix& x, const FlatTreeEnsemble* kept) const {
    if (training_config && training_config->backend)
        return predict_with_selection(x, *training_config->backend, kept);
    return predict_cpu(x, kept);
}

RankingMetrics predict_with_groups(const RankerModel& model, const FeatureMatrix& x,
                                   std::span<const double> targets,
                                   std::span<const std::uint64_t> group_sizes) {
    const std::vector<double> scores = model.predict(x);
    return ranking_metrics(targets, scores, group_sizes);
}

// Keeps element 0 of each width-long row; a trailing partial row is dropped by the integer
// division. For example, 10 floats with width 3 give 3 outputs, read from indices 0, 3 and 6. A
// width of 0 yields an empty vector.
std::vector<double> first_outputs(std::span<const float> rows, std::size_t width) {
    if (width == 0) return {};
    std::vector<double> out(rows.size() / width);
    for_checked_slices(0, out.size(), [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i)
            out[i] = rows[i * width];
    });
    return out;
}

} // namespace zandrel::core
