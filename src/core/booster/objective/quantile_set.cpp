/*
 * Fits one booster member per quantile level and turns the members' per-row predictions into
 * non-crossing QuantilePrediction rows. fit validates levels and targets, selects a backend once
 * and stores it in the set, then fits the members in parallel or one by one. predict reuses that
 * stored selection: either each member predicts on the CPU and its values are scattered into a
 * row-major rows × members matrix, or every member's additive terms are laid side by side and
 * summed per member by one device dense layer. Both paths end in assemble_quantile_predictions,
 * which validates each row against the levels.
 */
#include "core/booster/objective/quantile_set.h"

#include "accelerator/error.h"
#include "accelerator/kernels.h"
#include "base/interrupt.h"
#include "base/parallel_tasks.h"
#include "core/booster/fit/fit.h"
#include "core/booster/objective/interval_metrics.h"
#include "core/data/checked_loops.h"
#include "core/data/matrix.h"
#include "core/error.h"

#include <tbb/parallel_for.h>

#include <cmath>
#include <exception>
#include <limits>

namespace zandrel::core {
namespace {

// Keeps the accelerator's message but raises it as CoreError, so accelerator failures reach
// callers as the core error type.
[[noreturn]] void rethrow_accelerator(const accelerator::AcceleratorError& e) {
    throw CoreError(std::string(e.what()));
}

// Both prediction paths call this first, so an empty set fails with this message before any member
// is asked to predict.
void require_members(const QuantileRegressorSet& set) {
    if (set.models.empty()) raise_invalid_input("quantile regressor set must contain at least one model");
}

// What building one row's prediction costs beside its values (its two lists).
constexpr std::uint64_t kRowWork = 32;

// K x R x C reaches 16384, with R x C saturating and an overflowing product with K counting as large.
bool large_enough(std::size_t k, std::size_t rows, std::size_t terms) {
    // R × C is formed in 128 bits and clamped to the 64-bit maximum, so multiplying by K again in
    // 128 bits cannot overflow. Example: K = 3, R = 100, C = 60 gives 6000, then 18000 ≥ 16384, so
    // the device path is allowed; K = 0 always gives false.
    const unsigned __int128 rc = static_cast<unsigned __int128>(rows) * terms;
    const std::uint64_t saturated = rc > std::numeric_limits<std::uint64_t>::max()
                                        ? std::numeric_limits<std::uint64_t>::max()
                                        : static_cast<std::uint64_t>(rc);
    return static_cast<unsigned __int128>(k) * saturated >= 16384;
}

} // namespace

// The checks run in this order, so bad levels are reported before values, and a non-finite value
// before a length mismatch; the result owns copies of both spans.
QuantilePrediction QuantilePrediction::make(std::span<const double> quantiles,
                                            std::span<const double> values) {
    validate_quantile_levels(quantiles);
    for_each_checked(values, [](double v) {
        if (!std::isfinite(v)) raise_invalid_input("values must contain only finite values");
    });
    if (quantiles.size() != values.size())
        raise_invalid_input("quantiles and values must have the same length");
    return {{quantiles.begin(), quantiles.end()}, {values.begin(), values.end()}};
}

std::vector<QuantilePrediction> assemble_quantile_predictions(std::span<const double> levels,
                                                              std::span<const double> row_major,
                                                              std::size_t member_count) {
    // member_count is the divisor below, so zero is refused before the division.
    if (member_count == 0) raise_invalid_input("quantile regressor set must contain at least one model");
    // Integer division drops a trailing partial row: 7 values with 3 members give 2 rows, and the
    // seventh value is ignored.
    const std::size_t rows = row_major.size() / member_count;
    std::vector<QuantilePrediction> out;
    out.reserve(rows);
    InterruptBudget budget;
    for (std::size_t r = 0; r < rows; ++r) {
        // Charges each row a fixed cost plus two units per member to the interrupt budget.
        budget.spend(kRowWork + 2 * member_count);
        // Row r is the member_count-wide slice starting at r × member_count; make then refuses the
        // row if the levels' count differs from the values' count or any value is not finite.
        const std::vector<double> values =
            non_crossing_quantiles(row_major.subspan(r * member_count, member_count));
        out.push_back(QuantilePrediction::make(levels, values));
    }
    return out;
}

QuantileRegressorSet QuantileRegressorSet::fit(const FeatureMatrix& x, std::span<const double> y,
                                               std::optional<std::span<const double>> sample_weight,
                                               const BoosterConfig& base, std::span<const double> levels,
                                               std::string_view requested_backend) {
    // All input checks come before backend selection, so bad levels, a row-count mismatch or a
    // non-finite target are reported even when the backend request would also fail.
    validate_quantile_levels(levels);
    if (x.rows() != y.size()) raise_invalid_input("X row count must match y length");
    for_each_checked(y, [](double t) {
        if (!std::isfinite(t)) raise_invalid_input("targets must be finite");
    });
    accelerator::BackendSelection selection;
    try {
        selection = accelerator::select_backend_for_operation(requested_backend,
                                                              accelerator::AcceleratorOperation::Dense);
    } catch (const accelerator::AcceleratorError& e) {
        rethrow_accelerator(e);
    }

    // One slot per level, indexed like levels, so parallel tasks write disjoint elements and the
    // finished set keeps level order whatever order the fits finish in.
    std::vector<std::optional<Model>> members(levels.size());
    auto fit_one = [&](std::size_t k) {
        members[k] = fit_quantile_member(base, levels[k], requested_backend, x, y, sample_weight);
    };
    if (selection.selected == "cpu") {
        // The lowest failing level's refusal is the one reported; running out of memory stops every level.
        run_indexed_tasks(levels.size(), fit_one);
    } else {
        // Non-CPU selections fit members one at a time, checking for an interrupt before each
        // level.
        for (std::size_t k = 0; k < levels.size(); ++k) {
            check_interrupt();
            fit_one(k);
        }
    }

    QuantileRegressorSet set;
    set.quantiles.assign(levels.begin(), levels.end());
    set.models.reserve(members.size());
    // Reached only after every fit_one has returned, so each slot holds a model to move out.
    for (std::optional<Model>& m : members)
        set.models.push_back(std::move(*m));
    // The selection made for fitting is recorded, so predict reuses it without selecting again.
    set.backend = std::move(selection);
    return set;
}

std::vector<QuantilePrediction> QuantileRegressorSet::predict_cpu(const FeatureMatrix& x) const {
    require_members(*this);
    const std::size_t k = models.size();
    const std::size_t n = x.rows();
    // Row-major rows × members: member m's prediction for row i lands at i × k + m; for example, k
    // = 3 puts row 2 of member 1 at index 7.
    std::vector<double> row_major = filled_vector(n * k, 0.0);
    for (std::size_t m = 0; m < k; ++m) {
        // Each member predicts all rows on the CPU before its column is scattered, so the members
        // run one after another.
        const std::vector<double> p = models[m].predict_with_backend_name(x, "cpu");
        for_checked_slices(0, n, [&](std::size_t begin, std::size_t end) {
            for (std::size_t i = begin; i < end; ++i)
                row_major[i * k + m] = p[i];
        });
    }
    return assemble_quantile_predictions(quantiles, row_major, k);
}

std::vector<QuantilePrediction> QuantileRegressorSet::predict(const FeatureMatrix& x) const {
    // A set with no recorded backend always predicts on the CPU.
    if (!backend) return predict_cpu(x);
    require_members(*this);
    const std::size_t k = models.size();
    const std::size_t n = x.rows();
    // c counts one column per tree plus one more for each member, matching the per-row width with
    // which predict_additive's output is indexed below.
    std::size_t c = 0;
    bool untransformed = true;
    for (const Model& m : models) {
        c += m.trees.size() + 1;
        untransformed = untransformed && m.prediction_transform == PredictionTransform::Identity;
    }
    // The device only sums terms, so a CPU selection, any member with a non-identity prediction
    // transform, or too little work per large_enough sends the call to the CPU path.
    if (backend->selected == "cpu" || !untransformed || !large_enough(k, n, c)) return predict_cpu(x);

    // Every member's additive terms side by side, summed per member by one dense layer of block indicators.
    std::vector<float> terms = filled_vector(n * c, 0.0f);
    // A c × k matrix of block indicators where rows offset … offset + width − 1 hold 1 in column
    // m. Example: two members with 2 and 3 trees have widths 3 and 4, so c = 7; rows 0–2 feed
    // column 0 and rows 3–6 feed column 1, giving each output row the two members' sums.
    std::vector<float> weights = filled_vector(c * k, 0.0f);
    std::size_t offset = 0;
    for (std::size_t m = 0; m < k; ++m) {
        const std::size_t width = models[m].trees.size() + 1;
        const std::vector<double> additive = models[m].predict_additive(x);
        InterruptBudget budget;
        for (std::size_t i = 0; i < n; ++i) {
            budget.spend(width);
            for (std::size_t t = 0; t < width; ++t)
                terms[i * c + offset + t] = static_cast<float>(additive[i * width + t]);
        }
        for (std::size_t t = 0; t < width; ++t)
            weights[(offset + t) * k + m] = 1.0f;
        offset += width;
    }
    // A zero bias keeps each output equal to its member's summed terms.
    const std::vector<float> bias(k, 0.0f);
    std::vector<float> sums;
    try {
        sums = accelerator::dense_layer(*backend, accelerator::RowSet<float>::rectangular(terms, n, c),
                                        weights, bias);
    } catch (const accelerator::AcceleratorError& e) {
        rethrow_accelerator(e);
    }
    // Terms were narrowed to float, so the device sums carry float rounding; widening back to
    // double does not restore it, and results can differ slightly from predict_cpu.
    std::vector<double> widened(sums.size());
    for_checked_slices(0, sums.size(), [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i)
            widened[i] = sums[i];
    });
    return assemble_quantile_predictions(quantiles, widened, k);
}

} // namespace zandrel::core
