// Bodies over the geostatistics operations: arguments are checked and copied with the interpreter lock held,
// the operation runs with it released, and the result becomes JSON text or lists.
#include "py/geo/geostats_functions.h"

#include "geostats/operations.h"
#include "py/frame/bulk.h"
#include "py/frame/convert.h"
#include "py/frame/interrupt.h"
#include "py/frame/numpy.h"
#include "py/frame/pool.h"

#include <cmath>
#include <limits>
#include <optional>

namespace zandrel::py {

PythonError py_err_from_geostats_error(const zandrel::Error& error) {
    // Every geostats error becomes a ValueError carrying its message, with no finer exception
    // class.
    return PythonError::deferred(ExcClass::Value, error.message());
}

std::vector<geostats::Point> coords_from_array(const Call& c, std::size_t i) {
    // The array must be float64 with two dimensions before the column count is checked.
    const ArrayRef array = array_arg(c, i, ElementType::Float64, 2);
    if (array.cols != 2) throw value_error("coords must be a two-column array with shape (n, 2)");
    const std::vector<double> values = contiguous_values(array);
    std::vector<geostats::Point> points(array.rows);
    // contiguous_values is indexed as row-major pairs. For a (3, 2) array, point 1 is values[2],
    // values[3]. Zero rows give an empty vector.
    for (std::size_t r = 0; r < array.rows; ++r)
        points[r] = {values[2 * r], values[2 * r + 1]};
    return points;
}

namespace {

template <class F> auto released(F&& job) {
    // Every body here goes through this wrapper, so each one maps geostats errors the same way.
    return run_released(std::nullopt, std::forward<F>(job), py_err_from_geostats_error);
}

Ref index_rows(const std::vector<std::vector<std::size_t>>& rows) {
    // The pause is held for the whole build, across every row list and index object created below.
    const CollectorPause pause;
    Ref list = Ref::steal(check(PyList_New(static_cast<Py_ssize_t>(rows.size()))));
    OutputBudget budget; // one row per target, built with the lock held
    for (std::size_t t = 0; t < rows.size(); ++t) {
        // One unit per index plus one for the row list itself. A target with 5 neighbours spends 6
        // before its row is built.
        budget.spend(rows[t].size() + 1);
        Ref row = Ref::steal(check(PyList_New(static_cast<Py_ssize_t>(rows[t].size()))));
        for (std::size_t k = 0; k < rows[t].size(); ++k)
            PyList_SET_ITEM(row.get(), static_cast<Py_ssize_t>(k),
                            to_py(static_cast<std::uint64_t>(rows[t][k])).release());
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(t), row.release());
    }
    return list;
}

// Truncation toward zero; negative and NaN give 0, values beyond the largest count give the largest count.
std::uint64_t saturating_count(double x) {
    // This also returns 0 for exactly 0.0. NaN fails every comparison, so it lands here too.
    if (!(x > 0.0)) return 0;
    // 2^64 as a double: the cast below is only defined for values under it, so anything at or
    // above it is clamped first.
    if (x >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(x);
}

std::vector<geostats::SemivariogramBin> bins_arg(const Call& c, std::size_t i) {
    static constexpr const char* kKeys[] = {"lag_start", "lag_end", "lag_center", "semivariance",
                                            "pair_count"};
    // Each item must be a dict carrying all five keys. Extra keys are ignored, and a missing key
    // names itself in the error.
    return c.convert(i, [](PyObject* sequence) {
        std::vector<geostats::SemivariogramBin> bins;
        for_each_item(sequence, [&](PyObject* item) {
            if (!PyDict_Check(item)) throw PythonError::type_mismatch(item, "PyDict");
            double fields[5];
            for (std::size_t k = 0; k < 5; ++k) {
                // PyDict_GetItemString returns NULL both for a missing key and for a lookup error.
                // PyErr_Occurred tells the two apart.
                PyObject* value = PyDict_GetItemString(item, kKeys[k]);
                if (value == nullptr) {
                    if (PyErr_Occurred()) throw PythonError::fetch();
                    throw value_error(std::string("variogram bin missing \"") + kKeys[k] + "\"");
                }
                fields[k] = to_f64(value);
            }
            // pair_count arrives as a float and is truncated, so 3.7 pairs count as 3.
            bins.push_back({fields[0], fields[1], fields[2], fields[3], saturating_count(fields[4])});
        });
        return bins;
    });
}

Ref geostats_empirical_semivariogram_value(Call& c) {
    const auto coords = coords_from_array(c, 0);
    const std::vector<double> values = f64_vector_arg(c, 1);
    const std::uint64_t bin_count = c.u64_or(2, 12);
    const std::optional<double> max_distance = c.opt_f64(3);
    const double angle = c.f64_or(4, 0.0);
    const double scaling = c.f64_or(5, 1.0);
    const std::string backend = c.given(6) ? c.str(6) : std::string("cpu");
    const std::string text = released([&] {
        // The request is clamped to size_t where size_t is narrower than 64 bits. For example,
        // 2^40 bins on a 32-bit build become the largest size_t instead of wrapping.
        const std::size_t bins = bin_count > std::numeric_limits<std::size_t>::max()
                                     ? std::numeric_limits<std::size_t>::max()
                                     : static_cast<std::size_t>(bin_count);
        return geostats::semivariogram_json(
            geostats::empirical_semivariogram(coords, values, bins, max_distance, angle, scaling, backend));
    });
    return to_py(std::string_view(text));
}

Ref geostats_directional_lane_distance_matrix_value(Call& c) {
    const ArrayRef array = array_arg(c, 0, ElementType::Float64, 2);
    const std::string mode_name = c.str_or(1, "forward");
    const double origin_weight = c.f64_or(2, 1.0);
    const double destination_weight = c.f64_or(3, 1.0);
    // Columns are checked before the values are read, so a wrong shape fails before any lane is
    // built.
    if (array.cols != 4)
        throw value_error("directed lanes must have shape (n, 4): [O_LAT, O_LNG, D_LAT, D_LNG]");
    const std::vector<double> values = contiguous_values(array);
    std::vector<geostats::Lane> lanes(array.rows);
    for (std::size_t r = 0; r < array.rows; ++r)
        lanes[r] = {values[4 * r], values[4 * r + 1], values[4 * r + 2], values[4 * r + 3]};
    const auto rows = released([&] {
        // The mode name is parsed inside the released job. An unknown name fails there and is
        // converted to ValueError by the same path as the matrix errors.
        const geostats::LaneDistanceMode mode = geostats::parse_lane_distance_mode(mode_name);
        return geostats::directional_lane_distance_matrix(lanes, mode, origin_weight, destination_weight);
    });
    // Rows are converted with the lock held and the pause in place.
    const CollectorPause pause;
    return to_py(rows);
}

Ref geostats_deterministic_neighbors_value(Call& c) {
    const auto coords = coords_from_array(c, 0);
    const auto targets = coords_from_array(c, 1);
    const std::uint64_t k = c.u64(2);
    const std::string backend = c.given(3) ? c.str(3) : std::string("cpu");
    const auto rows = released([&] {
        // k is clamped to size_t in the same way as the bin count.
        const std::size_t count = k > std::numeric_limits<std::size_t>::max()
                                      ? std::numeric_limits<std::size_t>::max()
                                      : static_cast<std::size_t>(k);
        return geostats::deterministic_neighbors(coords, targets, count, backend);
    });
    // The neighbour indices come back as nested lists of ints, one list per target.
    return index_rows(rows);
}

Ref geostats_fit_variogram_wls_value(Call& c) {
    const auto bins = bins_arg(c, 0);
    const std::vector<std::string> names = c.strs(1);
    const std::vector<double> ranges = c.f64s(2);
    const std::vector<double> sills = c.f64s(3);
    const std::vector<double> nuggets = c.f64s(4);
    const std::string backend = c.given(5) ? c.str(5) : std::string("cpu");
    const std::string text = released([&] {
        std::vector<geostats::CovarianceKernel> kernels;
        kernels.reserve(names.size());
        // Kernels keep the order of the names, and any unknown name fails the whole fit.
        for (const auto& name : names)
            kernels.push_back(geostats::parse_covariance_kernel(name));
        return geostats::variogram_fit_json(
            geostats::fit_variogram_wls(bins, kernels, ranges, sills, nuggets, backend));
    });
    return to_py(std::string_view(text));
}

} // namespace

// Each entry maps geostats errors through py_err_from_geostats_error. backend defaults to None in
// the signature, and the bodies substitute "cpu" when it is not given.
const Entry geostats_empirical_semivariogram_value_entry =
    def<"geostats_empirical_semivariogram_value(coords, values, bin_count=12, max_distance=None, "
        "anisotropy_angle_degrees=0.0, anisotropy_scaling=1.0, backend=None)",
        geostats_empirical_semivariogram_value, py_err_from_geostats_error>();
const Entry geostats_directional_lane_distance_matrix_value_entry =
    def<"geostats_directional_lane_distance_matrix_value(lanes, mode=\"forward\", origin_weight=1.0, "
        "destination_weight=1.0)",
        geostats_directional_lane_distance_matrix_value, py_err_from_geostats_error>();
const Entry geostats_deterministic_neighbors_value_entry =
    def<"geostats_deterministic_neighbors_value(coords, targets, k, backend=None)",
        geostats_deterministic_neighbors_value, py_err_from_geostats_error>();
const Entry geostats_fit_variogram_wls_value_entry = def<
    "geostats_fit_variogram_wls_value(bins, kernels, range_candidates, sill_candidates, nugget_candidates, "
    "backend=None)",
    geostats_fit_variogram_wls_value, py_err_from_geostats_error>();

} // namespace zandrel::py
