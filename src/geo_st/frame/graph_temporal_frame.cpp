/*
 * Builds and checks a GraphTemporalFrame: make moves every part into the record and runs validate,
 * which throws InvalidFrame through invalid at the first failed check. The checks cover node
 * count, owner mask, lengths and horizon, mask and weight shapes, then target values, the CSR
 * adjacency and the covariates. check_targets and check_covariates index arrays whose shapes
 * validate has already confirmed, so they depend on being called after those earlier checks.
 */
#include "geo_st/frame/graph_temporal_frame.h"

#include "core/utilities/text.h"
#include "geo_st/frame/error.h"

#include <cmath>

namespace zandrel::st {
namespace {

// An empty rows vector matches only t == 0; each row is compared with n, so ragged rows fail.
template <class Row> bool has_shape(const std::vector<Row>& rows, std::size_t t, std::size_t n) {
    if (rows.size() != t) return false;
    for (const Row& row : rows)
        if (row.size() != n) return false;
    return true;
}

[[noreturn]] void invalid(std::string_view message) {
    throw SpatioTemporalError::invalid_frame(message);
}

bool finite_and_not_negative(double weight) {
    // -0.0 compares equal to zero, so it passes.
    return std::isfinite(weight) && weight >= 0.0;
}

// The row count already equals t, since t is target.size(); only the row widths and the active
// cells are checked here.
void check_targets(const GraphTemporalFrame& f, std::size_t n) {
    for (std::size_t t = 0; t < f.target.size(); ++t) {
        const std::vector<double>& row = f.target[t];
        if (row.size() != n) invalid("active target values must be finite with shape [time, node]");
        for (std::size_t i = 0; i < n; ++i) {
            // A cell is active without a target mask or when its bit is true, so masked-out cells
            // may hold NaN or infinity. The mask is indexed within range only because validate
            // checked its shape first.
            const bool active = !f.target_mask || (*f.target_mask)[t][i];
            if (active && !std::isfinite(row[i]))
                invalid("active target values must be finite with shape [time, node]");
        }
    }
}

// Roles without covariates fail; with covariates, the feature count F is taken from the first cell
// and every other cell must match it.
void check_covariates(const GraphTemporalFrame& f, std::size_t t, std::size_t n) {
    if (!f.covariates) {
        if (f.covariate_roles) invalid("covariate roles require covariates");
        return;
    }
    const auto& covariates = *f.covariates;
    if (!has_shape(covariates, t, n)) invalid("covariates must have shape [time, node, feature]");
    const std::size_t features = covariates[0][0].size(); // T >= 2 and N >= 1 by now
    // Starts false when F is 0, so an empty feature axis fails at the first cell.
    bool consistent = features > 0;
    for (const auto& slice : covariates) {
        for (const std::vector<double>& values : slice) {
            if (values.size() != features) consistent = false;
            for (double value : values)
                consistent = consistent && std::isfinite(value);
            if (!consistent) invalid("covariates must have a non-empty, finite, consistent feature axis");
        }
    }
    if (f.covariate_roles) {
        const std::vector<std::string>& roles = *f.covariate_roles;
        // Example: F = 3 needs exactly three roles, and a role made only of Unicode whitespace
        // counts as blank.
        bool named = roles.size() == features;
        for (const std::string& role : roles)
            named = named && !core::trim_unicode_whitespace(role).empty();
        if (!named) invalid("covariate roles must name every covariate channel");
    }
}

} // namespace

GraphTemporalFrame
GraphTemporalFrame::make(std::vector<std::string> node_ids, std::vector<std::int64_t> timestamps,
                         std::vector<std::vector<double>> target,
                         std::optional<std::vector<std::vector<std::vector<double>>>> covariates,
                         CsrAdjacency adjacency, std::uint64_t horizon, std::string frequency,
                         std::optional<std::vector<bool>> owner_mask,
                         std::optional<std::vector<std::vector<bool>>> target_mask,
                         std::optional<std::vector<std::vector<bool>>> imputed_mask,
                         std::optional<std::vector<std::vector<double>>> target_weights,
                         std::optional<std::vector<std::string>> covariate_roles) {
    // Aggregate initialisation follows the struct's field declaration order, so this argument
    // order must track the fields.
    GraphTemporalFrame frame{std::move(node_ids),     std::move(timestamps),     std::move(target),
                             std::move(covariates),   std::move(adjacency),      horizon,
                             std::move(frequency),    std::move(owner_mask),     std::move(target_mask),
                             std::move(imputed_mask), std::move(target_weights), std::move(covariate_roles)};
    // A failed check throws here, so make never returns a frame that fails validation.
    frame.validate();
    return frame;
}

void GraphTemporalFrame::validate() const {
    const std::size_t n = node_ids.size();
    const std::size_t t = target.size();
    if (n == 0) invalid("node ids cannot be empty");
    // The mask must have N entries with at least one true; an all-false mask of the right length
    // still fails.
    if (owner_mask) {
        bool owns = false;
        for (bool owned : *owner_mask)
            owns = owns || owned;
        if (owner_mask->size() != n || !owns)
            invalid("owner mask must match node ids and select at least one owner");
    }
    if (timestamps.size() != t) invalid("timestamps and target must have the same length");
    // Example: T = 5 allows horizons 1 to 4, while 0 or 5 throws. Passing also means T >= 2, which
    // check_covariates relies on.
    if (horizon == 0 || horizon >= t) invalid("target length must exceed a positive horizon");
    if (target_mask && !has_shape(*target_mask, t, n)) invalid("target mask must have shape [time, node]");
    if (imputed_mask && !has_shape(*imputed_mask, t, n)) invalid("imputed mask must have shape [time, node]");
    if (target_weights) {
        bool valid = has_shape(*target_weights, t, n);
        // Runs only when the shape holds, so each indexed row exists; the first bad weight stops
        // the scan.
        for (std::size_t r = 0; valid && r < t; ++r)
            for (double weight : (*target_weights)[r])
                valid = valid && finite_and_not_negative(weight);
        if (!valid) invalid("target weights must be finite, non-negative, and have shape [time, node]");
    }
    // Targets are checked after the mask shapes and covariates after the horizon check, because
    // both read arrays assuming those shapes.
    check_targets(*this, n);
    check_csr_adjacency(adjacency.indptr, adjacency.indices, adjacency.data, n);
    check_covariates(*this, t, n);
}

} // namespace zandrel::st
