// Relationship discovery: candidates from the lane network (shared origin, shared destination, the reverse
// lane) and the expert priors, scored by a fixed set of evidence kinds; the best top_k per lane are kept.
#include "base/checked_sort.h"
#include "base/interrupt.h"
#include "geo_st/frame/error.h"
#include "geo_st/market/market_fit.h"
#include "geo_st/market/market_forecast.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <utility>

namespace zandrel::st {
namespace {

// Sums of squares at or below this count as zero. The correlation and cosine helpers then return 0
// instead of dividing by a vanishing norm.
constexpr double kDegenerate = 1e-12;

using Key = std::pair<std::string_view, std::string_view>;

// The maps of one pass, keyed by exact text.
struct LaneNetwork {
    // All string_view keys point into the frame's strings, so a network must not outlive the frame
    // it was built from.
    std::map<std::string_view, std::size_t> index; // a repeated identifier keeps its last lane
    // Lane indices grouped by origin, by destination and by (origin, destination) route, each list
    // in lane order.
    std::map<std::string_view, std::vector<std::size_t>> origins;
    std::map<std::string_view, std::vector<std::size_t>> destinations;
    std::map<Key, std::vector<std::size_t>> routes;
    // Keyed by (source index, target index). The ordering lets candidates() walk every prior of
    // one source with lower_bound.
    std::map<std::pair<std::size_t, std::size_t>, const ExpertRelationshipPrior*>
        priors; // the later one wins
};

// Built in one pass over the lanes, then one pass over the priors. Prior pointers point into
// f.expert_priors, so the frame must stay unchanged while the network is used. An unknown source
// or target lane throws before any scoring starts.
LaneNetwork lane_network(const MarketPanelFrame& f) {
    LaneNetwork net;
    for (std::size_t i = 0; i < f.lane_ids.size(); ++i) {
        net.index[f.lane_ids[i]] = i;
        net.origins[f.origin_ids[i]].push_back(i);
        net.destinations[f.destination_ids[i]].push_back(i);
        net.routes[Key(f.origin_ids[i], f.destination_ids[i])].push_back(i);
    }
    for (const ExpertRelationshipPrior& prior : f.expert_priors) {
        const auto source = net.index.find(prior.source_lane_id);
        if (source == net.index.end()) throw SpatioTemporalError::invalid_frame("unknown expert source");
        const auto target = net.index.find(prior.target_lane_id);
        if (target == net.index.end()) throw SpatioTemporalError::invalid_frame("unknown expert target");
        net.priors[{source->second, target->second}] = &prior;
    }
    return net;
}

// A missing key leaves out unchanged; otherwise the key's whole list is appended.
template <class Map, class K> void append_found(const Map& map, const K& key, std::vector<std::size_t>& out) {
    if (const auto it = map.find(key); it != map.end())
        out.insert(out.end(), it->second.begin(), it->second.end());
}

// Only the common prefix is compared when the lengths differ. Example: a = (1,0) and b = (1,1)
// give ab = 1, aa = 1, bb = 2, so the result is 1/sqrt(2), about 0.707.
double cosine_similarity(const std::vector<float>& a, const std::vector<float>& b) {
    const std::size_t n = std::min(a.size(), b.size());
    double ab = 0.0;
    double aa = 0.0;
    double bb = 0.0;
    for (std::size_t k = 0; k < n; ++k) {
        ab += static_cast<double>(a[k]) * static_cast<double>(b[k]);
        aa += static_cast<double>(a[k]) * static_cast<double>(a[k]);
        bb += static_cast<double>(b[k]) * static_cast<double>(b[k]);
    }
    if (aa <= kDegenerate || bb <= kDegenerate) return 0.0;
    return ab / std::sqrt(aa * bb);
}

// Holds lane b's summed evidence score and the kinds that contributed, in the order evidence()
// added them.
struct Candidate {
    std::size_t lane = 0;
    double score = 0.0;
    std::vector<RelationshipKind> kinds;
};

// All members are references, spans or pointers that are only read, and score() is const. One
// scorer can therefore serve every parallel block.
class LaneScorer {
public:
    LaneScorer(const MarketPanelFrame& frame, const LaneNetwork& net, std::span<const double> residuals,
               std::span<const std::uint8_t> observed, double floor, std::uint64_t top_k,
               const std::vector<std::vector<float>>* embeddings)
        : f_(frame), net_(net), residuals_(residuals), observed_(observed), lanes_(frame.lane_ids.size()),
          floor_(floor), top_k_(top_k), embeddings_(embeddings) {}

    // The budget runs across a block of lanes: each candidate reads both lanes' whole residual series.
    std::vector<MarketRelationship> score(std::size_t a, InterruptBudget& budget) const {
        std::vector<Candidate> kept;
        for (std::size_t b : candidates(a)) {
            // Each candidate costs 4 per time step, where steps is the residual count divided by
            // the lane count, plus 64.
            budget.spend(4 * (residuals_.size() / std::max<std::size_t>(lanes_, 1)) + 64);
            const auto prior = net_.priors.find({a, b});
            const ExpertRelationshipPrior* p = prior == net_.priors.end() ? nullptr : prior->second;
            // An expert prior with allowed false vetoes the pair, whatever network or correlation
            // evidence it has.
            if (p != nullptr && !p->allowed) continue;
            Candidate c = evidence(a, b, p);
            // A total at or below zero is dropped. This can happen when a negative correlation
            // passes a negative floor.
            if (!c.kinds.empty() && c.score > 0.0) kept.push_back(std::move(c));
        }
        // Highest score first; equal scores, or scores that do not compare, by lane identifier bytes.
        checked_stable_sort(kept, [&](const Candidate& x, const Candidate& y) {
            if (x.score > y.score) return true;
            if (x.score < y.score) return false;
            return f_.lane_ids[x.lane] < f_.lane_ids[y.lane];
        });
        // A top_k of 0 leaves the lane with no relationships.
        if (kept.size() > top_k_) kept.resize(top_k_);
        // Weights are scores divided by the kept total, so they sum to 1. For example, kept scores
        // 0.9 and 0.45 become weights 2/3 and 1/3.
        double total = 0.0;
        for (const Candidate& c : kept)
            total += c.score;
        std::vector<MarketRelationship> list;
        list.reserve(kept.size());
        for (Candidate& c : kept)
            list.push_back(MarketRelationship{f_.lane_ids[a], f_.lane_ids[c.lane],
                                              c.score / std::max(total, kDegenerate),
                                              periodic_weights(a, c.lane), std::move(c.kinds)});
        return list;
    }

private:
    // Candidates are lanes sharing the origin, lanes sharing the destination, lanes on the reverse
    // route, and the targets of a's priors. Geographic, correlation or embedding evidence alone
    // never makes a lane a candidate.
    std::vector<std::size_t> candidates(std::size_t a) const {
        std::vector<std::size_t> out;
        append_found(net_.origins, std::string_view(f_.origin_ids[a]), out);
        append_found(net_.destinations, std::string_view(f_.destination_ids[a]), out);
        append_found(net_.routes, Key(f_.destination_ids[a], f_.origin_ids[a]), out);
        // {a, 0} is the smallest key with source a. The walk stops at the first prior from another
        // source.
        for (auto it = net_.priors.lower_bound({a, 0}); it != net_.priors.end() && it->first.first == a; ++it)
            out.push_back(it->first.second);
        checked_sort_distinct(out);
        // unique needs the sorted order. Lanes reached through several maps then appear once, and
        // a itself, which always shares its own origin, is removed.
        out.erase(std::unique(out.begin(), out.end()), out.end());
        out.erase(std::remove(out.begin(), out.end(), a), out.end());
        return out;
    }

    // Scores add up over kinds. Example: the same origin (0.35), coordinate distance 0 (0.2 / 1 =
    // 0.2) and correlation 0.6 above a floor of 0.3 (0.3) give 0.85, with three kinds.
    Candidate evidence(std::size_t a, std::size_t b, const ExpertRelationshipPrior* prior) const {
        Candidate c{b, 0.0, {}};
        auto add = [&](RelationshipKind kind, double score) {
            c.kinds.push_back(kind);
            c.score += score;
        };
        const bool same_origin = f_.origin_ids[a] == f_.origin_ids[b];
        const bool same_destination = f_.destination_ids[a] == f_.destination_ids[b];
        if (same_origin) add(RelationshipKind::SharedOrigin, 0.35);
        if (same_destination) add(RelationshipKind::SharedDestination, 0.35);
        // Requires b's origin to be a's destination and b's destination to be a's origin.
        if (f_.origin_ids[a] == f_.destination_ids[b] && f_.destination_ids[a] == f_.origin_ids[b])
            add(RelationshipKind::ReverseLane, 0.45);
        const std::array<double, 4>& p = f_.coordinates[a];
        const std::array<double, 4>& q = f_.coordinates[b];
        double squares = 0.0;
        for (std::size_t k = 0; k < 4; ++k)
            squares += (p[k] - q[k]) * (p[k] - q[k]);
        // The distance is the root of half the summed squared differences of the four coordinates.
        // Differences of (1,1,1,1) give sqrt(2), about 1.414, which adds 0.2 / 2.414, about 0.083.
        const double distance = std::sqrt(squares / 2.0);
        if (distance < 2.0) add(RelationshipKind::Geographic, 0.2 / (distance + 1.0));
        const double correlation = lane_residual_correlation(residuals_, observed_, lanes_, a, b);
        if (correlation >= floor_) add(RelationshipKind::ResidualCorrelation, 0.5 * correlation);
        if (embeddings_ != nullptr) {
            const double similarity = cosine_similarity((*embeddings_)[a], (*embeddings_)[b]);
            if (similarity > 0.0) add(RelationshipKind::NeuralKernel, 0.2 * similarity);
        }
        // An expert kind adds at least 0.01, so a prior with zero or negative weight still keeps
        // an allowed pair with a positive score.
        if (prior != nullptr) add(RelationshipKind::Expert, std::max(prior->weight, 0.01));
        return c;
    }

    // Each weekday slot blends 0.3 of the slot's own correlation with 0.7 of the overall one,
    // mapped to 0.5 + 0.5 × blend. Example: overall 0.4 and slot 0.8 give a blend of 0.52 and a
    // weight of 0.76. Both inputs are at least 0, so every weight is at least 0.5.
    std::vector<double> periodic_weights(std::size_t a, std::size_t b) const {
        const double overall = std::max(lane_residual_correlation(residuals_, observed_, lanes_, a, b), 0.0);
        std::vector<double> weights(7);
        std::vector<double> xs;
        std::vector<double> ys;
        for (std::size_t slot = 0; slot < 7; ++slot) {
            xs.clear();
            ys.clear();
            for (std::size_t t = 0; t < f_.timestamps.size(); ++t) {
                if (market_weekday_slot(f_.timestamps[t]) != slot) continue;
                // Residuals are laid out step-major: step t of lane j sits at t * lanes + j. Only
                // steps where both lanes are observed are paired.
                if (!observed_[t * lanes_ + a] || !observed_[t * lanes_ + b]) continue;
                xs.push_back(residuals_[t * lanes_ + a]);
                ys.push_back(residuals_[t * lanes_ + b]);
            }
            // A slot with fewer than three joint observations takes the overall correlation
            // instead.
            const double c = xs.size() >= 3 ? std::max(centred_correlation(xs, ys), 0.0) : overall;
            weights[slot] = std::clamp(0.5 + 0.5 * (0.3 * c + 0.7 * overall), 0.25, 1.0);
        }
        return weights;
    }

    // Uses two passes, first the means and then the centred sums. Its only caller passes at least
    // three pairs, so n is never zero.
    static double centred_correlation(const std::vector<double>& xs, const std::vector<double>& ys) {
        const double n = static_cast<double>(xs.size());
        double x_mean = 0.0;
        double y_mean = 0.0;
        for (std::size_t i = 0; i < xs.size(); ++i) {
            x_mean += xs[i];
            y_mean += ys[i];
        }
        x_mean /= n;
        y_mean /= n;
        double sxx = 0.0;
        double syy = 0.0;
        double sxy = 0.0;
        for (std::size_t i = 0; i < xs.size(); ++i) {
            const double dx = xs[i] - x_mean;
            const double dy = ys[i] - y_mean;
            sxx += dx * dx;
            syy += dy * dy;
            sxy += dx * dy;
        }
        if (sxx <= kDegenerate || syy <= kDegenerate) return 0.0;
        return sxy / std::sqrt(sxx * syy);
    }

    const MarketPanelFrame& f_;
    const LaneNetwork& net_;
    std::span<const double> residuals_;
    std::span<const std::uint8_t> observed_;
    std::size_t lanes_;
    double floor_;
    std::uint64_t top_k_;
    const std::vector<std::vector<float>>* embeddings_;
};

} // namespace

// Gives the Pearson correlation from running sums over the steps where both lanes are observed.
// Zero lanes give zero steps, so the result is 0, as it is for fewer than three pairs. Example: x
// = (1,2,3) and y = (2,4,6) give bx = 14 − 12 = 2, by = 56 − 48 = 8 and numerator 28 − 24 = 4, so
// 4 / sqrt(16) = 1.
double lane_residual_correlation(std::span<const double> residuals, std::span<const std::uint8_t> observed,
                                 std::size_t lanes, std::size_t a, std::size_t b) {
    const std::size_t steps = lanes == 0 ? 0 : residuals.size() / lanes;
    std::size_t n = 0;
    double sx = 0.0;
    double sy = 0.0;
    double sxx = 0.0;
    double syy = 0.0;
    double sxy = 0.0;
    for (std::size_t t = 0; t < steps; ++t) {
        if (!observed[t * lanes + a] || !observed[t * lanes + b]) continue;
        const double x = residuals[t * lanes + a];
        const double y = residuals[t * lanes + b];
        ++n;
        sx += x;
        sy += y;
        sxx += x * x;
        syy += y * y;
        sxy += x * y;
    }
    if (n < 3) return 0.0;
    const double count = static_cast<double>(n);
    const double bx = sxx - sx * sx / count;
    const double by = syy - sy * sy / count;
    if (bx <= kDegenerate || by <= kDegenerate) return 0.0;
    return (sxy - sx * sy / count) / std::sqrt(bx * by);
}

// The network is built once and a bad expert prior throws before any lane is scored. The result
// holds one list per lane index, in frame lane order.
std::vector<std::vector<MarketRelationship>>
discover_relationships(const MarketPanelFrame& frame, std::span<const double> residuals,
                       std::span<const std::uint8_t> observed, double correlation_floor, std::uint64_t top_k,
                       const std::vector<std::vector<float>>* embeddings) {
    const LaneNetwork net = lane_network(frame);
    const LaneScorer scorer(frame, net, residuals, observed, correlation_floor, top_k, embeddings);
    std::vector<std::vector<MarketRelationship>> lists(frame.lane_ids.size());
    // Each lane writes only its own list.
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, lists.size()),
                      [&](const tbb::blocked_range<std::size_t>& r) {
                          // Each block has its own budget, so the budget is not shared between
                          // threads.
                          InterruptBudget budget;
                          for (std::size_t a = r.begin(); a != r.end(); ++a)
                              lists[a] = scorer.score(a, budget);
                      });
    return lists;
}

} // namespace zandrel::st
