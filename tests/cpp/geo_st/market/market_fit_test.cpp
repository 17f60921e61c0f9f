/*
 * Tests the market-structure fit, stage by stage and as a whole. Most tests build a small Panel,
 * wrap its frame in a MarketFitWork and call the stage functions in order on that one work object:
 * matrices, levels, residuals, scales, secondary scales, then profiles or first-pass
 * relationships. They compare the fields each stage leaves in w.model with values worked out by
 * hand. The end-to-end tests go through fit_market and run_market_fit instead. They check
 * weekly-profile recovery, that the JSON artifact is the same on different thread counts, and that
 * a failed or interrupted fit leaves the model's JSON unchanged. They also check that hook-driven
 * calibration and joint-head stages run through MarketFitHooks.
 */
#include "geo_st/market/market_fit.h"

#include "base/interrupt.h"
#include "geo_st/market/market_forecast.h"

#include <tbb/task_arena.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <numeric>
#include <stdexcept>

#include "../support.h"
#include "market_panel.h"

namespace zandrel::st {
namespace {

using testing::error_text;

// The stages up to and including the scales.
MarketFitWork& levels_and_scales(MarketFitWork& w) {
    // The stages run in this fixed order on one work object; the later helpers and tests call
    // further stages only after these five.
    build_market_matrices(w);
    fit_market_levels(w);
    build_market_residuals(w);
    fit_market_scales(w);
    fit_market_secondary_scales(w);
    return w;
}

// Default hooks for every work object whose test does not exercise the calibration or joint-head
// stages.
const MarketFitHooks kNoHooks;

TEST(MarketLevels, PoolSmallLanesWithTheirGroupAndFallBackToItForUnobservedLanes) {
    // Group g pools a's 1.0, 3.0 and b's 2.5, 3.5 (mean 2.5); group h pools d's 1.0, 3.0; c is never
    // observed. e has no usable first group ("none" never receives a value) and takes h.
    Panel panel({"a", "b", "c", "d", "e"}, {0, 1, 2},
                {{1.0, 2.5, kNaN, 1.0, kNaN}, {3.0, kNaN, kNaN, kNaN, kNaN}, {kNaN, 3.5, kNaN, 3.0, kNaN}});
    // Lane e's first group "none" has no observed lane, so e takes its next group h; groups are
    // matched by name across lanes.
    panel.groups = {{"g"}, {"g"}, {"h"}, {"h"}, {"none", "h"}};
    const MarketPanelFrame frame = panel.build();
    MarketFitWork w(frame, kNoHooks, plain_config());
    levels_and_scales(w);
    const std::vector<double>& means = w.model.primary_means;
    // Consistent with a group prior of weight 8: a has sum 4.0 over 2 observations, and (8 * 2.5 +
    // 4.0) / 10 = 2.4; the next line uses the same form for b.
    EXPECT_NEAR(means[0], 2.4, 1e-14);
    EXPECT_NEAR(means[1], (8 * 2.5 + 6.0) / 10, 1e-14);
    EXPECT_NEAR(means[2], 2.0, 1e-14);
    // c is never observed, so its mean 2.0, scale 1.0 and radius all come from group h, whose only
    // observed lane d has residuals of plus and minus 1 about its pooled mean 2.0.
    EXPECT_NEAR(w.model.primary_scales[2], 1.0, 1e-14);
    EXPECT_NEAR(w.model.primary_interval_radii[2], 1.28155, 1e-14);
    EXPECT_NEAR(means[4], 2.0, 1e-14);
    EXPECT_NEAR(w.model.primary_scales[4], 1.0, 1e-14);
    // a's residuals about its pooled mean: -1.4 and 0.6.
    EXPECT_NEAR(w.model.primary_scales[0], std::sqrt((1.4 * 1.4 + 0.6 * 0.6) / 2), 1e-14);
    // With only two residuals, -1.4 and 0.6, the radius is the larger absolute one.
    EXPECT_NEAR(w.model.primary_interval_radii[0], 1.4, 1e-14);
}

TEST(MarketLevels, RadiusIsTheRankedAbsoluteResidual) {
    struct Case {
        std::vector<double> residuals; // about a zero-sum centre, so the lane's mean is 1.0
        double radius;
    };
    // Sorted absolute residuals pick the radius: with 4 steps the entry at index 3 (0.4); with 10
    // steps index 8 of 0.1, 0.2, 0.3, 0.4, 0.5, 0.5, 0.6, 0.7, 0.8, 0.9 (0.8); a single zero
    // residual is lifted to the 1e-6 floor.
    const Case cases[] = {
        {{0.1, -0.2, -0.3, 0.4}, 0.4},                                  // k = 3
        {{0.1, -0.2, 0.3, -0.4, 0.5, -0.6, 0.7, -0.8, 0.9, -0.5}, 0.8}, // k = 8: the 9th smallest
        {{0.0}, 1e-6},                                                  // floored
        {{0.25, -0.25}, 0.25},                                          // k = min(1, 2) = 1
    };
    for (const Case& c : cases) {
        MarketPanelFrame::Rows logs;
        std::vector<std::int64_t> stamps;
        for (double r : c.residuals) {
            // The residuals sum to zero in each case, so the lane mean is exactly 1.0 and the
            // residuals come back unchanged.
            logs.push_back({1.0 + r});
            stamps.push_back(static_cast<std::int64_t>(stamps.size()));
        }
        if (logs.size() == 1) { // the frame needs two steps: the second unobserved
            logs.push_back({kNaN});
            stamps.push_back(1);
        }
        // Each case gets a fresh frame and work object, so nothing carries over between cases.
        const MarketPanelFrame frame = Panel({"a"}, stamps, logs).build();
        MarketFitWork w(frame, kNoHooks, plain_config());
        levels_and_scales(w);
        EXPECT_NEAR(w.model.primary_means[0], 1.0, 1e-14);
        EXPECT_NEAR(w.model.primary_interval_radii[0], c.radius, 1e-12) << c.residuals.size() << " steps";
    }
}

TEST(MarketLevels, SecondaryMeansAndScales) {
    // Every primary is 1.0, so lane a's primary is constant and its scale and radius fall to the
    // floor checked at the end.
    Panel panel({"a", "b"}, {0, 1, 2, 3}, MarketPanelFrame::Rows(4, std::vector<double>{1.0, 1.0}));
    panel.secondary = {{0.0, 1.0}, {0.0, 3.0}, {0.0, 7.0}, {0.0, 1.0}};
    const MarketPanelFrame frame = panel.build();
    MarketFitWork w(frame, kNoHooks, plain_config());
    levels_and_scales(w);
    EXPECT_EQ(w.model.secondary_means[0], 0.0);
    // Lane a's secondaries are all 0, so log(1 + 0) is zero at every step and the scale sits at
    // the 1e-6 floor.
    EXPECT_EQ(w.model.secondary_scales[0], 1e-6);
    // The secondaries enter as log(1 + v): lane b's 1, 3, 7, 1 become log 2, log 4, log 8, log 2,
    // and the scale divides by the count (4), not by count - 1.
    const double logs[] = {std::log(2.0), std::log(4.0), std::log(8.0), std::log(2.0)};
    const double mean = (logs[0] + logs[1] + logs[2] + logs[3]) / 4;
    double squares = 0.0;
    for (double v : logs)
        squares += (v - mean) * (v - mean);
    EXPECT_NEAR(w.model.secondary_means[1], mean, 1e-15);
    EXPECT_NEAR(w.model.secondary_scales[1], std::sqrt(squares / 4), 1e-15);
    // A constant lane has scale and radius at the floor.
    EXPECT_EQ(w.model.primary_scales[0], 1e-6);
    EXPECT_EQ(w.model.primary_interval_radii[0], 1e-6);
}

TEST(MarketLevels, AnUnobservedLaneNeedsAPooledGroup) {
    Panel panel({"a", "b"}, {0, 1}, {{1.0, kNaN}, {2.0, kNaN}});
    panel.groups = {{}, {"lonely"}};
    const MarketPanelFrame frame = panel.build();
    // This goes through fit_market rather than the stage functions, so the failure is checked
    // together with the model staying unfitted.
    MarketStructureForecaster model = MarketStructureForecaster::make(plain_config());
    EXPECT_EQ(error_text([&] { fit_market(model, frame); }),
              kPrefix + "lane 'b' has no observed primary values in any supplied hierarchy group");
    EXPECT_FALSE(model.fitted());
}

// One lane of four steps, with a calendar and a secondary that moves with the residual.
MarketFitWork& profiles(MarketFitWork& w) {
    levels_and_scales(w);
    fit_market_profiles(w);
    return w;
}

// Each calendar slope is clamped to at most 0.25, and a feature with no variation gets weight 0.
TEST(MarketProfiles, CalendarWeightsAreClampedMarketSlopes) {
    const double x[] = {-1.0, 0.0, 1.0, 0.0};
    Panel panel({"a"}, {0, 1, 2, 3}, {});
    for (std::size_t t = 0; t < 4; ++t) {
        // The lane mean is 5.0 (x sums to zero), so the residual at each step is 2x.
        panel.log_primary.push_back({5.0 + 2.0 * x[t]});                // market residual 2x
        panel.calendar.push_back({x[t], 3.0, 0.1 * x[t]});              // a constant feature in the middle
        panel.secondary.push_back({std::exp(0.05 * x[t] + 1.0) - 1.0}); // centred secondary 0.05x
    }
    const MarketPanelFrame frame = panel.build();
    MarketFitWork w(frame, kNoHooks, plain_config());
    profiles(w);
    const std::vector<double>& primary = w.model.primary_calendar_weights;
    ASSERT_EQ(primary.size(), 3u);
    EXPECT_EQ(primary[0], 0.25); // slope 2, clamped
    EXPECT_EQ(primary[1], 0.0);  // constant
    EXPECT_EQ(primary[2], 0.25); // slope 20, clamped
    const std::vector<double>& secondary = w.model.secondary_calendar_weights;
    EXPECT_NEAR(secondary[0], 0.05, 1e-12);
    EXPECT_EQ(secondary[1], 0.0);
    EXPECT_NEAR(secondary[2], 0.25, 1e-12); // slope 0.5, clamped
    // Perfectly correlated residual and centred secondary.
    EXPECT_NEAR(w.model.cross_target_couplings[0], 0.02, 1e-14);
    EXPECT_EQ(w.model.mix_coefficients, std::vector<double>{0.0});
}

TEST(MarketProfiles, WeeklyMeansMixSlopesAndCouplings) {
    // Stamps 3..16: lane a observed only on slot 3, lane b everywhere.
    Panel panel({"a", "b"}, {}, {});
    std::vector<double> u;
    for (std::int64_t s = 3; s < 17; ++s) {
        panel.stamps.push_back(s);
        const double b = 0.1 * static_cast<double>(s % 5);
        // Lane a is observed only where s % 7 == 3, that is at s = 3 and s = 10, giving 1.03 and
        // 1.10.
        panel.log_primary.push_back({s % 7 == 3 ? 1.0 + 0.01 * static_cast<double>(s) : kNaN, b});
        panel.secondary.push_back({2.0, 1.0});
        // u cycles through -1, 0 and 1 and becomes lane b's first mix feature; lane a's first
        // feature is always 0.0.
        u.push_back(static_cast<double>(s % 3) - 1.0);
    }
    std::vector<MarketPanelFrame::Rows> mix;
    for (double v : u)
        mix.push_back({{0.0, 7.0}, {v, 0.5}});
    panel.mix = mix;
    const MarketPanelFrame frame = panel.build();
    MarketFitWork w(frame, kNoHooks, plain_config());
    profiles(w);
    const auto& weekly = w.model.weekly_primary;
    ASSERT_EQ(weekly.size(), 7u);
    // Weekly slots are timestamp % 7. Lane a's two residuals share slot 3 and cancel, and its
    // other slots have no observations, so every slot reads 0.
    for (std::size_t slot = 0; slot < 7; ++slot) {
        // a: 1.03 and 1.10 on slot 3, mean 1.065: residuals -0.035 and 0.035.
        EXPECT_NEAR(weekly[slot][0], 0.0, 1e-15);
        double sum = 0.0;
        int count = 0;
        for (std::size_t t = 0; t < frame.timestamps.size(); ++t) {
            if (static_cast<std::size_t>(frame.timestamps[t] % 7) != slot) continue;
            // w.at(t, lane) gives the flat index into w.residuals for step t and that lane.
            sum += w.residuals[w.at(t, 1)];
            ++count;
        }
        EXPECT_NEAR(weekly[slot][1], sum / count, 1e-15);
    }
    // Constant secondaries: centred zero, so no weekly secondary and no coupling.
    for (const auto& row : w.model.weekly_secondary)
        for (double v : row)
            EXPECT_NEAR(v, 0.0, 1e-15);
    EXPECT_EQ(w.model.cross_target_couplings, (std::vector<double>{0.0, 0.0}));
    // Lane a's first mix feature is always 0; b's slope through the origin.
    double ru = 0.0;
    double uu = 0.0;
    for (std::size_t t = 0; t < u.size(); ++t) {
        ru += w.residuals[w.at(t, 1)] * u[t];
        uu += u[t] * u[t];
    }
    EXPECT_EQ(w.model.mix_coefficients[0], 0.0);
    // The expected slope is the least-squares fit through the origin: sum of residual * u over sum
    // of u * u.
    EXPECT_NEAR(w.model.mix_coefficients[1], ru / uu, 1e-15);
}

// Pearson correlation from deviations about the means.
double pearson(const std::vector<double>& x, const std::vector<double>& y) {
    // Divides by the count for both means. A series with no variation gives a zero denominator, so
    // callers pass series that vary.
    const double mx = std::accumulate(x.begin(), x.end(), 0.0) / static_cast<double>(x.size());
    const double my = std::accumulate(y.begin(), y.end(), 0.0) / static_cast<double>(y.size());
    double sxy = 0.0, sxx = 0.0, syy = 0.0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        sxy += (x[i] - mx) * (y[i] - my);
        sxx += (x[i] - mx) * (x[i] - mx);
        syy += (y[i] - my) * (y[i] - my);
    }
    return sxy / std::sqrt(sxx * syy);
}

// Runs the stages through the first relationship pass with a chosen correlation floor and top_k,
// and returns one relationship list per lane in lane order.
std::vector<std::vector<MarketRelationship>> relationships_of(const MarketPanelFrame& frame,
                                                              double floor = 0.10, std::uint64_t top_k = 8) {
    MarketStructureConfig config = plain_config();
    config.correlation_floor = floor;
    config.top_k = top_k;
    MarketFitWork w(frame, kNoHooks, config);
    levels_and_scales(w);
    discover_first_market_relationships(w);
    return w.first_pass;
}

using Kinds = std::vector<RelationshipKind>;

TEST(MarketRelationships, ReverseLanesAtOnePlaceRelateBothWays) {
    // xy runs X to Y and yx runs Y to X, and with no coordinates given they sit at the same place.
    Panel panel({"xy", "yx"}, {0, 1}, {{1.0, 2.0}, {1.5, 2.5}});
    panel.origins = {"X", "Y"};
    panel.destinations = {"Y", "X"};
    const auto lists = relationships_of(panel.build());
    ASSERT_EQ(lists.size(), 2u);
    for (std::size_t a = 0; a < 2; ++a) {
        ASSERT_EQ(lists[a].size(), 1u);
        const MarketRelationship& r = lists[a][0];
        EXPECT_EQ(r.source_lane_id, a == 0 ? "xy" : "yx");
        EXPECT_EQ(r.target_lane_id, a == 0 ? "yx" : "xy");
        EXPECT_EQ(r.kinds, (Kinds{RelationshipKind::ReverseLane, RelationshipKind::Geographic}));
        // Each lane has a single relationship, so it carries the whole weight 1.0.
        EXPECT_EQ(r.weight, 1.0);
        // 0.5 in every slot is what the periodic formula in the correlation test gives when both
        // correlations are zero.
        EXPECT_EQ(r.periodic_weights, std::vector<double>(7, 0.5));
    }
}

TEST(MarketRelationships, ScoresAddUpByKindAndWeightsShareTheTotal) {
    // xz shares X with xy (0.35 + geographic at distance 0: 0.2); yx is xy's reverse (0.45 + 0.2).
    // far shares X but sits at distance sqrt((1 + 1) / 2) = 1: 0.35 + 0.2 / 2.
    Panel panel({"xy", "yx", "xz", "far", "alone"}, {0, 1},
                {{1.0, 2.0, 1.0, 1.0, 1.0}, {1.5, 2.5, 1.0, 1.0, 1.0}});
    panel.origins = {"X", "Y", "X", "X", "Q"};
    panel.destinations = {"Y", "X", "Z", "W", "R"};
    // Each coordinate row is two points; far's row differs from the others by 1 in its first and
    // third entries.
    panel.coordinates = {{0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}, {1, 0, 1, 0}, {0, 0, 0, 0}};
    const auto lists = relationships_of(panel.build());
    const std::vector<MarketRelationship>& xy = lists[0];
    ASSERT_EQ(xy.size(), 3u);
    // Scores add up by kind: yx 0.45 + 0.2, xz 0.35 + 0.2, far 0.35 + 0.1 at distance 1. Each
    // weight is its score over the total 1.65, and the list is sorted by descending score.
    const double total = 0.65 + 0.55 + 0.45;
    EXPECT_EQ(xy[0].target_lane_id, "yx");
    EXPECT_NEAR(xy[0].weight, 0.65 / total, 1e-15);
    EXPECT_EQ(xy[1].target_lane_id, "xz");
    EXPECT_NEAR(xy[1].weight, 0.55 / total, 1e-15);
    EXPECT_EQ(xy[1].kinds, (Kinds{RelationshipKind::SharedOrigin, RelationshipKind::Geographic}));
    EXPECT_EQ(xy[2].target_lane_id, "far");
    EXPECT_NEAR(xy[2].weight, 0.45 / total, 1e-15);
    EXPECT_TRUE(lists[4].empty()); // shares nothing with any lane
}

TEST(MarketRelationships, PriorsRemoveOneWayOrCreateExpertLinks) {
    Panel panel({"a", "b", "c"}, {0, 1}, {{1.0, 2.0, 3.0}, {1.5, 2.5, 3.5}});
    panel.origins = {"X", "X", "Q"};
    panel.destinations = {"Y", "Z", "R"};
    panel.coordinates = {{0, 0, 0, 0}, {0, 0, 0, 0}, {9, 9, 9, 9}};
    // Priors are applied in order, so the second (a, b) entry overrides the first. The (c, a)
    // entry creates a link although c shares no place with a and sits far away at 9s.
    panel.priors = {{"v1", "a", "b", true, 0.5}, {"v1", "a", "b", false, 0.5}, {"v1", "c", "a", true, 0.0}};
    const auto lists = relationships_of(panel.build());
    EXPECT_TRUE(lists[0].empty()); // the later prior for (a, b) disallows it
    // Disallowing a to b is one-way, so b still relates to a.
    ASSERT_EQ(lists[1].size(), 1u);
    EXPECT_EQ(lists[1][0].target_lane_id, "a");
    ASSERT_EQ(lists[2].size(), 1u);
    EXPECT_EQ(lists[2][0].target_lane_id, "a");
    EXPECT_EQ(lists[2][0].kinds, Kinds{RelationshipKind::Expert});
    EXPECT_EQ(lists[2][0].weight, 1.0);
}

TEST(MarketRelationships, EqualScoresKeepTheSmallerIdentifier) {
    Panel panel({"a", "c", "b"}, {0, 1}, {{1.0, 2.0, 3.0}, {1.5, 2.5, 3.5}});
    panel.origins = {"X", "X", "X"};
    // top_k = 1 keeps one target per lane. All three lanes share origin X and score alike.
    const auto lists = relationships_of(panel.build(), 0.10, 1);
    ASSERT_EQ(lists[0].size(), 1u);
    // b wins for lane a although c comes first in panel order, so the tie is broken by identifier,
    // not by position.
    EXPECT_EQ(lists[0][0].target_lane_id, "b");
    EXPECT_EQ(lists[1][0].target_lane_id, "a");
}

TEST(MarketRelationships, CorrelationEvidenceAndPeriodicWeights) {
    // Four weeks of two lanes sharing an origin, far apart, with related residuals.
    Panel panel({"a", "b"}, {}, {});
    std::vector<double> ra;
    std::vector<double> rb;
    for (std::int64_t s = 0; s < 28; ++s) {
        panel.stamps.push_back(s);
        // 28 steps are four weeks, so each slot gets four samples; y follows x with a cosine term
        // added, so the residuals correlate positively but not perfectly.
        const double x = std::sin(0.7 * static_cast<double>(s)) + 0.3 * static_cast<double>(s % 4);
        const double y = 0.8 * x + 0.4 * std::cos(1.3 * static_cast<double>(s * s % 11));
        panel.log_primary.push_back({x, y});
    }
    panel.origins = {"X", "X"};
    // The two lanes are placed far apart, so no Geographic kind appears, only SharedOrigin and the
    // correlation evidence.
    panel.coordinates = {{0, 0, 0, 0}, {5, 5, 5, 5}};
    const MarketPanelFrame frame = panel.build();
    MarketFitWork w(frame, kNoHooks, plain_config());
    levels_and_scales(w);
    for (std::size_t t = 0; t < 28; ++t) {
        ra.push_back(w.residuals[w.at(t, 0)]);
        rb.push_back(w.residuals[w.at(t, 1)]);
    }
    const double c = pearson(ra, rb);
    ASSERT_GT(c, 0.1);
    EXPECT_NEAR(lane_residual_correlation(w.residuals, w.observed, 2, 0, 1), c, 1e-12);
    discover_first_market_relationships(w);
    const MarketRelationship& r = w.first_pass[0][0];
    EXPECT_EQ(r.kinds, (Kinds{RelationshipKind::SharedOrigin, RelationshipKind::ResidualCorrelation}));
    for (std::size_t slot = 0; slot < 7; ++slot) {
        std::vector<double> xs, ys;
        for (std::size_t t = slot; t < 28; t += 7) {
            xs.push_back(ra[t]);
            ys.push_back(rb[t]);
        }
        const double cw = std::max(pearson(xs, ys), 0.0);
        // Each slot's weight mixes 30% of that slot's own correlation, clipped below at 0, with
        // 70% of the whole-series correlation c, then maps it into [0.25, 1].
        EXPECT_NEAR(r.periodic_weights[slot], std::clamp(0.5 + 0.5 * (0.3 * cw + 0.7 * c), 0.25, 1.0), 1e-12);
    }
    // A floor above the correlation drops the kind.
    EXPECT_EQ(relationships_of(frame, c + 0.01)[0][0].kinds, Kinds{RelationshipKind::SharedOrigin});
}

TEST(MarketEmbeddings, WithoutEdgesTheStandardisedFeaturesAreTheEmbeddings) {
    Panel panel({"a", "b", "c"}, {0, 1}, {{1.0, 2.0, 4.0}, {1.0, 2.0, 4.0}});
    panel.coordinates = {{0, 0, 2, 0}, {1, 1, 1, 3}, {4, 2, 0, 0}};
    const MarketPanelFrame frame = panel.build();
    MarketFitWork w(frame, kNoHooks, plain_config());
    levels_and_scales(w);
    // Three empty relationship lists, so the encoder has no edges.
    const std::vector<std::vector<MarketRelationship>> none(3);
    const auto rows =
        learn_lane_embeddings(frame, w.model.primary_means, w.model.secondary_means, none, 4, 3, "cpu");
    ASSERT_EQ(rows.size(), 3u);
    // Reading the coordinates as two points, the six raw features are the midpoint pair, the
    // second point minus the first, the primary mean and the secondary mean. For lane c,
    // coordinates 4, 2, 0, 0 and mean 4.0 give 2, 1, -4, -2, 4, 0.
    const double raw[3][6] = {{1, 0, 2, 0, 1, 0}, {1, 2, 0, 2, 2, 0}, {2, 1, -4, -2, 4, 0}};
    for (std::size_t k = 0; k < 6; ++k) {
        const double mean = (raw[0][k] + raw[1][k] + raw[2][k]) / 3;
        double squares = 0.0;
        for (const auto& r : raw)
            squares += (r[k] - mean) * (r[k] - mean);
        // Each column is standardised with the population deviation, floored at 1e-6 so that the
        // all-zero secondary column stays finite.
        const double sd = std::max(std::sqrt(squares / 3), 1e-6);
        for (std::size_t l = 0; l < 3; ++l)
            EXPECT_NEAR(rows[l][k], (raw[l][k] - mean) / sd, 1e-6) << l << "," << k;
    }
}

TEST(MarketEmbeddings, EdgesTrainTheEncoderAndFeedTheSecondPass) {
    Panel panel({"a", "b", "c", "d"}, {0, 1, 2},
                {{1.0, 2.0, 1.5, 3.0}, {1.2, 2.1, 1.0, 2.5}, {0.9, 2.4, 1.1, 2.0}});
    panel.origins = {"X", "X", "Y", "Y"};
    const MarketPanelFrame frame = panel.build();
    MarketStructureConfig config = plain_config();
    config.neural_epochs = 3;
    config.neural_hidden_dim = 5;
    MarketFitWork w(frame, kNoHooks, config);
    // run_market_fit runs every stage, including the second relationship pass that uses the
    // embeddings.
    run_market_fit(w);
    ASSERT_EQ(w.model.neural_embeddings.size(), 4u);
    for (const auto& row : w.model.neural_embeddings)
        EXPECT_EQ(row.size(), 5u);
    // The first pass has no embedding evidence; the second adds it wherever the similarity is positive.
    for (const auto& list : w.first_pass)
        for (const auto& r : list)
            EXPECT_EQ(std::count(r.kinds.begin(), r.kinds.end(), RelationshipKind::NeuralKernel), 0);
    ASSERT_EQ(w.model.relationships.size(), 4u);
}

TEST(MarketEmbeddings, EncoderFailuresNameTheirStep) {
    Panel panel({"a", "b"}, {0, 1}, {{1.0, 2.0}, {1.5, 2.5}});
    panel.origins = {"X", "X"};
    const MarketPanelFrame frame = panel.build();
    const auto graph = relationships_of(frame);
    ASSERT_FALSE(graph[0].empty());
    const std::vector<double> means{1.0, 2.0};
    auto message = [&](std::uint64_t hidden, const std::string& backend) {
        return error_text([&] { learn_lane_embeddings(frame, means, means, graph, hidden, 1, backend); });
    };
    // rfind(..., 0) == 0 checks that the message starts with the prefix, whatever detail follows.
    EXPECT_EQ(message(0, "cpu").rfind(kPrefix + "invalid market graph kernel: ", 0), 0u) << message(0, "cpu");
    EXPECT_EQ(message(4, "nonsense").rfind(kPrefix + "invalid market graph backend: ", 0), 0u)
        << message(4, "nonsense");
}

// plain_config's epochs are not overridden here, and the test expects no embeddings and no
// NeuralKernel change between passes.
TEST(MarketEmbeddings, ZeroEpochsLeaveNoEmbeddingsAndTheSecondPassEqualsTheFirst) {
    Panel panel({"a", "b", "c"}, {0, 1, 2, 3},
                {{1.0, 2.0, 1.5}, {1.2, 2.1, 1.0}, {0.9, 2.4, 1.1}, {1.1, 2.2, 1.3}});
    panel.origins = {"X", "X", "X"};
    const MarketPanelFrame frame = panel.build();
    MarketFitWork w(frame, kNoHooks, plain_config());
    run_market_fit(w);
    EXPECT_TRUE(w.model.neural_embeddings.empty());
    EXPECT_EQ(market_relationships_to_json(w.first_pass[0]),
              market_relationships_to_json(w.model.relationships[0]));
    EXPECT_EQ(market_relationships_to_json(w.first_pass[2]),
              market_relationships_to_json(w.model.relationships[2]));
    // A non-empty first list makes sure the JSON equality above is not between two empty lists.
    EXPECT_FALSE(w.first_pass[0].empty());
}

// Six lanes over eight whole weeks: log primary = level + weekly[slot], each weekly profile summing to 0.
Panel weekly_panel(std::vector<double>& levels, std::vector<std::array<double, 7>>& weekly) {
    // Lane levels are 1.0 + 0.3 l. Each weekly profile's seventh entry is minus the sum of the
    // other six, so a profile averages to zero over a week. The 56 steps from stamp 3 cover eight
    // whole weeks. The function appends to the caller's levels and weekly vectors and returns the
    // panel.
    Panel panel({"l0", "l1", "l2", "l3", "l4", "l5"}, {}, {});
    for (std::size_t l = 0; l < 6; ++l) {
        levels.push_back(1.0 + 0.3 * static_cast<double>(l));
        std::array<double, 7> profile{};
        double sum = 0.0;
        for (std::size_t d = 0; d < 6; ++d) {
            profile[d] = 0.05 * std::sin(static_cast<double>(l + 1) * static_cast<double>(d + 1));
            sum += profile[d];
        }
        profile[6] = -sum;
        weekly.push_back(profile);
    }
    for (std::int64_t s = 3; s < 3 + 56; ++s) {
        std::vector<double> row;
        std::vector<double> secondary;
        for (std::size_t l = 0; l < 6; ++l) {
            row.push_back(levels[l] + weekly[l][static_cast<std::size_t>(s % 7)]);
            // Constant secondaries of 10 + l, so lane 2's are 12 and its stored history is log 13.
            secondary.push_back(10.0 + static_cast<double>(l));
        }
        panel.stamps.push_back(s);
        panel.log_primary.push_back(row);
        panel.secondary.push_back(secondary);
    }
    panel.origins = {"A", "A", "B", "B", "C", "A"};
    panel.destinations = {"B", "C", "A", "C", "A", "D"};
    return panel;
}

std::string fit_on_threads(const MarketPanelFrame& frame, const MarketStructureConfig& config, int threads) {
    // The fit runs inside a TBB arena capped at the given thread count, and the JSON artifact is
    // returned for comparison.
    MarketStructureForecaster model = MarketStructureForecaster::make(config);
    tbb::task_arena arena(threads);
    arena.execute([&] { fit_market(model, frame); });
    return market_structure_to_json(model);
}

TEST(MarketFit, RecoversLevelsAndWeeklyProfilesOfANoiseFreePanel) {
    std::vector<double> levels;
    std::vector<std::array<double, 7>> weekly;
    const MarketPanelFrame frame = weekly_panel(levels, weekly).build();
    MarketStructureConfig config = plain_config();
    // Both strengths are zeroed, and each profile sums to zero over the eight whole weeks, so the
    // mean is the level and each weekly slot its profile value.
    config.local_strength = 0.0;
    config.graph_strength = 0.0;
    MarketStructureForecaster model = MarketStructureForecaster::make(config);
    fit_market(model, frame);
    for (std::size_t l = 0; l < 6; ++l) {
        EXPECT_NEAR(model.primary_means[l], levels[l], 1e-9);
        for (std::size_t d = 0; d < 7; ++d)
            EXPECT_NEAR(model.weekly_primary[d][l], weekly[l][d], 1e-9);
    }
    EXPECT_TRUE(model.neural_embeddings.empty());
    EXPECT_EQ(model.interval_calibration_multiplier, 1.0);
    EXPECT_EQ(model.relationships.size(), 6u);
    EXPECT_FALSE(model.joint_heads.has_value()); // trained by a stage of its own
    EXPECT_EQ(model.lane_ids, frame.lane_ids);
    EXPECT_EQ(model.timestamps, frame.timestamps);
    EXPECT_EQ(model.calendar_width, 0u);
    EXPECT_FALSE(model.last_mix.has_value());
    EXPECT_EQ(model.secondary_history[0][2], std::log(13.0));

    const std::vector<MarketForecastRow> rows = predict_market(model, 7, std::nullopt);
    // 7 forecast steps for each of 6 lanes.
    ASSERT_EQ(rows.size(), 42u);
    for (const MarketForecastRow& row : rows) {
        // Lane ids are l0..l5, so the second character is the lane index.
        const std::size_t l = static_cast<std::size_t>(row.lane_id[1] - '0');
        const double expected = std::exp(levels[l] + weekly[l][static_cast<std::size_t>(row.timestamp % 7)]);
        EXPECT_NEAR(row.primary / expected, 1.0, 1e-9) << row.lane_id << " " << row.timestamp;
    }
}

TEST(MarketFit, TheArtifactDoesNotDependOnTheThreadCount) {
    std::vector<double> levels;
    std::vector<std::array<double, 7>> weekly;
    Panel panel = weekly_panel(levels, weekly);
    for (std::size_t t = 0; t < panel.log_primary.size(); ++t)
        for (std::size_t l = 0; l < 6; ++l)
            panel.log_primary[t][l] += 0.01 * std::sin(static_cast<double>(7 * t + 3 * l));
    const MarketPanelFrame frame = panel.build();
    MarketStructureConfig config = plain_config();
    config.neural_epochs = 2;
    const std::string one = fit_on_threads(frame, config, 1);
    EXPECT_EQ(one, fit_on_threads(frame, config, 8));
    EXPECT_NE(one.find("residual_correlation"), std::string::npos);
}

TEST(MarketFit, CopiesTheMixCalendarAndLabelsAndHistories) {
    Panel panel({"a", "b"}, {5, 6, 7}, {{1.0, kNaN}, {2.0, 0.5}, {kNaN, 0.25}});
    panel.secondary = {{0.0, 1.0}, {2.0, 3.0}, {4.0, 5.0}};
    panel.calendar = {{1.0, 2.0}, {3.0, 4.0}, {5.0, 6.0}};
    panel.mix = std::vector<MarketPanelFrame::Rows>{{{1, 9}, {2, 9}}, {{3, 9}, {4, 9}}, {{5, 9}, {6, 9}}};
    const MarketPanelFrame frame = panel.build();
    MarketStructureForecaster model = MarketStructureForecaster::make(plain_config());
    fit_market(model, frame);
    // The primaries pass through exp and log, so the expectation does the same round trip.
    // Unobserved entries are stored as 0.0 and marked false in primary_observed.
    auto round_trip = [](double v) { return std::log(std::exp(v)); };
    EXPECT_EQ(model.primary_history,
              (MarketStructureForecaster::Rows{
                  {round_trip(1.0), 0.0}, {round_trip(2.0), round_trip(0.5)}, {0.0, round_trip(0.25)}}));
    EXPECT_EQ(model.primary_observed,
              (std::vector<std::vector<bool>>{{true, false}, {true, true}, {false, true}}));
    EXPECT_EQ(model.secondary_history[0][0], 0.0);
    // Secondaries are stored as log(1 + v), so lane b's last value 5.0 becomes log 6.
    EXPECT_EQ(model.secondary_history[2][1], std::log(6.0));
    EXPECT_EQ(model.calendar_width, 2u);
    EXPECT_EQ(model.last_calendar, (std::vector<double>{5.0, 6.0}));
    // last_mix holds each lane's first mix feature at the last step: 5 from {5, 9} and 6 from {6,
    // 9}.
    EXPECT_EQ(model.last_mix, (std::vector<double>{5.0, 6.0}));
    EXPECT_EQ(model.primary_calendar_weights.size(), 2u);
}

TEST(MarketFit, AFailedFitLeavesTheModelAsItWasAndARefitLeavesNoTrace) {
    std::vector<double> levels;
    std::vector<std::array<double, 7>> weekly;
    const MarketPanelFrame first = weekly_panel(levels, weekly).build();
    const MarketPanelFrame second =
        Panel({"p", "q"}, {0, 1, 2}, {{1.0, 2.0}, {1.5, kNaN}, {1.2, 2.2}}).build();
    MarketStructureForecaster model = MarketStructureForecaster::make(plain_config());
    fit_market(model, first);
    const std::string fitted = market_structure_to_json(model);

    MarketPanelFrame broken = second;
    // A negative primary makes the frame invalid.
    broken.primary[0][0] = -1.0; // no longer a valid frame
    EXPECT_EQ(error_text([&] { fit_market(model, broken); }),
              kPrefix +
                  "primary observations must be positive or NaN and secondary target nonnegative with shape "
                  "[time, lane]");
    EXPECT_EQ(market_structure_to_json(model), fitted);

    fit_market(model, second);
    MarketStructureForecaster fresh = MarketStructureForecaster::make(plain_config());
    fit_market(fresh, second);
    // The refit matches a fresh fit on the same frame, so nothing from the earlier fit on the
    // six-lane panel survives.
    EXPECT_EQ(market_structure_to_json(model), market_structure_to_json(fresh));
}

struct InterruptAfter {
    // The counter is shared by every call. fetch_sub returns the value before the decrement, so
    // with 9 the first nine checks pass and the tenth throws.
    static inline std::atomic<int> remaining{0};
    static void check() {
        if (remaining.fetch_sub(1) <= 0) throw std::runtime_error("interrupted");
    }
};

TEST(MarketFit, StopsBetweenStagesOnAnInterruptAndChangesNothing) {
    const MarketPanelFrame frame =
        Panel({"p", "q"}, {0, 1, 2}, {{1.0, 2.0}, {1.5, kNaN}, {1.2, 2.2}}).build();
    MarketStructureForecaster model = MarketStructureForecaster::make(plain_config());
    const std::string before = market_structure_to_json(model);
    InterruptAfter::remaining = 9;
    // The global check is cleared right after, so later tests in the binary do not meet the
    // throwing hook.
    g_interrupt_check = &InterruptAfter::check;
    EXPECT_THROW(fit_market(model, frame), std::runtime_error);
    g_interrupt_check = nullptr;
    EXPECT_EQ(market_structure_to_json(model), before);
}

// A calibration stage that refits the panel without its last step, as interval calibration does.
void refit_shortened(MarketFitWork& w) {
    // Every per-step table except the mix is shortened by its last step.
    MarketPanelFrame shorter = w.frame;
    shorter.timestamps.pop_back();
    shorter.primary.pop_back();
    shorter.secondary.pop_back();
    shorter.calendar.pop_back();
    MarketStructureConfig config = w.model.config;
    // The inner fit must not run interval calibration again, otherwise it would need this same
    // hook and recurse.
    config.calibrate_intervals = false;
    MarketStructureForecaster inner = MarketStructureForecaster::make(config);
    fit_market(inner, shorter, w.hooks);
    // The frame under test has 4 steps, so the inner fit sees 3 and the multiplier becomes 4.0.
    w.model.interval_calibration_multiplier = 1.0 + static_cast<double>(inner.timestamps.size());
}

void count_relationship_lists(MarketFitWork& w) {
    // Stores the number of relationship lists in primary_huber, so the test can see that the hook
    // ran after the relationships were set: 2 lanes give {2.0}.
    w.model.joint_heads = JointMarketHeads{{static_cast<double>(w.model.relationships.size())}, {}, {}, {}};
}

TEST(MarketFit, RunsTheSeparateStagesThroughItsHooksAndIsReentrant) {
    const MarketPanelFrame frame =
        Panel({"p", "q"}, {0, 1, 2, 3}, {{1.0, 2.0}, {1.5, kNaN}, {1.2, 2.2}, {1.1, 2.1}}).build();
    MarketStructureConfig config = plain_config();
    config.calibrate_intervals = true;
    MarketStructureForecaster model = MarketStructureForecaster::make(config);
    // Calibration is enabled but no hook is supplied, so the fit throws and the model stays
    // unfitted.
    EXPECT_THROW(fit_market(model, frame), std::logic_error);
    EXPECT_FALSE(model.fitted());

    MarketFitHooks hooks;
    hooks.interval_calibration = refit_shortened;
    hooks.joint_heads = count_relationship_lists;
    fit_market(model, frame, hooks);
    EXPECT_EQ(model.interval_calibration_multiplier, 4.0);
    ASSERT_TRUE(model.joint_heads.has_value());
    EXPECT_EQ(model.joint_heads->primary_huber, std::vector<double>{2.0});
    EXPECT_FALSE(model.expert_shift_calibration.has_value());
}

} // namespace
} // namespace zandrel::st
