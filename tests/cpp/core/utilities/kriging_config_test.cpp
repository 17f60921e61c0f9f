/*
 * Checks KrigingConfig: the defaults that variogram_config_with_defaults fills in, the order in
 * which validate reports failing rules, and builders that check their own arguments before
 * validating the whole config. It also covers anisotropic distance and the variogram shape and
 * value functions. Errors are compared as text through core_error_text, which yields "<no error>"
 * when the call returns normally. Validation cases start from a default-constructed config that
 * one lambda changes.
 */
#include <cmath>
#include <optional>

#include <gtest/gtest.h>

#include "core/utilities/kriging_config.h"
#include "kriging_test_support.h"

namespace zandrel::core {
namespace {

using testing::core_error_text;
using testing::invalid;

// Valid config with range 1 and nugget 0, used as the starting point for the builder and distance
// tests; the builder validates it, so it must pass on its own.
KrigingConfig base() {
    return variogram_config_with_defaults(1.0, 0.0);
}

TEST(KrigingConfig, DefaultsAreFilledAndValidated) {
    // Only range and nugget are given; every other member must come back with the default checked
    // below, and all_neighbor() holds because neither max_neighbors nor max_distance is set.
    const KrigingConfig c = variogram_config_with_defaults(2.5, 0.5);
    EXPECT_EQ(c.range, 2.5);
    EXPECT_EQ(c.nugget, 0.5);
    EXPECT_EQ(c.sill, 1.0);
    EXPECT_EQ(c.anisotropy_angle_degrees, 0.0);
    EXPECT_EQ(c.anisotropy_scaling, 1.0);
    EXPECT_EQ(c.min_neighbors, 1u);
    EXPECT_EQ(c.drift, KrigingDrift::Ordinary);
    EXPECT_EQ(c.variogram_model, VariogramModel::Exponential);
    EXPECT_FALSE(c.max_neighbors.has_value());
    EXPECT_FALSE(c.max_distance.has_value());
    EXPECT_TRUE(c.all_neighbor());
    EXPECT_EQ(display_kriging_drift(KrigingDrift::Linear), "Linear");
    EXPECT_EQ(display_variogram_model(VariogramModel::Spherical), "Spherical");
}

TEST(KrigingConfig, ValidationReportsTheFirstFailingRule) {
    struct Case {
        const char* name;
        KrigingConfig config;
        std::string expected;
    };
    // Each case differs from a default-constructed config only by the change its lambda makes, so
    // the message shows which single rule that change breaks.
    auto with = [](auto change) {
        KrigingConfig c;
        change(c);
        return c;
    };
    // A quiet NaN, which fails the range check even though NaN compares false against zero.
    const double nan = std::nan("");
    // Negative zero is a sign test: -0.0 < 0 is false, so a -0.0 nugget passes the non-negative
    // rule, yet -0.0 > 0 is also false, so a -0.0 sill fails the positive rule.
    const Case cases[] = {
        {"valid defaults", with([](KrigingConfig&) {}), "<no error>"},
        {"zero range", with([](KrigingConfig& c) { c.range = 0.0; }),
         invalid("range must be positive and finite")},
        {"nan range", with([&](KrigingConfig& c) { c.range = nan; }),
         invalid("range must be positive and finite")},
        {"negative nugget", with([](KrigingConfig& c) { c.nugget = -1e-9; }),
         invalid("nugget must be finite and non-negative")},
        {"negative zero nugget", with([](KrigingConfig& c) { c.nugget = -0.0; }), "<no error>"},
        {"negative zero sill", with([](KrigingConfig& c) { c.sill = -0.0; }),
         invalid("sill must be positive and finite")},
        {"infinite angle", with([](KrigingConfig& c) { c.anisotropy_angle_degrees = INFINITY; }),
         invalid("anisotropy_angle_degrees must be finite")},
        {"zero scaling", with([](KrigingConfig& c) { c.anisotropy_scaling = 0.0; }),
         invalid("anisotropy_scaling must be positive and finite")},
        {"zero min before zero max", with([](KrigingConfig& c) {
             // Both counts are zero, and the expected message is the one for min_neighbors, so
             // that rule is checked before the max_neighbors rule.
             c.min_neighbors = 0;
             c.max_neighbors = 0;
         }),
         invalid("min_neighbors must be positive")},
        {"zero max", with([](KrigingConfig& c) { c.max_neighbors = 0; }),
         invalid("max_neighbors must be positive when provided")},
        {"max below min", with([](KrigingConfig& c) {
             // Both counts are positive here, so only the ordering rule between min and max can
             // fire.
             c.max_neighbors = 2;
             c.min_neighbors = 3;
         }),
         invalid("min_neighbors must be <= max_neighbors")},
        {"max too small for linear drift", with([](KrigingConfig& c) {
             // Two neighbours fail for Linear drift, but the next case shows the same limit passes
             // with Ordinary drift, so the minimum of 3 depends on the drift.
             c.max_neighbors = 2;
             c.drift = KrigingDrift::Linear;
         }),
         invalid("max_neighbors must be at least 3 for Linear kriging drift")},
        {"max two with ordinary drift", with([](KrigingConfig& c) { c.max_neighbors = 2; }), "<no error>"},
        {"zero max distance", with([](KrigingConfig& c) { c.max_distance = 0.0; }),
         invalid("max_distance must be positive and finite")},
    };
    // Each case's name is streamed so a failing expectation says which case it was.
    for (const auto& c : cases)
        EXPECT_EQ(core_error_text([&] { KrigingConfig::validate(c.config); }), c.expected) << c.name;
}

TEST(KrigingConfig, BuildersCheckTheirArgumentsThenTheWholeConfig) {
    EXPECT_EQ(core_error_text([] { variogram_config_with_defaults(0.0, 0.0); }),
              invalid("range must be positive and finite"));
    EXPECT_EQ(core_error_text([] { variogram_config_with_defaults(1.0, -1e-9); }),
              invalid("nugget must be finite and non-negative"));
    // The builder accepts a -0.0 nugget just as validate does.
    EXPECT_EQ(core_error_text([] { variogram_config_with_defaults(1.0, -0.0); }), "<no error>");
    EXPECT_EQ(core_error_text([] { KrigingConfig::with_sill(base(), INFINITY); }),
              invalid("sill must be positive and finite"));
    EXPECT_EQ(core_error_text([] { KrigingConfig::with_anisotropy(base(), NAN, 0.0); }),
              invalid("anisotropy_angle_degrees must be finite"));
    EXPECT_EQ(core_error_text([] { KrigingConfig::with_anisotropy(base(), 10.0, -2.0); }),
              invalid("anisotropy_scaling must be positive and finite"));
    // Arguments are max_neighbors 5, min_neighbors 2 and max_distance 3.5; once any limit is set,
    // all_neighbor() turns false.
    const KrigingConfig limited = KrigingConfig::with_neighbor_limits(base(), 5, 2, 3.5);
    EXPECT_EQ(limited.max_neighbors, std::optional<std::uint64_t>(5));
    EXPECT_EQ(limited.min_neighbors, 2u);
    EXPECT_EQ(limited.max_distance, std::optional<double>(3.5));
    EXPECT_FALSE(limited.all_neighbor());
    // A zero max with no distance limit fails with the same message validate gives.
    EXPECT_EQ(core_error_text([] { KrigingConfig::with_neighbor_limits(base(), 0, 1, std::nullopt); }),
              invalid("max_neighbors must be positive when provided"));
}

TEST(KrigingConfig, AnisotropicDistanceRotatesAndScalesTheMinorAxis) {
    // Angle 90 degrees turns the major axis onto y, and scaling 2 halves offsets across it.
    KrigingConfig c = KrigingConfig::with_anisotropy(base(), 90.0, 2.0);
    // The major axis points along y: an offset along x is across it and is halved.
    EXPECT_NEAR(anisotropic_distance(c, 2.0, 0.0, 0.0, 0.0), 1.0, 1e-15);
    // An offset of 2 along y lies on the major axis and stays 2.
    EXPECT_NEAR(anisotropic_distance(c, 0.0, 2.0, 0.0, 0.0), 2.0, 1e-15);
    // The same offset with its sign reversed gives the same length.
    EXPECT_NEAR(anisotropic_distance(c, 0.0, 0.0, 0.0, 2.0), 2.0, 1e-15);
    const KrigingConfig plain = base();
    // With no anisotropy the distance is plain Euclidean: the 3-4-5 triangle gives exactly 5.
    EXPECT_EQ(anisotropic_distance(plain, 3.0, 4.0, 0.0, 0.0), 5.0);
    // Angle 1e-17 takes the plain path, 1e-15 the rotated one; the value is the same up to rounding.
    KrigingConfig tiny = plain, small = plain;
    tiny.anisotropy_angle_degrees = 1e-17;
    small.anisotropy_angle_degrees = 1e-15;
    EXPECT_EQ(anisotropic_distance(tiny, 3.0, 4.0, 0.0, 0.0), 5.0);
    EXPECT_NEAR(anisotropic_distance(small, 3.0, 4.0, 0.0, 0.0), 5.0, 1e-14);
}

TEST(KrigingConfig, VariogramShapes) {
    struct Case {
        VariogramModel model;
        double r;
        double expected;
    };
    // Worked values: exponential 1 - e^-r at r = 1, Gaussian 1 - e^-(r^2) at r = 2, and spherical
    // 1.5r - 0.5r^3 = 0.75 - 0.0625 = 0.6875 at r = 0.5. Spherical is capped at 1 from r = 1
    // onwards, while linear keeps growing as r.
    const Case cases[] = {
        {VariogramModel::Exponential, 1.0, 1.0 - std::exp(-1.0)},
        {VariogramModel::Gaussian, 2.0, 1.0 - std::exp(-4.0)},
        {VariogramModel::Spherical, 0.5, 0.6875},
        {VariogramModel::Spherical, 1.0, 1.0},
        {VariogramModel::Spherical, 3.0, 1.0},
        {VariogramModel::Linear, 2.5, 2.5},
        {VariogramModel::Linear, 10.0, 10.0},
    };
    // The model name and r are streamed so a failing case can be told apart.
    for (const auto& c : cases)
        EXPECT_DOUBLE_EQ(variogram_shape(c.model, c.r), c.expected)
            << display_variogram_model(c.model) << c.r;
    // Range 2, nugget 0.25 and sill 3; the model is assigned directly, bypassing the builders.
    KrigingConfig c = variogram_config_with_defaults(2.0, 0.25);
    c = KrigingConfig::with_sill(c, 3.0);
    c.variogram_model = VariogramModel::Spherical;
    // h = 2 is r = 1: exactly nugget + sill; an observation pair at distance zero still gets the nugget.
    EXPECT_EQ(variogram_value(c, 0.0, 0.0, 2.0, 0.0), 3.25);
    // h = 1 gives r = 0.5, so the value is 0.25 + 3 * 0.6875 = 2.3125.
    EXPECT_DOUBLE_EQ(variogram_value(c, 0.0, 0.0, 1.0, 0.0), 0.25 + 3.0 * 0.6875);
    EXPECT_EQ(variogram_value(c, 1.0, 1.0, 1.0, 1.0), 0.25);
}

} // namespace
} // namespace zandrel::core
