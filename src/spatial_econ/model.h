// A fitted spatial regression and its diagnostics. Fits produce consistent models; a model read from a file
// passes validate_serialized before anything uses it. The file is the model as pretty JSON; the diagnostics
// text is compact.
#pragma once

#include "accelerator/backend.h"
#include "geo_core/spatial_weights.h"
#include "json/fwd.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zandrel::econ {

enum class SpatialModelKind : std::uint8_t {
    Ols = 0,
    SpatialLag = 1,
    SpatialError = 2,
    SpatialDurbin = 3,
    SpatialTwoStageLeastSquares = 4,
};

std::string_view kind_name(SpatialModelKind kind);

struct SpatialDiagnostics {
    double residual_morans_i = 0.0;
    std::optional<double> log_likelihood;
    std::optional<double> aic;
    std::optional<double> bic;
    std::optional<double> rho;
    std::optional<double> lambda;
    double sigma2 = 0.0;
    std::uint64_t n_samples = 0;
    std::uint64_t n_features = 0;
    std::vector<std::uint64_t> isolated_rows;
    std::optional<std::vector<double>> direct_effects;
    std::optional<std::vector<double>> indirect_effects;
    std::optional<std::vector<double>> total_effects;

    bool operator==(const SpatialDiagnostics&) const = default;
};

struct SpatialRegressionModel {
    SpatialModelKind kind = SpatialModelKind::Ols;
    double intercept = 0.0;
    std::vector<double> coefficients;
    std::vector<double> durbin_coefficients;
    std::optional<double> rho;
    std::optional<double> lambda;
    std::vector<double> fitted_values;
    std::vector<double> residuals;
    SpatialDiagnostics diagnostics;
    accelerator::BackendSelection backend;

    bool operator==(const SpatialRegressionModel&) const = default;

    // The consistency checks a loaded model must pass, in their fixed order.
    void validate_serialized() const;

    // Resolves the backend (absent: "cpu"), checks the inputs in their fixed order and estimates `kind`.
    static SpatialRegressionModel fit(SpatialModelKind kind, std::vector<std::vector<double>> x,
                                      std::vector<double> y, const geo::SpatialWeights& w,
                                      std::optional<std::string_view> backend_name);
    // One value per unit of w, on the backend stored at fit time; w need not be the weights of the fit.
    std::vector<double> predict(const std::vector<std::vector<double>>& x, const geo::SpatialWeights& w) const;
};

const json::EnumDesc& json_enum(const SpatialModelKind*);
const json::RecordDesc& json_record(const SpatialDiagnostics*);
const json::RecordDesc& json_record(const SpatialRegressionModel*);

std::string model_to_json(const SpatialRegressionModel& model); // pretty, two-space indentation
SpatialRegressionModel model_from_json(std::string_view text);  // parsed only, not validated
std::string diagnostics_json(const SpatialRegressionModel& model);
// The file is replaced only once the whole text is written. Reading parses, then validates.
void save_model_file(const std::string& path, const SpatialRegressionModel& model);
SpatialRegressionModel load_model_file(const std::string& path);

} // namespace zandrel::econ
