// Hierarchies of summed series and the reconciliation of base forecasts over them (bottom-up, top-down,
// middle-out, OLS, WLS, MinT), plus the proportional split of a total. Every failure is invalid input.
#pragma once

#include "accelerator/backend.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zandrel::core {

struct HierarchyEntry {
    std::string id;
    std::optional<std::string> parent;
};

struct SummingEntry {
    std::size_t column = 0; // leaf column
    double weight = 1.0;
};

// A forest of named nodes in input order; every node sums the leaves below it.
class Hierarchy {
public:
    static Hierarchy from_nodes(std::vector<HierarchyEntry> entries);

    std::size_t node_count() const noexcept { return nodes_.size(); }
    std::size_t leaf_count() const noexcept { return leaves_.size(); }
    const std::vector<HierarchyEntry>& nodes() const noexcept { return nodes_; }
    const std::vector<std::size_t>& leaves() const noexcept { return leaves_; }
    // The leaf column of a node; none for an inner node.
    std::optional<std::size_t> leaf_column(std::size_t node) const;
    const std::vector<std::vector<SummingEntry>>& summing_rows() const noexcept { return rows_; }
    std::optional<std::size_t> parent(std::size_t node) const { return parents_[node]; }
    std::vector<std::size_t> roots() const;
    std::vector<std::size_t> nodes_at_depth(std::uint64_t level) const;
    // One value per node from one value per leaf column (one horizon).
    std::vector<double> aggregate_bottom(std::span<const double> values) const;

private:
    std::vector<HierarchyEntry> nodes_;
    std::vector<std::optional<std::size_t>> parents_;
    std::vector<std::vector<std::size_t>> children_;
    std::vector<std::size_t> leaves_;
    std::vector<std::optional<std::size_t>> columns_;
    std::vector<std::vector<SummingEntry>> rows_;
};

enum class ReconciliationKind { BottomUp, TopDown, MiddleOut, Ols, Wls, MinTrace };

struct ReconciliationMethod {
    ReconciliationKind kind = ReconciliationKind::BottomUp;
    std::uint64_t level = 0;                    // middle-out
    std::vector<double> variances;              // wls
    std::vector<std::vector<double>> residuals; // min trace
    double shrinkage = 0.5;                     // min trace
};

using ForecastRows = std::vector<std::vector<double>>;

class HierarchyReconciler {
public:
    // Resolves the backend for the dense operation; a selection failure is invalid input with its text.
    HierarchyReconciler(Hierarchy hierarchy, ReconciliationMethod method,
                        std::optional<std::string_view> backend);

    const accelerator::BackendSelection& backend() const noexcept { return selection_; }
    // n rows (node order) of H reconciled values.
    ForecastRows reconcile(const ForecastRows& base) const;

private:
    Hierarchy hierarchy_;
    ReconciliationMethod method_;
    accelerator::BackendSelection selection_;
};

// Column c of the product M·B for the rows r in [begin, end) of M (row-major, n columns): Σₖ M[r][k]·B[k][c]
// summed in k order from −0, written to out[r − begin].
void dense_product_column(std::span<const double> m, std::size_t n, const ForecastRows& b, std::size_t c,
                          std::size_t begin, std::size_t end, std::span<double> out) noexcept;

// Checks forecast-shaped rows against an expected row count.
void validate_forecast_rows(const ForecastRows& rows, std::size_t expected);

// Gauss–Jordan with partial pivoting on the k × k row-major matrix, solving every right-hand side of the
// k × r row-major block at once; each column sees exactly the operations of a separate solve.
void solve_normal_equations(std::vector<double> matrix, std::size_t k, std::vector<double>& rhs,
                            std::size_t r);

// The inverse of the k × k row-major matrix `matrix()` makes, each column exactly the solution of
// solve_normal_equations with that identity column, unreached identity columns left out of the work; the
// matrix is made again for a plain solve when a step could change such a column.
std::vector<double> invert_normal_matrix(std::size_t k, const std::function<std::vector<double>()>& matrix);

std::vector<double> allocation_shares(std::span<const double> basis);

// The compact JSON text {"backend_requested", "backend_selected", "values"}; non-finite values are null.
std::string reconciliation_json(const accelerator::BackendSelection& selection, const ForecastRows& values);

std::vector<double> reconcile_proportional_total(std::span<const double> base, double target_total,
                                                 double gamma);

} // namespace zandrel::core
