/*
 * Tests spatial econometric estimation: the Gaussian log-likelihood, the log-determinant of I −
 * ρW, the grid-and-refine search over the spatial parameter, fits for each SpatialModelKind,
 * assembled diagnostics, prediction and a JSON round trip. plain_log_determinant and
 * plain_direct_and_total restate the calculations step by step, and the library is required to
 * match them bit for bit, so any change to its order of operations shows up here. Errors are
 * compared by their message text through econ_error.
 */
#include <cmath>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include "accelerator/backend.h"
#include "spatial_econ/error.h"
#include "spatial_econ/estimation.h"
#include "support.h"

namespace zandrel::econ {
namespace {

geo::SpatialWeights pair_weights() {
    // Two units, each the other's only neighbour, with weight 1 in both directions.
    return spatial_weights_from_triplets(2, 2, {0, 1}, {1, 0}, {1.0, 1.0}, false);
}

// Rook neighbours on a side × side grid, row-standardised.
geo::SpatialWeights rook_grid(std::uint64_t side) {
    std::vector<std::uint64_t> rows, cols;
    for (std::uint64_t r = 0; r < side; ++r)
        for (std::uint64_t c = 0; c < side; ++c) {
            // Cell (r, c) is node r·side + c; each node links only to the neighbours that exist,
            // so corners get two links, edges three and interior cells four.
            const std::uint64_t i = r * side + c;
            auto link = [&](std::uint64_t j) {
                rows.push_back(i);
                cols.push_back(j);
            };
            if (r > 0) link(i - side);
            if (r + 1 < side) link(i + side);
            if (c > 0) link(i - 1);
            if (c + 1 < side) link(i + 1);
        }
    // Every link starts at weight 1 before the final flag is applied.
    return spatial_weights_from_triplets(side * side, side * side, rows, cols,
                                         std::vector<double>(rows.size(), 1.0), true);
}

// A fixed pseudo-random design and response on the 5 × 5 grid.
struct Sample {
    Rows x;
    std::vector<double> y;
};
Sample grid_sample() {
    Sample s;
    for (int i = 0; i < 25; ++i) {
        // Deterministic features from sin and cos of the index; y is linear in them plus a sine
        // term that acts as noise.
        const double a = std::sin(1.3 * i + 0.2), b = std::cos(0.7 * i * i);
        s.x.push_back({a, b});
        s.y.push_back(1.0 + 2.0 * a - 0.5 * b + 0.3 * std::sin(5.1 * i));
    }
    return s;
}

TEST(GaussianLikelihood, WorkedValueAndRefusals) {
    const std::vector<double> e{1.0, -1.0};
    // σ² = 1: ℓ = L − (ln 2π + 1) for two residuals.
    EXPECT_DOUBLE_EQ(gaussian_log_likelihood(e, 0.5), 0.5 - (std::log(2.0 * M_PI) + 1.0));
    const std::string variance = "Gaussian likelihood requires positive finite innovation variance";
    // All-zero residuals give zero variance and are refused. A NaN second argument and residuals
    // whose squares overflow to infinity get the same message.
    EXPECT_EQ(econ_error([] { gaussian_log_likelihood(std::vector<double>{0.0, 0.0}, 0.0); }), variance);
    EXPECT_EQ(econ_error([&] { gaussian_log_likelihood(e, NAN); }), variance);
    EXPECT_EQ(econ_error([] { gaussian_log_likelihood(std::vector<double>{1e200, 1e200}, 0.0); }), variance);
}

TEST(LogDeterminant, AgreesWithHandDeterminants) {
    // det(I − ρW) for two mutual neighbours is 1 − ρ².
    for (double rho : {-0.9, -0.5, 0.0, 0.25, 0.75})
        EXPECT_NEAR(spatial_log_determinant(pair_weights(), rho), std::log(1.0 - rho * rho), 1e-14) << rho;
    // A directed 3-cycle with unit weights: det(I − ρC) = 1 − ρ³.
    const geo::SpatialWeights cycle =
        spatial_weights_from_triplets(3, 3, {0, 1, 2}, {1, 2, 0}, {1, 1, 1}, false);
    // 0.8³ = 0.512, giving 1 − 0.512; at ρ = −0.8 the cube changes sign and gives 1 + 0.512.
    EXPECT_NEAR(spatial_log_determinant(cycle, 0.8), std::log(1.0 - 0.512), 1e-14);
    EXPECT_NEAR(spatial_log_determinant(cycle, -0.8), std::log(1.0 + 0.512), 1e-14);
    // For this W the admissible interval is (−1, 1), and the end point itself is rejected.
    EXPECT_EQ(econ_error([] { spatial_log_determinant(pair_weights(), 1.0); }),
              "spatial parameter=1 is outside the admissible interval (-1, 1)");
}

// Column-by-column elimination exactly as stated: pivot the last largest row, swap, add ln|pivot|, update
// every lower row's columns right of the pivot.
double plain_log_determinant(Rows a) {
    // a is taken by value, so the caller's matrix is left unchanged by the elimination.
    const std::size_t n = a.size();
    double largest = 0.0;
    for (const auto& row : a)
        for (double v : row)
            largest = std::max(largest, std::fabs(v));
    // t is the larger of max |entry| and 1, scaled by a fixed small constant, by n and by 64. A
    // pivot at or below t is treated as singular.
    const double t = ((std::max(largest, 1.0) * 2.220446049250313e-16) * static_cast<double>(n)) * 64.0;
    double sum = 0.0;
    for (std::size_t c = 0; c < n; ++c) {
        std::size_t r = c;
        for (std::size_t k = c; k < n; ++k)
            if (std::fabs(a[k][c]) >= std::fabs(a[r][c])) r = k;
        if (std::fabs(a[r][c]) <= t) throw SpatialEconError::singular_system();
        std::swap(a[c], a[r]);
        // The sum of ln|pivot| is ln|det|; row swaps only flip the sign, which the absolute value
        // drops.
        sum += std::log(std::fabs(a[c][c]));
        for (std::size_t i = c + 1; i < n; ++i) {
            const double f = a[i][c] / a[c][c];
            // Only columns to the right of the pivot are updated; column c below the pivot is
            // never read again, so it is left as is.
            for (std::size_t j = c + 1; j < n; ++j)
                a[i][j] -= a[c][j] * f;
        }
    }
    return sum;
}

TEST(LogDeterminant, BitForBitTheColumnByColumnElimination) {
    // Sizes around the panel width, scattered and regular neighbours (regular ones tie pivots), both signs;
    // the largest fills in slowly, so its pivot rows go from sparse to dense.
    std::uint64_t state = 12345;
    auto next = [&] {
        // A fixed 64-bit recurrence; next() returns its high bits, so every run builds the same
        // matrices.
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return state >> 33;
    };
    for (std::uint64_t n : {1u, 2u, 15u, 16u, 17u, 33u, 70u, 130u, 400u}) {
        std::vector<std::uint64_t> rows, cols;
        std::vector<double> values;
        // The n > 1 guard avoids taking the modulus by n − 1 = 0; a single node gets no entries.
        for (std::uint64_t i = 0; i < n && n > 1; ++i)
            for (int k = 0; k < 4; ++k) {
                // The offset lies in [1, n − 1], so j never equals i and the diagonal stays zero.
                const std::uint64_t j = (i + 1 + next() % (n - 1)) % n;
                rows.push_back(i);
                cols.push_back(j);
                // Even k gives weight 1, odd k a weight in [0.25, 1.25).
                values.push_back(k % 2 == 0 ? 1.0 : 0.25 + static_cast<double>(next() % 1000) / 1000.0);
            }
        const geo::SpatialWeights scattered = spatial_weights_from_triplets(n, n, rows, cols, values, true);
        for (double rho : {-0.97, -0.3, 0.45, 0.98}) {
            if (n == 1) break;
            EXPECT_EQ(spatial_log_determinant(scattered, rho),
                      plain_log_determinant(spatial_filter_matrix(scattered, rho)))
                << n << " " << rho;
        }
    }
    // Dense matrices of small integers: pivots move often and magnitudes tie.
    for (std::size_t n : {5u, 16u, 17u, 40u, 150u}) {
        Rows a(n, std::vector<double>(n));
        std::vector<double> flat;
        for (auto& row : a)
            for (double& v : row) {
                // Integers from −4 to 4; flat keeps a row-major copy for dense_log_determinant.
                v = static_cast<double>(static_cast<int>(next() % 9) - 4);
                flat.push_back(v);
            }
        for (bool parallel : {false, true}) {
            // Each call gets a fresh copy, so the sequential and parallel runs start from the same
            // matrix.
            std::vector<double> copy = flat;
            EXPECT_EQ(dense_log_determinant(copy, n, parallel), plain_log_determinant(a)) << n;
        }
    }
    // Mostly zero rows whose largest entry sits off the diagonal: a pivot row is often zero across the
    // panel's columns and trades places with a row further down.
    for (std::size_t n : {20u, 45u, 90u}) {
        Rows a(n, std::vector<double>(n, 0.0));
        std::vector<double> flat(n * n, 0.0);
        for (std::size_t i = 0; i < n; ++i) {
            // A large entry from 6 to 8 sits at (i·7 + 3) mod n, usually off the diagonal, so
            // pivoting must fetch it from another row.
            const std::size_t j = (i * 7 + 3) % n;
            a[i][j] = 6.0 + static_cast<double>(next() % 3);
            for (int extra = 0; extra < 2; ++extra)
                a[i][next() % n] += static_cast<double>(static_cast<int>(next() % 5) - 2);
            for (std::size_t k = 0; k < n; ++k)
                flat[i * n + k] = a[i][k];
        }
        for (bool parallel : {false, true}) {
            std::vector<double> copy = flat;
            EXPECT_EQ(dense_log_determinant(copy, n, parallel), plain_log_determinant(a)) << n;
        }
    }
    const geo::SpatialWeights grid = rook_grid(9);
    // The 9 × 9 grid is checked close to both ends of the range.
    for (double rho : {-0.99, -0.5, 0.7, 0.999})
        EXPECT_EQ(spatial_log_determinant(grid, rho), plain_log_determinant(spatial_filter_matrix(grid, rho)))
            << rho;
}

TEST(LogDeterminant, HostileSizesAreOutOfMemoryNotACrash) {
    // Only one stored entry, but the dense n × n forms would need 400000² doubles, about 1.28 TB,
    // so both calls must throw std::bad_alloc.
    const geo::SpatialWeights w = spatial_weights_from_triplets(400000, 400000, {0}, {1}, {1.0}, false);
    EXPECT_THROW(spatial_log_determinant(w, 0.5), std::bad_alloc);
    EXPECT_THROW(spatial_filter_matrix(w, 0.5), std::bad_alloc);
}

TEST(Search, GridValues) {
    // (i·(h + h))/200 − h: the middle point lands within rounding of 0, not on it.
    EXPECT_EQ(grid_parameter(0, 1.0), -0.999);
    EXPECT_EQ(grid_parameter(100, 1.0), 1.1102230246251565e-16);
    EXPECT_EQ(grid_parameter(200, 1.0), 0.9990000000000002);
    EXPECT_EQ(grid_parameter(100, 0.5), 5.551115123125783e-17);
    EXPECT_EQ(grid_parameter(1, 0.5), -0.494505);
}

ProfilePoint point(double parameter, double value) {
    // A single zero coefficient is enough, since these tests only look at the parameter and the
    // value.
    return ProfilePoint{{0.0}, parameter, value};
}

TEST(Search, RefinesAQuadraticPeakAndCountsItsEvaluations) {
    int calls = 0;
    std::mutex guard;
    const ProfilePoint best = spatial_parameter_search(1.0, 2, [&](double r) {
        // The counter is updated under a lock so the count stays exact if evaluations run on
        // several threads.
        std::lock_guard lock(guard);
        ++calls;
        return point(r, -(r - 0.3141) * (r - 0.3141));
    });
    EXPECT_NEAR(best.parameter, 0.3141, 1e-9);
    // 283 evaluations: the 201 grid points (indices 0 to 200) plus 82 in refinement.
    EXPECT_EQ(calls, 283);
}

TEST(Search, LaterGridIndexWinsTiesAndTheGridPointWinsOverEqualRefinements) {
    const double a = grid_parameter(50, 1.0), b = grid_parameter(150, 1.0);
    // Two exact maxima of 0 at grid points 50 and 150; everything else is strictly lower.
    const ProfilePoint best = spatial_parameter_search(
        1.0, 2, [&](double r) { return point(r, -std::min((r - a) * (r - a), (r - b) * (r - b))); });
    // Both grid maxima are exactly 0. The later index wins, and refinements near it reach at most
    // 0, so they do not replace the grid point.
    EXPECT_EQ(best.parameter, b);
}

TEST(Search, BoundaryAndFailingEvaluations) {
    // A strictly increasing profile peaks at the upper end of the grid, and a decreasing one at
    // the lower end; both are refused as boundary optima.
    EXPECT_EQ(econ_error([] { spatial_parameter_search(1.0, 2, [](double r) { return point(r, r); }); }),
              "spatial likelihood optimum reached the admissible stability boundary");
    EXPECT_EQ(econ_error([] { spatial_parameter_search(1.0, 2, [](double r) { return point(r, -r); }); }),
              "spatial likelihood optimum reached the admissible stability boundary");
    EXPECT_EQ(econ_error([] {
                  spatial_parameter_search(1.0, 2, [](double r) -> ProfilePoint {
                      // An evaluation that throws aborts the search, and its error reaches the
                      // caller unchanged.
                      if (r > 0.5) throw SpatialEconError::singular_system();
                      return point(r, -r * r);
                  });
              }),
              "linear system is singular or ill-conditioned");
}

TEST(Fit, ResultsDoNotDependOnTheThreadCount) {
    const Sample s = grid_sample();
    const geo::SpatialWeights w = rook_grid(5);
    for (SpatialModelKind kind :
         {SpatialModelKind::SpatialLag, SpatialModelKind::SpatialError, SpatialModelKind::SpatialDurbin}) {
        auto fit_in = [&](int threads) {
            // A separate arena per thread count; the whole models are compared with operator==, so
            // every field must match exactly.
            tbb::task_arena arena(threads);
            return arena.execute(
                [&] { return SpatialRegressionModel::fit(kind, s.x, s.y, w, std::nullopt); });
        };
        const SpatialRegressionModel one = fit_in(1);
        EXPECT_EQ(one, fit_in(3)) << kind_name(kind);
        EXPECT_EQ(one, fit_in(8)) << kind_name(kind);
    }
}

TEST(Fit, ChecksInTheirOrder) {
    const geo::SpatialWeights pair = pair_weights();
    struct Case {
        Rows x;
        std::vector<double> y;
        const geo::SpatialWeights* w;
        std::optional<std::string_view> backend;
        std::string message;
    };
    geo::SpatialWeights bad_diagonal = pair;
    // Row 0's stored entry now points at column 0, giving a nonzero diagonal.
    bad_diagonal.indices = {0, 1}; // entry (0, 0) of weight 1
    // The cases are listed in check order. The backend is resolved before even empty data is
    // looked at. The diagonal and rectangular checks come before the NaN inputs in the same case
    // would be reported.
    const std::vector<Case> cases{
        {{}, {}, &pair, "no-such-backend", "accelerator backend error: "},
        {{}, {}, &pair, std::nullopt, "y must contain at least one row"},
        {{{1}, {2}, {3}}, {1, 2}, &pair, std::nullopt, "X and y must contain the same number of rows"},
        {{{1}}, {1}, &pair, std::nullopt, "spatial weights row count must match X and y"},
        {{{1}, {NAN}},
         {1, NAN},
         &bad_diagonal,
         std::nullopt,
         "spatial econometric weights must have a zero diagonal"},
        {{{1}, {1, 2}}, {1, NAN}, &pair, std::nullopt, "X must be rectangular"},
        {{{}, {}}, {1, 2}, &pair, std::nullopt, "X must contain at least one feature"},
        {{{1}, {2}}, {1, INFINITY}, &pair, std::nullopt, "y must contain only finite values"},
    };
    for (const Case& c : cases) {
        const std::string got = econ_error(
            [&] { SpatialRegressionModel::fit(SpatialModelKind::SpatialLag, c.x, c.y, *c.w, c.backend); });
        EXPECT_EQ(got.substr(0, c.message.size()), c.message);
        // A message ending in a space is only a prefix, since the backend error text continues;
        // every other message must match in full.
        if (c.message.back() != ' ') {
            EXPECT_EQ(got, c.message);
        }
    }
}

TEST(Fit, MinimumRowsPerEstimator) {
    // A triangle: every estimator reaches its count check.
    const geo::SpatialWeights tri = spatial_weights_from_triplets(
        3, 3, {0, 1, 2, 0, 1, 2}, {1, 2, 0, 2, 0, 1}, std::vector<double>(6, 1.0), true);
    const Rows x{{0.1}, {0.7}, {0.4}};
    const std::vector<double> y{1.0, 0.3, 2.0};
    struct Case {
        SpatialModelKind kind;
        std::string message;
    };
    for (
        const Case& c : std::vector<Case>{
            {SpatialModelKind::SpatialLag,
             "spatial lag maximum likelihood requires more observations than mean parameters (3 rows for 3 "
             "parameters)"},
            {SpatialModelKind::SpatialError,
             "spatial error maximum likelihood requires more observations than mean parameters (3 rows for 3 "
             "parameters)"},
            {SpatialModelKind::SpatialDurbin, "spatial Durbin maximum likelihood requires more observations "
                                              "than mean parameters (3 rows for 4 "
                                              "parameters)"},
            {SpatialModelKind::SpatialTwoStageLeastSquares,
             "spatial two-stage least-squares first stage requires more observations than mean parameters (3 "
             "rows for 3 parameters)"},
        })
        EXPECT_EQ(econ_error([&] { SpatialRegressionModel::fit(c.kind, x, y, tri, std::nullopt); }),
                  c.message);
    // OLS needs only two parameters' worth and passes the count with three rows.
    const SpatialRegressionModel ols =
        SpatialRegressionModel::fit(SpatialModelKind::Ols, x, y, tri, std::nullopt);
    // The coefficient list has one entry for the single feature; the intercept is kept separately.
    // An absent backend is recorded as a request for "cpu".
    EXPECT_EQ(ols.coefficients.size(), 1u);
    EXPECT_EQ(ols.backend.requested, "cpu");
}

TEST(Assemble, CriteriaMoranAndIsolatedRows) {
    SpatialAssembly parts;
    parts.kind = SpatialModelKind::Ols;
    parts.coefficients = {0.5, -1.0};
    parts.log_likelihood = -3.0;
    parts.fitted_values = {0.0, 0.0};
    parts.y = {1.0, -1.0};
    const SpatialRegressionModel m = assemble_spatial_model(parts, pair_weights(), kCpu);
    // AIC = 2k − 2ℓ = 8 + 6, so k = 4 parameters here; BIC swaps 2 for ln n = ln 2.
    EXPECT_EQ(*m.diagnostics.aic, 8.0 + 6.0);
    EXPECT_EQ(*m.diagnostics.bic, std::log(2.0) * 4.0 + 6.0);
    // z = [1, −1], ss = 2, Σ z·Wz = −2, S₀ = 2.
    EXPECT_EQ(m.diagnostics.residual_morans_i, -1.0);
    // Residuals are y − fitted = (1, −1), so σ² = 2/2.
    EXPECT_EQ(m.diagnostics.sigma2, 1.0);
    EXPECT_EQ(m.residuals, (std::vector<double>{1.0, -1.0}));

    // One stored entry (0, 1): row 1 is isolated and S₀ = 1; a lag adds one parameter.
    SpatialAssembly lag = parts;
    lag.kind = SpatialModelKind::SpatialLag;
    lag.rho = 0.0;
    const geo::SpatialWeights one = spatial_weights_from_triplets(2, 2, {0}, {1}, {1.0}, false);
    const SpatialRegressionModel l = assemble_spatial_model(lag, one, kCpu);
    // Row 1 has no stored entries and is reported as isolated. The extra lag parameter raises k to
    // 5, so AIC = 10 + 6.
    EXPECT_EQ(l.diagnostics.isolated_rows, (std::vector<std::uint64_t>{1}));
    EXPECT_EQ(*l.diagnostics.aic, 10.0 + 6.0);
    // z = [1, −1]; Wz = [−1, 0]: num = −1, I = (−1·(2/1))/2.
    EXPECT_EQ(l.diagnostics.residual_morans_i, -1.0);

    SpatialAssembly flat = parts;
    flat.y = {2.0, 2.0};
    EXPECT_EQ(econ_error([&] { assemble_spatial_model(flat, pair_weights(), kCpu); }),
              "residual Moran's I is undefined because residual variance is zero");
    SpatialAssembly infinite = parts;
    infinite.log_likelihood = INFINITY;
    EXPECT_EQ(econ_error([&] { assemble_spatial_model(infinite, pair_weights(), kCpu); }),
              "model log likelihood is not finite");
    const geo::SpatialWeights empty = spatial_weights_from_triplets(2, 2, {}, {}, {}, false);
    EXPECT_EQ(econ_error([&] { assemble_spatial_model(parts, empty, kCpu); }),
              "residual Moran's I is undefined because spatial weights have zero total weight");
}

TEST(Assemble, EffectsAtZeroAndAtAHandInverse) {
    SpatialAssembly parts;
    parts.kind = SpatialModelKind::SpatialDurbin;
    parts.coefficients = {2.0, -1.0};
    parts.durbin_coefficients = {0.5, 4.0};
    parts.rho = 0.0;
    parts.log_likelihood = -1.0;
    parts.fitted_values = {0.0, 0.0, 0.0};
    parts.y = {1.0, 0.0, -2.0};
    // Three units, one entry of 0.5 and one of 1: S₀ = 1.5, so total = β + θ·1.5/3.
    const geo::SpatialWeights w = spatial_weights_from_triplets(3, 3, {0, 2}, {1, 0}, {0.5, 1.0}, false);
    const SpatialRegressionModel m = assemble_spatial_model(parts, w, kCpu);
    EXPECT_EQ(*m.diagnostics.direct_effects, (std::vector<double>{2.0, -1.0}));
    EXPECT_EQ(*m.diagnostics.total_effects, (std::vector<double>{2.25, 1.0}));
    // 14 = 2·7 parameters; −2ℓ = 2.
    EXPECT_EQ(*m.diagnostics.aic, 14.0 + 2.0);

    // Two mutual neighbours at ρ = 0.5: S = [[4/3, 2/3], [2/3, 4/3]], tr S / n = 4/3, row sums 2.
    SpatialAssembly lag;
    lag.kind = SpatialModelKind::SpatialLag;
    lag.coefficients = {3.0};
    lag.rho = 0.5;
    lag.log_likelihood = -1.0;
    lag.fitted_values = {0.0, 0.0};
    lag.y = {1.0, -1.0};
    const SpatialRegressionModel l = assemble_spatial_model(lag, pair_weights(), kCpu);
    // Direct = β·tr S/n = 3·4/3 = 4. Total = β·row sum = 3·2 = 6. Indirect is the difference, 2.
    EXPECT_NEAR((*l.diagnostics.direct_effects)[0], 4.0, 1e-14);
    EXPECT_NEAR((*l.diagnostics.total_effects)[0], 6.0, 1e-14);
    EXPECT_NEAR((*l.diagnostics.indirect_effects)[0], 2.0, 1e-14);

    SpatialAssembly wrong = parts;
    wrong.durbin_coefficients = {1.0, 2.0, 3.0};
    // Three Durbin coefficients for two feature coefficients are rejected.
    EXPECT_EQ(econ_error([&] { assemble_spatial_model(wrong, w, kCpu); }),
              "Durbin coefficients must match the feature coefficient count");
}

// The effects exactly as stated: Gauss–Jordan on [A | I] over whole rows, then the traces and sums in order.
std::vector<double> plain_direct_and_total(const geo::SpatialWeights& w, double rho, double beta,
                                           double theta) {
    const Rows a = spatial_filter_matrix(w, rho);
    const std::size_t n = a.size();
    // g is [A | I]; after full elimination the right half holds S = A⁻¹. There is no singularity
    // tolerance, because the weights used keep A invertible.
    Rows g(n, std::vector<double>(2 * n, 0.0));
    double mx = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < n; ++j) {
            g[i][j] = a[i][j];
            mx = std::max(mx, std::fabs(a[i][j]));
        }
        g[i][n + i] = 1.0;
    }
    for (std::size_t c = 0; c < n; ++c) {
        std::size_t r = c;
        // The same last-largest tie rule as plain_log_determinant.
        for (std::size_t k = c; k < n; ++k)
            if (std::fabs(g[k][c]) >= std::fabs(g[r][c])) r = k;
        std::swap(g[c], g[r]);
        const double p = g[c][c];
        // The whole pivot row is normalised, identity half included, before the other rows are
        // cleared.
        for (double& v : g[c])
            v /= p;
        for (std::size_t i = 0; i < n; ++i) {
            if (i == c) continue;
            const double f = g[i][c];
            for (std::size_t j = 0; j < 2 * n; ++j)
                g[i][j] -= f * g[c][j];
        }
    }
    // The starting values, including their signed zeros, are part of the order the library must
    // reproduce bit for bit.
    double tr = -0.0, tot = -0.0, tr_sw = 0.0, tot_sw = -0.0;
    std::vector<double> column(n, -0.0);
    for (std::size_t i = 0; i < n; ++i) {
        // tr is the trace of S and tot the sum of all its entries; column holds S's column sums.
        tr += g[i][n + i];
        double row = -0.0;
        for (std::size_t j = 0; j < n; ++j) {
            row += g[i][n + j];
            column[j] += g[i][n + j];
        }
        tot += row;
    }
    for (std::size_t i = 0; i < n; ++i) {
        double row_sum = -0.0;
        for (std::uint64_t k = w.indptr[i]; k < w.indptr[i + 1]; ++k) {
            row_sum += w.data[k];
            // W[i][indices[k]] = data[k], so this adds W[i][j]·S[j][i], which over all i gives
            // tr(WS).
            tr_sw += g[w.indices[k]][n + i] * w.data[k];
        }
        // Column sum i of S times row sum i of W, summed over i, gives 1ᵀSW1.
        tot_sw += column[i] * row_sum;
    }
    const double units = static_cast<double>(n);
    // Direct = (β·tr S + θ·tr(WS))/n, and total = (β·1ᵀS1 + θ·1ᵀSW1)/n.
    return {(theta * tr_sw + beta * tr) / units, (theta * tot_sw + beta * tot) / units};
}

TEST(Assemble, EffectsBitForBitAsStated) {
    // Unstandardised scattered weights make the inverse swap rows.
    std::vector<std::uint64_t> rows, cols;
    std::vector<double> values;
    for (std::uint64_t i = 0; i < 90; ++i)
        for (std::uint64_t k = 1; k <= 3; ++k) {
            rows.push_back(i);
            // When the formula would land on i itself, i + 1 is used instead, keeping the diagonal
            // zero.
            cols.push_back((i * 7 + k * 31) % 90 == i ? (i + 1) % 90 : (i * 7 + k * 31) % 90);
            values.push_back(0.5 + static_cast<double>((i * k) % 5));
        }
    // Two mutual neighbours and a third unit leaning on one of them: near the bound the second pivot shrinks
    // to 1 − ρ² and the third row's entry takes its place.
    const geo::SpatialWeights leaning =
        spatial_weights_from_triplets(3, 3, {0, 1, 2}, {1, 0, 1}, {1, 1, 1}, false);
    for (const geo::SpatialWeights& w :
         {rook_grid(8), spatial_weights_from_triplets(90, 90, rows, cols, values, false), leaning}) {
        // ρ at 99% of the stability bound, so the inverse is close to singular and pivots shift.
        const double rho = 0.99 * spatial_stability_bound(w);
        SpatialAssembly parts;
        parts.kind = SpatialModelKind::SpatialDurbin;
        parts.coefficients = {1.5};
        parts.durbin_coefficients = {-0.75};
        parts.rho = rho;
        parts.log_likelihood = -1.0;
        parts.fitted_values.assign(w.n_nodes, 0.0);
        for (std::size_t i = 0; i < w.n_nodes; ++i)
            parts.y.push_back(std::sin(static_cast<double>(i)));
        const SpatialRegressionModel m = assemble_spatial_model(parts, w, kCpu);
        const std::vector<double> expected = plain_direct_and_total(w, rho, 1.5, -0.75);
        EXPECT_EQ((*m.diagnostics.direct_effects)[0], expected[0]);
        EXPECT_EQ((*m.diagnostics.total_effects)[0], expected[1]);
    }
}

TEST(Predict, LagSolvesTheReducedFormAndErrorModelsDoNot) {
    SpatialRegressionModel m;
    m.kind = SpatialModelKind::SpatialLag;
    m.intercept = 0.5;
    m.coefficients = {1.0};
    m.rho = 0.5;
    m.backend = kCpu;
    // Xβ + c = (1, 1); (I − 0.5W)⁻¹ doubles it.
    EXPECT_EQ(m.predict({{0.5}, {0.5}}, pair_weights()), (std::vector<double>{2.0, 2.0}));
    EXPECT_EQ(econ_error([&] { m.predict({{0.5, 1.0}, {0.5, 1.0}}, pair_weights()); }),
              "X has 2 features, but model was fitted with 1");
    EXPECT_EQ(econ_error([&] { m.predict({{0.5}}, pair_weights()); }),
              "X row count must match spatial weights");
    const geo::SpatialWeights empty = spatial_weights_from_triplets(2, 2, {}, {}, {}, false);
    // A lag model refuses weights with no positive entry.
    EXPECT_EQ(econ_error([&] { m.predict({{0.5}, {0.5}}, empty); }),
              "a spatial dependence model requires at least one positive spatial weight");
    SpatialRegressionModel e = m;
    e.kind = SpatialModelKind::SpatialError;
    e.rho.reset();
    e.lambda = 0.9;
    // The error model predicts Xβ + c without λ, and works even with empty weights.
    EXPECT_EQ(e.predict({{0.5}, {0.5}}, empty), (std::vector<double>{1.0, 1.0}));
    // Durbin: m = Xβ + c + (WX)θ with WX = (x₂, x₁).
    SpatialRegressionModel d = m;
    d.kind = SpatialModelKind::SpatialDurbin;
    d.durbin_coefficients = {2.0};
    d.rho = 0.0;
    // Row 0: 1 + 0.5 + 2·3 = 7.5. Row 1: 3 + 0.5 + 2·1 = 5.5.
    EXPECT_EQ(d.predict({{1.0}, {3.0}}, pair_weights()), (std::vector<double>{1.5 + 6.0, 3.5 + 2.0}));
}

TEST(TwoStage, NoLikelihoodButEffectsAndAFittedLagOfTheObservedResponse) {
    const Sample s = grid_sample();
    const geo::SpatialWeights w = rook_grid(5);
    const SpatialRegressionModel m =
        SpatialRegressionModel::fit(SpatialModelKind::SpatialTwoStageLeastSquares, s.x, s.y, w, std::nullopt);
    // Two-stage fits report no likelihood, AIC or BIC, yet still have ρ and effects.
    EXPECT_FALSE(m.diagnostics.log_likelihood || m.diagnostics.aic || m.diagnostics.bic);
    ASSERT_TRUE(m.rho && m.diagnostics.direct_effects);
    const std::vector<double> wy = spatial_lag_vector(w, s.y, kCpu);
    for (std::size_t i = 0; i < s.y.size(); ++i) {
        const double mean = m.intercept + m.coefficients[0] * s.x[i][0] + m.coefficients[1] * s.x[i][1];
        // The fitted values use the observed lag Wy times ρ, plus the linear mean.
        EXPECT_NEAR(m.fitted_values[i], wy[i] * *m.rho + mean, 1e-12);
    }
    EXPECT_NO_THROW(m.validate_serialized());
    // A constant feature is collinear with the instruments' constant.
    Rows constant = s.x;
    for (auto& row : constant)
        row[1] = 1.0;
    EXPECT_EQ(econ_error([&] {
                  SpatialRegressionModel::fit(SpatialModelKind::SpatialTwoStageLeastSquares, constant, s.y, w,
                                              std::nullopt);
              }),
              "linear system is singular or ill-conditioned");
}

TEST(Fit, EveryKindPassesTheLoadChecks) {
    const Sample s = grid_sample();
    const geo::SpatialWeights w = rook_grid(5);
    for (SpatialModelKind kind :
         {SpatialModelKind::Ols, SpatialModelKind::SpatialLag, SpatialModelKind::SpatialError,
          SpatialModelKind::SpatialDurbin, SpatialModelKind::SpatialTwoStageLeastSquares}) {
        const SpatialRegressionModel m = SpatialRegressionModel::fit(kind, s.x, s.y, w, std::nullopt);
        EXPECT_EQ(m.kind, kind);
        EXPECT_NO_THROW(m.validate_serialized()) << kind_name(kind);
        // The JSON round trip must give back a model equal in every field.
        EXPECT_EQ(model_from_json(model_to_json(m)), m) << kind_name(kind);
    }
}

} // namespace
} // namespace zandrel::econ
