// SpatialRegressionModel::fit and ::predict, and the estimators they choose by kind.
#include "accelerator/error.h"
#include "spatial_econ/error.h"
#include "spatial_econ/estimation.h"
#include "spatial_econ/linalg.h"

#include <array>
#include <cmath>
#include <string>

namespace zandrel::econ {
namespace {

// Builds design rows as 1.0, then the row of x, then the row of lagged when given. For example, x
// row (2, 3) with lagged (0.5, 0.7) gives (1, 2, 3, 0.5, 0.7). lagged needs at least x.size()
// rows.
Rows with_constant(const Rows& x, const Rows* lagged) {
    Rows d;
    d.reserve(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) {
        std::vector<double> row;
        row.reserve(1 + x[i].size() + (lagged != nullptr ? (*lagged)[i].size() : 0));
        row.push_back(1.0);
        row.insert(row.end(), x[i].begin(), x[i].end());
        if (lagged != nullptr) row.insert(row.end(), (*lagged)[i].begin(), (*lagged)[i].end());
        d.push_back(std::move(row));
    }
    return d;
}

// Copies the half-open range [first, end); callers keep it inside v.
std::vector<double> slice(const std::vector<double>& v, std::size_t first, std::size_t end) {
    return std::vector<double>(v.begin() + static_cast<std::ptrdiff_t>(first),
                               v.begin() + static_cast<std::ptrdiff_t>(end));
}

// fittedᵢ = lagᵢ·ρ + meanᵢ over the shorter of the two.
std::vector<double> lag_fitted(const std::vector<double>& lag, double rho, const std::vector<double>& mean) {
    std::vector<double> fitted(std::min(lag.size(), mean.size()));
    for (std::size_t i = 0; i < fitted.size(); ++i)
        fitted[i] = lag[i] * rho + mean[i];
    return fitted;
}

} // namespace

// Requires strictly more rows than parameters, so 3 rows for 3 parameters raises.
void require_observations(std::string_view estimator, std::size_t rows, std::size_t parameters) {
    if (rows > parameters) return;
    raise_invalid_input(std::string(estimator) + " requires more observations than mean parameters (" +
                        std::to_string(rows) + " rows for " + std::to_string(parameters) + " parameters)");
}

SpatialRegressionModel fit_spatial_lag_model(Rows x, std::vector<double> y, const geo::SpatialWeights& w,
                                             bool durbin, const accelerator::BackendSelection& backend) {
    // Wy is computed once and reused by every profile evaluation of the search.
    const std::vector<double> wy = spatial_lag_vector(w, y, backend);
    // x is non-empty here because fit rejects an empty y and requires matching row counts.
    const std::size_t p = x.front().size();
    Rows lagged_x;
    if (durbin) lagged_x = spatial_lag_matrix(w, x, backend);
    const Rows d = with_constant(x, durbin ? &lagged_x : nullptr);
    const std::size_t k = d.front().size();
    // One parameter beyond the design width. With p = 2 and durbin, the design has 5 columns, so
    // at least 7 rows are needed.
    require_observations(durbin ? "spatial Durbin maximum likelihood" : "spatial lag maximum likelihood",
                         y.size(), k + 1);
    const double bound = spatial_stability_bound(w);
    // Each candidate ρ regresses y − ρ·Wy on the design. The search keeps the ρ, β and log
    // likelihood of the best point.
    ProfilePoint best = spatial_parameter_search(bound, w.n_nodes, [&](double rho) {
        std::vector<double> response(std::min(y.size(), wy.size()));
        for (std::size_t i = 0; i < response.size(); ++i)
            response[i] = y[i] - wy[i] * rho;
        return concentrated_log_likelihood(d, response, w, rho);
    });
    SpatialAssembly parts;
    parts.kind = durbin ? SpatialModelKind::SpatialDurbin : SpatialModelKind::SpatialLag;
    // β holds the intercept, then p coefficients, then p Durbin coefficients when durbin is set.
    parts.intercept = best.beta[0];
    parts.coefficients = slice(best.beta, 1, 1 + p);
    if (durbin) parts.durbin_coefficients = slice(best.beta, 1 + p, 1 + 2 * p);
    parts.rho = best.parameter;
    parts.log_likelihood = best.log_likelihood;
    // fitted = ρ·Wy + Dβ, over the shorter of the two.
    parts.fitted_values = lag_fitted(wy, best.parameter, linear_predictor(d, best.beta, backend));
    parts.y = std::move(y);
    return assemble_spatial_model(std::move(parts), w, backend);
}

SpatialRegressionModel fit_spatial_error_model(Rows x, std::vector<double> y, const geo::SpatialWeights& w,
                                               const accelerator::BackendSelection& backend) {
    const std::size_t p = x.front().size();
    const Rows d = with_constant(x, nullptr);
    require_observations("spatial error maximum likelihood", y.size(), d.front().size() + 1);
    const std::vector<double> wy = spatial_lag_vector(w, y, backend);
    const Rows wd = spatial_lag_matrix(w, d, backend);
    const double bound = spatial_stability_bound(w);
    // Each candidate λ filters the response to y − λ·Wy and every design column to D − λ·WD, the
    // constant column included.
    ProfilePoint best = spatial_parameter_search(bound, w.n_nodes, [&](double lambda) {
        std::vector<double> response(std::min(y.size(), wy.size()));
        for (std::size_t i = 0; i < response.size(); ++i)
            response[i] = y[i] - wy[i] * lambda;
        Rows filtered(std::min(d.size(), wd.size()));
        for (std::size_t i = 0; i < filtered.size(); ++i) {
            filtered[i].resize(std::min(d[i].size(), wd[i].size()));
            for (std::size_t j = 0; j < filtered[i].size(); ++j)
                filtered[i][j] = d[i][j] - wd[i][j] * lambda;
        }
        return concentrated_log_likelihood(filtered, response, w, lambda);
    });
    const double lambda = best.parameter;
    const std::vector<double> mean = linear_predictor(d, best.beta, backend);
    std::vector<double> u(std::min(y.size(), mean.size()));
    for (std::size_t i = 0; i < u.size(); ++i)
        u[i] = y[i] - mean[i];
    // fitted = y − (u − λ·Wu) = mean + λ·Wu. Example: y = 5, mean = 4, u = 1, Wu = 0.5 and λ = 0.4
    // give innovation 0.8 and fitted 4.2.
    const std::vector<double> wu = spatial_lag_vector(w, u, backend);
    std::vector<double> fitted(std::min(u.size(), wu.size()));
    for (std::size_t i = 0; i < fitted.size(); ++i) {
        const double innovation = u[i] - wu[i] * lambda;
        fitted[i] = y[i] - innovation;
    }
    SpatialAssembly parts;
    parts.kind = SpatialModelKind::SpatialError;
    parts.intercept = best.beta[0];
    parts.coefficients = slice(best.beta, 1, 1 + p);
    parts.lambda = lambda;
    parts.log_likelihood = best.log_likelihood;
    parts.fitted_values = std::move(fitted);
    parts.y = std::move(y);
    return assemble_spatial_model(std::move(parts), w, backend);
}

SpatialRegressionModel fit_two_stage_least_squares(Rows x, std::vector<double> y,
                                                   const geo::SpatialWeights& w,
                                                   const accelerator::BackendSelection& backend) {
    const std::size_t p = x.front().size();
    const std::vector<double> wy = spatial_lag_vector(w, y, backend);
    const Rows lagged_x = spatial_lag_matrix(w, x, backend);
    // Instruments are [1, X, WX]; the first stage regresses Wy on them.
    const Rows z = with_constant(x, &lagged_x);
    const std::size_t m = y.size();
    require_observations("spatial two-stage least-squares first stage", m, z.front().size());
    const std::vector<double> gamma = least_squares_fit(z, wy, backend);
    const std::vector<double> instrumented = linear_predictor(z, gamma, backend);
    // The second-stage design is [1, X, fitted Wy], so ρ is the last coefficient, at index p + 1.
    Rows h = with_constant(x, nullptr);
    for (std::size_t i = 0; i < h.size(); ++i)
        h[i].push_back(instrumented[i]);
    require_observations("spatial two-stage least-squares second stage", m, h.front().size());
    const std::vector<double> delta = least_squares_fit(h, y, backend);
    const double rho = delta[p + 1];
    check_admissible_parameter("rho", rho, spatial_stability_bound(w));
    SpatialAssembly parts;
    parts.kind = SpatialModelKind::SpatialTwoStageLeastSquares;
    parts.intercept = delta[0];
    parts.coefficients = slice(delta, 1, 1 + p);
    parts.rho = rho;
    // The mean uses only the intercept and the X coefficients; ρ·Wy is added back through
    // lag_fitted.
    const std::vector<double> mean =
        linear_predictor_with_intercept(parts.coefficients, x, backend, parts.intercept);
    parts.fitted_values = lag_fitted(wy, rho, mean);
    parts.y = std::move(y);
    return assemble_spatial_model(std::move(parts), w, backend);
}

SpatialRegressionModel fit_ordinary_least_squares(Rows x, std::vector<double> y, const geo::SpatialWeights& w,
                                                  const accelerator::BackendSelection& backend) {
    const std::size_t p = x.front().size();
    const Rows d = with_constant(x, nullptr);
    require_observations("OLS", y.size(), p + 1);
    const std::vector<double> beta = least_squares_fit(d, y, backend);
    std::vector<double> mean = linear_predictor(d, beta, backend);
    std::vector<double> residuals(std::min(y.size(), mean.size()));
    for (std::size_t i = 0; i < residuals.size(); ++i)
        residuals[i] = y[i] - mean[i];
    SpatialAssembly parts;
    parts.kind = SpatialModelKind::Ols;
    parts.intercept = beta[0];
    parts.coefficients = slice(beta, 1, 1 + p);
    // Log-determinant 0, as OLS has no spatial filter.
    parts.log_likelihood = gaussian_log_likelihood(residuals, 0.0);
    parts.fitted_values = std::move(mean);
    parts.y = std::move(y);
    return assemble_spatial_model(std::move(parts), w, backend);
}

SpatialRegressionModel SpatialRegressionModel::fit(SpatialModelKind kind, Rows x, std::vector<double> y,
                                                   const geo::SpatialWeights& w,
                                                   std::optional<std::string_view> backend_name) {
    // The backend chosen must support all three of these operations.
    static constexpr std::array kOperations{accelerator::AcceleratorOperation::CsrDiffusion,
                                            accelerator::AcceleratorOperation::Affine,
                                            accelerator::AcceleratorOperation::Dense};
    accelerator::BackendSelection backend;
    try {
        backend = accelerator::select_backend_for_operations(backend_name.value_or("cpu"), kOperations);
    } catch (const accelerator::AcceleratorError& e) {
        throw SpatialEconError::accelerator(e.message());
    }
    // Validation runs in this order, so an empty y is reported before any row-count mismatch.
    if (y.empty()) raise_invalid_input("y must contain at least one row");
    if (x.size() != y.size()) raise_invalid_input("X and y must contain the same number of rows");
    if (x.size() != w.n_nodes) raise_invalid_input("spatial weights row count must match X and y");
    validate_regression_weights(w);
    validate_feature_rows(x, y.size());
    for (double v : y)
        if (!std::isfinite(v)) raise_invalid_input("y must contain only finite values");

    SpatialRegressionModel model;
    switch (kind) {
    case SpatialModelKind::SpatialLag:
        model = fit_spatial_lag_model(std::move(x), std::move(y), w, false, backend);
        break;
    case SpatialModelKind::SpatialDurbin:
        model = fit_spatial_lag_model(std::move(x), std::move(y), w, true, backend);
        break;
    case SpatialModelKind::SpatialError:
        model = fit_spatial_error_model(std::move(x), std::move(y), w, backend);
        break;
    case SpatialModelKind::SpatialTwoStageLeastSquares:
        model = fit_two_stage_least_squares(std::move(x), std::move(y), w, backend);
        break;
    case SpatialModelKind::Ols:
        model = fit_ordinary_least_squares(std::move(x), std::move(y), w, backend);
        break;
    }
    // Replaces the backend set during assembly with the same selection.
    model.backend = std::move(backend);
    return model;
}

std::vector<double> SpatialRegressionModel::predict(const Rows& x, const geo::SpatialWeights& w) const {
    validate_regression_weights(w);
    // X must have one row per node of w.
    validate_feature_rows(x, w.n_nodes);
    const std::size_t width = x.front().size();
    if (width != coefficients.size())
        raise_invalid_input("X has " + std::to_string(width) + " features, but model was fitted with " +
                            std::to_string(coefficients.size()));
    // The mean is intercept + X·β, plus (WX)·θ when Durbin coefficients exist.
    std::vector<double> m = linear_predictor_with_intercept(coefficients, x, backend, intercept);
    if (!durbin_coefficients.empty()) {
        const Rows lagged = spatial_lag_matrix(w, x, backend);
        const std::vector<double> d =
            linear_predictor_with_intercept(durbin_coefficients, lagged, backend, 0.0);
        for (std::size_t i = 0; i < m.size() && i < d.size(); ++i)
            m[i] += d[i];
    }
    // Models carrying ρ (lag, Durbin, two-stage) go through solve_spatial_lag; the others return
    // the mean as is.
    if (rho) return solve_spatial_lag(std::move(m), w, backend, *rho);
    return m;
}

} // namespace zandrel::econ
