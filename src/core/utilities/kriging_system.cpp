/*
 * Builds and solves kriging systems. A matrix holds the variogram between observations, with a
 * zero diagonal, bordered by the drift terms; it is factored by LU with scaled partial pivoting in
 * column panels. Right-hand sides are solved one at a time by lu_solve, or many at once by the
 * strip sweeps, whose kernels come from included copies chosen at run time by processor features.
 * finish_kriging_prediction checks the unbiasedness constraints and the variance of every
 * solution. OrdinaryKrigingSystem validates, builds and factors in its constructor, so every later
 * predict call only builds right-hand sides and sweeps them through the stored factors.
 */
#include "core/utilities/kriging_system.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif
#include <limits>
#include <new>
#include <stdexcept>

#include "base/interrupt.h"
#include "core/utilities/kriging_support.h"

namespace zandrel::core {

// These messages are also raised by the neighbour-limited path, so both paths word the same
// failures alike.
const char* const kSingularKrigingMessage = "kriging system is singular or numerically ill-conditioned; "
                                            "adjust coordinates, variogram scale, or nugget";
const char* const kNonFiniteSolveMessage = "kriging solve produced a non-finite result";

namespace {

// Rows of the matrix filled per parallel block; each block writes only its own rows.
constexpr std::size_t kMatrixRowGrain = 64;
// Targets solved together: the sweeps read each chunk of factor entries once for all of them, while their
// right-hand sides (about a megabyte at 2,000 observations) stay in the last-level cache.
constexpr std::size_t kTargetBlock = 64;
// Columns eliminated together, and the trailing size from which their deferred updates go to the pool.
constexpr std::size_t kPanel = 32;
// A trailing update smaller than 128 x 128 entries runs on the calling thread. Example: n = 200
// with k1 = 64 gives 136 x 136 = 18,496 and goes to the pool, while k1 = 96 gives 104 x 104 =
// 10,816 and stays serial.
constexpr std::size_t kParallelEliminationWork = 128 * 128;
constexpr std::size_t kEliminationRowGrain = 16;

// out must hold drift_term_count(drift) entries. Ordinary writes only the constant 1; Linear
// writes 1, x and y.
void write_drift_terms(KrigingDrift drift, double x, double y, double* out) {
    out[0] = 1.0;
    if (drift == KrigingDrift::Linear) {
        out[1] = x;
        out[2] = y;
    }
}

// For n observations and m drift terms, the border occupies rows and columns n to n+m-1, the
// transpose of the observation columns, with an m x m zero corner. Example: 3 observations with
// Linear drift give a 6 x 6 matrix whose corner block [3,6) x [3,6) is zero.
void fill_drift_border(KrigingMatrix& matrix, std::span<const KrigingObservation> observations,
                       const KrigingConfig& config) {
    const std::size_t n = observations.size();
    const std::size_t m = drift_term_count(config.drift);
    double terms[3];
    for (std::size_t i = 0; i < n; ++i) {
        write_drift_terms(config.drift, observations[i].x, observations[i].y, terms);
        for (std::size_t k = 0; k < m; ++k) {
            matrix.at(i, n + k) = terms[k];
            matrix.at(n + k, i) = terms[k];
        }
    }
    for (std::size_t k = 0; k < m; ++k)
        for (std::size_t l = 0; l < m; ++l)
            matrix.at(n + k, n + l) = 0.0;
}

// Returns SIZE_MAX instead of wrapping on overflow, so a huge n * n still compares as large
// against the accelerator and packing thresholds.
std::size_t saturating_product(std::size_t a, std::size_t b) {
    if (a != 0 && b > std::numeric_limits<std::size_t>::max() / a)
        return std::numeric_limits<std::size_t>::max();
    return a * b;
}

// Coordinates are interleaved (x, y) pairs, so the kernel must return left points times right
// points squared distances, row-major by left point. Example: 4 floats on the left and 6 on the
// right must yield 2 x 3 = 6 values.
std::vector<float> checked_distances(const KrigingBackend& backend, std::span<const float> left,
                                     std::span<const float> right) {
    std::vector<float> distances = backend.pairwise_squared_distances(left, right, 2);
    if (distances.size() != (left.size() / 2) * (right.size() / 2))
        throw std::logic_error("pairwise distance kernel returned a result of the wrong size");
    return distances;
}

// Storage for right-hand sides laid out strip by strip: cache-line aligned so a strip row is one line.
template <class T> struct CacheLineAllocator {
    using value_type = T;
    CacheLineAllocator() = default;
    template <class U> CacheLineAllocator(const CacheLineAllocator<U>&) noexcept {}
    // The overflow test comes before the multiplication so an oversized count throws rather than
    // allocating a wrapped-around size.
    T* allocate(std::size_t count) {
        if (count > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_array_new_length();
        return static_cast<T*>(::operator new(count * sizeof(T), std::align_val_t{64}));
    }
    // Memory from the aligned operator new must go back through the aligned operator delete with
    // the same alignment.
    void deallocate(T* p, std::size_t) noexcept { ::operator delete(p, std::align_val_t{64}); }
    // The allocator holds no state, so any two instances can free each other's memory, as the
    // container requires.
    template <class U> bool operator==(const CacheLineAllocator<U>&) const noexcept { return true; }
};
using StripValues = std::vector<double, CacheLineAllocator<double>>;

} // namespace

// Each include instantiates the kernels inside the namespace named by the macro, with the vector
// width given in bytes; the macros are undefined afterwards so the next copy can define them
// again.
#define KRIGING_SWEEP_NAMESPACE baseline_sweep
#define KRIGING_SWEEP_BYTES 16
#include "core/utilities/kriging_kernels.inc"
#undef KRIGING_SWEEP_NAMESPACE
#undef KRIGING_SWEEP_BYTES

// The baseline block kernels subtract with a separate multiply and subtract.
#define KRIGING_BLOCK_NAMESPACE baseline_block
#define KRIGING_BLOCK_BYTES 16
#define KRIGING_BLOCK_ROWS 4
#define KRIGING_BLOCK_VECS 2
#define KRIGING_BLOCK_MINUS_PRODUCT(l, v, acc) ((acc) - (l) * (v))
#include "core/utilities/kriging_block_kernels.inc"
#undef KRIGING_BLOCK_NAMESPACE
#undef KRIGING_BLOCK_BYTES
#undef KRIGING_BLOCK_ROWS
#undef KRIGING_BLOCK_VECS
#undef KRIGING_BLOCK_MINUS_PRODUCT
#undef KRIGING_BLOCK_BROADCAST

#if defined(__x86_64__) && defined(__GNUC__)
#pragma GCC push_options
#pragma GCC target("avx2")
#define KRIGING_SWEEP_NAMESPACE avx2_sweep
#define KRIGING_SWEEP_BYTES 32
#include "core/utilities/kriging_kernels.inc"
#undef KRIGING_SWEEP_NAMESPACE
#undef KRIGING_SWEEP_BYTES
#pragma GCC pop_options

#pragma GCC push_options
#pragma GCC target("avx2,fma")
// Fused multiply-subtract rounds once, so the Wide and Widest sweeps can differ from the baseline
// in the last bit.
#define KRIGING_BLOCK_NAMESPACE avx2_block
#define KRIGING_BLOCK_BYTES 32
#define KRIGING_BLOCK_ROWS 6
#define KRIGING_BLOCK_VECS 2
#define KRIGING_BLOCK_MINUS_PRODUCT(l, v, acc) _mm256_fnmadd_pd(l, v, acc)
#define KRIGING_BLOCK_BROADCAST(p) _mm256_broadcast_sd(p)
#include "core/utilities/kriging_block_kernels.inc"
#undef KRIGING_BLOCK_NAMESPACE
#undef KRIGING_BLOCK_BYTES
#undef KRIGING_BLOCK_ROWS
#undef KRIGING_BLOCK_VECS
#undef KRIGING_BLOCK_MINUS_PRODUCT
#undef KRIGING_BLOCK_BROADCAST
#pragma GCC pop_options

#pragma GCC push_options
#pragma GCC target("avx512f")
#define KRIGING_BLOCK_NAMESPACE avx512_block
#define KRIGING_BLOCK_BYTES 64
#define KRIGING_BLOCK_ROWS 6
#define KRIGING_BLOCK_VECS 4
#define KRIGING_BLOCK_MINUS_PRODUCT(l, v, acc) _mm512_fnmadd_pd(l, v, acc)
#define KRIGING_BLOCK_BROADCAST(p) _mm512_set1_pd(*(p))
#include "core/utilities/kriging_block_kernels.inc"
#undef KRIGING_BLOCK_NAMESPACE
#undef KRIGING_BLOCK_BYTES
#undef KRIGING_BLOCK_ROWS
#undef KRIGING_BLOCK_VECS
#undef KRIGING_BLOCK_MINUS_PRODUCT
#undef KRIGING_BLOCK_BROADCAST
#pragma GCC pop_options
// Marks that the wider copies exist, which every dispatch below tests before naming them.
#define KRIGING_HAS_X86_COPIES 1
#endif

namespace {

using RowUpdate = bool (*)(double*, const double*, double, std::size_t);

RowUpdate pick_row_update() {
#ifdef KRIGING_HAS_X86_COPIES
    // The row sweep copy is compiled for AVX2 alone, so only that feature is tested here, while
    // the block kernels also need FMA.
    if (__builtin_cpu_supports("avx2")) return &avx2_sweep::subtract_scaled_row;
#endif
    return &baseline_sweep::subtract_scaled_row;
}

// row[j] = row[j] - other[j] * f for j < count with the widest copy the processor runs; false when a result
// is not finite.
bool subtract_scaled_row(double* row, const double* other, double f, std::size_t count) {
    // The function-local static picks the copy once, on first use, thread-safely; later calls only
    // jump through the pointer.
    static const RowUpdate update = pick_row_update();
    return update(row, other, f, count);
}

using TrailingUpdate = bool (*)(double*, std::size_t, std::size_t, std::size_t, std::size_t, std::size_t,
                                std::size_t, std::size_t);

TrailingUpdate pick_trailing_update() {
#ifdef KRIGING_HAS_X86_COPIES
    if (__builtin_cpu_supports("avx2")) return &avx2_sweep::update_trailing;
#endif
    return &baseline_sweep::update_trailing;
}

// Rows [i0, i1) of the n x n matrix `a` take the steps of rows [k0, k1) on columns [k1, n), as
// subtract_scaled_row would one step at a time; false when a result is not finite.
bool update_trailing(double* a, std::size_t n, std::size_t i0, std::size_t i1, std::size_t k0,
                     std::size_t k1) {
    static const TrailingUpdate update = pick_trailing_update();
    // The last two arguments are the column range [k1, n), so only entries right of the panel are
    // updated.
    return update(a, n, i0, i1, k0, k1, k1, n);
}

} // namespace

bool sweep_available(SweepKind kind) {
#ifdef KRIGING_HAS_X86_COPIES
    // The block kernels are compiled with FMA, so Wide requires both features.
    static const bool wide = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    static const bool widest = __builtin_cpu_supports("avx512f");
    if (kind == SweepKind::Wide) return wide;
    if (kind == SweepKind::Widest) return widest;
#endif
    // Without the x86 copies only Baseline reports as available, and every other kind falls back
    // to it.
    return kind == SweepKind::Baseline;
}

SweepKind widest_sweep() {
    if (sweep_available(SweepKind::Widest)) return SweepKind::Widest;
    if (sweep_available(SweepKind::Wide)) return SweepKind::Wide;
    return SweepKind::Baseline;
}

// Factors are repacked only when n * n is at most the limit; otherwise an empty vector is stored,
// and the sweeps receive a null pointer and work from the factor rows themselves. An unavailable
// kind falls back to Baseline, and the returned kind records the copy actually chosen.
PackedSweep pack_sweep(SweepKind kind, const LuFactorization& factorization, std::size_t limit) {
    const double* a = factorization.rows.values.data();
    const std::size_t n = factorization.rows.size;
    const bool pack = saturating_product(n, n) <= limit;
#ifdef KRIGING_HAS_X86_COPIES
    if (kind == SweepKind::Widest && sweep_available(kind))
        return {kind, pack ? avx512_block::pack_factors(a, n) : std::vector<double>{}};
    if (kind == SweepKind::Wide && sweep_available(kind))
        return {kind, pack ? avx2_block::pack_factors(a, n) : std::vector<double>{}};
#endif
    return {SweepKind::Baseline, pack ? baseline_block::pack_factors(a, n) : std::vector<double>{}};
}

// The dispatch trusts packed.kind, which pack_sweep sets only to an available kind.
void lu_sweep(const PackedSweep& packed, const LuFactorization& factorization, double* values,
              std::size_t count) {
    const double* a = factorization.rows.values.data();
    const double* p = packed.values.empty() ? nullptr : packed.values.data();
    const std::size_t n = factorization.rows.size;
#ifdef KRIGING_HAS_X86_COPIES
    if (packed.kind == SweepKind::Widest) return avx512_block::sweep(a, n, p, values, count);
    if (packed.kind == SweepKind::Wide) return avx2_block::sweep(a, n, p, values, count);
#endif
    baseline_block::sweep(a, n, p, values, count);
}

// This overload packs on every call; repeated sweeps over one factorization pack once instead, as
// predict_blocks does.
void lu_sweep(SweepKind kind, const LuFactorization& factorization, double* values, std::size_t count) {
    lu_sweep(pack_sweep(kind, factorization), factorization, values, count);
}

// Falls back along the same path as pack_sweep, so the width always matches the kind pack_sweep
// returns for the same request.
std::size_t sweep_strip_width(SweepKind kind) {
#ifdef KRIGING_HAS_X86_COPIES
    if (kind == SweepKind::Widest && sweep_available(kind)) return avx512_block::kStrip;
    if (kind == SweepKind::Wide && sweep_available(kind)) return avx2_block::kStrip;
#endif
    return baseline_block::kStrip;
}

// values holds strips * size * width doubles, laid out in the strip order built in predict_blocks.
void lu_sweep_strips(const PackedSweep& packed, const LuFactorization& factorization, double* values,
                     std::size_t strips) {
    const double* a = factorization.rows.values.data();
    const double* p = packed.values.empty() ? nullptr : packed.values.data();
    const std::size_t n = factorization.rows.size;
#ifdef KRIGING_HAS_X86_COPIES
    if (packed.kind == SweepKind::Widest) return avx512_block::sweep_strips(a, n, p, values, strips);
    if (packed.kind == SweepKind::Wide) return avx2_block::sweep_strips(a, n, p, values, strips);
#endif
    baseline_block::sweep_strips(a, n, p, values, strips);
}


void validate_kriging_observations(std::span<const KrigingObservation> observations) {
    if (observations.empty()) throw_invalid_input("kriging observations must not be empty");
    for (std::size_t i = 0; i < observations.size(); ++i) {
        const auto& o = observations[i];
        if (!std::isfinite(o.x) || !std::isfinite(o.y))
            throw_invalid_input("kriging observation " + std::to_string(i) + " coordinates must be finite");
        if (!std::isfinite(o.value))
            throw_invalid_input("kriging observation " + std::to_string(i) + " value must be finite");
    }
}

// Row i holds the variogram from observation i to every other observation; the diagonal is set to
// 0 rather than to the nugget. Example: 100 observations with Linear drift give a 103 x 103
// matrix.
KrigingMatrix build_kriging_matrix_cpu(std::span<const KrigingObservation> observations,
                                       const KrigingConfig& config) {
    const std::size_t n = observations.size();
    const std::size_t size = n + drift_term_count(config.drift);
    KrigingMatrix matrix{size, std::vector<double>(size * size, 0.0)};
    for_each_block(n, kMatrixRowGrain, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            double* row = &matrix.values[i * size];
            const auto& oi = observations[i];
            for (std::size_t j = 0; j < n; ++j) {
                const auto& oj = observations[j];
                row[j] = i == j ? 0.0 : variogram_value(config, oi.x, oi.y, oj.x, oj.y);
            }
        }
    });
    fill_drift_border(matrix, observations, config);
    return matrix;
}

// The mean of the observations in the rotated and scaled frame. Subtracting it before narrowing to
// float keeps the float coordinates small, and differences do not change under the shift. An empty
// span returns the default centre.
CoordinateCentre rotated_centre(std::span<const KrigingObservation> observations,
                                const KrigingConfig& config) {
    const AnisotropyTransform transform(config);
    CoordinateCentre centre;
    if (observations.empty()) return centre;
    for (const auto& o : observations) {
        centre.x += transform.x(o.x, o.y);
        centre.y += transform.y(o.x, o.y);
    }
    centre.x /= static_cast<double>(observations.size());
    centre.y /= static_cast<double>(observations.size());
    return centre;
}

// Points come out as interleaved (x', y') float pairs relative to the centre. Plain Euclidean
// distance between them stands for the anisotropic distance, within float rounding.
std::vector<float> narrowed_coordinates(std::span<const KrigingObservation> observations,
                                        const KrigingConfig& config, CoordinateCentre centre) {
    const AnisotropyTransform transform(config);
    std::vector<float> out(observations.size() * 2);
    for (std::size_t i = 0; i < observations.size(); ++i) {
        out[2 * i] = static_cast<float>(transform.x(observations[i].x, observations[i].y) - centre.x);
        out[2 * i + 1] = static_cast<float>(transform.y(observations[i].x, observations[i].y) - centre.y);
    }
    return out;
}

std::vector<float> narrowed_coordinates(std::span<const KrigingPoint> points, const KrigingConfig& config,
                                        CoordinateCentre centre) {
    const AnisotropyTransform transform(config);
    std::vector<float> out(points.size() * 2);
    for (std::size_t i = 0; i < points.size(); ++i) {
        out[2 * i] = static_cast<float>(transform.x(points[i].x, points[i].y) - centre.x);
        out[2 * i + 1] = static_cast<float>(transform.y(points[i].x, points[i].y) - centre.y);
    }
    return out;
}

// The accelerator is used only when the backend is not the CPU and there are at least
// kAcceleratorPairThreshold pairs. Its float distances make entries differ from the CPU build by
// rounding.
KrigingMatrix build_kriging_matrix(std::span<const KrigingObservation> observations,
                                   const KrigingConfig& config, const KrigingBackend& backend) {
    const std::size_t n = observations.size();
    if (backend.is_cpu() || saturating_product(n, n) < kAcceleratorPairThreshold)
        return build_kriging_matrix_cpu(observations, config);
    const std::vector<float> points =
        narrowed_coordinates(observations, config, rotated_centre(observations, config));
    const std::vector<float> distances = checked_distances(backend, points, points);
    const std::size_t size = n + drift_term_count(config.drift);
    KrigingMatrix matrix{size, std::vector<double>(size * size, 0.0)};
    for_each_block(n, kMatrixRowGrain, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            double* row = &matrix.values[i * size];
            for (std::size_t j = 0; j < n; ++j) {
                if (i == j) continue;
                // A squared distance that rounding made negative is clamped to 0 before the square
                // root, so the root never gives NaN.
                const double squared = std::max(static_cast<double>(distances[i * n + j]), 0.0);
                row[j] = variogram_at_distance(config, std::sqrt(squared));
            }
        }
    });
    fill_drift_border(matrix, observations, config);
    return matrix;
}

// Entries follow the neighbour order, then the target's own drift terms, matching the matrix rows
// for the same neighbours and config.
std::vector<double> kriging_right_hand_side(std::span<const KrigingObservation> neighbors,
                                            const KrigingConfig& config, double x, double y) {
    const std::size_t k = neighbors.size();
    std::vector<double> rhs(k + drift_term_count(config.drift));
    for (std::size_t i = 0; i < k; ++i)
        rhs[i] = variogram_value(config, x, y, neighbors[i].x, neighbors[i].y);
    write_drift_terms(config.drift, x, y, &rhs[k]);
    return rhs;
}

// The elimination runs in panels of kPanel columns. Every entry still receives the plain algorithm's updates,
// with the same operands and in the same step order; only entries right of the panel take their updates for
// the panel's steps later, together, which keeps their rows in cache. Pivot choices read panel columns only,
// and those are exactly as the plain algorithm has them at each step, so the factors are identical to the
// last bit.
std::optional<LuFactorization> lu_factorize(KrigingMatrix matrix) {
    // Rejects an empty or misshaped matrix and any non-finite entry before eliminating, so NaN
    // never reaches a pivot test.
    const std::size_t n = matrix.size;
    if (n == 0 || matrix.values.size() != n * n) return std::nullopt;
    for (double v : matrix.values)
        if (!std::isfinite(v)) return std::nullopt;
    double* a = matrix.values.data();
    std::vector<std::size_t> permutation(n);
    std::vector<double> scale(n);
    // Each row's scale is its largest absolute entry. A zero row makes the system singular at
    // once, and later pivot ratios are measured against these scales.
    for (std::size_t i = 0; i < n; ++i) {
        permutation[i] = i;
        double largest = 0.0;
        for (std::size_t j = 0; j < n; ++j)
            largest = std::max(largest, std::fabs(a[i * n + j]));
        if (largest == 0.0) return std::nullopt;
        scale[i] = largest;
    }
    // One column-major buffer of at most kPanel columns is reused for every panel.
    std::vector<double> panel(n * std::min(n, kPanel));
    for (std::size_t k0 = 0; k0 < n; k0 += kPanel) {
        // A large system takes seconds to factor; a Ctrl-C stops it between panels.
        if (k0 > 0) check_interrupt();
        const std::size_t k1 = std::min(n, k0 + kPanel);
        // The panel's columns of rows k0 on are eliminated in a column-major copy, so the pivot search and
        // each step's updates run down contiguous columns; every entry takes the same operations as in
        // place (u * f and f * u are the same product).
        const std::size_t m = n - k0, width = k1 - k0;
        for (std::size_t i = 0; i < m; ++i)
            for (std::size_t c = 0; c < width; ++c)
                panel[c * m + i] = a[(k0 + i) * n + k0 + c];
        for (std::size_t c = 0; c < width; ++c) {
            const std::size_t k = k0 + c;
            double* column = panel.data() + c * m;
            // p is relative to the panel's first row k0; the last column of the matrix has no rows
            // below it to search.
            std::size_t p = c;
            if (k + 1 < n) {
                double best = std::fabs(column[c]) / scale[k];
                for (std::size_t i = c + 1; i < m; ++i) {
                    const double ratio = std::fabs(column[i]) / scale[k0 + i];
                    // Equal ratios go to the later row.
                    if (ratio >= best) {
                        best = ratio;
                        p = i;
                    }
                }
            }
            const double pivot = column[p];
            // A pivot counts as zero when its magnitude is at most 2^-45 times its row's scale.
            // Example: scale 4 gives a threshold near 1.14e-13, so a pivot of 1e-13 is rejected.
            if (!std::isfinite(pivot) ||
                std::fabs(pivot) <= std::max(scale[k0 + p], kSmallestNormal) * kRelativeTolerance)
                return std::nullopt;
            // Panel columns are swapped inside the column-major copy, and only the parts of the
            // rows left and right of the panel are swapped in the matrix. The permutation and the
            // scales follow each swap so later ratios use the row's own scale.
            if (p != c) {
                double* rk = a + k * n;
                double* rp = a + (k0 + p) * n;
                std::swap_ranges(rk, rk + k0, rp);
                std::swap_ranges(rk + k1, rk + n, rp + k1);
                for (std::size_t j = 0; j < width; ++j)
                    std::swap(panel[j * m + c], panel[j * m + p]);
                std::swap(permutation[k], permutation[k0 + p]);
                std::swap(scale[k], scale[k0 + p]);
            }
            bool finite = true;
            // The multipliers replace the entries below the pivot and become the L factor, which
            // has an implicit unit diagonal.
            for (std::size_t i = c + 1; i < m; ++i) {
                column[i] = column[i] / column[c];
                finite = finite && std::isfinite(column[i]);
            }
            if (!finite) return std::nullopt;
            // Each later panel column subtracts the multiplier column times its own entry in the
            // pivot row.
            for (std::size_t j = c + 1; j < width; ++j)
                if (!subtract_scaled_row(panel.data() + j * m + c + 1, column + c + 1, panel[j * m + c],
                                         m - c - 1))
                    return std::nullopt;
        }
        for (std::size_t i = 0; i < m; ++i)
            for (std::size_t c = 0; c < width; ++c)
                a[(k0 + i) * n + k0 + c] = panel[c * m + i];
        if (k1 == n) break;
        // The panel's own rows right of it: each takes the steps of the earlier panel rows, in order.
        for (std::size_t r = k0 + 1; r < k1; ++r) {
            double* rr = a + r * n;
            for (std::size_t k = k0; k < r; ++k)
                if (!subtract_scaled_row(rr + k1, a + k * n + k1, rr[k], n - k1)) return std::nullopt;
        }
        // Rows below the panel: independent of each other, so large blocks run on the pool.
        const auto update = [&](std::size_t begin, std::size_t end) {
            return update_trailing(a, n, begin, end, k0, k1);
        };
        const std::size_t rows = n - k1;
        if (rows * (n - k1) < kParallelEliminationWork) {
            if (!update(k1, n)) return std::nullopt;
        } else {
            std::atomic<bool> ok{true};
            // Row blocks are independent; any failing block clears the flag, and the factorization
            // is rejected after all blocks have run.
            for_each_block(rows, kEliminationRowGrain, [&](std::size_t begin, std::size_t end) {
                if (!update(k1 + begin, k1 + end)) ok.store(false, std::memory_order_relaxed);
            });
            if (!ok.load()) return std::nullopt;
        }
    }
    // The matrix now holds L strictly below the diagonal and U on and above it. permutation[i]
    // names the original row that ended up at position i.
    return LuFactorization{std::move(matrix), std::move(permutation)};
}

// Permutes the right-hand side, runs forward substitution with the unit L, then back substitution
// with U. Pivots are nonzero because lu_factorize rejected small ones; the input and the result
// are both tested for finiteness.
std::optional<std::vector<double>> lu_solve(const LuFactorization& factorization,
                                            std::span<const double> rhs) {
    const std::size_t n = factorization.rows.size;
    if (rhs.size() != n) return std::nullopt;
    for (double v : rhs)
        if (!std::isfinite(v)) return std::nullopt;
    const double* a = factorization.rows.values.data();
    std::vector<double> y(n);
    for (std::size_t i = 0; i < n; ++i)
        y[i] = rhs[factorization.permutation[i]];
    for (std::size_t i = 1; i < n; ++i)
        for (std::size_t j = 0; j < i; ++j)
            y[i] = y[i] - a[i * n + j] * y[j];
    for (std::size_t i = n; i-- > 0;) {
        for (std::size_t j = i + 1; j < n; ++j)
            y[i] = y[i] - a[i * n + j] * y[j];
        y[i] = y[i] / a[i * n + i];
    }
    for (double v : y)
        if (!std::isfinite(v)) return std::nullopt;
    return y;
}

// The first k solution entries are the weights; the rest, one per drift term, take part only in
// the variance.
KrigingPrediction finish_kriging_prediction(std::span<const KrigingObservation> neighbors,
                                            const KrigingConfig& config, std::span<const double> rhs,
                                            double x, double y, std::span<const double> solution,
                                            std::vector<std::uint64_t> neighbor_indices) {
    const std::size_t k = std::min(neighbors.size(), solution.size());
    std::vector<double> weights(solution.begin(), solution.begin() + static_cast<std::ptrdiff_t>(k));
    for (double w : weights)
        if (!std::isfinite(w)) throw_invalid_input("kriging weights are not finite");

    const char* unbiased =
        "kriging solution does not satisfy its unbiasedness constraints; system is numerically "
        "unstable";
    // The weights must sum to 1 within 1e-9 times (1 + sum of |w|). Example: weights 0.5, 0.3 and
    // 0.2 give a tolerance of 2e-9.
    double sum = 0.0, magnitude = 1.0;
    for (double w : weights) {
        sum += w;
        magnitude += std::fabs(w);
    }
    if (!std::isfinite(sum) || !(std::fabs(sum - 1.0) <= 1e-9 * magnitude)) throw_invalid_input(unbiased);
    // Linear drift also requires the weighted neighbour coordinates to reproduce the target's x
    // and y, scaled by at least 1 for targets near the origin.
    if (config.drift == KrigingDrift::Linear) {
        for (int axis = 0; axis < 2; ++axis) {
            const double target = axis == 0 ? x : y;
            double s = 0.0, a = std::max(std::fabs(target), 1.0);
            for (std::size_t i = 0; i < k; ++i) {
                const double term = weights[i] * (axis == 0 ? neighbors[i].x : neighbors[i].y);
                s += term;
                a += std::fabs(term);
            }
            if (!std::isfinite(s) || !(std::fabs(s - target) <= 1e-9 * a)) throw_invalid_input(unbiased);
        }
    }

    double estimate = 0.0;
    for (std::size_t i = 0; i < k; ++i)
        estimate += weights[i] * neighbors[i].value;
    if (!std::isfinite(estimate)) throw_invalid_input("kriging estimate is not finite");

    // The variance is the dot product of the full solution and the unpermuted right-hand side,
    // drift terms included. a sums the magnitudes of its terms to scale the tolerance.
    double v = 0.0, a = 0.0;
    const std::size_t terms = std::min(solution.size(), rhs.size());
    for (std::size_t j = 0; j < terms; ++j) {
        v += solution[j] * rhs[j];
        a += std::fabs(solution[j] * rhs[j]);
    }
    if (!std::isfinite(v)) throw_invalid_input(must_be_finite_message("kriging prediction variance"));
    // The tolerance scale is the larger of the term magnitudes and nugget + sill, never below the
    // smallest normal. Example: c = 2 allows v down to about -5.7e-14, and such a value is stored
    // as 0.
    double c = std::max(a, config.nugget + config.sill);
    if (std::isnan(c)) c = a;
    c = std::fmax(c, kSmallestNormal);
    if (v < -kRelativeTolerance * c)
        throw_invalid_input(negative_covariance_message("kriging prediction variance", v));

    KrigingPrediction prediction;
    prediction.weights = std::move(weights);
    prediction.neighbor_indices = std::move(neighbor_indices);
    prediction.x = x;
    prediction.y = y;
    prediction.estimate = estimate;
    prediction.variance = std::max(v, 0.0);
    return prediction;
}

namespace {

// Runs all of the checks before any matrix is built, so bad input never reaches the factorization.
void check_all_neighbor_inputs(std::span<const KrigingObservation> observations,
                               const KrigingConfig& config) {
    KrigingConfig::validate(config);
    validate_kriging_observations(observations);
    if (!config.all_neighbor())
        throw_invalid_input(
            "OrdinaryKrigingSystem requires all-neighbor config; use ordinary_kriging_predict_many "
            "for max_neighbors or max_distance");
    const std::size_t n = observations.size();
    if (n < config.min_neighbors)
        throw_invalid_input("kriging found " + std::to_string(n) + " neighbors, but min_neighbors is " +
                            std::to_string(config.min_neighbors));
    const std::size_t m = drift_term_count(config.drift);
    if (n < m)
        throw_invalid_input("kriging drift " + display_kriging_drift(config.drift) + " requires at least " +
                            std::to_string(m) + " observations; got " + std::to_string(n));
}

LuFactorization factorize_or_throw(KrigingMatrix matrix) {
    auto factorization = lu_factorize(std::move(matrix));
    if (!factorization) throw_invalid_input(kSingularKrigingMessage);
    return std::move(*factorization);
}

} // namespace

// The checks run on the moved-in copies, and the backend is chosen only after they pass, so an
// input error comes up before a backend-name error. A constructed system is always factored.
OrdinaryKrigingSystem::OrdinaryKrigingSystem(std::vector<KrigingObservation> observations,
                                             const KrigingConfig& config,
                                             const std::optional<std::string>& backend_name)
    : config_(config), observations_(std::move(observations)), drift_terms_(drift_term_count(config.drift)) {
    check_all_neighbor_inputs(observations_, config_);
    backend_ = select_kriging_backend(backend_name);
    factorization_ = factorize_or_throw(build_kriging_matrix(observations_, config_, backend_));
}

OrdinaryKrigingSystem::OrdinaryKrigingSystem(std::vector<KrigingObservation> observations,
                                             const KrigingConfig& config, KrigingBackend backend)
    : config_(config), observations_(std::move(observations)), backend_(std::move(backend)),
      drift_terms_(drift_term_count(config.drift)) {
    check_all_neighbor_inputs(observations_, config_);
    factorization_ = factorize_or_throw(build_kriging_matrix(observations_, config_, backend_));
}

// Uses every observation, so the indices are simply 0 to n-1.
KrigingPrediction OrdinaryKrigingSystem::predict_target(double x, double y) const {
    if (!std::isfinite(x) || !std::isfinite(y))
        throw_invalid_input("kriging target coordinates must be finite");
    const std::vector<double> rhs = kriging_right_hand_side(observations_, config_, x, y);
    const auto solution = lu_solve(factorization_, rhs);
    if (!solution) throw_invalid_input(kNonFiniteSolveMessage);
    std::vector<std::uint64_t> indices(observations_.size());
    for (std::size_t i = 0; i < indices.size(); ++i)
        indices[i] = i;
    return finish_kriging_prediction(observations_, config_, rhs, x, y, *solution, std::move(indices));
}

// Each block is moved to its own offset; blocks cover disjoint ranges, so the writes never
// overlap.
std::vector<KrigingPrediction> OrdinaryKrigingSystem::predict(std::span<const KrigingPoint> targets) const {
    std::vector<KrigingPrediction> predictions(targets.size());
    predict_blocks(targets, [&](std::size_t begin, std::vector<KrigingPrediction>&& block) {
        std::move(block.begin(), block.end(), predictions.begin() + static_cast<std::ptrdiff_t>(begin));
    });
    return predictions;
}

// done receives each finished block of up to kTargetBlock predictions with its starting offset;
// blocks run through for_each_block, so done may be called from pool threads, in any order.
void OrdinaryKrigingSystem::predict_blocks(std::span<const KrigingPoint> targets,
                                           const BlockDone& done) const {
    if (targets.empty()) throw_invalid_input("kriging targets must not be empty");
    const std::size_t n = observations_.size();
    const std::size_t size = factorization_.rows.size;
    const bool on_cpu =
        backend_.is_cpu() || saturating_product(targets.size(), n) < kAcceleratorPairThreshold;

    // The accelerator's distances are computed once, on the calling thread, before the parallel part.
    std::vector<float> distances;
    // On the accelerator path every target is checked first, because their coordinates are
    // narrowed to floats for one call covering all targets.
    if (!on_cpu) {
        for (const auto& t : targets)
            if (!std::isfinite(t.x) || !std::isfinite(t.y))
                throw_invalid_input("kriging target coordinates must be finite");
        const CoordinateCentre centre = rotated_centre(observations_, config_);
        distances = checked_distances(backend_, narrowed_coordinates(targets, config_, centre),
                                      narrowed_coordinates(observations_, config_, centre));
    }

    std::vector<std::uint64_t> indices(n);
    for (std::size_t i = 0; i < n; ++i)
        indices[i] = i;
    // The factors are packed once for all blocks, and every block's sweep reads the same packed
    // copy.
    const PackedSweep packed = pack_sweep(widest_sweep(), factorization_);
    const std::size_t lanes = sweep_strip_width(packed.kind);
    for_each_block(targets.size(), kTargetBlock, [&](std::size_t begin, std::size_t end) {
        check_interrupt();
        const std::size_t count = end - begin;
        // Right-hand sides one target after another as the checks read them, and permuted into strips for
        // the sweeps; padding lanes carry zeros and are never read back.
        std::vector<double> rhs(count * size, 0.0);
        std::vector<char> coordinates_ok(count, 1);
        for (std::size_t b = 0; b < count; ++b) {
            const KrigingPoint& t = targets[begin + b];
            // A non-finite target on the CPU path only marks its slot here. The error is raised
            // when the loop below reaches it, which stops the block before done is called.
            if (!std::isfinite(t.x) || !std::isfinite(t.y)) {
                coordinates_ok[b] = 0;
                continue;
            }
            double* out = &rhs[b * size];
            if (on_cpu) {
                for (std::size_t j = 0; j < n; ++j)
                    out[j] = variogram_value(config_, t.x, t.y, observations_[j].x, observations_[j].y);
            } else {
                // Rows of the distance array run by target, each holding n distances to the
                // observations.
                const float* row = &distances[(begin + b) * n];
                for (std::size_t j = 0; j < n; ++j)
                    out[j] =
                        variogram_at_distance(config_, std::sqrt(std::max(static_cast<double>(row[j]), 0.0)));
            }
            write_drift_terms(config_.drift, t.x, t.y, out + n);
        }
        const std::size_t strips = (count + lanes - 1) / lanes;
        // Target b's row r sits in strip b / lanes, at lane b % lanes. Example: lanes 4, size 10,
        // b 5, r 2 gives 1 * 40 + 2 * 4 + 1 = 49.
        const auto at = [&](std::size_t b, std::size_t r) {
            return (b / lanes) * size * lanes + r * lanes + b % lanes;
        };
        StripValues solved(strips * size * lanes, 0.0);
        for (std::size_t b = 0; b < count; ++b)
            for (std::size_t r = 0; r < size; ++r)
                solved[at(b, r)] = rhs[b * size + factorization_.permutation[r]];
        lu_sweep_strips(packed, factorization_, solved.data(), strips);
        std::vector<double> solution(size);
        std::vector<KrigingPrediction> predictions(count);
        for (std::size_t b = 0; b < count; ++b) {
            const KrigingPoint& t = targets[begin + b];
            if (!coordinates_ok[b]) throw_invalid_input("kriging target coordinates must be finite");
            bool finite = true;
            for (std::size_t r = 0; r < size; ++r) {
                solution[r] = solved[at(b, r)];
                finite = finite && std::isfinite(solution[r]);
            }
            if (!finite) throw_invalid_input(kNonFiniteSolveMessage);
            // The variance check reads this target's unpermuted right-hand side, not the swept
            // strip values.
            const std::span<const double> own(&rhs[b * size], size);
            predictions[b] =
                finish_kriging_prediction(observations_, config_, own, t.x, t.y, solution, indices);
        }
        done(begin, std::move(predictions));
    });
}

} // namespace zandrel::core
