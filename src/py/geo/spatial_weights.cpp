// GeoSpatialWeights and SpatialWeights. Every method runs with the interpreter lock held: the work is a
// single pass over the record.
#include "py/geo/spatial_weights.h"

#include "py/frame/convert.h"
#include "spatial_econ/weights.h"

namespace zandrel::py {
namespace {

using Geo = GeoSpatialWeightsObject;
using Econ = SpatialWeightsObject;

// An edge: a tuple of exactly (source, target, weight).
std::vector<geo::WeightedEdge> to_edges(PyObject* sequence) {
    // Wraps the weights record in two Python classes. GeoSpatialWeights is built from CSR arrays,
    // an edge list or JSON, and SpatialWeights is built from coordinate triplets for the
    // regressions. Construction converts every argument into plain vectors and hands them to a geo
    // or econ factory, which produces the record the object holds. The remaining methods take a
    // shared borrow and either query the record or, for row_normalize, return a new object. Errors
    // map through the geo-core mapper for the first class and the spatial-econ mapper for the
    // second.
    std::vector<geo::WeightedEdge> edges;
    // Reserving from the sequence length lets the vector fill without regrowth, one edge per item.
    edges.reserve(static_cast<std::size_t>(checked_sequence_size(sequence)));
    for_each_item(sequence, [&](PyObject* item) {
        PyObject* const* t = fixed_tuple_items(item, 3);
        geo::WeightedEdge e;
        e.source = to_u64(t[0]);
        e.target = to_u64(t[1]);
        e.weight = to_f64(t[2]);
        edges.push_back(e);
    });
    return edges;
}

Ref geo_new(Call& c) {
    const std::uint64_t n_nodes = c.u64(0);
    std::vector<std::uint64_t> indptr = c.u64s(1), indices = c.u64s(2);
    std::vector<double> data = c.f64s(3);
    std::optional<std::vector<std::string>> node_ids;
    // node_ids stays empty when omitted, so the record is created without names rather than with
    // an empty list.
    if (c.given(4)) node_ids = c.strs(4);
    const bool row_normalized = c.boolean_or(5, false);
    return new_object<Geo>(
        c.type(), Geo{geo::SpatialWeights::create(n_nodes, std::move(indptr), std::move(indices),
                                                  std::move(data), std::move(node_ids), row_normalized)});
}

Ref geo_from_edges(Call& c) {
    const std::uint64_t n_nodes = c.u64(0);
    // from_edges is a static method: it builds a new object from n_nodes, the converted edges and
    // the symmetric flag, with no self.
    const std::vector<geo::WeightedEdge> edges = c.convert(1, to_edges);
    const bool symmetric = c.boolean_or(2, false);
    return new_object<Geo>(Geo{geo::SpatialWeights::from_edges(n_nodes, edges, symmetric)});
}

Ref geo_is_symmetric(Call& c) {
    auto self = self_ref<Geo>(c);
    return to_py_bool(self->weights.is_symmetric(c.f64(0)));
}

Ref geo_row_normalize(Call& c) {
    auto self = self_ref<Geo>(c);
    // Returns a fresh object holding the normalised copy; self is only read through its shared
    // borrow and keeps its weights.
    return new_object<Geo>(Geo{self->weights.row_normalize()});
}

Ref geo_isolated_nodes(Call& c) {
    auto self = self_ref<Geo>(c);
    return to_py(self->weights.isolated_nodes());
}

Ref geo_to_json(Call& c) {
    auto self = self_ref<Geo>(c);
    return to_py(std::string_view(self->weights.to_json()));
}

Ref geo_from_json(Call& c) {
    const std::string text = c.str(0);
    return new_object<Geo>(Geo{geo::SpatialWeights::from_json(text)});
}

Ref econ_new(Call& c) {
    const std::uint64_t n_rows = c.u64(0), n_cols = c.u64(1);
    const std::vector<std::uint64_t> rows = c.u64s(2), cols = c.u64s(3);
    const std::vector<double> values = c.f64s(4);
    // Row standardisation defaults to on here, unlike GeoSpatialWeights, whose row_normalized
    // defaults to off.
    const bool row_standardize = c.boolean_or(5, true);
    return new_object<Econ>(c.type(), Econ{econ::spatial_weights_from_triplets(n_rows, n_cols, rows, cols,
                                                                               values, row_standardize)});
}

Ref econ_n_rows(Call& c) {
    auto self = self_ref<Econ>(c);
    // n_rows is a read-only attribute reporting the record's node count.
    return to_py(self->weights.n_nodes);
}

Ref econ_isolated_rows(Call& c) {
    auto self = self_ref<Econ>(c);
    // Isolated rows are the record's isolated nodes, given the regression-side name.
    return to_py(self->weights.isolated_nodes());
}

const Entry geo_constructor =
    constructor<"GeoSpatialWeights(n_nodes, indptr, indices, data, node_ids=None, row_normalized=False)",
                geo_new, py_err_from_geo_core_error>();

const Entry geo_entries[] = {
    def<"from_edges(n_nodes, edges, symmetric=False)", geo_from_edges, py_err_from_geo_core_error>(),
    def<"is_symmetric($self, tolerance)", geo_is_symmetric, py_err_from_geo_core_error>(),
    def<"row_normalize($self)", geo_row_normalize, py_err_from_geo_core_error>(),
    def<"isolated_nodes($self)", geo_isolated_nodes, py_err_from_geo_core_error>(),
    def<"to_json($self)", geo_to_json, py_err_from_geo_core_error>(),
    def<"from_json(value)", geo_from_json, py_err_from_geo_core_error>(),
};

const Entry econ_constructor =
    constructor<"SpatialWeights(n_rows, n_cols, rows, cols, values, row_standardize=True)", econ_new,
                py_err_from_spatial_econ_error>();

const Entry econ_entries[] = {
    readonly<"n_rows", econ_n_rows>(),
    def<"isolated_rows($self)", econ_isolated_rows, py_err_from_spatial_econ_error>(),
};

} // namespace

const ClassDef GeoSpatialWeightsObject::python{"GeoSpatialWeights", &geo_constructor, geo_entries};
const ClassDef SpatialWeightsObject::python{"SpatialWeights", &econ_constructor, econ_entries};

} // namespace zandrel::py
