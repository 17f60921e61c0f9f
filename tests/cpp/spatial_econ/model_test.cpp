/*
 * Tests SpatialRegressionModel's validation, its JSON writing and reading, and saving and loading
 * through files. Each test starts from lag_model, changes one thing, and compares the caught error
 * text with an expected message through validation_error or reading_error. The validation table
 * puts each broken rule in a group: numeric state, dimensions, kind against parameters, or
 * diagnostics. The reading tests cover the object and array JSON forms, unknown variants,
 * duplicate and missing fields, and the CPU backend used when none is given.
 */
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "spatial_econ/error.h"
#include "spatial_econ/linalg.h"
#include "spatial_econ/model.h"

namespace zandrel::econ {
namespace {

// A consistent spatial-lag fixture: 3 samples match the fitted_values and residuals lengths, 2
// features match coefficients and every effects vector, and diagnostics.rho equals rho exactly.
// Durbin coefficients and lambda are not set here.
SpatialRegressionModel lag_model() {
    SpatialRegressionModel m;
    m.kind = SpatialModelKind::SpatialLag;
    m.intercept = 0.5;
    m.coefficients = {1.25, -2.0};
    m.rho = 0.3;
    m.fitted_values = {1.0, 2.0, 3.0};
    m.residuals = {0.1, -0.2, 0.1};
    m.diagnostics.residual_morans_i = -0.05;
    m.diagnostics.log_likelihood = -3.5;
    m.diagnostics.aic = 15.0;
    m.diagnostics.bic = 14.2;
    m.diagnostics.rho = 0.3;
    m.diagnostics.sigma2 = 0.02;
    m.diagnostics.n_samples = 3;
    m.diagnostics.n_features = 2;
    m.diagnostics.isolated_rows = {2};
    m.diagnostics.direct_effects = std::vector<double>{1.3, -2.1};
    m.diagnostics.indirect_effects = std::vector<double>{0.5, -0.8};
    m.diagnostics.total_effects = std::vector<double>{1.8, -2.9};
    m.backend = cpu_backend_selection();
    return m;
}

// Turns the SpatialEconError from validate_serialized into its what() text, so each case compares
// one string. Any other exception type passes through and fails the test.
std::string validation_error(const SpatialRegressionModel& m) {
    try {
        m.validate_serialized();
    } catch (const SpatialEconError& e) {
        return e.what();
    }
    return "(accepted)";
}

// These are the exact messages, one for each group of checks, and they are compared with full
// string equality.
const std::string kNumbers = "serialized spatial regression model contains invalid numeric state";
const std::string kDimensions = "serialized spatial regression model has inconsistent dimensions";
const std::string kKind = "serialized spatial regression model kind does not match its parameters";
const std::string kDiagnostics = "serialized spatial regression model has inconsistent diagnostics";

TEST(SpatialRegressionModel, AConsistentModelPassesAndRoundTrips) {
    const SpatialRegressionModel m = lag_model();
    EXPECT_EQ(validation_error(m), "(accepted)");
    const std::string text = model_to_json(m);
    // The 24 characters show pretty-printed output with a two-space indent, and kind comes first
    // as a bare string.
    EXPECT_EQ(text.substr(0, 24), "{\n  \"kind\": \"SpatialLag\"");
    EXPECT_EQ(model_from_json(text), m);
    // diagnostics_json is compact, and aic is written as 15.0, so whole numbers keep their decimal
    // point.
    EXPECT_EQ(diagnostics_json(m).substr(0, 60),
              "{\"residual_morans_i\":-0.05,\"log_likelihood\":-3.5,\"aic\":15.0,");
}

TEST(SpatialRegressionModel, ValidationChecksInTheirOrder) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* what;
        std::function<void(SpatialRegressionModel&)> change;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"no coefficients", [](auto& m) { m.coefficients.clear(); }, kNumbers},
        {"infinite intercept", [](auto& m) { m.intercept = INFINITY; }, kNumbers},
        {"NaN residual", [&](auto& m) { m.residuals[1] = nan; }, kNumbers},
        {"NaN rho", [&](auto& m) { m.rho = nan; }, kNumbers},
        {"short residuals", [](auto& m) { m.residuals.pop_back(); }, kDimensions},
        {"samples differ", [](auto& m) { m.diagnostics.n_samples = 4; }, kDimensions},
        {"durbin of wrong length", [](auto& m) { m.durbin_coefficients = {1.0}; }, kDimensions},
        {"lag with durbin",
         [](auto& m) {
             // Two values match the two coefficients, so the dimension check passes and only the
             // kind rule rejects them.
             m.durbin_coefficients = {1.0, 2.0};
         },
         kKind},
        {"lag with lambda", [](auto& m) { m.lambda = 0.1; }, kKind},
        {"effects missing", [](auto& m) { m.diagnostics.total_effects.reset(); }, kDiagnostics},
        {"effects too short", [](auto& m) { m.diagnostics.direct_effects->pop_back(); }, kDiagnostics},
        {"rho copy differs", [](auto& m) { m.diagnostics.rho = std::nextafter(0.3, 1.0); }, kDiagnostics},
        {"lambda copy without lambda", [](auto& m) { m.diagnostics.lambda = 0.1; }, kDiagnostics},
        {"negative sigma2", [](auto& m) { m.diagnostics.sigma2 = -1e-300; }, kDiagnostics},
        {"infinite moran", [](auto& m) { m.diagnostics.residual_morans_i = INFINITY; }, kDiagnostics},
        {"missing bic", [](auto& m) { m.diagnostics.bic.reset(); }, kDiagnostics},
        {"two stage with a likelihood",
         [](auto& m) {
             // aic and bic are removed but log_likelihood stays at -3.5, and that is still refused
             // for this kind.
             m.kind = SpatialModelKind::SpatialTwoStageLeastSquares;
             m.diagnostics.aic.reset();
             m.diagnostics.bic.reset();
         },
         kDiagnostics},
        {"zero sigma2", [](auto& m) { m.diagnostics.sigma2 = -0.0; }, "(accepted)"},
    };
    // Every case starts from a fresh fixture, so the changes never pile up; c.what names the
    // failing case.
    for (const Case& c : cases) {
        SpatialRegressionModel m = lag_model();
        c.change(m);
        EXPECT_EQ(validation_error(m), c.message) << c.what;
    }
}

// OLS drops rho and the effects; an empty direct_effects array is refused, while an absent one is
// accepted.
TEST(SpatialRegressionModel, OlsWithAnEmptyEffectsArrayIsRefused) {
    SpatialRegressionModel m = lag_model();
    m.kind = SpatialModelKind::Ols;
    m.rho.reset();
    m.diagnostics.rho.reset();
    m.diagnostics.indirect_effects.reset();
    m.diagnostics.total_effects.reset();
    m.diagnostics.direct_effects = std::vector<double>{};
    EXPECT_EQ(validation_error(m), kDiagnostics);
    m.diagnostics.direct_effects.reset();
    EXPECT_EQ(validation_error(m), "(accepted)");
    m.kind = SpatialModelKind::SpatialDurbin;
    // A Durbin kind with no rho or Durbin coefficients breaks the kind rule.
    EXPECT_EQ(validation_error(m), kKind);
}

std::string reading_error(const std::string& text) {
    try {
        model_from_json(text);
    } catch (const SpatialEconError& e) {
        return e.what();
    }
    return "(read)";
}

// ASSERT_NE returns only from this helper, not from the calling test, and leaves text unchanged
// when from is absent.
void replace(std::string& text, const std::string& from, const std::string& to) {
    const std::size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    text.replace(at, from.size(), to);
}

TEST(SpatialRegressionModel, ReadingRules) {
    const SpatialRegressionModel m = lag_model();
    std::string text = model_to_json(m);
    // No backend: the CPU selection.
    std::string without_backend = text;
    // kind is also read in the tagged-object form {"SpatialLag": null}, and the unknown field
    // "extra" is ignored.
    replace(without_backend, "\"kind\": \"SpatialLag\"",
            "\"kind\": {\"SpatialLag\": null}, \"extra\": [1, 2]");
    // Cuts the text just before the backend field and closes the object, so the backend is absent.
    without_backend = without_backend.substr(0, without_backend.find(",\n  \"backend\"")) + "}";
    SpatialRegressionModel read = model_from_json(without_backend);
    EXPECT_EQ(read.backend, cpu_backend_selection());
    EXPECT_EQ(read.kind, SpatialModelKind::SpatialLag);

    std::string unknown = text;
    replace(unknown, "\"SpatialLag\"", "\"spatial_lag\"");
    EXPECT_EQ(reading_error(unknown),
              "serialization error: unknown variant `spatial_lag`, expected one of `Ols`, `SpatialLag`, "
              "`SpatialError`, `SpatialDurbin`, `SpatialTwoStageLeastSquares` at line 2 column 23");
    // An array with two elements fails against the 10 elements a model needs; column 12 is its
    // closing bracket.
    EXPECT_EQ(
        reading_error("[\"Ols\", 1.0]"),
        "serialization error: invalid length 2, expected struct SpatialRegressionModel with 10 elements "
        "at line 1 column 12");
    std::string duplicated = text;
    // A repeated field is refused even when both values are the same.
    replace(duplicated, "\"intercept\": 0.5", "\"intercept\": 0.5, \"intercept\": 0.5");
    EXPECT_EQ(reading_error(duplicated).substr(0, 48), "serialization error: duplicate field `intercept`");
    // With only kind given, the error names intercept, the next field.
    EXPECT_EQ(reading_error("{\"kind\": \"Ols\"}").substr(0, 46),
              "serialization error: missing field `intercept`");
}

// The model array has 9 of its 10 elements, with the backend left out, while the diagnostics array
// keeps all 13.
TEST(SpatialRegressionModel, ArrayFormsMayLeaveOutOnlyTheBackend) {
    const std::string diagnostics = "[0.0, -1.0, 4.0, 5.0, null, null, 0.0, 1, 1, [], null, null, null]";
    const SpatialRegressionModel m =
        model_from_json("[\"Ols\", 0.5, [1.0], [], null, null, [1.5], [0.0], " + diagnostics + "]");
    EXPECT_EQ(m.kind, SpatialModelKind::Ols);
    EXPECT_EQ(m.coefficients, std::vector<double>{1.0});
    // aic is the third element of the diagnostics array.
    EXPECT_EQ(m.diagnostics.aic, 4.0);
    EXPECT_EQ(m.backend, cpu_backend_selection());
    EXPECT_EQ(validation_error(m), "(accepted)");
    const std::string short_diagnostics = "[0.0, -1.0, 4.0, 5.0, null, null, 0.0, 1, 1, [], null, null]";
    // Leaving off the last, null, diagnostics element is still refused, so only the model-level
    // backend may be left out.
    EXPECT_EQ(reading_error("[\"Ols\", 0.5, [1.0], [], null, null, [1.5], [0.0], " + short_diagnostics + "]"),
              "serialization error: invalid length 12, expected struct SpatialDiagnostics with 13 elements "
              "at line 1 "
              "column 110"); // the closing bracket of the short array
}

TEST(SpatialRegressionModel, ANonFiniteInterceptIsWrittenAsNullAndRefusedOnLoad) {
    SpatialRegressionModel m = lag_model();
    // A non-finite intercept is written as null; reading null gives NaN without error, and
    // validation refuses it.
    m.intercept = INFINITY;
    const std::string text = model_to_json(m);
    EXPECT_NE(text.find("\"intercept\": null"), std::string::npos);
    const SpatialRegressionModel read = model_from_json(text);
    EXPECT_TRUE(std::isnan(read.intercept));
    EXPECT_EQ(validation_error(read), kNumbers);
}

TEST(SpatialRegressionModel, FilesSaveAndLoad) {
    // A fixed directory under the system temp path; it is removed at the end.
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / "zandrel_spatial_model_test";
    std::filesystem::create_directories(dir);
    const std::string path = (dir / "model.json").string();
    save_model_file(path, lag_model());
    EXPECT_EQ(load_model_file(path), lag_model());
    try {
        load_model_file((dir / "missing.json").string());
        FAIL();
    } catch (const SpatialEconError& e) {
        // The text carries the operating system's message and code, and the error class is IO.
        EXPECT_STREQ(e.what(), "io error: No such file or directory (os error 2)");
        EXPECT_EQ(e.error_class(), ErrorClass::IO);
    }
    {
        // The inner scope closes the stream, so the file is flushed before load_model_file reads
        // it.
        std::ofstream bad(path);
        SpatialRegressionModel m = lag_model();
        m.diagnostics.bic.reset();
        bad << model_to_json(m);
    }
    // Loading also validates: a lag model without bic parses but fails with kDiagnostics, and the
    // rethrow lets EXPECT_THROW see it.
    EXPECT_THROW(
        {
            try {
                load_model_file(path);
            } catch (const SpatialEconError& e) {
                EXPECT_EQ(std::string(e.what()), kDiagnostics);
                throw;
            }
        },
        SpatialEconError);
    std::filesystem::remove_all(dir);
}

} // namespace
} // namespace zandrel::econ
