/*
 * Turns a classifier's boosted trees into raw margins, class probabilities and labels. Margins
 * come from one of three paths: prebuilt flat ensembles evaluated in row blocks, a tree-by-tree
 * CPU walk, or a device dense layer that sums each row's stacked terms per margin. Probabilities
 * apply a sigmoid (giving two columns) or a softmax to each margin row; the softmax runs on the
 * device for large multiclass inputs. Labels take the argmax of each probability row and look it
 * up in class_values. A backend recorded in training_config steers decision_function and
 * predict_proba; without one the CPU is used.
 */
#include "core/booster/model/classifier_model.h"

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

#include <array>
#include <bit>
#include <limits>
#include <string>

namespace zandrel::core {
namespace {

// for_row_blocks below works in blocks of at most 1024 rows; the flat path uses smaller blocks of
// 256; 16384 is the amount of work at which device paths are taken.
constexpr std::size_t kRowGrain = 1024;
constexpr std::size_t kFlatRowGrain = 256;
constexpr std::uint64_t kAcceleratedSize = 16384;

std::int64_t total_order_key(double x) noexcept {
    const auto bits = std::bit_cast<std::int64_t>(x);
    // bits >> 63 is all ones for a negative double, so shifting it right once as unsigned yields
    // INT64_MAX, and the XOR flips every bit but the sign, reversing the order of negatives;
    // non-negatives are unchanged. Example: -0.0 gives -1 and +0.0 gives 0.
    return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}

// a * b * c >= limit, an overflowing product counting as large.
bool reaches(std::uint64_t a, std::uint64_t b, std::uint64_t c, std::uint64_t limit) {
    // a × b is checked in 128 bits first; once it fits in 64 bits, multiplying by c cannot exceed
    // 128 bits. Example: 1000 rows, width 15 and d = 3 give 45000 ≥ 16384.
    unsigned __int128 p = static_cast<unsigned __int128>(a) * b;
    if (p >> 64) return true;
    p *= c;
    return (p >> 64) != 0 || static_cast<std::uint64_t>(p) >= limit;
}

template <class F> void for_row_blocks(std::size_t rows, F&& body) {
    // simple_partitioner splits down to the 1024-row grain, so interrupts are checked once per
    // block of at most 1024 rows.
    tbb::parallel_for(
        tbb::blocked_range<std::size_t>(0, rows, kRowGrain),
        [&](const tbb::blocked_range<std::size_t>& r) {
            check_interrupt();
            for (std::size_t i = r.begin(); i < r.end(); ++i)
                body(i);
        },
        tbb::simple_partitioner());
}

[[noreturn]] void rethrow_accelerator(const accelerator::AcceleratorError& e) {
    throw CoreError(std::string(e.what()));
}

} // namespace

std::size_t argmax_index(std::span<const double> row) noexcept {
    std::size_t best = 0;
    // Because of ≥, ties go to the later index, so [0.2, 0.5, 0.5] gives 2. A positive NaN
    // outranks every number, and an empty row gives 0.
    for (std::size_t i = 1; i < row.size(); ++i)
        if (total_order_key(row[i]) >= total_order_key(row[best])) best = i;
    return best;
}

double argmax_class(std::span<const double> row, std::span<const double> class_values) {
    const std::size_t index = argmax_index(row);
    // This also refuses an empty class_values, since index 0 is then out of range.
    if (index >= class_values.size())
        raise_invalid_input("classifier has " + std::to_string(class_values.size()) +
                            " class_values, but prediction needs " + std::to_string(row.size()));
    return class_values[index];
}

std::vector<double> transform_margin_row(OutputTransform transform, std::span<const double> row) {
    switch (transform) {
    case OutputTransform::Identity:
        return {row.begin(), row.end()};
    case OutputTransform::Sigmoid: {
        // Binary rows use only the first margin and yield [1 − p, p]; margin 0 gives [0.5, 0.5],
        // and so does an empty row.
        const double p = row.empty() ? 0.5 : sigmoid(row[0]);
        return {1.0 - p, p};
    }
    // Softmax, and any value outside the three cases, falls through to a row softmax on a copy.
    case OutputTransform::Softmax:
        break;
    }
    std::vector<double> out(row.begin(), row.end());
    row_softmax(out);
    return out;
}

std::vector<float> classifier_softmax_on_backend(const accelerator::BackendSelection& selection,
                                                 std::span<const double> raw, std::size_t classes) {
    const std::size_t rows = classes == 0 ? 0 : raw.size() / classes;
    // CSR offsets are r × classes for r = 0 … rows; for example, 2 rows of 3 classes give 0, 3, 6.
    // Each offset must fit in 32 bits, or the call throws before anything is sent to the device.
    std::vector<std::uint32_t> offsets(rows + 1);
    for_checked_slices(0, rows + 1, [&](std::size_t begin, std::size_t end) {
        for (std::size_t r = begin; r < end; ++r) {
            const unsigned __int128 offset = static_cast<unsigned __int128>(r) * classes;
            if (offset > std::numeric_limits<std::uint32_t>::max())
                raise_invalid_input("classifier softmax tensor exceeds u32 indexing");
            offsets[r] = static_cast<std::uint32_t>(offset);
        }
    });
    // Margins are narrowed to float for the device, so the probabilities carry float rounding.
    const std::vector<float> values(raw.begin(), raw.end());
    try {
        return accelerator::csr_row_softmax(selection, offsets, values);
    } catch (const accelerator::AcceleratorError& e) {
        rethrow_accelerator(e);
    }
}

// ---- the model

std::size_t ClassifierModel::margin_count() const noexcept {
    return objective == ClassificationObjective::MulticlassLogLoss ? class_values.size() : 1;
}

OutputTransform ClassifierModel::output_transform() const noexcept {
    return objective == ClassificationObjective::MulticlassLogLoss ? OutputTransform::Softmax
                                                                   : OutputTransform::Sigmoid;
}

std::size_t ClassifierModel::probability_count() const noexcept {
    return objective == ClassificationObjective::MulticlassLogLoss ? class_values.size() : 2;
}

bool ClassifierModel::requires_sparse_sets() const {
    // True if any tree of any round contains a list-valued sparse split; such models need
    // sparse_sets at prediction and get no flat margins.
    for (const auto& round : trees)
        for (const Tree& tree : round)
            if (contains_sparse_list_split(tree.root)) return true;
    return false;
}

void ClassifierModel::validate_rounds() const {
    // Each round must hold one tree per initial margin, since tree k of a round adds to margin k.
    for (std::size_t r = 0; r < trees.size(); ++r)
        if (trees[r].size() != init_margins.size())
            raise_invalid_input("classifier round " + std::to_string(r) + " holds " +
                                std::to_string(trees[r].size()) + " trees, but the model has " +
                                std::to_string(init_margins.size()) + " init_margins");
}

void ClassifierModel::validate_prediction_input(const FeatureMatrix& x, const FlatMargins* kept) const {
    if (x.cols() != feature_count)
        raise_invalid_input("X has " + std::to_string(x.cols()) + " features, but model expects " +
                            std::to_string(feature_count));
    // A prebuilt FlatMargins skips the sparse_sets requirement; build_flat_margins returns none
    // for models that would need it.
    if (kept == nullptr && requires_sparse_sets() && x.sparse_sets().empty())
        raise_invalid_input("prediction requires sparse_sets for a model with list-valued sparse splits");
}

std::optional<FlatMargins> ClassifierModel::build_flat_margins() const {
    const std::size_t d = init_margins.size();
    // Any ragged round, a list-valued sparse split, or a tree that append_flat_tree refuses yields
    // nullopt, so callers fall back to the tree walk.
    for (const auto& round : trees)
        if (round.size() != d) return std::nullopt;
    if (requires_sparse_sets()) return std::nullopt;
    // One ensemble per margin: margin k holds tree k of every round in round order, with the
    // model's initial margin and learning rate.
    FlatMargins margins(d);
    for (std::size_t k = 0; k < d; ++k) {
        FlatTreeEnsemble& e = margins[k];
        e.init_prediction = init_margins[k];
        e.learning_rate = learning_rate;
        e.trees.reserve(trees.size());
        for (const auto& round : trees)
            if (!append_flat_tree(round[k], e)) return std::nullopt;
    }
    return margins;
}

std::vector<double> ClassifierModel::cpu_margins(const FeatureMatrix& x, const FlatMargins* kept) const {
    validate_rounds();
    const std::size_t d = init_margins.size();
    const std::size_t n = x.rows();
    std::vector<double> margins(n * d);
    // Flat margins are used only when they cover exactly d margins and every ensemble's required
    // columns exist in x; otherwise the slower walk below runs.
    bool flat = kept != nullptr && kept->size() == d;
    for (std::size_t k = 0; flat && k < d; ++k)
        flat = (*kept)[k].required_cols <= x.cols();
    if (flat) {
        // Per margin the same sum as below: the initial margin, then each round's scaled output in order.
        // Each row's sums are its own, so the blocks may be small.
        const std::size_t cols = x.cols();
        core::for_row_blocks(n, kFlatRowGrain, [&](std::size_t begin, std::size_t end) {
            // One scratch buffer per block, reused for each margin; the block's rows are read from
            // x's contiguous values starting at row begin, cols values per row.
            std::vector<double> sums(end - begin);
            for (std::size_t k = 0; k < d; ++k) {
                if (k > 0) check_interrupt(); // every margin walks all its trees
                add_flat_ensemble_rows((*kept)[k], init_margins[k], x.values().data() + begin * cols, cols, 0,
                                       end - begin, sums.data());
                for (std::size_t i = begin; i < end; ++i)
                    margins[i * d + k] = sums[i - begin];
            }
        });
        return margins;
    }
    // Every row starts from the initial margins, with d values copied into its slice.
    for_row_blocks(
        n, [&](std::size_t i) { std::copy(init_margins.begin(), init_margins.end(), &margins[i * d]); });
    // Tree by tree in round order: each margin adds its terms in the same order as a row-by-row walk.
    for (const auto& round : trees)
        for (std::size_t k = 0; k < round.size(); ++k) {
            const std::vector<double> outputs = predict_dataset(round[k], x);
            for_row_blocks(n, [&](std::size_t i) {
                // Example with learning rate 0.1, initial margin 0.2 and two rounds outputting 1
                // and −2: the margin becomes 0.2 + 0.1, then 0.3 + (−0.2), which is 0.1.
                margins[i * d + k] = learning_rate * outputs[i] + margins[i * d + k];
            });
        }
    return margins;
}

std::vector<double> ClassifierModel::raw_margins_with_backend(const FeatureMatrix& x,
                                                              const accelerator::BackendSelection& selection,
                                                              const FlatMargins* kept) const {
    validate_prediction_input(x, kept);
    validate_rounds();
    const std::size_t d = init_margins.size();
    const std::size_t t = trees.size();
    const std::size_t n = x.rows();
    const bool accelerate =
        selection.selected != "cpu" && t > 0 && d > 0 && (reaches(n, (t + 1) * d, d, kAcceleratedSize));
    if (!accelerate) return cpu_margins(x, kept);

    // Per row (T + 1) D terms: the initial margins, then every tree's scaled output, summed per margin by a
    // dense layer of stacked identity blocks.
    const std::size_t width = (t + 1) * d;
    // Example with d = 2 and T = 1: the width is 4 and a row's terms are [i0, i1, lr·a0, lr·a1];
    // column (r + 1)d + k holds round r's tree k.
    std::vector<float> terms(n * width);
    for_row_blocks(n, [&](std::size_t i) {
        for (std::size_t k = 0; k < d; ++k)
            terms[i * width + k] = static_cast<float>(init_margins[k]);
    });
    for (std::size_t r = 0; r < t; ++r)
        for (std::size_t k = 0; k < d; ++k) {
            const std::vector<double> outputs = predict_dataset(trees[r][k], x);
            const std::size_t column = (r + 1) * d + k;
            for_row_blocks(n, [&](std::size_t i) {
                terms[i * width + column] = static_cast<float>(learning_rate * outputs[i]);
            });
        }
    // Stacked d × d identities: weight row j·d + c has a 1 in column c, so output c sums every
    // term of margin c; with d = 2, rows 0 and 2 feed column 0. Float terms and sums make these
    // margins differ slightly from the CPU path's doubles.
    std::vector<float> weights(width * d, 0.0f);
    for (std::size_t j = 0; j <= t; ++j)
        for (std::size_t c = 0; c < d; ++c)
            weights[(j * d + c) * d + c] = 1.0f;
    const std::vector<float> bias(d, 0.0f);
    std::vector<float> sums;
    try {
        sums = accelerator::dense_layer(selection, accelerator::RowSet<float>::rectangular(terms, n, width),
                                        weights, bias);
    } catch (const accelerator::AcceleratorError& e) {
        rethrow_accelerator(e);
    }
    return {sums.begin(), sums.end()};
}

std::vector<double> ClassifierModel::decision_function(const FeatureMatrix& x,
                                                       const FlatMargins* kept) const {
    // With a recorded backend, validation happens inside raw_margins_with_backend; otherwise it
    // runs here before the CPU margins.
    if (training_config && training_config->backend)
        return raw_margins_with_backend(x, *training_config->backend, kept);
    validate_prediction_input(x, kept);
    return cpu_margins(x, kept);
}

std::vector<double> ClassifierModel::predict_proba(const FeatureMatrix& x, const FlatMargins* kept) const {
    if (training_config && training_config->backend)
        return predict_proba_with_backend(x, *training_config->backend, kept);
    // A caller's flat margins reach raw_margins_with_backend only through this explicit CPU
    // selection; the name-based path below passes none.
    if (kept != nullptr)
        return predict_proba_with_backend(x, accelerator::BackendSelection{"cpu", "cpu", {"cpu"}}, kept);
    return predict_proba_with_backend_name(x, "cpu");
}

std::vector<double> ClassifierModel::predict_proba_with_backend_name(const FeatureMatrix& x,
                                                                     std::string_view name) const {
    using Op = accelerator::AcceleratorOperation;
    const bool multiclass = objective == ClassificationObjective::MulticlassLogLoss;
    // Multiclass asks for both the dense layer and the device softmax, while binary takes only the
    // first of the two operations.
    const std::array<Op, 2> ops = {Op::Dense, Op::CsrRowSoftmax};
    accelerator::BackendSelection selection;
    try {
        selection = accelerator::select_backend_for_operations(
            name, std::span<const Op>(ops).first(multiclass ? 2 : 1));
    } catch (const accelerator::AcceleratorError& e) {
        rethrow_accelerator(e);
    }
    return predict_proba_with_backend(x, selection);
}

std::vector<double> ClassifierModel::predict_proba_with_backend(
    const FeatureMatrix& x, const accelerator::BackendSelection& selection, const FlatMargins* kept) const {
    const bool multiclass = objective == ClassificationObjective::MulticlassLogLoss;
    // Checked before any margins are computed, so a multiclass model with fewer than two classes
    // does no work.
    if (multiclass && class_values.size() < 2)
        raise_invalid_input("multiclass_logloss requires at least two classes");
    const std::vector<double> margins = raw_margins_with_backend(x, selection, kept);
    const std::size_t d = init_margins.size();
    const std::size_t n = x.rows();
    // A softmax row names one class per margin; more margins than labels could name no class.
    if (multiclass && d != class_values.size())
        raise_invalid_input("classifier has " + std::to_string(d) + " init_margins, but " +
                            std::to_string(class_values.size()) + " class_values");
    if (!multiclass && d == 0) raise_invalid_input("classifier has no init_margins");

    // Large multiclass inputs take the device softmax and return float-precision probabilities;
    // binary always uses the CPU transform below.
    if (multiclass && selection.selected != "cpu" && reaches(n, d, 1, kAcceleratedSize)) {
        const std::vector<float> p = classifier_softmax_on_backend(selection, margins, d);
        return {p.begin(), p.end()};
    }
    // Binary output has two columns per row whatever d is; multiclass has one column per class.
    const std::size_t out_width = probability_count();
    std::vector<double> out(n * out_width);
    const OutputTransform transform = output_transform();
    for_row_blocks(n, [&](std::size_t i) {
        const std::vector<double> row =
            transform_margin_row(transform, std::span<const double>(margins).subspan(i * d, d));
        std::copy(row.begin(), row.end(), &out[i * out_width]);
    });
    return out;
}

std::vector<double> ClassifierModel::predict(const FeatureMatrix& x, const FlatMargins* kept) const {
    const std::vector<double> probabilities = predict_proba(x, kept);
    // Binary rows are [1 − p, p], so p = 0.5 ties to index 1 and the label class_values[1].
    const std::size_t width = probability_count();
    const std::size_t n = x.rows();
    std::vector<double> labels(n);
    for_checked_slices(0, n, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i)
            labels[i] = argmax_class(std::span<const double>(probabilities).subspan(i * width, width),
                                     class_values);
    });
    return labels;
}

} // namespace zandrel::core
