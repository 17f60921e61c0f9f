#include "spatial_econ/model.h"

#include "spatial_econ/error.h"
#include "spatial_econ/linalg.h"
#include "json/enum.h"
#include "json/error.h"
#include "json/record.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace zandrel::econ {
namespace {

// Well-formed UTF-8: shortest forms only, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    for (std::size_t i = 0; i < n;) {
        const unsigned char c = p[i];
        std::size_t length = 0;
        unsigned char low = 0x80, high = 0xBF;
        if (c < 0x80) {
            ++i;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            length = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            length = 3;
            if (c == 0xE0) low = 0xA0;
            if (c == 0xED) high = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            length = 4;
            if (c == 0xF0) low = 0x90;
            if (c == 0xF4) high = 0x8F;
        } else {
            return false;
        }
        if (n - i < length || p[i + 1] < low || p[i + 1] > high) return false;
        for (std::size_t k = 2; k < length; ++k)
            if (p[i + k] < 0x80 || p[i + k] > 0xBF) return false;
        i += length;
    }
    return true;
}

// The whole file as text; failing to read it, or text that is not UTF-8, is the I/O kind.
std::string read_text_file(const std::string& path) {
    if (path.find('\0') != std::string::npos) throw SpatialEconError::io(os_error_text(EINVAL));
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw SpatialEconError::io(os_error_text(errno));
    std::string text;
    char buffer[1 << 16];
    while (true) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            const int error = errno;
            ::close(fd);
            throw SpatialEconError::io(os_error_text(error));
        }
        if (got == 0) break;
        text.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    if (!valid_utf8(text)) throw SpatialEconError::io("stream did not contain valid UTF-8");
    return text;
}

} // namespace

const json::EnumDesc& json_enum(const SpatialModelKind*) {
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
        json::write_file(path, model, json::Layout::Pretty);
    } catch (const IoError& e) {
        throw SpatialEconError::io(e.message());
    }
}

SpatialRegressionModel load_model_file(const std::string& path) {
    SpatialRegressionModel model = model_from_json(read_text_file(path));
    model.validate_serialized();
    return model;
}

} // namespace zandrel::econ
