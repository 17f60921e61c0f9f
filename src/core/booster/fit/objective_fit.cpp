/*
 * Shared steps of the classifier and ranker fits. The setting checks raise invalid input and need
 * nothing but the dense column count. newton_targets turns one output's gradient pairs into a
 * weighted least-squares problem. The multiclass helpers take softmax probabilities from the
 * selected backend and then build gradients or log-loss on the host. Pairs are laid out row-major
 * with `outputs` entries per row, so a single-output fit passes outputs 1 and k 0.
 */
#include "core/booster/fit/objective_fit.h"

#include "base/interrupt.h"
#include "core/booster/model/classifier_model.h"
#include "core/data/checked_loops.h"
#include "core/error.h"

#include <algorithm>
#include <cmath>
#include <string>

namespace zandrel::core {
namespace {

// Comparisons with NaN are false, so NaN fails here, as do infinities and negatives; -0.0 passes
// because -0.0 >= 0.0.
bool finite_non_negative(double v) {
    return std::isfinite(v) && v >= 0.0;
}

} // namespace

void validate_objective_fit_settings(const ObjectiveFitSettings& s, std::size_t dense_cols) {
    if (s.n_estimators == 0) raise_invalid_input("n_estimators must be positive");
    // isfinite already turns away NaN and infinities; the second test then rejects zero and every
    // negative, -0.0 included.
    if (!std::isfinite(s.learning_rate) || !(s.learning_rate > 0.0))
        raise_invalid_input("learning_rate must be positive and finite");
    if (s.min_samples_leaf == 0) raise_invalid_input("min_samples_leaf must be positive");
    if (!finite_non_negative(s.min_gain)) raise_invalid_input("min_gain must be finite and non-negative");
    if (!finite_non_negative(s.constant_lambda_l2))
        raise_invalid_input("constant_lambda_l2 must be finite and non-negative");
    if (!finite_non_negative(s.linear_lambda_l2))
        raise_invalid_input("linear_lambda_l2 must be finite and non-negative");
    if (!finite_non_negative(s.fuzzy_bandwidth))
        raise_invalid_input("fuzzy_bandwidth must be finite and non-negative");
    // Each index must be below dense_cols, so an index equal to the column count is already
    // rejected; an empty list passes.
    for (std::uint64_t f : s.linear_leaf_features)
        if (f >= dense_cols)
            raise_invalid_input("linear_leaf_features contains an out-of-range feature index");
}

void validate_fit_leaf_smoothing(const GraphLeafSmoothing& smoothing, std::size_t rows,
                                 LeafPredictorKind leaf_predictor, bool fuzzy) {
    // The smoothing's own checks run first, so its errors come before the leaf-kind and routing
    // ones.
    smoothing.validate(rows);
    if (leaf_predictor != LeafPredictorKind::Constant)
        raise_invalid_input("graph_leaf_smoothing requires constant leaves");
    if (fuzzy) raise_invalid_input("graph_leaf_smoothing requires hard routing");
}

NewtonTargets newton_targets(std::span<const GradientPair> pairs, std::size_t outputs, std::size_t k) {
    // Rows come from integer division, so trailing pairs that don't fill a row are ignored, and
    // outputs 0 gives empty vectors instead of dividing by zero; e.g. 10 pairs with outputs 3 give
    // 3 rows, reading pairs k, 3+k and 6+k.
    const std::size_t rows = outputs == 0 ? 0 : pairs.size() / outputs;
    NewtonTargets out{std::vector<double>(rows), std::vector<double>(rows)};
    for_checked_slices(0, rows, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            const GradientPair& p = pairs[i * outputs + k];
            // The floor keeps the division finite: a hessian of 0 becomes 1e-12, so gradient 0.5
            // gives target -5e11 with weight 1e-12, a row that barely counts in the weighted fit.
            const double h = p.hessian > 1e-12 ? p.hessian : 1e-12;
            out.targets[i] = -p.gradient / h;
            out.weights[i] = h;
        }
    });
    return out;
}

bool multiclass_on_backend(const accelerator::BackendSelection& selection, std::size_t rows,
                           std::size_t classes) {
    // Only the exact selection "cpu" keeps the softmax on the host, whatever the size.
    if (selection.selected == "cpu") return false;
    // The product is taken in 128 bits so it cannot wrap; e.g. 4096 rows of 4 classes is exactly
    // 16384 cells and goes to the device, 4095 rows do not.
    const unsigned __int128 cells = static_cast<unsigned __int128>(rows) * classes;
    return cells >= 16384;
}

std::vector<GradientPair> multiclass_gradients_on_backend(const accelerator::BackendSelection& selection,
                                                          std::span<const double> raw,
                                                          std::span<const double> targets,
                                                          std::span<const double> weights,
                                                          std::size_t classes) {
    const std::vector<float> p = classifier_softmax_on_backend(selection, raw, classes);
    // Rows are the fewest any input covers, so a short probability or weight vector shortens the
    // result instead of being read past its end.
    const std::size_t rows =
        std::min({targets.size(), weights.size(), classes == 0 ? 0 : p.size() / classes});
    std::vector<GradientPair> out(rows * classes);
    InterruptBudget budget;
    for (std::size_t i = 0; i < rows; ++i) {
        budget.spend(classes);
        const auto label = static_cast<std::size_t>(targets[i]);
        for (std::size_t c = 0; c < classes; ++c) {
            const double q = p[i * classes + c];
            // Softmax cross-entropy derivatives scaled by the row weight w: gradient w(q - [c is
            // the label]), hessian w q(1 - q); e.g. w 2 and q 0.25 on the true class give (-1.5,
            // 0.375).
            out[i * classes + c] = {weights[i] * (q - (c == label ? 1.0 : 0.0)), weights[i] * q * (1.0 - q)};
        }
    }
    return out;
}

ObjectiveMetric multiclass_logloss_on_backend(const accelerator::BackendSelection& selection,
                                              std::span<const double> raw, std::span<const double> targets,
                                              std::size_t classes) {
    const std::vector<float> p = classifier_softmax_on_backend(selection, raw, classes);
    const std::size_t n = targets.size();
    const std::size_t rows = std::min(n, classes == 0 ? 0 : p.size() / classes);
    double sum = 0.0;
    for_checked_slices(0, rows, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            const double q = p[i * classes + static_cast<std::size_t>(targets[i])];
            // Clamping to [1e-15, 1] keeps every term finite: a probability of 0 adds about 34.5
            // instead of infinity.
            sum += -std::log(std::min(1.0, std::max(q, 1e-15)));
        }
    });
    // The sum is divided by the target count n, and no targets give 0 instead of NaN.
    return {"logloss", n == 0 ? 0.0 : sum / static_cast<double>(n)};
}

} // namespace zandrel::core
