/*
 * Maps the model and its diagnostics to JSON through record and enum descriptors, and moves that
 * text to and from files. Writing emits pretty text for the whole model and compact text for the
 * diagnostics. Reading goes through the same descriptors: reader errors become the serialization
 * kind and file failures the I/O kind. load_model_file is the only function here that runs
 * validate_serialized, so a caller of model_from_json must validate the result before using it.
 */
#include "spatial_econ/model.h"

#include "spatial_econ/error.h"
#include "spatial_econ/linalg.h"
#include "json/enum.h"
#include "json/error.h"
#include "json/record.h"
#include "json/text_file.h"

#include <cerrno>

namespace zandrel::econ {
namespace {

// The whole file as text; failing to read it, or text that is not UTF-8, is the I/O kind.
std::string read_text_file(const std::string& path) {
    // A path with an embedded NUL cannot be passed on as a C path, so it is refused before any
    // read and reported as the I/O kind with the EINVAL text.
    if (path.find('\0') != std::string::npos) throw SpatialEconError::io(os_error_text(EINVAL));
    try {
        return json::read_text_file(path);
    } catch (const IoError& e) {
        // Only IoError is converted here; any other exception from the read passes through
        // unchanged.
        throw SpatialEconError::io(e.message());
    }
}

} // namespace

const json::EnumDesc& json_enum(const SpatialModelKind*) {
    // Built once, on the first call, as a function-local static; these strings are both what is
    // written and what is accepted, so renaming one stops files carrying the old spelling from
    // reading.
    static const json::EnumDesc desc =
        json::enumeration<SpatialModelKind>("SpatialModelKind")
            .unit(SpatialModelKind::Ols, "Ols")
            .unit(SpatialModelKind::SpatialLag, "SpatialLag")
            .unit(SpatialModelKind::SpatialError, "SpatialError")
            .unit(SpatialModelKind::SpatialDurbin, "SpatialDurbin")
            .unit(SpatialModelKind::SpatialTwoStageLeastSquares, "SpatialTwoStageLeastSquares");
    return desc;
}

const json::RecordDesc& json_record(const SpatialDiagnostics*) {
    using D = SpatialDiagnostics;
    // OptNull marks the std::optional members, whose empty state is paired with a JSON null; the
    // plain members carry their value directly.
    static const json::RecordDesc desc = json::record("SpatialDiagnostics")
                                             .field<&D::residual_morans_i>("residual_morans_i")
                                             .field<&D::log_likelihood, json::OptNull>("log_likelihood")
                                             .field<&D::aic, json::OptNull>("aic")
                                             .field<&D::bic, json::OptNull>("bic")
                                             .field<&D::rho, json::OptNull>("rho")
                                             .field<&D::lambda, json::OptNull>("lambda")
                                             .field<&D::sigma2>("sigma2")
                                             .field<&D::n_samples>("n_samples")
                                             .field<&D::n_features>("n_features")
                                             .field<&D::isolated_rows>("isolated_rows")
                                             .field<&D::direct_effects, json::OptNull>("direct_effects")
                                             .field<&D::indirect_effects, json::OptNull>("indirect_effects")
                                             .field<&D::total_effects, json::OptNull>("total_effects");
    return desc;
}

// A model without a stored backend predicts on the CPU.
const json::RecordDesc& json_record(const SpatialRegressionModel*) {
    using M = SpatialRegressionModel;
    // The Defaulted policy on backend supplies cpu_backend_selection when the member is absent;
    // diagnostics nests through the SpatialDiagnostics record above.
    static const json::RecordDesc desc =
        json::record("SpatialRegressionModel")
            .field<&M::kind>("kind")
            .field<&M::intercept>("intercept")
            .field<&M::coefficients>("coefficients")
            .field<&M::durbin_coefficients>("durbin_coefficients")
            .field<&M::rho, json::OptNull>("rho")
            .field<&M::lambda, json::OptNull>("lambda")
            .field<&M::fitted_values>("fitted_values")
            .field<&M::residuals>("residuals")
            .field<&M::diagnostics>("diagnostics")
            .field<&M::backend, json::Defaulted<&cpu_backend_selection>>("backend");
    return desc;
}

std::string model_to_json(const SpatialRegressionModel& model) {
    return json::write_text(model, json::Layout::Pretty);
}

// Any json::ReadError becomes the serialization kind with the reader's text; consistency is not
// checked here.
SpatialRegressionModel model_from_json(std::string_view text) {
    try {
        return json::read_text<SpatialRegressionModel>(text);
    } catch (const json::ReadError& e) {
        throw SpatialEconError::serialization(e.what());
    }
}

std::string diagnostics_json(const SpatialRegressionModel& model) {
    return json::write_text(model.diagnostics, json::Layout::Compact);
}

void save_model_file(const std::string& path, const SpatialRegressionModel& model) {
    try {
        // Failures from the file writer arrive as IoError and are reported as the I/O kind.
        json::write_file(path, model, json::Layout::Pretty);
    } catch (const IoError& e) {
        throw SpatialEconError::io(e.message());
    }
}

SpatialRegressionModel load_model_file(const std::string& path) {
    // Reading and parsing both happen before validation, so a file that fails to parse never
    // reaches validate_serialized.
    SpatialRegressionModel model = model_from_json(read_text_file(path));
    model.validate_serialized();
    return model;
}

} // namespace zandrel::econ
