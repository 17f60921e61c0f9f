// Bodies over the geo-core point and route features. Single points are computed with the interpreter lock
// held; whole lists are converted first, then run with the lock released.
#include "py/geo/geo_feature_functions.h"

#include "geo_core/point_features.h"
#include "py/frame/convert.h"
#include "py/frame/interrupt.h"
#include "py/frame/pool.h"

#include <optional>

namespace zandrel::py {
namespace {

using geo::Point;
using Points = std::vector<Point>;

// Fills the tuple in the order given. PyTuple_SET_ITEM steals each new float reference, so no slot
// needs a further decref.
Ref float_tuple(std::initializer_list<double> values) {
    Ref tuple = Ref::steal(check(PyTuple_New(static_cast<Py_ssize_t>(values.size()))));
    Py_ssize_t k = 0;
    for (double v : values)
        PyTuple_SET_ITEM(tuple.get(), k++, to_py(v).release());
    return tuple;
}

// An absent feature becomes None. A present one becomes a five-tuple: midpoint x and y, length,
// then unit x and y.
Ref route_tuple(const std::optional<geo::RouteFeature>& f) {
    if (!f) return none();
    return float_tuple({f->midpoint_x, f->midpoint_y, f->length, f->unit_x, f->unit_y});
}

// An absent pair becomes None and a present one becomes a two-tuple.
Ref pair_tuple(const std::optional<std::array<double, 2>>& v) {
    if (!v) return none();
    return float_tuple({(*v)[0], (*v)[1]});
}

// A list of one Python object per row, each about `row_work` objects in all; built with the lock held, it
// looks for Ctrl-C or lets the lock go as it goes (millions of rows take seconds).
template <class T, class F> Ref list_of_rows(const std::vector<T>& rows, std::uint64_t row_work, F&& item) {
    Ref list = Ref::steal(check(PyList_New(static_cast<Py_ssize_t>(rows.size()))));
    OutputBudget budget;
    for (std::size_t k = 0; k < rows.size(); ++k) {
        // Each row spends row_work units. A route row costs 6 (its tuple plus five floats), so a
        // million routes spend six million units, and the budget paces its checks by objects built
        // rather than by rows.
        budget.spend(row_work);
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(k), item(rows[k]).release());
    }
    return list;
}

// Rows of distances or features, one list each.
Ref float_rows(const std::vector<std::vector<double>>& rows) {
    // Each row is charged one list plus one float per column, with the width taken from the first
    // row. Four anchors gives 5 units per row. Rows of another width are still charged the first
    // row's width.
    return list_of_rows(rows, 1 + (rows.empty() ? 0 : rows.front().size()),
                        [](const std::vector<double>& row) { return to_py(row); });
}

// The four coordinates of a single route: origin then destination.
std::array<Point, 2> route_args(const Call& c) {
    // The four floats are read in order, before any work starts.
    const double ox = c.f64(0), oy = c.f64(1), dx = c.f64(2), dy = c.f64(3);
    return {Point{ox, oy}, Point{dx, dy}};
}

// Work on owned copies with the lock released; geo-core errors are converted before it is taken back.
template <class F> auto released(F&& job) {
    // The job uses the geo-core converter, so its errors match the ones the entries raise through
    // their own converter.
    return run_released(std::nullopt, std::forward<F>(job), py_err_from_geo_core_error);
}

Ref geo_route_feature_vector_value(Call& c) {
    const auto [origin, destination] = route_args(c);
    return route_tuple(geo::route_feature(origin, destination));
}

Ref geo_clockwise_bearing_unit_vector_value(Call& c) {
    const auto [origin, destination] = route_args(c);
    return pair_tuple(geo::clockwise_bearing_unit_vector(origin, destination));
}

Ref geo_initial_bearing_unit_vector_latlng_value(Call& c) {
    const auto [origin, destination] = route_args(c);
    return pair_tuple(geo::initial_bearing_unit_vector_latlng(origin, destination));
}

Ref geo_local_frame_features_value(Call& c) {
    const double px = c.f64(0), py = c.f64(1), ox = c.f64(2), oy = c.f64(3), ae = c.f64(4), an = c.f64(5);
    return pair_tuple(geo::local_frame_features({px, py}, {ox, oy}, {ae, an}));
}

Ref geo_route_feature_rows_value(Call& c) {
    // Both point lists and the backend name are owned before the lock is released. The backend
    // defaults to "cpu".
    const Points origins = c.pairs(0), destinations = c.pairs(1);
    const std::string backend = c.str_or(2, "cpu");
    const auto rows = released([&] { return geo::route_feature_rows(origins, destinations, backend); });
    // Each row costs 6 units: the tuple and its five floats. A None row is charged the same.
    return list_of_rows(rows, 6, route_tuple);
}

Ref geo_clockwise_bearing_unit_vector_rows_value(Call& c) {
    const Points origins = c.pairs(0), destinations = c.pairs(1);
    const std::string backend = c.str_or(2, "cpu");
    const auto rows =
        released([&] { return geo::clockwise_bearing_unit_vector_rows(origins, destinations, backend); });
    // Each row costs 3 units: a pair tuple and two floats.
    return list_of_rows(rows, 3, pair_tuple);
}

Ref geo_initial_bearing_unit_vector_rows_latlng_value(Call& c) {
    const Points origins = c.pairs(0), destinations = c.pairs(1);
    const std::string backend = c.str_or(2, "cpu");
    const auto rows = released(
        [&] { return geo::initial_bearing_unit_vector_rows_latlng(origins, destinations, backend); });
    return list_of_rows(rows, 3, pair_tuple);
}

Ref geo_radial_anchor_distances_value(Call& c) {
    const double x = c.f64(0), y = c.f64(1);
    const Points anchors = c.pairs(2);
    const std::string backend = c.str_or(3, "cpu");
    // This takes a whole anchor list, yet it is not released: the distances are computed with the
    // lock held.
    return to_py(geo::radial_anchor_distances({x, y}, anchors, backend));
}

Ref geo_rbf_anchor_features_value(Call& c) {
    const double x = c.f64(0), y = c.f64(1);
    const Points anchors = c.pairs(2);
    const double length_scale = c.f64(3);
    const std::string backend = c.str_or(4, "cpu");
    // Like the distances, these features are computed with the lock held.
    return to_py(geo::rbf_anchor_features({x, y}, anchors, length_scale, backend));
}

Ref geo_radial_anchor_distance_rows_value(Call& c) {
    const Points points = c.pairs(0), anchors = c.pairs(1);
    const std::string backend = c.str_or(2, "cpu");
    // The distances run released, and float_rows then builds the nested lists under the lock.
    return float_rows(released([&] { return geo::radial_anchor_distance_rows(points, anchors, backend); }));
}

Ref geo_rbf_anchor_feature_rows_value(Call& c) {
    const Points points = c.pairs(0), anchors = c.pairs(1);
    const double length_scale = c.f64(2);
    const std::string backend = c.str_or(3, "cpu");
    return float_rows(
        released([&] { return geo::rbf_anchor_feature_rows(points, anchors, length_scale, backend); }));
}

Ref geo_local_frame_feature_rows_value(Call& c) {
    const Points points = c.pairs(0);
    // Every point uses the same origin and axis.
    const Point origin = c.pair(1), axis = c.pair(2);
    const std::string backend = c.str_or(3, "cpu");
    const auto rows = released([&] { return geo::local_frame_feature_rows(points, origin, axis, backend); });
    // These rows are plain arrays rather than optionals, so each becomes a two-tuple with no None
    // case.
    return list_of_rows(rows, 3,
                        [](const std::array<double, 2>& row) { return float_tuple({row[0], row[1]}); });
}

} // namespace

// Every entry in this file uses the geo-core converter. Defaults shown in the text, such as
// backend="cpu", match the str_or defaults in the bodies.
const Entry geo_clockwise_bearing_unit_vector_value_entry =
    def<"geo_clockwise_bearing_unit_vector_value(origin_x, origin_y, destination_x, destination_y)",
        geo_clockwise_bearing_unit_vector_value, py_err_from_geo_core_error>();
const Entry geo_initial_bearing_unit_vector_latlng_value_entry =
    def<"geo_initial_bearing_unit_vector_latlng_value(origin_latitude, origin_longitude, "
        "destination_latitude, destination_longitude)",
        geo_initial_bearing_unit_vector_latlng_value, py_err_from_geo_core_error>();
const Entry geo_route_feature_vector_value_entry =
    def<"geo_route_feature_vector_value(origin_x, origin_y, destination_x, destination_y)",
        geo_route_feature_vector_value, py_err_from_geo_core_error>();
const Entry geo_radial_anchor_distances_value_entry =
    def<"geo_radial_anchor_distances_value(point_x, point_y, anchors, backend=\"cpu\")",
        geo_radial_anchor_distances_value, py_err_from_geo_core_error>();
const Entry geo_route_feature_rows_value_entry =
    def<"geo_route_feature_rows_value(origins, destinations, backend=\"cpu\")", geo_route_feature_rows_value,
        py_err_from_geo_core_error>();
const Entry geo_clockwise_bearing_unit_vector_rows_value_entry =
    def<"geo_clockwise_bearing_unit_vector_rows_value(origins, destinations, backend=\"cpu\")",
        geo_clockwise_bearing_unit_vector_rows_value, py_err_from_geo_core_error>();
const Entry geo_initial_bearing_unit_vector_rows_latlng_value_entry =
    def<"geo_initial_bearing_unit_vector_rows_latlng_value(origins, destinations, backend=\"cpu\")",
        geo_initial_bearing_unit_vector_rows_latlng_value, py_err_from_geo_core_error>();
const Entry geo_rbf_anchor_features_value_entry =
    def<"geo_rbf_anchor_features_value(point_x, point_y, anchors, length_scale, backend=\"cpu\")",
        geo_rbf_anchor_features_value, py_err_from_geo_core_error>();
const Entry geo_radial_anchor_distance_rows_value_entry =
    def<"geo_radial_anchor_distance_rows_value(points, anchors, backend=\"cpu\")",
        geo_radial_anchor_distance_rows_value, py_err_from_geo_core_error>();
const Entry geo_rbf_anchor_feature_rows_value_entry =
    def<"geo_rbf_anchor_feature_rows_value(points, anchors, length_scale, backend=\"cpu\")",
        geo_rbf_anchor_feature_rows_value, py_err_from_geo_core_error>();
// axis_east and axis_north are passed to local_frame_features as the two components of the axis.
const Entry geo_local_frame_features_value_entry =
    def<"geo_local_frame_features_value(point_x, point_y, origin_x, origin_y, axis_east, axis_north)",
        geo_local_frame_features_value, py_err_from_geo_core_error>();
const Entry geo_local_frame_feature_rows_value_entry =
    def<"geo_local_frame_feature_rows_value(points, origin, axis, backend=\"cpu\")",
        geo_local_frame_feature_rows_value, py_err_from_geo_core_error>();

} // namespace zandrel::py
