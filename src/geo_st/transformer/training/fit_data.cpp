/*
 * Turns a frame's target, mask and covariate arrays into plain row tables for a fit, and lists the
 * window start positions of both training stages. usable_target_cell is the one test deciding
 * which cells count: collect_usable_targets and normalize_target_rows call it directly, and
 * owner_masked_targets starts from their output. None of these functions keeps state; each builds
 * a fresh table from its arguments.
 */
#include "geo_st/transformer/training/fit_data.h"

#include "base/allocation.h"
#include "geo_st/frame/error.h"

#include <algorithm>
#include <stdexcept>

namespace zandrel::st {

// Either mask may be absent. A present mask is read with at(), so a mask shorter than the target
// table throws std::out_of_range instead of reading past it.
bool usable_target_cell(const GraphTemporalFrame& frame, std::size_t t, std::size_t n) {
    return (!frame.target_mask || (*frame.target_mask).at(t).at(n)) &&
           (!frame.imputed_mask || !(*frame.imputed_mask).at(t).at(n));
}

bool is_weekly_frequency(std::string_view frequency) {
    constexpr std::string_view weekly = "weekly";
    // Length is compared first, so the loop never indexes past a shorter string. Only ASCII A-Z is
    // folded, so "WeEkLy" matches.
    if (frequency.size() != weekly.size()) return false;
    for (std::size_t i = 0; i < weekly.size(); ++i) {
        const char c = frequency[i];
        if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != weekly[i]) return false;
    }
    return true;
}

std::vector<double> collect_usable_targets(const GraphTemporalFrame& frame) {
    std::vector<double> values;
    for (std::size_t t = 0; t < frame.target.size(); ++t)
        for (std::size_t n = 0; n < frame.target[t].size(); ++n)
            if (usable_target_cell(frame, t, n)) values.push_back(frame.target[t][n]);
    return values;
}

Rows normalize_target_rows(const GraphTemporalFrame& frame, double mean, double scale) {
    // The normalised image of a raw zero, given to every unusable cell: mean 10 and scale 2 give
    // -5.
    const double zero = (0.0 - mean) / scale;
    Rows rows(frame.target.size());
    for (std::size_t t = 0; t < rows.size(); ++t) {
        const std::vector<double>& target = frame.target[t];
        rows[t].resize(target.size());
        for (std::size_t n = 0; n < target.size(); ++n)
            rows[t][n] = usable_target_cell(frame, t, n) ? (target[n] - mean) / scale : zero;
    }
    return rows;
}

// rows arrives by value and is edited in place, so the caller's table is left as it was. Without
// an owner mask the rows come back unchanged.
Rows owner_masked_targets(Rows rows, const GraphTemporalFrame& frame, double mean, double scale) {
    if (!frame.owner_mask) return rows;
    // at(n) throws when the owner mask is shorter than a row.
    const std::vector<bool>& owned = *frame.owner_mask;
    const double zero = (0.0 - mean) / scale;
    for (std::vector<double>& row : rows)
        for (std::size_t n = 0; n < row.size(); ++n)
            if (!owned.at(n)) row[n] = zero;
    return rows;
}

Rows time_of_day_channel(const std::vector<std::vector<std::vector<double>>>& covariates,
                         std::size_t feature) {
    Rows rows(covariates.size());
    for (std::size_t t = 0; t < rows.size(); ++t) {
        rows[t].resize(covariates[t].size());
        // at(feature) throws for a node whose covariate vector is too short for the chosen
        // channel.
        for (std::size_t n = 0; n < rows[t].size(); ++n)
            rows[t][n] = covariates[t][n].at(feature);
    }
    return rows;
}

std::optional<std::size_t> time_of_day_feature(const GraphTemporalFrame& frame) {
    if (!frame.covariates) return std::nullopt;
    if (frame.covariate_roles) {
        const std::vector<std::string>& roles = *frame.covariate_roles;
        // std::find stops at the first match, so a duplicated role resolves to its lowest
        // position.
        const auto role = std::find(roles.begin(), roles.end(), "time_of_day");
        if (role != roles.end()) return static_cast<std::size_t>(role - roles.begin());
    }
    // Reached both when roles are absent and when they lack the entry. Only a frame with no
    // covariates at all returns none.
    throw SpatioTemporalError::invalid_frame("LSTTN covariates require a declared 'time_of_day' role; "
                                             "positional channel 0 is no longer supported");
}

std::optional<Rows> frame_time_of_day_channel(const GraphTemporalFrame& frame) {
    const std::optional<std::size_t> feature = time_of_day_feature(frame);
    if (!feature) return std::nullopt;
    return time_of_day_channel(*frame.covariates, *feature);
}

Rows delta_target_rows(std::span<const std::vector<double>> rows, std::span<const double> last,
                       std::uint64_t first, std::uint64_t count) {
    // Written as count > size - first so first + count cannot overflow: 10 rows, first 8 and count
    // 3 give 3 > 2 and throw.
    if (first > rows.size() || count > rows.size() - first)
        throw std::logic_error("window targets beyond the target rows");
    Rows out(count);
    for (std::uint64_t h = 0; h < count; ++h) {
        const std::vector<double>& row = rows[first + h];
        out[h].resize(std::min(row.size(), last.size()));
        for (std::size_t n = 0; n < out[h].size(); ++n)
            out[h][n] = row[n] - last[n];
    }
    return out;
}

std::vector<std::uint64_t> pretraining_window_origins(std::uint64_t rows, std::uint64_t lookback) {
    // A lookback of 0 would never advance the loop below, so it returns empty first.
    if (lookback == 0 || lookback > rows) return {};
    const std::uint64_t last = rows - lookback;
    std::vector<std::uint64_t> origins;
    // At most last / lookback + 1 strided origins, plus the appended final one.
    checked_reserve(origins, last / lookback + 2);
    // For 10 rows and lookback 4, last is 6. The loop pushes 0 and continues, since 6 - 0 >= 4,
    // then pushes 4 and stops, since 6 - 4 < 4. Then 6 is appended, giving 0, 4, 6. With 8 rows
    // the loop alone gives 0, 4 and nothing is appended.
    for (std::uint64_t o = 0;; o += lookback) {
        origins.push_back(o);
        if (last - o < lookback) break;
    }
    if (origins.back() != last) origins.push_back(last);
    return origins;
}

std::vector<std::uint64_t> supervised_window_origins(std::uint64_t rows, std::uint64_t lookback,
                                                     std::uint64_t horizon) {
    // Testing lookback > rows first keeps rows - lookback from wrapping. 10 rows, lookback 4 and
    // horizon 2 give last 4 and origins 0 through 4.
    if (lookback > rows || horizon > rows - lookback) return {};
    const std::uint64_t last = rows - lookback - horizon;
    std::vector<std::uint64_t> origins(checked_allocation_count<std::uint64_t>(last + 1ull));
    for (std::uint64_t o = 0; o <= last; ++o)
        origins[o] = o;
    return origins;
}

} // namespace zandrel::st
