// Every method runs with the interpreter lock held: the work is one pass over a small record.
#include "py/geo/geo_indexes.h"

#include "py/frame/convert.h"
#include "py/frame/interrupt.h"

namespace zandrel::py {
namespace {

// The methods every geo value class shares: len, to_json and from_json over its record.
template <class T> Ref value_len(Call& c) {
    // The branch is chosen at compile time from what the record offers. A size() member wins
    // first, then a timestamps member, and otherwise entity_ids is counted. A record that has both
    // size() and timestamps is therefore counted through size().
    auto self = self_ref<T>(c);
    if constexpr (requires { self->record.size(); })
        return to_py(static_cast<std::uint64_t>(self->record.size()));
    else if constexpr (requires { self->record.timestamps; })
        return to_py(static_cast<std::uint64_t>(self->record.timestamps.size()));
    else
        return to_py(static_cast<std::uint64_t>(self->record.entity_ids.size()));
}

template <class T> Ref value_to_json(Call& c) {
    auto self = self_ref<T>(c);
    // The string from to_json() is a temporary that lives until the end of this full expression,
    // so the string_view stays valid while to_py converts it.
    return to_py(std::string_view(self->record.to_json()));
}

template <class T> Ref value_from_json(Call& c) {
    // The signature has no $self, so the JSON text is argument 0. decltype(T::record) names the
    // record type whose from_json parses it, and any parse error goes through the entry's
    // converter.
    const std::string text = c.str(0);
    return new_object<T>(T{decltype(T::record)::from_json(text)});
}

Ref coordinate_matrix_new(Call& c) {
    // Arguments are read in signature order. x and y are moved into create, so the columns are not
    // copied a second time.
    std::vector<double> x = c.f64s(0), y = c.f64s(1);
    std::optional<std::string> crs = c.opt_str(2), id_col = c.opt_str(3);
    return new_object<CoordinateMatrixObject>(
        c.type(), CoordinateMatrixObject{geo::CoordinateMatrix::create(std::move(x), std::move(y),
                                                                       std::move(crs), std::move(id_col))});
}

Ref time_index_new(Call& c) {
    const std::vector<std::string> texts = c.strs(0);
    std::optional<std::string> frequency = c.opt_str(1), timezone = c.opt_str(2);
    // The timestamp texts are parsed by TimeIndex::create. Frequency and timezone stay empty
    // optionals when not given.
    return new_object<TimeIndexObject>(
        c.type(), TimeIndexObject{geo::TimeIndex::create(texts, std::move(frequency), std::move(timezone))});
}

Ref time_index_timestamps(Call& c) {
    auto self = self_ref<TimeIndexObject>(c);
    return to_py(self->record.timestamp_strings());
}

Ref panel_index_new(Call& c) {
    std::vector<std::string> ids = c.strs(0);
    std::optional<geo::TimeIndex> time;
    // The TimeIndex record is copied out of the argument object into the optional and then moved
    // into create. The panel owns its time index and does not share the argument's.
    if (c.given(1)) time = object_arg<TimeIndexObject>(c, 1)->record;
    return new_object<PanelIndexObject>(
        c.type(), PanelIndexObject{geo::PanelIndex::create(std::move(ids), std::move(time))});
}

Ref manifest_hash(Call& c) {
    auto self = self_ref<SplitManifestObject>(c);
    return to_py(std::string_view(self->record.hash()));
}

Ref manifest_folds(Call& c) {
    auto self = self_ref<SplitManifestObject>(c);
    const std::vector<geo::SplitFold>& folds = self->record.folds;
    // The list is allocated at its final length and each slot is filled exactly once. If an
    // exception stops the loop, the unfilled slots stay NULL, and Python's list deallocation skips
    // those.
    Ref list = Ref::steal(check(PyList_New(static_cast<Py_ssize_t>(folds.size()))));
    OutputBudget budget; // a manifest may hold as many folds as rows, each listing every row
    for (std::size_t k = 0; k < folds.size(); ++k) {
        // The charge is one unit for the fold plus one per train and test index, which roughly
        // counts the Python objects this fold creates. For example, a fold with 80 train and 20
        // test rows spends 101. The charge is made before the objects are built.
        budget.spend(1 + folds[k].train_indices.size() + folds[k].test_indices.size());
        Ref id = to_py(std::string_view(folds[k].fold_id));
        Ref train = to_py(folds[k].train_indices), test = to_py(folds[k].test_indices);
        // tuple_of receives borrowed pointers while id, train and test still own their references.
        // release() hands the tuple's own reference to the list slot, which PyList_SET_ITEM
        // steals.
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(k),
                        tuple_of({id.get(), train.get(), test.get()}).release());
    }
    return list;
}

// Every entry in this file shares this converter, so geo core errors surface as the same Python
// exceptions for every class.
constexpr ErrorConverter kGeo = py_err_from_geo_core_error;

const Entry coordinate_matrix_constructor =
    constructor<"CoordinateMatrix(x, y, crs=None, id_col=None)", coordinate_matrix_new, kGeo>();
const Entry coordinate_matrix_entries[] = {
    def<"len($self)", value_len<CoordinateMatrixObject>, kGeo>(),
    def<"to_json($self)", value_to_json<CoordinateMatrixObject>, kGeo>(),
    def<"from_json(value)", value_from_json<CoordinateMatrixObject>, kGeo>(),
};

const Entry time_index_constructor =
    constructor<"TimeIndex(timestamps, frequency=None, timezone=None)", time_index_new, kGeo>();
const Entry time_index_entries[] = {
    def<"len($self)", value_len<TimeIndexObject>, kGeo>(),
    def<"timestamps($self)", time_index_timestamps, kGeo>(),
    def<"to_json($self)", value_to_json<TimeIndexObject>, kGeo>(),
    def<"from_json(value)", value_from_json<TimeIndexObject>, kGeo>(),
};

const Entry panel_index_constructor =
    constructor<"PanelIndex(entity_ids, time=None)", panel_index_new, kGeo>();
const Entry panel_index_entries[] = {
    def<"len($self)", value_len<PanelIndexObject>, kGeo>(),
    def<"to_json($self)", value_to_json<PanelIndexObject>, kGeo>(),
    def<"from_json(value)", value_from_json<PanelIndexObject>, kGeo>(),
};

// No constructor entry exists for SplitManifest. In this code a manifest is made by the split
// functions or by from_json.
const Entry split_manifest_entries[] = {
    def<"hash($self)", manifest_hash, kGeo>(),
    def<"folds($self)", manifest_folds, kGeo>(),
    def<"to_json($self)", value_to_json<SplitManifestObject>, kGeo>(),
    def<"from_json(value)", value_from_json<SplitManifestObject>, kGeo>(),
};

} // namespace

const ClassDef CoordinateMatrixObject::python{"CoordinateMatrix", &coordinate_matrix_constructor,
                                              coordinate_matrix_entries};
const ClassDef TimeIndexObject::python{"TimeIndex", &time_index_constructor, time_index_entries};
const ClassDef PanelIndexObject::python{"PanelIndex", &panel_index_constructor, panel_index_entries};
// A null constructor slot gives SplitManifest no constructor from Python.
const ClassDef SplitManifestObject::python{"SplitManifest", nullptr, split_manifest_entries};

} // namespace zandrel::py
