/*
 * Leave-one-out cross-validation for ordinary kriging: each observation is predicted from the
 * rest, and the diagnostics entry point turns those predictions into error statistics. Both public
 * overloads run the same input checks and then take one of two paths. Without the all-neighbour
 * setting, each held-out point is re-predicted from a fresh copy of the other observations by
 * local neighbour search. With it, one full kriging matrix is built once, and for each held-out
 * index its row and column are deleted and the reduced system is LU-solved. Both paths work
 * through held-out indices in parallel blocks, and each index writes only its own result slot, so
 * the output follows the input order.
 */
#include "core/utilities/kriging_validation.h"

#include <algorithm>
#include <cmath>

#include "base/interrupt.h"
#include "core/utilities/kriging_neighbors.h"
#include "core/utilities/kriging_support.h"

namespace zandrel::core {

namespace {

// Held-out points per parallel block; each block checks for Ctrl-C once and allocates its scratch
// buffers once for all of its points.
constexpr std::size_t kHeldOutGrain = 4;

// Holding one point out must still leave at least one to predict from, hence the minimum of two.
void check_leave_one_out_inputs(std::span<const KrigingObservation> observations,
                                const KrigingConfig& config) {
    KrigingConfig::validate(config);
    validate_kriging_observations(observations);
    if (observations.size() < 2)
        throw_invalid_input("kriging leave-one-out requires at least two observations");
}

// Each block reuses one buffer of n - 1 observations and refills it for every held-out index
// before the local-neighbour prediction.
std::vector<KrigingPrediction> leave_one_out_local(std::span<const KrigingObservation> observations,
                                                   const KrigingConfig& config) {
    const std::size_t n = observations.size();
    std::vector<KrigingPrediction> predictions(n);
    for_each_block(n, kHeldOutGrain, [&](std::size_t begin, std::size_t end) {
        check_interrupt();
        std::vector<KrigingObservation> others(n - 1);
        for (std::size_t i = begin; i < end; ++i) {
            // The copy keeps input order, so others below i keep their index and those after i
            // shift down by one.
            for (std::size_t j = 0, k = 0; j < n; ++j)
                if (j != i) others[k++] = observations[j];
            // With n = 5 and i = 2, others holds observations 0, 1, 3 and 4; neighbour position 2
            // is observation 3, which the remapping below restores.
            KrigingPrediction p =
                predict_with_local_neighbors(others, config, observations[i].x, observations[i].y);
            // Positions among the others map back to the full list by skipping the held-out index.
            for (auto& index : p.neighbor_indices)
                if (index >= i) ++index;
            predictions[i] = std::move(p);
        }
    });
    return predictions;
}

// Builds the full matrix once instead of n times. Deleting row and column i gives the system
// without observation i, and row i restricted to the kept columns is the right-hand side for
// predicting at observation i's location.
std::vector<KrigingPrediction> leave_one_out_all(std::span<const KrigingObservation> observations,
                                                 const KrigingConfig& config, const KrigingBackend& backend) {
    const std::size_t n = observations.size();
    // Drift terms border the matrix after the n observation rows, at indices n to n + m - 1.
    const std::size_t m = drift_term_count(config.drift);
    const KrigingMatrix full = build_kriging_matrix(observations, config, backend);
    const std::size_t full_size = full.size;
    // One observation fewer than the full system; with n = 10 and m = 3 the reduced system is 12
    // by 12.
    const std::size_t size = n - 1 + m;
    std::vector<KrigingPrediction> predictions(n);
    for_each_block(n, kHeldOutGrain, [&](std::size_t begin, std::size_t end) {
        check_interrupt();
        std::vector<std::size_t> kept(size);
        std::vector<KrigingObservation> neighbors(n - 1);
        for (std::size_t i = begin; i < end; ++i) {
            // Every row and column of the full matrix except i: the kept observations, then the drift border.
            for (std::size_t r = 0, k = 0; r < full_size; ++r)
                if (r != i) kept[k++] = r;
            // The full matrix is read as row-major with stride full_size; reduced row r and column
            // c come from full row kept[r] and column kept[c].
            KrigingMatrix reduced{size, std::vector<double>(size * size)};
            for (std::size_t r = 0; r < size; ++r) {
                const double* source = &full.values[kept[r] * full_size];
                double* target = &reduced.values[r * size];
                for (std::size_t c = 0; c < size; ++c)
                    target[c] = source[kept[c]];
            }
            // The first n - 1 entries pair the held-out point with each kept observation, and the
            // last m are row i's drift entries at full columns n + k.
            std::vector<double> rhs(size);
            for (std::size_t k = 0; k < n - 1; ++k)
                rhs[k] = full.at(i, kept[k]);
            for (std::size_t k = 0; k < m; ++k)
                rhs[n - 1 + k] = full.at(i, n + k);
            // Neighbour indices are taken from kept, so they already refer to the full list and
            // need no remapping as in the local path.
            std::vector<std::uint64_t> indices(n - 1);
            for (std::size_t k = 0; k < n - 1; ++k) {
                indices[k] = kept[k];
                neighbors[k] = observations[kept[k]];
            }
            // A singular reduced system or a non-finite solution for any held-out point aborts the
            // whole validation with an invalid-input error; the point is not skipped.
            const auto factorization = lu_factorize(std::move(reduced));
            if (!factorization) throw_invalid_input(kSingularKrigingMessage);
            const auto solution = lu_solve(*factorization, rhs);
            if (!solution) throw_invalid_input(kNonFiniteSolveMessage);
            predictions[i] = finish_kriging_prediction(neighbors, config, rhs, observations[i].x,
                                                       observations[i].y, *solution, std::move(indices));
        }
    });
    return predictions;
}

} // namespace

// The backend name is resolved before the path is chosen, although only the all-neighbour path
// uses the backend.
std::vector<KrigingPrediction>
ordinary_kriging_leave_one_out(std::span<const KrigingObservation> observations, const KrigingConfig& config,
                               const std::optional<std::string>& backend_name) {
    check_leave_one_out_inputs(observations, config);
    const KrigingBackend backend = select_kriging_backend(backend_name);
    if (!config.all_neighbor()) return leave_one_out_local(observations, config);
    return leave_one_out_all(observations, config, backend);
}

// Same checks and path choice as the overload taking a name.
std::vector<KrigingPrediction>
ordinary_kriging_leave_one_out(std::span<const KrigingObservation> observations, const KrigingConfig& config,
                               const KrigingBackend& backend) {
    check_leave_one_out_inputs(observations, config);
    if (!config.all_neighbor()) return leave_one_out_local(observations, config);
    return leave_one_out_all(observations, config, backend);
}

// Because the leave-one-out call rejects fewer than two observations, n is at least 2 and every
// division by count below is safe.
KrigingDiagnostics
ordinary_kriging_leave_one_out_diagnostics(std::span<const KrigingObservation> observations,
                                           const KrigingConfig& config,
                                           const std::optional<std::string>& backend_name) {
    KrigingDiagnostics d;
    d.predictions = ordinary_kriging_leave_one_out(observations, config, backend_name);
    const std::size_t n = observations.size();
    double sum_e = 0.0, sum_abs = 0.0, sum_sq = 0.0, sum_z = 0.0, sum_z_sq = 0.0, sum_var = 0.0;
    double max_abs_z = 0.0;
    std::size_t covered = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const KrigingPrediction& p = d.predictions[i];
        // Error is observed minus predicted, so it is positive where the prediction falls short.
        const double e = observations[i].value - p.estimate;
        // The variance is floored at machine epsilon so a zero or negative variance cannot divide
        // by zero or take a square root of a negative; for value 5, estimate 4 and variance 0.25,
        // e = 1 and z = 2.
        const double z = e / std::sqrt(std::fmax(p.variance, kMachineEpsilon));
        sum_e += e;
        sum_abs += std::fabs(e);
        sum_sq += e * e;
        sum_z += z;
        sum_z_sq += z * z;
        if (std::fabs(z) > max_abs_z) max_abs_z = std::fabs(z);
        // 1.96 is the two-sided 95% normal quantile; the z = 2 example above falls outside and is
        // not counted as covered.
        if (std::fabs(z) <= 1.959963984540054) ++covered;
        // The average uses the raw variance, not the floored one used for z.
        sum_var += p.variance;
    }
    const double count = static_cast<double>(n);
    d.observation_count = n;
    d.mean_error = sum_e / count;
    d.mae = sum_abs / count;
    d.rmse = std::sqrt(sum_sq / count);
    d.mean_standardized_error = sum_z / count;
    d.rmse_standardized_error = std::sqrt(sum_z_sq / count);
    d.max_abs_standardized_error = max_abs_z;
    d.interval_coverage_95 = static_cast<double>(covered) / count;
    d.average_variance = sum_var / count;
    return d;
}

} // namespace zandrel::core
