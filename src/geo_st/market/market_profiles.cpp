// Weekly, calendar, mix and coupling profiles: the systematic parts of each lane's deviations from its
// levels.
#include "geo_st/market/market_fit.h"
#include "geo_st/market/market_forecast.h"

#include <algorithm>
#include <cmath>

namespace zandrel::st {
namespace {

// Bound on the size of any calendar slope; each slope is clamped to [-0.25, 0.25].
constexpr double kCalendarWeightLimit = 0.25;
// Both the factor applied to a correlation and its clamp, so every coupling lies in [-0.02, 0.02].
constexpr double kCouplingLimit = 0.02;
// Sums of squares at or below this count as no variation, and the slope or coupling is left at
// 0.0.
constexpr double kDegenerate = 1e-12;

using Rows = MarketStructureForecaster::Rows;

// Per weekday slot and lane, the mean of `values` over the steps of that slot (observed ones only when a
// mask is given); 0.0 for a slot without such a step.
Rows weekly_means(const MarketFitWork& w, const std::vector<double>& values,
                  const std::vector<std::uint8_t>* mask) {
    // Sums are divided in place below, so the returned rows hold means.
    Rows sums(7, std::vector<double>(w.lanes, 0.0));
    std::vector<std::vector<std::size_t>> counts(7, std::vector<std::size_t>(w.lanes, 0));
    for (std::size_t t = 0; t < w.steps; ++t) {
        // The slot indexes the seven rows, so market_weekday_slot must return a value in 0..6.
        const std::size_t slot = market_weekday_slot(w.frame.timestamps[t]);
        for (std::size_t l = 0; l < w.lanes; ++l) {
            if (mask != nullptr && !(*mask)[w.at(t, l)]) continue;
            sums[slot][l] += values[w.at(t, l)];
            ++counts[slot][l];
        }
    }
    for (std::size_t slot = 0; slot < 7; ++slot)
        for (std::size_t l = 0; l < w.lanes; ++l)
            if (counts[slot][l] != 0) sums[slot][l] /= static_cast<double>(counts[slot][l]);
    return sums;
}

double clamped_slope(double sxy, double sxx, double limit) {
    // e.g. sxy = 3 and sxx = 4 give 0.75, which is clamped to 0.25; an sxx near zero returns 0.0
    // instead of dividing.
    if (sxx <= kDegenerate) return 0.0;
    return std::clamp(sxy / sxx, -limit, limit);
}

std::size_t calendar_width(const MarketPanelFrame& f) {
    // Every calendar row is indexed as if it had this first row's width.
    return f.calendar.empty() ? 0 : f.calendar.front().size();
}

// Slopes of the market-wide primary residual (the mean over the observed lanes of a step) on each feature,
// over the steps with an observed lane.
std::vector<double> primary_calendar_weights(const MarketFitWork& w) {
    const std::size_t width = calendar_width(w.frame);
    std::vector<std::size_t> kept;
    std::vector<double> market;
    // Stops at whichever of steps and calendar rows runs out first.
    for (std::size_t t = 0; t < w.steps && t < w.frame.calendar.size(); ++t) {
        double sum = 0.0;
        std::size_t n = 0;
        for (std::size_t l = 0; l < w.lanes; ++l) {
            if (!w.observed[w.at(t, l)]) continue;
            sum += w.residuals[w.at(t, l)];
            ++n;
        }
        // A step with no observed lane has no market residual and is dropped, which keeps kept[i]
        // and market[i] aligned.
        if (n == 0) continue;
        kept.push_back(t);
        market.push_back(sum / static_cast<double>(n));
    }
    std::vector<double> weights(width, 0.0);
    // A slope needs at least two points; with fewer, every weight stays 0.0.
    if (kept.size() < 2) return weights;
    const double count = static_cast<double>(kept.size());
    double market_mean = 0.0;
    for (double m : market)
        market_mean += m;
    market_mean /= count;
    for (std::size_t j = 0; j < width; ++j) {
        double x_mean = 0.0;
        for (std::size_t t : kept)
            x_mean += w.frame.calendar[t][j];
        x_mean /= count;
        double sxx = 0.0;
        double sxm = 0.0;
        for (std::size_t i = 0; i < kept.size(); ++i) {
            const double dx = w.frame.calendar[kept[i]][j] - x_mean;
            sxx += dx * dx;
            sxm += dx * (market[i] - market_mean);
        }
        weights[j] = clamped_slope(sxm, sxx, kCalendarWeightLimit);
    }
    return weights;
}

// Slopes of the market-wide centred secondary (the mean over all lanes of a step) on each feature.
std::vector<double> secondary_calendar_weights(const MarketFitWork& w) {
    const std::size_t width = calendar_width(w.frame);
    const std::vector<std::vector<double>>& calendar = w.frame.calendar;
    std::vector<double> market(w.steps, 0.0);
    double market_mean = 0.0;
    for (std::size_t t = 0; t < w.steps; ++t) {
        for (std::size_t l = 0; l < w.lanes; ++l)
            market[t] += w.centred_secondary[w.at(t, l)];
        // All lanes count, observed or not, since centred_secondary is filled at every cell.
        market[t] /= static_cast<double>(w.lanes);
        market_mean += market[t];
    }
    market_mean /= static_cast<double>(w.steps);
    // Step t is paired with calendar row t only while both exist.
    const std::size_t shared = std::min(w.steps, calendar.size());
    std::vector<double> weights(width, 0.0);
    for (std::size_t j = 0; j < width; ++j) {
        double x_mean = 0.0;
        for (const std::vector<double>& row : calendar)
            x_mean += row[j];
        x_mean /= static_cast<double>(calendar.size());
        double sxx = 0.0;
        double sxp = 0.0;
        for (std::size_t t = 0; t < shared; ++t) {
            const double dx = calendar[t][j] - x_mean;
            sxx += dx * dx;
            sxp += dx * (market[t] - market_mean);
        }
        weights[j] = clamped_slope(sxp, sxx, kCalendarWeightLimit);
    }
    return weights;
}

// Least-squares slope through the origin of each lane's residual on its first mix feature.
std::vector<double> mix_coefficients(const MarketFitWork& w) {
    std::vector<double> coefficients(w.lanes, 0.0);
    // Without mix features every coefficient is 0.0.
    if (!w.frame.mix) return coefficients;
    const std::vector<MarketPanelFrame::Rows>& mix = *w.frame.mix;
    for (std::size_t l = 0; l < w.lanes; ++l) {
        double suu = 0.0;
        double sru = 0.0;
        for (std::size_t t = 0; t < w.steps && t < mix.size(); ++t) {
            // Only the first mix feature is used, and the slope has no intercept: u = {1, 2} with
            // residuals {2, 4} gives sru / suu = 10 / 5 = 2.
            const double u = mix[t][l][0];
            suu += u * u;
            sru += w.residuals[w.at(t, l)] * u;
        }
        // A lane whose first mix feature is zero at every used step keeps 0.0.
        if (suu > kDegenerate) coefficients[l] = sru / suu;
    }
    return coefficients;
}

// 0.02 times the correlation of each lane's residual column with its centred secondary column.
std::vector<double> cross_target_couplings(const MarketFitWork& w) {
    std::vector<double> couplings(w.lanes, 0.0);
    const double steps = static_cast<double>(w.steps);
    for (std::size_t l = 0; l < w.lanes; ++l) {
        double r_mean = 0.0;
        double s_mean = 0.0;
        for (std::size_t t = 0; t < w.steps; ++t) {
            r_mean += w.residuals[w.at(t, l)];
            s_mean += w.centred_secondary[w.at(t, l)];
        }
        r_mean /= steps;
        s_mean /= steps;
        double srr = 0.0;
        double sss = 0.0;
        double srs = 0.0;
        for (std::size_t t = 0; t < w.steps; ++t) {
            const double dr = w.residuals[w.at(t, l)] - r_mean;
            const double ds = w.centred_secondary[w.at(t, l)] - s_mean;
            srr += dr * dr;
            sss += ds * ds;
            srs += dr * ds;
        }
        // A constant residual or secondary column has no correlation and keeps 0.0.
        if (srr <= kDegenerate || sss <= kDegenerate) continue;
        // The correlation, in [-1, 1], is scaled by 0.02, so 0.5 gives 0.01; the clamp only
        // catches rounding past the bounds.
        couplings[l] =
            std::clamp(srs / std::sqrt(srr * sss) * kCouplingLimit, -kCouplingLimit, kCouplingLimit);
    }
    return couplings;
}

} // namespace

// Needs residuals and centred_secondary already filled, the latter by fit_market_secondary_scales;
// the secondary calendar weights also divide by lanes and steps, so both must be nonzero.
void fit_market_profiles(MarketFitWork& w) {
    MarketStructureForecaster& m = w.model;
    // The primary weekly profile averages observed residuals only, while the secondary one
    // averages every step.
    m.weekly_primary = weekly_means(w, w.residuals, &w.observed);
    m.weekly_secondary = weekly_means(w, w.centred_secondary, nullptr);
    m.primary_calendar_weights = primary_calendar_weights(w);
    m.secondary_calendar_weights = secondary_calendar_weights(w);
    m.mix_coefficients = mix_coefficients(w);
    m.cross_target_couplings = cross_target_couplings(w);
}

} // namespace zandrel::st
