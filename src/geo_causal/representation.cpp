// The representation report: raw and region-invariant features scored by ridge outcome models on a held-out
// region, with domain distance and smoothness terms; and the ridge model itself.
#include "accelerator/coordinates.h"
#include "accelerator/kernels.h"
#include "base/allocation.h"
#include "base/interrupt.h"
#include "geo_causal/support.h"
#include "geo_causal/writing.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <array>
#include <cmath>

namespace zandrel::causal {

using accelerator::AcceleratorOperation;
using accelerator::RowSet;
using Rows = std::vector<std::vector<double>>;

namespace {

// The one warning every representation report carries.
constexpr const char* kWarning =
    "Representation learning does not prove causal identification; use it only as a "
    "supplement to an identified design.";

// A number written as text, in the interrupt budget's units of work.
constexpr std::uint64_t kWrittenNumberWork = 16;

// True for an empty row, since all_of holds over no elements.
bool finite_row(const std::vector<double>& row) {
    return std::all_of(row.begin(), row.end(), [](double v) { return std::isfinite(v); });
}

// Column means, each term divided by n before it is added, from -0.0 in row order.
std::vector<double> column_means(const Rows& rows, std::size_t width) {
    std::vector<double> g(width, -0.0);
    const double n = static_cast<double>(rows.size());
    // Each column is summed by one task in row order, so g[j] has a single writer and its value
    // does not depend on how the columns are split among threads.
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, width), [&](const auto& range) {
        InterruptBudget budget;
        for (std::size_t j = range.begin(); j < range.end(); ++j) {
            budget.spend(rows.size());
            double s = -0.0;
            for (const auto& row : rows)
                s += row[j] / n;
            g[j] = s;
        }
    });
    return g;
}

// Per region (ascending): the column-wise sum from 0.0 of its rows, divided by their number.
std::map<std::string, std::vector<double>>
centroids(const Rows& rows, const std::vector<std::string>& regions, std::size_t width) {
    // Keyed by region name, so iteration below is in ascending order; e.g. region rows {1,2} and
    // {3,4} give the centroid {2,3}.
    std::map<std::string, std::vector<double>> sums;
    std::map<std::string, std::size_t> counts;
    InterruptBudget budget;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        budget.spend(width + kLookupWork);
        // A region's sum vector is created as width zeros the first time the region appears.
        auto [it, fresh] = sums.try_emplace(regions[i], width, 0.0);
        for (std::size_t j = 0; j < width; ++j)
            it->second[j] += rows[i][j];
        ++counts[regions[i]];
    }
    // Every region in sums was counted at least once, so the divisor is never zero.
    for (auto& [region, c] : sums)
        for (double& v : c)
            v /= static_cast<double>(counts[region]);
    return sums;
}

// Mean over regions of the Euclidean distance from each region's centroid to the column means;
// e.g. centroids {0} and {2} around a mean of {1} give (1 + 1) / 2 = 1.
double domain_distance(const Rows& rows, const std::vector<std::string>& regions, std::size_t width,
                       const BackendSelection& selection) {
    const auto c = centroids(rows, regions, width);
    const std::vector<double> g = column_means(rows, width);
    double total = -0.0;
    // The CPU path runs in double precision when the CPU is selected or the work is below
    // kSmallWork.
    if (selection.selected == "cpu" || saturating_product(c.size(), width) < kSmallWork) {
        for (const auto& [region, centre] : c) {
            double s = 0.0;
            for (std::size_t j = 0; j < width; ++j)
                s += (centre[j] - g[j]) * (centre[j] - g[j]);
            total += std::sqrt(s);
        }
        return total / static_cast<double>(c.size());
    }
    // Relative to the global mean, which is then the zero row: the kernel's expansion of the squared
    // distance has nothing to cancel.
    std::vector<double> centres;
    for (const auto& [region, centre] : c)
        centres.insert(centres.end(), centre.begin(), centre.end());
    // Centres and mean are shifted by g and narrowed to float, so this path's distances carry
    // single precision.
    const std::vector<float> left = accelerator::translated_f32(centres, g),
                             right = accelerator::translated_f32(g, g);
    const std::vector<float> d2 = carrying_accelerator_errors([&] {
        return accelerator::pairwise_squared_distances(selection,
                                                       RowSet<float>::rectangular(left, c.size(), width),
                                                       RowSet<float>::rectangular(right, 1, width));
    });
    for (float v : d2)
        total += std::sqrt(static_cast<double>(v > 0.0f ? v : 0.0f));
    return total / static_cast<double>(c.size());
}

// Mean absolute change between consecutive rows in the order given, over the shorter width of each
// pair; e.g. rows {0,0} and {1,-2} give 3 / 1 = 3; zero or one row gives 0.
double smoothness(const Rows& t) {
    if (t.size() <= 1) return 0.0;
    double sum = 0.0;
    InterruptBudget budget;
    for (std::size_t i = 1; i < t.size(); ++i) {
        budget.spend(t[i].size());
        const std::size_t w = std::min(t[i - 1].size(), t[i].size());
        for (std::size_t j = 0; j < w; ++j)
            sum += std::abs(t[i - 1][j] - t[i][j]);
    }
    return sum / static_cast<double>(t.size() - 1);
}

} // namespace

// Solves a·x = b, returning x in place of b; e.g. a = [[2,0],[0,4]], b = {2,8} gives {1,2}. A
// skipped column leaves its b entry as elimination left it.
std::vector<double> solve_normal_equations(std::vector<std::vector<double>> a, std::vector<double> b) {
    const std::size_t n = b.size();
    InterruptBudget budget; // a column's elimination touches the whole system: seconds in all when it is wide
    for (std::size_t c = 0; c < n; ++c) {
        budget.spend(n * (n - c));
        std::size_t pivot = c;
        // Picks the row at or below c with the largest magnitude in column c; ties keep the
        // earliest row.
        for (std::size_t r = c + 1; r < n; ++r)
            if (std::abs(a[r][c]) > std::abs(a[pivot][c])) pivot = r;
        std::swap(a[pivot], a[c]);
        std::swap(b[pivot], b[c]);
        const double p = a[c][c];
        if (std::abs(p) < 1e-12) continue;
        // Only columns from c on are scaled and eliminated; the columns to the left of c are not
        // touched again.
        for (std::size_t k = c; k < n; ++k)
            a[c][k] /= p;
        b[c] /= p;
        // Rows above as well as below are cleared, so after the last column every unskipped column
        // is a unit column and b holds the answer.
        for (std::size_t i = 0; i < n; ++i) {
            if (i == c) continue;
            const double w = a[i][c];
            for (std::size_t k = c; k < n; ++k)
                a[i][k] -= a[c][k] * w;
            b[i] -= w * b[c];
        }
    }
    return b;
}

// Builds XᵀX and Xᵀy for the chosen rows with a leading column of ones; rows.front() sets the
// width, so rows must not be empty.
std::vector<double> ridge_fit(const Rows& rows, const std::vector<double>& targets,
                              const std::vector<std::size_t>& indices, const BackendSelection& selection) {
    const std::size_t p = rows.front().size() + 1, n = indices.size();
    Rows g(p, std::vector<double>(p, 0.0));
    std::vector<double> r(p, 0.0);
    // Double-precision accumulation, one indexed row at a time in the order of indices.
    if (selection.selected == "cpu" || saturating_product(saturating_product(n, p), p) < kSmallWork) {
        std::vector<double> x(p);
        InterruptBudget budget;
        for (std::size_t i : indices) {
            budget.spend(p * p);
            x[0] = 1.0;
            std::copy(rows[i].begin(), rows[i].end(), x.begin() + 1);
            for (std::size_t a = 0; a < p; ++a) {
                r[a] += x[a] * targets[i];
                for (std::size_t b = 0; b < p; ++b)
                    g[a][b] += x[a] * x[b];
            }
        }
    } else {
        // x is the n×p design matrix by rows and xt its p×n transpose; both products come back in
        // single precision and are read as a p×p Gram matrix and a p-long cross product.
        std::vector<float> x(checked_allocation_count<float>(saturating_product(n, p))), xt(n * p), y(n);
        InterruptBudget budget;
        for (std::size_t k = 0; k < n; ++k) {
            budget.spend(2 * p);
            const std::size_t i = indices[k];
            x[k * p] = 1.0f;
            for (std::size_t j = 1; j < p; ++j)
                x[k * p + j] = static_cast<float>(rows[i][j - 1]);
            y[k] = static_cast<float>(targets[i]);
        }
        for (std::size_t k = 0; k < n; ++k)
            for (std::size_t a = 0; a < p; ++a)
                xt[a * n + k] = x[k * p + a];
        const std::vector<float> zeros(p, 0.0f);
        const float zero = 0.0f;
        const auto [gram, cross] = carrying_accelerator_errors([&] {
            const auto features = RowSet<float>::rectangular(xt, p, n);
            return std::make_pair(
                accelerator::dense_layer(selection, features, x, zeros),
                accelerator::dense_layer(selection, features, y, std::span<const float>(&zero, 1)));
        });
        for (std::size_t a = 0; a < p; ++a) {
            r[a] = cross[a];
            for (std::size_t b = 0; b < p; ++b)
                g[a][b] = gram[a * p + b];
        }
    }
    // The ridge term starts at j = 1, so the intercept is never shrunk.
    for (std::size_t j = 1; j < p; ++j)
        g[j][j] += 1e-6;
    return solve_normal_equations(std::move(g), std::move(r));
}

double indexed_mse(const Rows& rows, const std::vector<double>& targets,
                   const std::vector<std::size_t>& indices, const std::vector<double>& coefficients,
                   const BackendSelection& selection) {
    // The model's width is taken from the coefficients, so every indexed row must have
    // coefficients.size() - 1 values.
    const std::size_t n = indices.size(), w = coefficients.empty() ? 0 : coefficients.size() - 1;
    std::vector<double> selected;
    selected.reserve(saturating_product(n, w));
    for (std::size_t i : indices)
        selected.insert(selected.end(), rows[i].begin(), rows[i].end());
    std::optional<BackendSelection> cpu;
    // Small work or a CPU selection scores on a fresh CPU selection; larger work goes to the
    // selected backend.
    if (selection.selected == "cpu" || saturating_product(n, w) < kSmallWork)
        cpu = select_for(std::string_view("cpu"), AcceleratorOperation::Affine);
    const BackendSelection& run_on = cpu ? *cpu : selection;
    // Every prediction gets coefficients[0] as its intercept; the remaining coefficients are the
    // per-feature weights.
    const std::vector<double> means(w, 0.0), intercepts(n, coefficients.empty() ? 0.0 : coefficients[0]);
    const std::vector<double> predictions = carrying_accelerator_errors([&] {
        return accelerator::affine_scores(
            run_on, RowSet<double>::rectangular(selected, n, w), means,
            std::span<const double>(coefficients).subspan(coefficients.empty() ? 0 : 1), intercepts);
    });
    double sum = -0.0;
    for (std::size_t k = 0; k < n; ++k) {
        const double e = predictions[k] - targets[indices[k]];
        sum += e * e;
    }
    // n is never zero for the calls in representation_report, which rejects an empty training or
    // held-out set.
    return sum / static_cast<double>(n);
}

RepresentationReport representation_report(const Rows& features, const std::vector<double>& outcomes,
                                           const std::vector<std::string>& regions,
                                           const std::string& heldout_region, Backend backend) {
    // Checks run in order: empty matrix, row-count mismatch, ragged or non-finite rows, non-finite
    // outcomes, then an unusable held-out split.
    if (features.empty() || features.front().empty())
        raise_invalid_input("features must be a non-empty matrix");
    const std::size_t n = features.size(), width = features.front().size();
    if (regions.size() != n || outcomes.size() != n)
        raise_invalid_input("features, outcomes, and regions must have matching row counts");
    for (const auto& row : features)
        if (row.size() != width || !finite_row(row))
            raise_invalid_input("feature rows must be finite with fixed width");
    if (!finite_row(outcomes)) raise_invalid_input("outcomes must be finite");
    std::vector<std::size_t> training, heldout;
    // Rows whose region equals heldout_region exactly form the test set; all others train.
    for (std::size_t i = 0; i < n; ++i)
        (regions[i] == heldout_region ? heldout : training).push_back(i);
    if (heldout.empty() || training.empty())
        raise_invalid_input("heldout_region must have both held-out and training rows");
    static constexpr std::array kOperations{AcceleratorOperation::Affine, AcceleratorOperation::Dense,
                                            AcceleratorOperation::PairwiseDistance};
    const BackendSelection selection = select_for(backend, kOperations);

    const std::vector<double> g = column_means(features, width);
    const auto c = centroids(features, regions, width);
    // Each feature is moved from its region's centroid to the global mean; e.g. value 6, centroid
    // 5, mean 3 gives 4.
    Rows transformed(n, std::vector<double>(width));
    InterruptBudget budget;
    for (std::size_t i = 0; i < n; ++i) {
        budget.spend(width + kLookupWork);
        const std::vector<double>& centre = c.at(regions[i]);
        for (std::size_t j = 0; j < width; ++j)
            transformed[i][j] = (features[i][j] - centre[j]) + g[j];
    }
    // Both models learn only from training rows and are scored on the held-out region.
    const std::vector<double> raw_model = ridge_fit(features, outcomes, training, selection);
    const std::vector<double> invariant_model = ridge_fit(transformed, outcomes, training, selection);
    const double raw_error = indexed_mse(features, outcomes, heldout, raw_model, selection);
    const double invariant_error = indexed_mse(transformed, outcomes, heldout, invariant_model, selection);
    // The supervised loss is the invariant model's error on its own training rows.
    const double supervised = indexed_mse(transformed, outcomes, training, invariant_model, selection);
    // Each region's transformed centroid equals the global mean up to rounding, so this distance
    // is near zero.
    const double domain = domain_distance(transformed, regions, width, selection);

    RepresentationReport report;
    report.raw_rmse = std::sqrt(raw_error);
    report.invariant_rmse = std::sqrt(invariant_error);
    report.improvement = report.raw_rmse - report.invariant_rmse;
    // The invariant risk penalty is |improvement|, and the domain distance fills two loss entries.
    report.losses = {{"domain_adversarial_loss", domain},
                     {"invariant_risk_penalty", std::abs(report.raw_rmse - report.invariant_rmse)},
                     {"representation_smoothness_penalty", smoothness(transformed)},
                     {"supervised_outcome_loss", supervised},
                     {"treatment_balance_penalty", domain}};
    report.warnings = {kWarning};
    report.metadata = {
        {"accelerated_operations", "dense_ridge_products,affine_scoring,pairwise_domain_distance"},
        {"backend_requested", selection.requested},
        {"backend_selected", selection.selected},
        {"counterfactual_net", "CounterfactualRepresentationNet"},
        {"domain_encoder", "DomainAdversarialGeoEncoder"},
        {"model_class", "InvariantRiskEncoder"},
        {"supplements", "SyntheticDIDEstimator,GeoExperimentDesigner"},
        {"treatment_head", "TreatmentEffectRepresentationHead"}};
    report.transformed_features = std::move(transformed);
    report.heldout_region = heldout_region;
    return report;
}

std::string representation_report_json(const RepresentationReport& r) {
    JsonOut out(json::Layout::Compact);
    out.begin_object();
    json::Writer& w = out.raw();
    w.key("transformed_features");
    w.begin_array();
    // Each transformed value is written one by one through the raw writer inside a single array of
    // row arrays.
    InterruptBudget budget; // the document holds every transformed value
    for (const auto& row : r.transformed_features) {
        budget.spend(kWrittenNumberWork * row.size());
        w.begin_array();
        for (double v : row)
            w.f64(v);
        w.end_array();
    }
    w.end_array();
    out.text("heldout_region", r.heldout_region);
    out.number("raw_rmse", r.raw_rmse);
    out.number("invariant_rmse", r.invariant_rmse);
    out.number("improvement", r.improvement);
    out.map("losses", r.losses);
    out.texts("warnings", r.warnings);
    out.map("metadata", r.metadata);
    return out.finish();
}

} // namespace zandrel::causal
