// Helpers shared by the kriging, variogram and Kalman tests.
#pragma once

#include <algorithm>
#include <atomic>
#include <cmath>
#include <random>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <tbb/info.h>

#include "core/error.h"
#include "core/utilities/kriging_backend.h"
#include "core/utilities/kriging_config.h"

namespace zandrel::core::testing {

// The display text of the core error a call throws, or "<no error>".
template <class F> std::string core_error_text(F&& call) {
    // Only CoreError is caught, so any other exception leaves the helper and fails the test as an
    // unexpected throw instead of turning into text.
    try {
        std::forward<F>(call)();
    } catch (const CoreError& e) {
        return e.what();
    }
    return "<no error>";
}

// Builds the full what() text of an invalid-input error, so tests compare whole messages:
// invalid("x") gives "invalid input: x".
inline std::string invalid(const std::string& message) {
    return "invalid input: " + message;
}

// Every thread the machine offers, at least two: compared against a single thread for run-to-run equality.
inline int many_threads() {
    // default_concurrency can be 1 on a one-core machine; the floor of 2 keeps the many-thread run
    // different from the one-thread run it is compared with.
    return std::max(2, tbb::info::default_concurrency());
}

// A plain, independent statement of ordinary kriging: build the bordered system directly and solve it by
// Gaussian elimination with partial pivoting, then read the estimate and variance off the solution.
struct PlainResult {
    double estimate;
    double variance;
};

// Uses the exponential model gamma(h) = nugget + sill (1 - exp(-h / range)) on plain Euclidean
// distance, with no anisotropy or neighbour limit. Worked case: one observation at gamma g from
// the target gives rows [0 1 | g] and [1 0 | 1], so weight 1, multiplier g and variance 2g, the
// value the two-observation leave-one-out test expects.
inline PlainResult plain_ordinary_kriging(const std::vector<zandrel::core::KrigingObservation>& obs,
                                          double range, double nugget, double sill, double tx, double ty) {
    const std::size_t n = obs.size(), size = n + 1;
    auto gamma = [&](double ax, double ay, double bx, double by) {
        const double h = std::hypot(ax - bx, ay - by);
        return nugget + sill * (1.0 - std::exp(-h / range));
    };
    // Augmented matrix: rows and columns 0..n-1 are observations, index n is the unbiasedness row
    // and multiplier column, and column size holds the right-hand side.
    std::vector<std::vector<double>> a(size, std::vector<double>(size + 1, 0.0));
    for (std::size_t i = 0; i < n; ++i) {
        // The diagonal is set to 0 rather than gamma(0) = nugget; distinct observations at one
        // place still get the nugget.
        for (std::size_t j = 0; j < n; ++j)
            a[i][j] = i == j ? 0.0 : gamma(obs[i].x, obs[i].y, obs[j].x, obs[j].y);
        a[i][n] = 1.0;
        a[n][i] = 1.0;
        a[i][size] = gamma(tx, ty, obs[i].x, obs[i].y);
    }
    // Right side of the constraint row, which forces the weights to sum to 1; a[n][n] stays 0.
    a[n][size] = 1.0;
    // Elimination overwrites the right-hand column, and the variance below needs its original
    // gammas, so the system is copied first.
    const std::vector<std::vector<double>> original = a;
    for (std::size_t k = 0; k < size; ++k) {
        // Partial pivoting is required here: a[0][0] is always 0, so elimination without a row
        // swap would divide by zero at the first step.
        std::size_t p = k;
        for (std::size_t i = k + 1; i < size; ++i)
            if (std::fabs(a[i][k]) > std::fabs(a[p][k])) p = i;
        std::swap(a[k], a[p]);
        for (std::size_t i = k + 1; i < size; ++i) {
            const double f = a[i][k] / a[k][k];
            // Columns left of k are already zero in the rows below k; j runs through size so the
            // right-hand side is reduced too.
            for (std::size_t j = k; j <= size; ++j)
                a[i][j] -= f * a[k][j];
        }
    }
    std::vector<double> x(size);
    // Back substitution from the last row up; the i-- > 0 test lets an unsigned index stop after
    // row 0.
    for (std::size_t i = size; i-- > 0;) {
        double s = a[i][size];
        for (std::size_t j = i + 1; j < size; ++j)
            s -= a[i][j] * x[j];
        x[i] = s / a[i][i];
    }
    PlainResult r{0.0, 0.0};
    // Only the n observation weights enter the estimate; x[n] is the multiplier.
    for (std::size_t i = 0; i < n; ++i)
        r.estimate += x[i] * obs[i].value;
    // Summing through index n adds the multiplier times the constraint's right side 1, giving the
    // sum of w_i gamma_i0 plus the multiplier.
    for (std::size_t i = 0; i < size; ++i)
        r.variance += x[i] * original[i][size];
    return r;
}

// A fixed seed repeats the same points; values are uniform in [-3, 3) plus 0.2 times the x
// distance from offset, so they trend along x wherever the points are shifted.
inline std::vector<zandrel::core::KrigingObservation>
random_observations(std::size_t n, unsigned seed, double offset = 0.0, double extent = 10.0) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> coordinate(0.0, extent), value(-3.0, 3.0);
    std::vector<zandrel::core::KrigingObservation> obs(n);
    for (auto& o : obs) {
        o.x = offset + coordinate(rng);
        o.y = offset + coordinate(rng);
        o.value = value(rng) + 0.2 * (o.x - offset);
    }
    return obs;
}

inline std::vector<zandrel::core::KrigingPoint> random_targets(std::size_t n, unsigned seed,
                                                               double offset = 0.0, double extent = 10.0) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> coordinate(0.0, extent);
    std::vector<zandrel::core::KrigingPoint> targets(n);
    for (auto& t : targets) {
        t.x = offset + coordinate(rng);
        t.y = offset + coordinate(rng);
    }
    return targets;
}

// A stand-in for the accelerator's distance kernel: single precision through |l|^2 - 2 l.r + |r|^2, clamped
// at 0, as the dense-layer formulation computes it.
inline std::vector<float> expanded_f32_distances(std::span<const float> left, std::span<const float> right,
                                                 std::size_t width) {
    // Points are rows of width coordinates; a trailing partial row is dropped by the integer
    // division.
    const std::size_t n = left.size() / width, m = right.size() / width;
    std::vector<float> out(n * m);
    for (std::size_t i = 0; i < n; ++i) {
        float ln = 0.0f;
        for (std::size_t k = 0; k < width; ++k)
            ln += left[i * width + k] * left[i * width + k];
        for (std::size_t j = 0; j < m; ++j) {
            float rn = 0.0f, dot = 0.0f;
            for (std::size_t k = 0; k < width; ++k) {
                rn += right[j * width + k] * right[j * width + k];
                dot += left[i * width + k] * (right[j * width + k] * -2.0f);
            }
            // Float cancellation in this expanded form can leave a small negative sum for
            // coincident or very close points, hence the clamp at 0.
            const float v = (dot + rn) + ln;
            out[i * m + j] = v > 0.0f ? v : 0.0f;
        }
    }
    return out;
}

// The backend reports the accelerator as both requested and selected and counts each distance call
// when given a counter; the lambda keeps the raw pointer, so the counter must outlive every use,
// and nullptr skips counting.
inline zandrel::core::KrigingBackend test_accelerator(std::atomic<int>* calls) {
    zandrel::core::KrigingBackend backend;
    backend.requested = backend.selected = "metal";
    backend.available = {"cpu", "metal"};
    backend.pairwise_squared_distances = [calls](std::span<const float> l, std::span<const float> r,
                                                 std::size_t w) {
        if (calls) ++*calls;
        return expanded_f32_distances(l, r, w);
    };
    return backend;
}

} // namespace zandrel::core::testing
