// The all-neighbour ordinary kriging system: the bordered kriging matrix, its LU factorisation with scaled
// partial pivoting, one solve per target and the checks that turn a solution into a prediction. The pieces
// are shared by neighbour-limited prediction and leave-one-out validation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/utilities/kriging_backend.h"
#include "core/utilities/kriging_config.h"

namespace zandrel::core {

// A square matrix, row-major. Invariant: values.size() == size * size.
struct KrigingMatrix {
    std::size_t size = 0;
    std::vector<double> values;

    double& at(std::size_t row, std::size_t col) { return values[row * size + col]; }
    double at(std::size_t row, std::size_t col) const { return values[row * size + col]; }
};

// `rows` holds L (unit lower, below the diagonal) and U (on and above it); factored row i came from row
// permutation[i] of the unfactored matrix.
struct LuFactorization {
    KrigingMatrix rows;
    std::vector<std::size_t> permutation;
};

struct KrigingPrediction {
    std::vector<double> weights;
    std::vector<std::uint64_t> neighbor_indices;
    double x = 0.0;
    double y = 0.0;
    double estimate = 0.0;
    double variance = 0.0;
};

void validate_kriging_observations(std::span<const KrigingObservation> observations);

// Rows i < n: variogram values with a zero diagonal, then the drift terms of observation i; rows n + k: drift
// term k of every observation, then an m x m zero corner. Distances run on the accelerator when the backend
// is not the CPU and n * n reaches the pair threshold.
KrigingMatrix build_kriging_matrix(std::span<const KrigingObservation> observations,
                                   const KrigingConfig& config, const KrigingBackend& backend);

// The same matrix always computed on the CPU in double precision.
KrigingMatrix build_kriging_matrix_cpu(std::span<const KrigingObservation> observations,
                                       const KrigingConfig& config);

// Variogram values of the target against each neighbour, then the target's drift terms.
std::vector<double> kriging_right_hand_side(std::span<const KrigingObservation> neighbors,
                                            const KrigingConfig& config, double x, double y);

// A bare failure is an empty optional; callers choose the message.
std::optional<LuFactorization> lu_factorize(KrigingMatrix matrix);
std::optional<std::vector<double>> lu_solve(const LuFactorization& factorization,
                                            std::span<const double> rhs);

// The substitution sweeps of many targets at once, for right-hand sides already permuted and stored side by
// side (row r of target b at values[r * count + b], count a multiple of kSweepLanes), blocked over rows and
// targets. Results agree with lu_solve's within rounding (the terms are grouped and, where the processor
// fuses multiply and subtract, rounded differently) and do not depend on how targets are grouped. Wide uses
// 256-bit vectors with fused multiply-subtract, Widest 512-bit vectors; each runs only where the processor
// has them.
enum class SweepKind { Baseline, Wide, Widest };
inline constexpr std::size_t kSweepLanes = 32;
bool sweep_available(SweepKind kind);
SweepKind widest_sweep();
void lu_sweep(SweepKind kind, const LuFactorization& factorization, double* values, std::size_t count);
// The factor entries a kind's sweeps read, in the order they read them: packed once, then shared by every
// block of targets. A kind the processor lacks packs for, and sweeps with, the baseline copy. The packed
// entries take as much memory again as the factors, so above `limit` entries (half a gigabyte by default)
// nothing is packed and the sweeps read the factors in place: slower, with the same results.
struct PackedSweep {
    SweepKind kind = SweepKind::Baseline;
    std::vector<double> values; // empty: read in place
};
inline constexpr std::size_t kPackedSweepLimit = std::size_t{1} << 26;
PackedSweep pack_sweep(SweepKind kind, const LuFactorization& factorization,
                       std::size_t limit = kPackedSweepLimit);
void lu_sweep(const PackedSweep& packed, const LuFactorization& factorization, double* values,
              std::size_t count);
// The same sweeps on right-hand sides laid out strip by strip, as the copies read them: with w =
// sweep_strip_width(kind), row r of target b sits at values[(b / w) * n * w + r * w + b % w], for `strips`
// strips of w targets. A 64-byte aligned `values` keeps every strip row on one cache line.
std::size_t sweep_strip_width(SweepKind kind);
void lu_sweep_strips(const PackedSweep& packed, const LuFactorization& factorization, double* values,
                     std::size_t strips);

KrigingPrediction finish_kriging_prediction(std::span<const KrigingObservation> neighbors,
                                            const KrigingConfig& config, std::span<const double> rhs,
                                            double x, double y, std::span<const double> solution,
                                            std::vector<std::uint64_t> neighbor_indices);

// Anisotropy-rotated coordinates, shifted by (centre_x, centre_y) and narrowed to 32-bit floats, two per
// point. The shift keeps large projected coordinates precise once narrowed; distances are unchanged by it.
struct CoordinateCentre {
    double x = 0.0;
    double y = 0.0;
};
CoordinateCentre rotated_centre(std::span<const KrigingObservation> observations,
                                const KrigingConfig& config);
std::vector<float> narrowed_coordinates(std::span<const KrigingObservation> observations,
                                        const KrigingConfig& config, CoordinateCentre centre);
std::vector<float> narrowed_coordinates(std::span<const KrigingPoint> points, const KrigingConfig& config,
                                        CoordinateCentre centre);

extern const char* const kSingularKrigingMessage;
extern const char* const kNonFiniteSolveMessage;

class OrdinaryKrigingSystem {
public:
    // Prepares the system for an all-neighbour config; the backend name is resolved for pairwise distances.
    OrdinaryKrigingSystem(std::vector<KrigingObservation> observations, const KrigingConfig& config,
                          const std::optional<std::string>& backend_name);
    // The same with an already resolved backend.
    OrdinaryKrigingSystem(std::vector<KrigingObservation> observations, const KrigingConfig& config,
                          KrigingBackend backend);

    std::vector<KrigingPrediction> predict(std::span<const KrigingPoint> targets) const;
    // The same predictions handed over a block at a time as blocks finish, in no fixed order and from
    // several threads at once: done(begin, predictions of targets begin, begin + 1, ...). A failure is thrown
    // as predict throws it, after the blocks that succeeded were handed over.
    using BlockDone = std::function<void(std::size_t, std::vector<KrigingPrediction>&&)>;
    void predict_blocks(std::span<const KrigingPoint> targets, const BlockDone& done) const;
    KrigingPrediction predict_target(double x, double y) const;

    const KrigingConfig& config() const { return config_; }
    const std::vector<KrigingObservation>& observations() const { return observations_; }
    const LuFactorization& factorization() const { return factorization_; }
    const KrigingBackend& backend() const { return backend_; }
    std::size_t drift_terms() const { return drift_terms_; }

private:
    KrigingConfig config_;
    std::vector<KrigingObservation> observations_;
    LuFactorization factorization_;
    KrigingBackend backend_;
    std::size_t drift_terms_ = 1;
};

} // namespace zandrel::core
