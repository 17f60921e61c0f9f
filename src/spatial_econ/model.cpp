/*
 * Checks a deserialized spatial regression model before use: numbers finite, vector lengths
 * agreeing with each other and with the diagnostics' sample and feature counts, the kind matching
 * which of rho, lambda and Durbin coefficients are present, and the diagnostics agreeing with the
 * parameters. Each group raises invalid input with its own message and they run in that order, so
 * the first failing group decides the message.
 */
#include "spatial_econ/model.h"

#include "spatial_econ/error.h"

#include <cmath>

namespace zandrel::econ {
namespace {

constexpr std::string_view kInvalidNumbers =
    "serialized spatial regression model contains invalid numeric state";
constexpr std::string_view kDimensions = "serialized spatial regression model has inconsistent dimensions";
constexpr std::string_view kKind = "serialized spatial regression model kind does not match its parameters";
constexpr std::string_view kDiagnostics = "serialized spatial regression model has inconsistent diagnostics";

bool finite(const std::vector<double>& values) {
    for (double v : values)
        if (!std::isfinite(v)) return false;
    return true;
}

bool finite_if_present(const std::optional<double>& v) {
    return !v || std::isfinite(*v);
}

// Both absent, or both present with the same value bit for bit in the sense of ==.
bool same(const std::optional<double>& a, const std::optional<double>& b) {
    return a.has_value() == b.has_value() && (!a || *a == *b);
}

// Ols carries none of rho, lambda or Durbin coefficients; lag and two-stage carry rho only; error
// carries lambda only; Durbin carries rho and one Durbin coefficient per coefficient. A value
// outside the listed kinds falls through to false.
bool kind_matches(const SpatialRegressionModel& m) {
    const bool rho = m.rho.has_value(), lambda = m.lambda.has_value();
    const bool durbin = !m.durbin_coefficients.empty();
    switch (m.kind) {
    case SpatialModelKind::Ols:
        return !rho && !lambda && !durbin;
    case SpatialModelKind::SpatialLag:
    case SpatialModelKind::SpatialTwoStageLeastSquares:
        return rho && !lambda && !durbin;
    case SpatialModelKind::SpatialError:
        return !rho && lambda && !durbin;
    case SpatialModelKind::SpatialDurbin:
        return rho && !lambda && m.durbin_coefficients.size() == m.coefficients.size();
    }
    return false;
}

bool effects_consistent(const SpatialRegressionModel& m) {
    const SpatialDiagnostics& d = m.diagnostics;
    // Without rho the diagnostics must hold no rho and no effects; with rho all three effect
    // vectors must exist, be finite and have one entry per coefficient, and the diagnostic rho
    // must equal the model's.
    if (!m.rho) return !d.rho && !d.direct_effects && !d.indirect_effects && !d.total_effects;
    for (const auto* effects : {&d.direct_effects, &d.indirect_effects, &d.total_effects})
        if (!*effects || (*effects)->size() != m.coefficients.size() || !finite(**effects)) return false;
    return d.rho && *d.rho == *m.rho;
}

bool diagnostics_consistent(const SpatialRegressionModel& m) {
    const SpatialDiagnostics& d = m.diagnostics;
    if (!effects_consistent(m)) return false;
    if (!same(d.lambda, m.lambda)) return false;
    if (!std::isfinite(d.residual_morans_i)) return false;
    // A variance of exactly zero is accepted; only negative or non-finite values fail.
    if (!std::isfinite(d.sigma2) || d.sigma2 < 0.0) return false;
    if (!finite_if_present(d.log_likelihood) || !finite_if_present(d.aic) || !finite_if_present(d.bic))
        return false;
    const bool two_stage = m.kind == SpatialModelKind::SpatialTwoStageLeastSquares;
    // Likelihood, AIC and BIC must all be present for every kind except two-stage least squares,
    // where all three must be absent.
    for (const auto* criterion : {&d.log_likelihood, &d.aic, &d.bic})
        if (criterion->has_value() == two_stage) return false;
    return true;
}

} // namespace

std::string_view kind_name(SpatialModelKind kind) {
    switch (kind) {
    case SpatialModelKind::Ols:
        return "Ols";
    case SpatialModelKind::SpatialLag:
        return "SpatialLag";
    case SpatialModelKind::SpatialError:
        return "SpatialError";
    case SpatialModelKind::SpatialDurbin:
        return "SpatialDurbin";
    case SpatialModelKind::SpatialTwoStageLeastSquares:
        return "SpatialTwoStageLeastSquares";
    }
    // An unlisted enum value yields an empty name.
    return "";
}

void SpatialRegressionModel::validate_serialized() const {
    if (coefficients.empty() || !std::isfinite(intercept)) raise_invalid_input(kInvalidNumbers);
    if (!finite(coefficients) || !finite(durbin_coefficients) || !finite(fitted_values) || !finite(residuals))
        raise_invalid_input(kInvalidNumbers);
    if (!finite_if_present(rho) || !finite_if_present(lambda)) raise_invalid_input(kInvalidNumbers);
    // Durbin coefficients may be absent, but when present must match the coefficient count.
    if (fitted_values.empty() || fitted_values.size() != residuals.size() ||
        fitted_values.size() != diagnostics.n_samples || coefficients.size() != diagnostics.n_features ||
        (!durbin_coefficients.empty() && durbin_coefficients.size() != coefficients.size()))
        raise_invalid_input(kDimensions);
    if (!kind_matches(*this)) raise_invalid_input(kKind);
    if (!diagnostics_consistent(*this)) raise_invalid_input(kDiagnostics);
}

} // namespace zandrel::econ
