// GraphTemporalFrame.from_numpy and its getters. Everything runs on the calling thread with the interpreter
// lock held: the inputs are copied once and checked in the frame's fixed order.
#include "py/graph/graph_temporal_frame.h"

#include "py/frame/convert.h"
#include "py/frame/numpy.h"
#include "py/graph/spatio_temporal_error.h"

#include <optional>

namespace zandrel::py {
namespace {

using Self = GraphTemporalFrameObject;
using Rows = std::vector<std::vector<double>>;
using Masks = std::vector<std::vector<bool>>;
using Cube = std::vector<std::vector<std::vector<double>>>;

// Returns nullopt when argument i is omitted; otherwise array_arg checks the element type and the
// dimension count.
std::optional<ArrayRef> opt_array(const Call& c, std::size_t i, ElementType element, int ndim) {
    if (!c.given(i)) return std::nullopt;
    return array_arg(c, i, element, ndim);
}

// numpy_bool_matrix_to_rows gives byte rows, and each row is widened into a vector<bool>, nonzero
// becoming true.
Masks mask_rows(ArrayRef array, std::string_view name) {
    Masks rows;
    InterruptBudget budget; // copied with the lock held
    for (const std::vector<std::uint8_t>& row : numpy_bool_matrix_to_rows(std::move(array), name)) {
        // Each row is charged at its length plus 16, so even empty rows spend budget.
        budget.spend(row.size() + 16);
        rows.emplace_back(row.begin(), row.end());
    }
    return rows;
}

// [time, node, feature] in logical index order.
Cube covariate_slices(const ArrayRef& array) {
    // The values come as one flat run read in time, then node, then feature order; row (t, n)
    // starts at (t * nodes + n) * features, so for shape (2, 3, 4) row (1, 2) starts at (1 * 3 +
    // 2) * 4 = 20.
    const std::vector<double> values = contiguous_values(array);
    const std::size_t times = array.shape[0], nodes = array.shape[1], features = array.shape[2];
    // One row per node for each time step; each row is filled below with exactly features values.
    Cube cube(times, Rows(nodes));
    const double* next = values.data();
    InterruptBudget budget; // copied with the lock held
    for (std::vector<std::vector<double>>& slice : cube)
        for (std::vector<double>& row : slice) {
            // Each row costs its feature count plus 16 against the budget.
            budget.spend(features + 16);
            row.assign(next, next + features);
            next += features;
        }
    return cube;
}

// A static method with no self: positions 0 to 13 follow the signature, and optional arguments
// stay empty when omitted.
Ref from_numpy(Call& c) {
    // Every argument converts first, in signature order; arrays are read afterwards.
    std::vector<std::string> node_ids = c.strs(0);
    std::vector<std::int64_t> timestamps = c.convert(1, to_i64s);
    // target must be a two-dimensional float64 array, checked here before any later argument is
    // converted.
    ArrayRef target = array_arg(c, 2, ElementType::Float64, 2);
    std::vector<std::uint64_t> indptr = c.u64s(3);
    std::vector<std::uint64_t> indices = c.u64s(4);
    std::vector<double> data = c.f64s(5);
    const std::uint64_t horizon = c.u64(6);
    std::string frequency = c.str(7);
    std::optional<ArrayRef> covariates = opt_array(c, 8, ElementType::Float64, 3);
    std::optional<std::vector<bool>> owner_mask;
    if (c.given(9)) owner_mask = c.convert(9, to_bools);
    std::optional<ArrayRef> target_mask = opt_array(c, 10, ElementType::Bool, 2);
    std::optional<ArrayRef> imputed_mask = opt_array(c, 11, ElementType::Bool, 2);
    std::optional<ArrayRef> target_weights = opt_array(c, 12, ElementType::Float64, 2);
    std::optional<std::vector<std::string>> covariate_roles;
    if (c.given(13)) covariate_roles = c.strs(13);

    // Arrays are copied into rows only after every argument has converted, so a conversion error
    // in a later argument comes before any copy.
    Rows target_rows = numpy_matrix_to_rows(std::move(target), "target");
    std::optional<Cube> covariate_values;
    // covariates were checked as three-dimensional above, so shape[0..2] exist in
    // covariate_slices.
    if (covariates) covariate_values = covariate_slices(*covariates);
    std::optional<Masks> target_mask_rows, imputed_mask_rows;
    // Each mask is converted only when it was given; an omitted mask stays nullopt all the way
    // into the frame.
    if (target_mask) target_mask_rows = mask_rows(std::move(*target_mask), "target_mask");
    if (imputed_mask) imputed_mask_rows = mask_rows(std::move(*imputed_mask), "imputed_mask");
    std::optional<Rows> weight_rows;
    if (target_weights) weight_rows = numpy_matrix_to_rows(std::move(*target_weights), "target_weights");

    // The graph is checked on its own first, so its failure comes before any frame check.
    st::CsrAdjacency adjacency =
        st::CsrAdjacency::make(std::move(indptr), std::move(indices), std::move(data), node_ids.size());
    // node_ids.size() was already read for the adjacency above, before node_ids is moved into the
    // frame here.
    st::GraphTemporalFrame frame = st::GraphTemporalFrame::make(
        std::move(node_ids), std::move(timestamps), std::move(target_rows), std::move(covariate_values),
        std::move(adjacency), horizon, std::move(frequency), std::move(owner_mask),
        std::move(target_mask_rows), std::move(imputed_mask_rows), std::move(weight_rows),
        std::move(covariate_roles));
    // Created with the base class type, with no c.type() argument.
    return new_object<Self>(Self{std::move(frame)});
}

// Getters read the stored frame with the lock held and convert a copy to Python values.
Ref node_ids(Call& c) {
    return to_py(self_ref<Self>(c)->frame.node_ids);
}

Ref horizon(Call& c) {
    return to_py(self_ref<Self>(c)->frame.horizon);
}

Ref frequency(Call& c) {
    return to_py(std::string_view(self_ref<Self>(c)->frame.frequency));
}

// from_numpy sits in the table with neither $self nor $cls, so it is callable on the class itself.
const Entry graph_temporal_frame_entries[] = {
    def<"from_numpy(node_ids, timestamps, target, indptr, indices, data, horizon, frequency, "
        "covariates=None, "
        "owner_mask=None, target_mask=None, imputed_mask=None, target_weights=None, covariate_roles=None)",
        from_numpy, py_err_from_spatio_temporal_error>(
        "Buffer-oriented constructor used by every Python graph-frame surface."),
    readonly<"node_ids", node_ids>(),
    readonly<"horizon", horizon>(),
    readonly<"frequency", frequency>(),
};

} // namespace

// With a null constructor there is no direct constructor; instances come only from from_numpy.
const ClassDef GraphTemporalFrameObject::python{"GraphTemporalFrame", nullptr, graph_temporal_frame_entries};

} // namespace zandrel::py
