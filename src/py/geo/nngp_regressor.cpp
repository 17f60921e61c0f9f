// NearestNeighborGPRegressor: arrays are copied with the interpreter lock held, fitting (exclusive borrow)
// and prediction (shared borrow) run with it released.
#include "py/geo/nngp_regressor.h"

#include "geostats/error.h"
#include "py/frame/bulk.h"
#include "py/frame/interrupt.h"
#include "py/frame/numpy.h"
#include "py/frame/pool.h"
#include "py/geo/geostats_functions.h"

#include <limits>
#include <optional>

namespace zandrel::py {
namespace {

using Object = NearestNeighborGPRegressorObject;

// Exposes a nearest-neighbour Gaussian-process model to Python as one class whose object holds the
// model. The constructor reads ten optional settings into a config and builds the model. fit and
// fit_from_distance_matrix copy coordinates or a distance matrix plus targets, then train under an
// exclusive borrow. The two predict methods take a shared borrow and turn the model's answers into
// three parallel lists. Every numerical call goes through released, which maps geostats errors to
// Python exceptions, while the remaining methods only read the config, backend or a flag.
template <class F> auto released(F&& job) {
    return run_released(std::nullopt, std::forward<F>(job), py_err_from_geostats_error);
}

// Clamps a Python-supplied count to size_t, so where size_t is 32 bits, 2^33 becomes 4294967295
// instead of wrapping. On a 64-bit size_t the value passes through unchanged.
std::size_t as_size(std::uint64_t v) {
    return v > std::numeric_limits<std::size_t>::max() ? std::numeric_limits<std::size_t>::max()
                                                       : static_cast<std::size_t>(v);
}

// A float64 (m, n) array as m rows of n distances; zero columns cannot form rows and are refused.
std::vector<std::vector<double>> distance_rows(const Call& c, std::size_t i) {
    // array_arg is asked for a two-dimensional float64 array before the column test, so a wrong
    // type or rank is reported ahead of a zero-column array.
    ArrayRef array = array_arg(c, i, ElementType::Float64, 2);
    if (array.cols == 0) throw value_error("distances must have at least one column");
    return numpy_matrix_to_rows(std::move(array), c.param(i));
}

Ref predictions_tuple(const std::vector<geostats::GpPrediction>& predictions) {
    const CollectorPause pause;
    const auto n = static_cast<Py_ssize_t>(predictions.size());
    Ref means = Ref::steal(check(PyList_New(n)));
    Ref variances = Ref::steal(check(PyList_New(n)));
    Ref neighbors = Ref::steal(check(PyList_New(n)));
    OutputBudget budget; // built with the lock held, sized by the queries and their neighbours
    for (Py_ssize_t k = 0; k < n; ++k) {
        const auto& p = predictions[static_cast<std::size_t>(k)];
        // One unit each for the mean, the variance and the neighbour row, plus one per neighbour
        // index: a query with 16 neighbours spends 19.
        budget.spend(p.neighbors.size() + 3);
        // PyList_SET_ITEM steals the reference, so each value is released from its Ref, and every
        // slot of the fresh lists is filled before they leave this function.
        PyList_SET_ITEM(means.get(), k, to_py(p.mean).release());
        PyList_SET_ITEM(variances.get(), k, to_py(p.variance).release());
        Ref row = Ref::steal(check(PyList_New(static_cast<Py_ssize_t>(p.neighbors.size()))));
        for (std::size_t j = 0; j < p.neighbors.size(); ++j)
            PyList_SET_ITEM(row.get(), static_cast<Py_ssize_t>(j),
                            to_py(static_cast<std::uint64_t>(p.neighbors[j])).release());
        PyList_SET_ITEM(neighbors.get(), k, row.release());
    }
    // Index k of each list belongs to query k, and the tuple is ordered means, variances,
    // neighbours.
    return tuple_of({means.get(), variances.get(), neighbors.get()});
}

Ref nngp_new(Call& c) {
    // None stands for the default of every argument.
    const std::string kernel = c.given(0) ? c.str(0) : std::string("exponential");
    geostats::NearestNeighborGPConfig config;
    config.range = c.given(1) ? c.f64(1) : 1.0;
    config.sill = c.given(2) ? c.f64(2) : 1.0;
    config.nugget = c.given(3) ? c.f64(3) : 1.0e-6;
    // The neighbour count and the brute-force threshold pass through as_size, so an oversized
    // integer is clamped rather than truncated.
    config.n_neighbors = as_size(c.given(4) ? c.u64(4) : 16);
    config.anisotropy_angle_degrees = c.given(5) ? c.f64(5) : 0.0;
    config.anisotropy_scaling = c.given(6) ? c.f64(6) : 1.0;
    config.brute_force_threshold = as_size(c.given(7) ? c.u64(7) : 2048);
    config.duplicate_tolerance = c.given(8) ? c.f64(8) : 0.0;
    const std::string backend = c.given(9) ? c.str(9) : std::string("cpu");
    // The kernel name is parsed only after every other argument is read, so a malformed number is
    // reported before an unknown kernel name.
    config.kernel = geostats::parse_covariance_kernel(kernel);
    return new_object<Object>(c.type(), Object{geostats::NearestNeighborGpModel(config, backend)});
}

Ref nngp_fit(Call& c) {
    auto self = self_mut<Object>(c);
    const auto coords = coords_from_array(c, 0);
    const std::vector<double> y = f64_vector_arg(c, 1);
    // Coordinates and targets are copied before the lock is released, so the job reads only these
    // locals. They outlive the job because released returns the job's own result.
    released([&] { self->model.fit(coords, y); });
    return none();
}

Ref nngp_fit_from_distance_matrix(Call& c) {
    auto self = self_mut<Object>(c);
    const auto rows = distance_rows(c, 0);
    const std::vector<double> y = f64_vector_arg(c, 1);
    released([&] { self->model.fit_from_distance_matrix(rows, y); });
    return none();
}

Ref nngp_predict(Call& c) {
    // Prediction only reads the model, so it takes a shared borrow where fit takes an exclusive
    // one.
    auto self = self_ref<Object>(c);
    const auto coords = coords_from_array(c, 0);
    return predictions_tuple(released([&] { return self->model.predict(coords); }));
}

Ref nngp_predict_from_distance_matrix(Call& c) {
    auto self = self_ref<Object>(c);
    const auto rows = distance_rows(c, 0);
    return predictions_tuple(released([&] { return self->model.predict_from_distance_matrix(rows); }));
}

// Serialisation failures are mapped by py_err_from_json_error, the one entry in this class that
// does not use the geostats mapper.
Ref nngp_config_json(Call& c) {
    auto self = self_ref<Object>(c);
    return to_py(std::string_view(geostats::nngp_config_json(self->model.config())));
}

Ref nngp_backend(Call& c) {
    auto self = self_ref<Object>(c);
    return to_py(std::string_view(self->model.backend()));
}

Ref nngp_uses_precomputed_distances(Call& c) {
    auto self = self_ref<Object>(c);
    return to_py_bool(self->model.uses_precomputed_distances());
}

// Every default in this signature matches the fallback that nngp_new uses when the argument is
// None or absent.
const Entry nngp_constructor =
    constructor<"NearestNeighborGPRegressor(kernel=\"exponential\", range=1.0, sill=1.0, nugget=1.0e-6, "
                "n_neighbors=16, anisotropy_angle_degrees=0.0, anisotropy_scaling=1.0, "
                "brute_force_threshold=2048, duplicate_tolerance=0.0, backend=\"cpu\")",
                nngp_new, py_err_from_geostats_error>();

const Entry nngp_entries[] = {
    def<"fit($self, coords, y)", nngp_fit, py_err_from_geostats_error>(),
    def<"fit_from_distance_matrix($self, distances, y)", nngp_fit_from_distance_matrix,
        py_err_from_geostats_error>(),
    def<"predict($self, coords)", nngp_predict, py_err_from_geostats_error>(),
    def<"predict_from_distance_matrix($self, distances)", nngp_predict_from_distance_matrix,
        py_err_from_geostats_error>(),
    def<"config_json($self)", nngp_config_json, py_err_from_json_error>(),
    def<"backend($self)", nngp_backend, py_err_from_geostats_error>(),
    def<"uses_precomputed_distances($self)", nngp_uses_precomputed_distances, py_err_from_geostats_error>(),
};

} // namespace

const ClassDef NearestNeighborGPRegressorObject::python{"NearestNeighborGPRegressor", &nngp_constructor,
                                                        nngp_entries};

} // namespace zandrel::py
