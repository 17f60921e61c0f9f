/*
 * Checks how kriging option strings become enums and how build_kriging_config validates and stores
 * its settings. Names are trimmed, including non-ASCII spaces, lower-cased for ASCII letters only,
 * and read with hyphens as underscores. Several aliases map onto each model and drift. An unknown
 * name is reported in its normalised form as a Value-class error. Building checks the model, the
 * drift, then the numeric and neighbour arguments in a fixed order and reports only the first
 * failure; a neighbour limit that only clashes with the drift passes building and is refused
 * later, at prediction.
 */
#include <cmath>
#include <string>

#include <gtest/gtest.h>

#include "core/utilities/kriging_neighbors.h"
#include "core/utilities/kriging_options.h"
#include "kriging_test_support.h"

namespace zandrel::core {
namespace {

using testing::invalid;

// The text of any family error a call throws, or "<no error>".
template <class F> std::string error_text(F&& call) {
    // Only zandrel::Error is caught, so any other exception escapes and fails the test instead of
    // being turned into text.
    try {
        call();
    } catch (const zandrel::Error& e) {
        return e.what();
    }
    // The sentinel lets a test compare "no error" with the same EXPECT_EQ it uses for messages.
    return "<no error>";
}

TEST(KrigingOptions, NamesAreTrimmedLowerCasedAndHyphensRead) {
    struct Case {
        const char* name;
        VariogramModel model;
    };
    // Trimming covers tab, newline, the ideographic space U+3000 and the no-break space U+00A0,
    // not only ASCII blanks; short forms such as GAUSS, EXP and Sphere are accepted aliases.
    const Case models[] = {
        {" Gaussian ", VariogramModel::Gaussian}, {"GAUSS", VariogramModel::Gaussian},
        {"EXP", VariogramModel::Exponential},     {"exponential", VariogramModel::Exponential},
        {"Sphere", VariogramModel::Spherical},    {"\t spherical\n", VariogramModel::Spherical},
        {"Linear", VariogramModel::Linear},       {"\u3000linear\u00a0", VariogramModel::Linear},
    };
    for (const auto& c : models)
        EXPECT_EQ(parse_kriging_variogram_model(c.name), c.model) << c.name;
    // The hyphen is read as an underscore, so this is the universal_linear alias; plain
    // "universal" also selects the linear drift.
    EXPECT_EQ(parse_kriging_drift("Universal-Linear"), KrigingDrift::Linear);
    EXPECT_EQ(parse_kriging_drift("universal"), KrigingDrift::Linear);
    // Both "constant" and "none" are aliases for the ordinary drift.
    EXPECT_EQ(parse_kriging_drift("constant"), KrigingDrift::Ordinary);
    EXPECT_EQ(parse_kriging_drift("none"), KrigingDrift::Ordinary);
    // The leading space is trimmed, Q and X are lower-cased and the hyphen becomes an underscore.
    EXPECT_EQ(normalize_kriging_name(" Quartic-X"), "quartic_x");
    // Non-ASCII letters keep their case.
    EXPECT_EQ(normalize_kriging_name("\u00c9T\u00c9"), "\u00c9t\u00c9");
}

TEST(KrigingOptions, UnknownNamesAreReportedNormalised) {
    // The message quotes the normalised name quartic_x, not the text as passed.
    EXPECT_EQ(error_text([] { parse_kriging_variogram_model(" Quartic-X"); }),
              "unsupported kriging variogram_model quartic_x; expected exponential, gaussian, spherical, or "
              "linear");
    EXPECT_EQ(
        error_text([] { parse_kriging_variogram_model("matern"); }),
        "unsupported kriging variogram_model matern; expected exponential, gaussian, spherical, or linear");
    // An empty name is still rejected, leaving nothing between "drift" and the semicolon.
    EXPECT_EQ(error_text([] { parse_kriging_drift(""); }),
              "unsupported kriging drift ; expected ordinary or linear");
    // FAIL marks the case where no error is thrown, so the class check below cannot pass
    // vacuously.
    try {
        parse_kriging_drift("quadratic");
        FAIL() << "no error";
    } catch (const zandrel::Error& e) {
        EXPECT_EQ(e.error_class(), ErrorClass::Value);
    }
}

// Each case breaks one argument, or breaks an earlier one alongside a later one, so the reported
// message proves which check runs first.
TEST(KrigingOptions, BuildingChecksInOrder) {
    auto build = [](const char* model, const char* drift, double range, double nugget, double sill,
                    double angle, double scaling, std::optional<std::uint64_t> max_n, std::uint64_t min_n,
                    std::optional<double> max_d) {
        return error_text([&] {
            build_kriging_config(model, drift, range, nugget, sill, angle, scaling, max_n, min_n, max_d);
        });
    };
    const auto none = std::nullopt;
    // The model and the drift are both unknown here; only the model is reported.
    EXPECT_EQ(
        build("matern", "sideways", 1, 0, 1, 0, 1, none, 1, none),
        "unsupported kriging variogram_model matern; expected exponential, gaussian, spherical, or linear");
    // The negative range is never reached because the unknown drift is reported first.
    EXPECT_EQ(build("exp", "sideways", -1, 0, 1, 0, 1, none, 1, none),
              "unsupported kriging drift sideways; expected ordinary or linear");
    EXPECT_EQ(build("exp", "ordinary", 1, -1e-12, 1, 0, 1, none, 1, none),
              invalid("nugget must be finite and non-negative"));
    // Negative zero compares equal to zero, so it counts as non-negative.
    EXPECT_EQ(build("exp", "ordinary", 1, -0.0, 1, 0, 1, none, 1, none), "<no error>");
    EXPECT_EQ(build("exp", "ordinary", INFINITY, 0, 1, 0, 1, none, 1, none),
              invalid("range must be positive and finite"));
    EXPECT_EQ(build("exp", "ordinary", 1, 0, NAN, 0, 1, none, 1, none),
              invalid("sill must be positive and finite"));
    // The infinite angle is the message reported, even with the scaling -1 passed alongside it.
    EXPECT_EQ(build("exp", "ordinary", 1, 0, 1, INFINITY, -1, none, 1, none),
              invalid("anisotropy_angle_degrees must be finite"));
    EXPECT_EQ(build("exp", "ordinary", 1, 0, 1, 0, 1, none, 0, none),
              invalid("min_neighbors must be positive"));
    // A provided max_neighbors of 0 is rejected; std::nullopt means no limit at all.
    EXPECT_EQ(build("exp", "ordinary", 1, 0, 1, 0, 1, 0, 1, none),
              invalid("max_neighbors must be positive when provided"));
    EXPECT_EQ(build("exp", "ordinary", 1, 0, 1, 0, 1, 2, 3, none),
              invalid("min_neighbors must be <= max_neighbors"));
    // The drift is stored after the last check, so a linear drift with two neighbours passes here...
    EXPECT_EQ(build("exp", "linear", 1, 0, 1, 0, 1, 2, 1, none), "<no error>");
}

TEST(KrigingOptions, TheBuiltConfigCarriesEverySetting) {
    // "universal_linear" selects the linear drift; max_neighbors 2 is legal for building even with
    // that drift.
    const KrigingConfig c =
        build_kriging_config("Spherical", "universal_linear", 2.5, 0.1, 3.0, 30.0, 2.0, 2, 1, 7.5);
    EXPECT_EQ(c.variogram_model, VariogramModel::Spherical);
    EXPECT_EQ(c.drift, KrigingDrift::Linear);
    EXPECT_EQ(c.range, 2.5);
    EXPECT_EQ(c.nugget, 0.1);
    EXPECT_EQ(c.sill, 3.0);
    EXPECT_EQ(c.anisotropy_angle_degrees, 30.0);
    EXPECT_EQ(c.anisotropy_scaling, 2.0);
    EXPECT_EQ(c.max_neighbors, std::optional<std::uint64_t>(2));
    EXPECT_EQ(c.min_neighbors, 1u);
    EXPECT_EQ(c.max_distance, std::optional<double>(7.5));
    // ...and the prediction refuses it with the final drift.
    const std::vector<KrigingObservation> obs{{0, 0, 1}, {1, 0, 2}, {0, 1, 3}};
    const std::vector<KrigingPoint> targets{{0.5, 0.5}};
    EXPECT_EQ(error_text([&] { ordinary_kriging_predict_many(obs, targets, c, "cpu"); }),
              invalid("max_neighbors must be at least 3 for Linear kriging drift"));
}

} // namespace
} // namespace zandrel::core
