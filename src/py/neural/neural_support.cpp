/*
 * Converts Python arguments into the neural layer's inputs, turns its results back into Python
 * objects, and maps neural errors to Python exceptions. Each sequence reader runs inside
 * Call::convert with a lambda that reserves from the checked sequence size and then walks the
 * items one by one. Float rows try a direct read of a C-ordered float64 NumPy matrix first and
 * fall back to the generic nested walk. The settings readers fill a config from a fixed run of
 * argument positions and fall back to a default when an argument is absent.
 */
#include "py/neural/neural_support.h"

#include "accelerator/backend.h"
#include "accelerator/error.h"
#include "neural/error.h"
#include "py/frame/bulk.h"
#include "py/frame/convert.h"
#include "py/frame/numpy.h"

#include <string>

namespace zandrel::py {

// The dynamic type is checked first, so accelerator errors keep their own converter. Every other
// error becomes a deferred ValueError carrying the error's message.
PythonError py_err_from_neural_error(const zandrel::Error& error) {
    if (dynamic_cast<const accelerator::AcceleratorError*>(&error) != nullptr)
        return py_err_from_accelerator_error(error);
    return PythonError::deferred(ExcClass::Value, error.message());
}

// A non-tuple item is a type mismatch. A tuple of any other length is a ValueError that names the
// length: for example, (1, 2, 3) reports "tuple of length 3".
std::vector<std::pair<std::uint64_t, std::uint64_t>> edge_pairs_arg(const Call& call, std::size_t i) {
    return call.convert(i, [](PyObject* sequence) {
        std::vector<std::pair<std::uint64_t, std::uint64_t>> edges;
        // Reserving from the checked size lets the per-item loop append without reallocating.
        edges.reserve(static_cast<std::size_t>(checked_sequence_size(sequence)));
        for_each_item(sequence, [&](PyObject* item) {
            if (!PyTuple_Check(item)) throw PythonError::type_mismatch(item, "PyTuple");
            const Py_ssize_t size = PyTuple_GET_SIZE(item);
            if (size != 2)
                throw value_error("expected tuple of length 2, but got tuple of length " +
                                  std::to_string(size));
            // Both ends go through to_u64, and a conversion failure propagates out of convert.
            edges.emplace_back(to_u64(PyTuple_GET_ITEM(item, 0)), to_u64(PyTuple_GET_ITEM(item, 1)));
        });
        return edges;
    });
}

// An absent or None name passes nullopt, so select_backend_for_operations chooses the backend
// itself.
accelerator::BackendSelection graphsage_backend_arg(const Call& c, std::size_t i, bool pair_scoring) {
    const std::optional<std::string> backend = c.opt_str(i);
    // The operation list is copied into a vector so that PairScoring can be appended. Link
    // predictors ask for it, so the chosen backend must also support scoring pairs.
    std::vector<accelerator::AcceleratorOperation> operations(neural::graphsage_operations().begin(),
                                                              neural::graphsage_operations().end());
    if (pair_scoring) operations.push_back(accelerator::AcceleratorOperation::PairScoring);
    return accelerator::select_backend_for_operations(
        backend ? std::optional<std::string_view>(*backend) : std::nullopt, operations);
}

// The settings take seven positions, from first to first + 6. The two float settings fall back to
// literal defaults and are narrowed from double to float.
neural::GraphSageConfig graphsage_settings_arg(const Call& c, std::size_t first) {
    neural::GraphSageConfig config;
    // hidden_dims is replaced only when the argument is given, so None keeps the config's own
    // value.
    if (c.given(first)) config.hidden_dims = c.u64s(first);
    config.epochs = c.u64_or(first + 1, config.epochs);
    config.learning_rate = static_cast<float>(c.f64_or(first + 2, 0.05));
    config.negative_samples = c.u64_or(first + 3, config.negative_samples);
    config.seed = c.u64_or(first + 4, config.seed);
    config.add_self_loop = c.boolean_or(first + 5, config.add_self_loop);
    config.l2_regularization = static_cast<float>(c.f64_or(first + 6, 1e-5));
    return config;
}

// The settings take thirteen positions, with normalize at first + 12, so callers continue at first
// + 13.
neural::Node2VecConfig node2vec_settings_arg(const Call& c, std::size_t first) {
    neural::Node2VecConfig config;
    config.dim = c.u64_or(first, config.dim);
    config.walk_length = c.u64_or(first + 1, config.walk_length);
    config.walks_per_node = c.u64_or(first + 2, config.walks_per_node);
    config.window_size = c.u64_or(first + 3, config.window_size);
    config.epochs = c.u64_or(first + 4, config.epochs);
    config.learning_rate = static_cast<float>(c.f64_or(first + 5, 0.025));
    config.min_learning_rate = static_cast<float>(c.f64_or(first + 6, 0.0001));
    config.negative_samples = c.u64_or(first + 7, config.negative_samples);
    config.p = static_cast<float>(c.f64_or(first + 8, 1.0));
    config.q = static_cast<float>(c.f64_or(first + 9, 1.0));
    config.seed = c.u64_or(first + 10, config.seed);
    config.l2_regularization = static_cast<float>(c.f64_or(first + 11, 0.0));
    config.normalize = c.boolean_or(first + 12, config.normalize);
    return config;
}

// Names are checked in order, and only parent_cell needs a resolution. For example,
// ("parent_cell", nullopt) throws, while ("zero_vector", 7) ignores the 7.
neural::ArtifactFallbackKind parse_embedding_fallback(std::string_view name,
                                                      std::optional<std::uint8_t> resolution) {
    if (name == "zero_vector") return neural::ZeroVectorFallback{};
    if (name == "global_mean_vector") return neural::GlobalMeanVectorFallback{};
    if (name != "parent_cell")
        throw value_error("fallback must be one of zero_vector, global_mean_vector, parent_cell");
    if (!resolution) throw value_error("parent_resolution is required for parent_cell");
    return neural::ParentCellFallback{*resolution};
}

// fixed_tuple_items supplies each item's three elements, which are converted as source, target,
// relation.
std::vector<std::array<std::uint64_t, 3>> edge_triples_arg(const Call& call, std::size_t i) {
    return call.convert(i, [](PyObject* sequence) {
        std::vector<std::array<std::uint64_t, 3>> edges;
        edges.reserve(static_cast<std::size_t>(checked_sequence_size(sequence)));
        for_each_item(sequence, [&](PyObject* item) {
            PyObject* const* t = fixed_tuple_items(item, 3);
            edges.push_back({to_u64(t[0]), to_u64(t[1]), to_u64(t[2])});
        });
        return edges;
    });
}

// Source and target convert first, in tuple order, and then the weight as a double.
std::vector<neural::deep::WeightedEdge> weighted_edges_arg(const Call& call, std::size_t i) {
    return call.convert(i, [](PyObject* sequence) {
        std::vector<neural::deep::WeightedEdge> edges;
        edges.reserve(static_cast<std::size_t>(checked_sequence_size(sequence)));
        for_each_item(sequence, [&](PyObject* item) {
            PyObject* const* t = fixed_tuple_items(item, 3);
            const std::uint64_t source = to_u64(t[0]);
            const std::uint64_t target = to_u64(t[1]);
            edges.push_back({source, target, to_f64(t[2])});
        });
        return edges;
    });
}

namespace {

// A C-ordered float64 matrix is read in place; every value is the float conversion of its element, as the
// sequence protocol would give.
bool read_float64_matrix(PyObject* object, neural::FloatRows& rows) {
    // Lists and tuples go straight to the sequence path. An object that to_array cannot view as a
    // two-dimensional float64 array also returns false, because its PythonError is caught and the
    // caller then reads element by element.
    if (PyList_Check(object) || PyTuple_Check(object)) return false;
    ArrayRef array;
    try {
        array = to_array(object, ElementType::Float64, 2);
    } catch (PythonError&) {
        return false;
    }
    // A non-contiguous array falls back, because the flat index r * cols + c is valid only for C
    // order.
    if (!array.c_contiguous) return false;
    const double* data = static_cast<const double*>(array.data);
    rows.values.resize(array.rows * array.cols);
    // There are rows + 1 offsets: a 2 by 3 matrix gets 0, 3, 6.
    rows.offsets.resize(array.rows + 1);
    for (std::size_t r = 0; r <= array.rows; ++r)
        rows.offsets[r] = r * array.cols;
    InterruptBudget budget; // copied with the lock held
    for (std::size_t r = 0; r < array.rows; ++r) {
        // The budget is charged cols + 1 per row, so even a zero-column row costs one unit.
        budget.spend(array.cols + 1);
        for (std::size_t k = r * array.cols; k < (r + 1) * array.cols; ++k)
            rows.values[k] = static_cast<float>(data[k]);
    }
    return true;
}

} // namespace

neural::FloatRows float_rows_arg(const Call& call, std::size_t i) {
    return call.convert(i, [](PyObject* sequence) {
        neural::FloatRows rows;
        // When the fast path succeeds it returns at once; otherwise rows is still untouched and
        // the generic walk fills it.
        if (read_float64_matrix(sequence, rows)) return rows;
        rows.offsets.reserve(static_cast<std::size_t>(checked_sequence_size(sequence)) + 1);
        for_each_item(sequence, [&](PyObject* row) {
            for_each_item(row,
                          [&](PyObject* value) { rows.values.push_back(static_cast<float>(to_f64(value))); });
            // Each row appends the running value count as its end. For [[1, 2], [3]] that appends
            // 2 and then 3, and rows of unequal length are accepted.
            rows.offsets.push_back(rows.values.size());
        });
        return rows;
    });
}

Ref float_rows_result(const neural::Matrix& rows) {
    return float_row_lists(rows.values.data(), rows.rows, rows.cols);
}

Ref float_list_result(const std::vector<float>& values) {
    return float_list(std::span<const float>(values));
}

// An absent or None argument gives nullopt. Otherwise each double is narrowed to float.
std::optional<std::vector<float>> opt_float_list_arg(const Call& call, std::size_t i) {
    std::optional<std::vector<double>> values = call.opt_f64s(i);
    if (!values) return std::nullopt;
    return std::vector<float>(values->begin(), values->end());
}

} // namespace zandrel::py
