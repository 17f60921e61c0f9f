// Levels and scales: each lane's mean log primary, pooled with its hierarchy groups, its secondary mean, the
// size of its primary residuals, its interval radius and its secondary spread.
#include "base/checked_sort.h"
#include "base/interrupt.h"
#include "geo_st/frame/error.h"
#include "geo_st/market/market_fit.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <string>

namespace zandrel::st {
namespace {

constexpr double kScaleFloor = 1e-6;
constexpr double kUnobservedRadius = 1.28155; // the normal 90% quantile, in scales
constexpr double kPoolPseudoCount = 8.0;

using Pools = std::map<std::string, std::vector<double>, std::less<>>;

// Every observed cell, steps in order and lanes within a step, appended to each of its lane's groups.
Pools hierarchy_pools(const MarketFitWork& w) {
    Pools pools;
    for (std::size_t t = 0; t < w.steps; ++t)
        for (std::size_t l = 0; l < w.lanes; ++l)
            if (w.observed[w.at(t, l)])
                for (const std::string& group : w.frame.hierarchy_groups[l])
                    pools[group].push_back(w.log_primary[w.at(t, l)]);
    return pools;
}

// The pool of the first listed group that received a value.
const std::vector<double>* first_pool(const Pools& pools, const std::vector<std::string>& groups) {
    for (const std::string& group : groups)
        if (const auto it = pools.find(group); it != pools.end()) return &it->second;
    return nullptr;
}

double mean(const std::vector<double>& values) {
    double sum = 0.0;
    for (double v : values)
        sum += v;
    return sum / static_cast<double>(values.size());
}

double population_deviation(const std::vector<double>& values) {
    const double centre = mean(values);
    double sum = 0.0;
    for (double v : values)
        sum += (v - centre) * (v - centre);
    return std::sqrt(sum / static_cast<double>(values.size()));
}

// Index of the ⌈0.8 (n + 1)⌉-th smallest of n values, capped at the largest.
std::size_t radius_index(std::size_t n) {
    return std::min(n - 1, (4 * (n + 1) + 4) / 5 - 1);
}

} // namespace

void fit_market_levels(MarketFitWork& w) {
    const Pools pools = hierarchy_pools(w);
    std::vector<double> primary(w.lanes);
    for (std::size_t l = 0; l < w.lanes; ++l) {
        std::size_t n = 0;
        double sum = 0.0;
        for (std::size_t t = 0; t < w.steps; ++t) {
            if (!w.observed[w.at(t, l)]) continue;
            ++n;
            sum += w.log_primary[w.at(t, l)];
        }
        const std::vector<double>* pool = first_pool(pools, w.frame.hierarchy_groups[l]);
        if (pool != nullptr) {
            primary[l] =
                n == 0 ? mean(*pool)
                       : (kPoolPseudoCount * mean(*pool) + sum) / (static_cast<double>(n) + kPoolPseudoCount);
        } else if (n > 0) {
            primary[l] = sum / static_cast<double>(n);
        } else {
            throw SpatioTemporalError::invalid_frame(
                "lane '" + w.frame.lane_ids[l] +
                "' has no observed primary values in any supplied hierarchy group");
        }
    }
    std::vector<double> secondary(w.lanes);
    for (std::size_t l = 0; l < w.lanes; ++l) {
        double sum = 0.0;
        for (std::size_t t = 0; t < w.steps; ++t)
            sum += w.log_secondary[w.at(t, l)];
        secondary[l] = sum / static_cast<double>(w.steps);
    }
    w.model.primary_means = std::move(primary);
    w.model.secondary_means = std::move(secondary);
}

void fit_market_scales(MarketFitWork& w) {
    const Pools pools = hierarchy_pools(w);
    std::vector<double> scales(w.lanes);
    std::vector<double> radii(w.lanes);
    std::vector<double> sizes;
    InterruptBudget budget;
    for (std::size_t l = 0; l < w.lanes; ++l) {
        budget.spend(4 * w.steps);
        sizes.clear();
        double squares = 0.0;
        for (std::size_t t = 0; t < w.steps; ++t) {
            if (!w.observed[w.at(t, l)]) continue;
            const double r = w.residuals[w.at(t, l)];
            squares += r * r;
            sizes.push_back(std::fabs(r));
        }
        if (!sizes.empty()) {
            scales[l] = std::max(std::sqrt(squares / static_cast<double>(sizes.size())), kScaleFloor);
            checked_sort_distinct(sizes); // absolute values: equal ones are the same value
            radii[l] = std::max(sizes[radius_index(sizes.size())], kScaleFloor);
        } else {
            // The levels stage has already refused a lane without observations or a pool.
            const std::vector<double>* pool = first_pool(pools, w.frame.hierarchy_groups[l]);
            scales[l] = std::max(population_deviation(*pool), kScaleFloor);
            radii[l] = kUnobservedRadius * scales[l];
        }
    }
    w.model.primary_scales = std::move(scales);
    w.model.primary_interval_radii = std::move(radii);
}

void fit_market_secondary_scales(MarketFitWork& w) {
    w.centred_secondary.assign(w.steps * w.lanes, 0.0);
    std::vector<double> scales(w.lanes);
    for (std::size_t l = 0; l < w.lanes; ++l) {
        double squares = 0.0;
        for (std::size_t t = 0; t < w.steps; ++t) {
            const double c = w.log_secondary[w.at(t, l)] - w.model.secondary_means[l];
            w.centred_secondary[w.at(t, l)] = c;
            squares += c * c;
        }
        scales[l] = std::max(std::sqrt(squares / static_cast<double>(w.steps)), kScaleFloor);
    }
    w.model.secondary_scales = std::move(scales);
}

} // namespace zandrel::st
