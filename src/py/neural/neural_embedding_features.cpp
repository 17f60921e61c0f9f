// NeuralEmbeddingFeatures' constructor, training, lookups, artifact file and settings. Arrays are copied with
// the interpreter lock held; training, lookups and file work run without it through run_neural.
#include "py/neural/neural_embedding_features.h"

#include "neural/error.h"
#include "neural/graph/graphsage_artifact.h"
#include "py/frame/convert.h"
#include "py/frame/interrupt.h"
#include "py/frame/numpy.h"
#include "py/neural/neural_support.h"

#include <cmath>
#include <utility>

namespace zandrel::py {
namespace {

using Self = NeuralEmbeddingFeaturesObject;
namespace nn = zandrel::neural;

// The name given to every EmbeddingMatrix that lookup builds.
constexpr const char* kMatrixName = "neural_embedding";

// All arguments are converted before any check runs. The checks then run in order: dim, then
// support_prior_strength, then the fallback name. With dim=0 and a bad fallback name, the dim
// error is raised. The backend text is stored without a check here.
Ref features_new(Call& c) {
    Self self;
    self.dim = c.u64(0);
    const std::string fallback = c.str_or(1, "global_mean_vector");
    if (c.given(2)) self.random_state = c.i64(2);
    // parent_resolution stays unset when not given, and parse_embedding_fallback receives it in
    // that state.
    if (c.given(3)) self.parent_resolution = c.convert(3, to_u8);
    self.support_prior_strength = c.f64_or(4, 1.0);
    self.backend = c.str_or(5, "cpu");
    if (self.dim == 0) throw value_error("dim must be positive");
    // isfinite rejects NaN and the infinities, and the > 0.0 test rejects zero and negatives. For
    // example, 0.0 fails, and so does inf.
    if (!std::isfinite(self.support_prior_strength) || !(self.support_prior_strength > 0.0))
        throw value_error("support_prior_strength must be positive and finite");
    self.fallback = parse_embedding_fallback(fallback, self.parent_resolution);
    return new_object<Self>(c.type(), std::move(self));
}

// The training arguments: both arrays converted first (each TypeError names its argument), then copied,
// the targets narrowed to f32.
struct Samples {
    // One entry per sample, in array order.
    std::vector<std::uint64_t> ids;
    // The targets are narrowed from the f64 array.
    std::vector<float> targets;
};

Samples samples_arg(const Call& c) {
    const ArrayRef ids = array_arg(c, 0, ElementType::UInt64, 1);
    const ArrayRef target = array_arg(c, 1, ElementType::Float64, 1);
    Samples samples;
    samples.ids = contiguous_u64_values(ids);
    const std::vector<double> wide = contiguous_values(target);
    // Each double is converted to the nearest float. The two array lengths are not compared here.
    samples.targets.assign(wide.begin(), wide.end());
    return samples;
}

// A signed random_state is cast to uint64, so -1 becomes 18446744073709551615. When no
// random_state was given, the seed stays empty.
nn::EmbeddingTable train(const Self& self, const Samples& samples) {
    std::optional<std::uint64_t> seed;
    if (self.random_state) seed = static_cast<std::uint64_t>(*self.random_state);
    return nn::train_embedding_table(self.dim, samples.ids, samples.targets, self.support_prior_strength,
                                     self.fallback, seed, self.backend);
}

// One list of dim floats per looked-up id.
Ref matrix_result(nn::EmbeddingMatrix matrix) {
    // Rows come from the matrix's row count and columns from its dim. For example, 3 ids with dim
    // 4 give 3 rows of 4 values.
    nn::Matrix rows;
    rows.rows = matrix.row_count();
    rows.cols = static_cast<std::size_t>(matrix.dim);
    rows.values = std::move(matrix.values);
    return float_rows_result(rows);
}

// The table's dim, not the object's, sets the width of the matrix.
nn::EmbeddingMatrix lookup(const nn::EmbeddingTable& table, const std::vector<std::uint64_t>& ids) {
    return nn::EmbeddingMatrix::create(kMatrixName, nn::lookup_vectors(table, ids), table.dim());
}

// The arrays are converted and copied with the lock held, then training runs without it. The new
// table replaces the old one only after training returns, so a failed fit leaves the previous
// table in place.
Ref fit(Call& c) {
    auto self = self_mut<Self>(c);
    Samples samples = samples_arg(c);
    const Self& config = *self;
    nn::EmbeddingTable table =
        run_neural([&](const Samples& s) { return train(config, s); }, std::move(samples));
    self->table = std::move(table);
    return none();
}

// The training ids are looked up against the table just fitted, inside the same released run. The
// returned rows therefore follow the ids as given.
Ref fit_transform(Call& c) {
    auto self = self_mut<Self>(c);
    Samples samples = samples_arg(c);
    const Self& config = *self;
    auto [table, matrix] = run_neural(
        [&](const Samples& s) {
            nn::EmbeddingTable fitted = train(config, s);
            nn::EmbeddingMatrix vectors = lookup(fitted, s.ids);
            return std::pair<nn::EmbeddingTable, nn::EmbeddingMatrix>(std::move(fitted), std::move(vectors));
        },
        std::move(samples));
    self->table = std::move(table);
    return matrix_result(std::move(matrix));
}

// The message starts with the method name, as in "transform called before fit or load".
[[noreturn]] void unfitted(const char* method) {
    throw runtime_error(std::string(method) + " called before fit or load");
}

// The array is checked before the fitted state, so a wrong-typed argument raises its TypeError
// even on an unfitted object.
Ref transform(Call& c) {
    auto self = self_ref<Self>(c);
    const ArrayRef array = array_arg(c, 0, ElementType::UInt64, 1);
    if (!self->table) unfitted("transform");
    std::vector<std::uint64_t> ids = contiguous_u64_values(array);
    const nn::EmbeddingTable& table = *self->table;
    return matrix_result(run_neural(
        [&](const std::vector<std::uint64_t>& wanted) { return lookup(table, wanted); }, std::move(ids)));
}

// The path is checked for embedded NUL before the fitted state. The artifact takes dim from the
// object and the rows and fallback from the table.
Ref export_artifact(Call& c) {
    auto self = self_ref<Self>(c);
    std::string path = refuse_embedded_nul(c.str(0));
    if (!self->table) unfitted("export");
    const nn::EmbeddingTable& table = *self->table;
    const std::uint64_t dim = self->dim;
    run_neural(
        [&](const std::string& p) {
            nn::EmbeddingTableArtifact::create(dim, table.rows(), table.fallback()).write_json_file(p);
        },
        std::move(path));
    return none();
}

// This class method builds a new object from the file alone. dim and fallback come from the loaded
// table. parent_resolution is set only for a parent-cell fallback. random_state,
// support_prior_strength and backend keep the struct defaults: None, 1.0 and "cpu".
Ref from_artifact(Call& c) {
    std::string path = refuse_embedded_nul(c.str(0));
    nn::EmbeddingTable table = run_neural(
        [](const std::string& p) {
            return nn::EmbeddingTable::from_artifact(
                nn::embedding_artifact_from_json(nn::read_artifact_text(p)));
        },
        std::move(path));
    Self self;
    self.dim = table.dim();
    self.fallback = table.fallback();
    if (const auto* parent = std::get_if<nn::ParentCellFallback>(&self.fallback))
        self.parent_resolution = parent->parent_resolution;
    self.table = std::move(table);
    return new_object<Self>(c.type(), std::move(self));
}

// Returns one (id, values) tuple per table row, built with the lock held.
Ref artifact_rows(Call& c) {
    auto self = self_ref<Self>(c);
    if (!self->table) unfitted("artifact_rows");
    const std::vector<nn::EmbeddingRow>& rows = self->table->rows();
    Ref list = Ref::steal(check(PyList_New(static_cast<Py_ssize_t>(rows.size()))));
    OutputBudget budget; // built with the lock held
    for (std::size_t r = 0; r < rows.size(); ++r) {
        // Each row costs its values plus 2, for the id and the tuple. With dim 8, that is 10 per
        // row.
        budget.spend(rows[r].values.size() + 2);
        Ref id = to_py(rows[r].id);
        Ref values = float_list_result(rows[r].values);
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(r),
                        check(PyTuple_Pack(2, id.get(), values.get())));
    }
    return list;
}

// ---- read-only settings

template <class F> Ref read(Call& c, F&& get) {
    auto self = self_ref<Self>(c);
    return get(*self);
}

Ref p_dim(Call& c) {
    return read(c, [](const Self& s) { return to_py(s.dim); });
}
Ref p_fallback(Call& c) {
    return read(c, [](const Self& s) { return to_py(nn::fallback_name(s.fallback)); });
}
Ref p_random_state(Call& c) {
    // None when random_state was not given, and None after from_artifact.
    return read(c, [](const Self& s) { return s.random_state ? to_py(*s.random_state) : none(); });
}
Ref p_parent_resolution(Call& c) {
    return read(c, [](const Self& s) {
        return s.parent_resolution ? to_py(static_cast<std::uint64_t>(*s.parent_resolution)) : none();
    });
}
Ref p_support_prior_strength(Call& c) {
    return read(c, [](const Self& s) { return to_py(s.support_prior_strength); });
}
// True after fit, fit_transform or from_artifact.
Ref p_is_fitted(Call& c) {
    return read(c, [](const Self& s) { return to_py_bool(s.table.has_value()); });
}

const Entry features_constructor =
    constructor<"NeuralEmbeddingFeatures(dim, fallback=\"global_mean_vector\", random_state=None, "
                "parent_resolution=None, support_prior_strength=1.0, backend=\"cpu\")",
                features_new, py_err_from_neural_error>();

// export_artifact is exposed as "export", and from_artifact as a class method.
const Entry features_entries[] = {
    def<"fit($self, ids, target)", fit, py_err_from_neural_error>(),
    def<"fit_transform($self, ids, target)", fit_transform, py_err_from_neural_error>(),
    def<"transform($self, ids)", transform, py_err_from_neural_error>(),
    def<"export($self, path)", export_artifact, py_err_from_neural_error>(),
    def<"from_artifact($cls, path)", from_artifact, py_err_from_neural_error>(),
    def<"artifact_rows($self)", artifact_rows, py_err_from_neural_error>(),
    readonly<"dim", p_dim>(),
    readonly<"fallback", p_fallback>(),
    readonly<"random_state", p_random_state>(),
    readonly<"parent_resolution", p_parent_resolution>(),
    readonly<"support_prior_strength", p_support_prior_strength>(),
    readonly<"is_fitted", p_is_fitted>(),
};

} // namespace

const ClassDef NeuralEmbeddingFeaturesObject::python{"NeuralEmbeddingFeatures", &features_constructor,
                                                     features_entries};

} // namespace zandrel::py
