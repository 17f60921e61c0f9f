// The kriging forecaster classes. Every argument is converted first, in signature order; then the
// coordinate map, the kriging options (names before numbers), for the spatial class its piecewise settings
// and mode, and last the core's own checks.
#include "py/forecasting/spatial/kriging_forecasters.h"

#include "core/error.h"
#include "core/utilities/kriging_options.h"
#include "py/forecasting/frame/statistical_forecaster.h"
#include "py/frame/convert.h"

#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace zandrel::py {
namespace {

using CoordinateEntry = std::tuple<std::string, double, double>;

// A sequence (not a str) of (series id, x, y) tuples. Items are fetched one at a time and held while they
// convert, so a conversion that runs Python code cannot pull a list item away underneath.
std::vector<CoordinateEntry> to_coordinate_entries(PyObject* sequence) {
    const Py_ssize_t n = checked_sequence_size(sequence);
    std::vector<CoordinateEntry> out;
    out.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t k = 0; k < n; ++k) {
        if ((k & 0x1fff) == 0x1fff) check_interrupt();
        const Ref item = Ref::steal(PySequence_GetItem(sequence, k));
        if (!item) throw PythonError::fetch();
        PyObject* const* fields = fixed_tuple_items(item.get(), 3);
        std::string id = to_str(fields[0]);
        const double x = to_f64(fields[1]);
        out.emplace_back(std::move(id), x, to_f64(fields[2]));
    }
    return out;
}

// Sorted by id; a repeated id keeps its last point.
core::SeriesCoordinates coordinate_map(const std::vector<CoordinateEntry>& entries) {
    core::SeriesCoordinates out;
    for (const auto& [id, x, y] : entries) {
        if ((out.size() & 0x1fff) == 0x1fff) check_interrupt();
        out.insert_or_assign(id, core::KrigingPoint{x, y});
    }
    return out;
}

// The ten kriging options as converted values, in signature order from `first`.
struct KrigingArguments {
    double range, nugget, sill;
    std::string variogram_model, drift;
    double angle, scaling;
    std::optional<std::uint64_t> max_neighbors;
    std::uint64_t min_neighbors;
    std::optional<double> max_distance;

    core::KrigingConfig build() const {
        return core::build_kriging_config(variogram_model, drift, range, nugget, sill, angle, scaling,
                                          max_neighbors, min_neighbors, max_distance);
    }
};

KrigingArguments kriging_arguments(const Call& c, std::size_t first, double default_nugget) {
    KrigingArguments a;
    a.range = c.f64_or(first, 1.0);
    a.nugget = c.f64_or(first + 1, default_nugget);
    a.sill = c.f64_or(first + 2, 1.0);
    a.variogram_model = c.str_or(first + 3, "exponential");
    a.drift = c.str_or(first + 4, "ordinary");
    a.angle = c.f64_or(first + 5, 0.0);
    a.scaling = c.f64_or(first + 6, 1.0);
    a.max_neighbors = c.opt_u64(first + 7);
    a.min_neighbors = c.u64_or(first + 8, 1);
    a.max_distance = c.opt_f64(first + 9);
    return a;
}

Ref kriging_new(Call& c) {
    const auto entries = c.convert(0, to_coordinate_entries);
    const KrigingArguments options = kriging_arguments(c, 1, 1.0e-9);
    const std::string backend = c.str_or(11, "cpu");
    core::SeriesCoordinates coordinates = coordinate_map(entries);
    const core::KrigingConfig config = options.build();
    return new_object<KrigingForecasterObject>(
        c.type(),
        KrigingForecasterObject{core::KrigingForecaster::create(config, std::move(coordinates), backend)});
}

Ref spatial_new(Call& c) {
    const auto entries = c.convert(0, to_coordinate_entries);
    const std::string mode = c.str_or(1, "residual_kriging");
    std::vector<std::string> regressors = c.given(2) ? c.strs(2) : std::vector<std::string>{};
    const KrigingArguments options = kriging_arguments(c, 3, 1.0e-6);
    const double shrinkage = c.f64_or(13, 1.0);
    const bool fallback = c.boolean_or(14, false);
    const std::optional<std::string> piecewise_json = c.opt_str(15);
    const std::string backend = c.str_or(16, "cpu");

    core::SpatialPiecewiseKrigingConfig settings;
    settings.coordinates = coordinate_map(entries);
    settings.kriging = options.build();
    // Only the configuration of a saved piecewise artifact is used; a fitted state in it is dropped.
    settings.piecewise = piecewise_json
                             ? core::PiecewiseLinearSeasonalArtifact::from_json(*piecewise_json).config
                             : core::default_spatial_piecewise_config();
    settings.mode = core::parse_spatial_kriging_mode(mode);
    settings.spatial_regressors = std::move(regressors);
    settings.residual_shrinkage = shrinkage;
    settings.allow_neighbor_fallback = fallback;
    return new_object<SpatialPiecewiseKrigingForecasterObject>(
        c.type(), SpatialPiecewiseKrigingForecasterObject{
                      core::SpatialPiecewiseKrigingForecaster::create(std::move(settings), backend)});
}

const Entry kriging_constructor =
    constructor<"KrigingForecaster(coordinates, range=1.0, nugget=1.0e-9, sill=1.0, "
                "variogram_model=\"exponential\", drift=\"ordinary\", anisotropy_angle_degrees=0.0, "
                "anisotropy_scaling=1.0, max_neighbors=None, min_neighbors=1, max_distance=None, "
                "backend=\"cpu\")",
                kriging_new, py_err_from_core_error>();
const Entry spatial_constructor = constructor<
    "SpatialPiecewiseKrigingForecaster(coordinates, mode=\"residual_kriging\", spatial_regressors=None, "
    "range=1.0, nugget=1.0e-6, sill=1.0, variogram_model=\"exponential\", drift=\"ordinary\", "
    "anisotropy_angle_degrees=0.0, anisotropy_scaling=1.0, max_neighbors=None, min_neighbors=1, "
    "max_distance=None, residual_shrinkage=1.0, allow_neighbor_fallback=False, piecewise_config_json=None, "
    "backend=\"cpu\")",
    spatial_new, py_err_from_core_error>();

const auto kriging_entries = forecaster_shape::forecaster_entries<KrigingForecasterObject>();
const auto spatial_entries = forecaster_shape::forecaster_entries<SpatialPiecewiseKrigingForecasterObject>();

} // namespace

const ClassDef KrigingForecasterObject::python{"KrigingForecaster", &kriging_constructor, kriging_entries};
const ClassDef SpatialPiecewiseKrigingForecasterObject::python{"SpatialPiecewiseKrigingForecaster",
                                                               &spatial_constructor, spatial_entries};

} // namespace zandrel::py
