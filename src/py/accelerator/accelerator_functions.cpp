// The accelerator's module functions: capability listing, self-test, workload decision and one function per
// kernel. Each converts its arguments, selects a backend for its operation, runs the kernel once with the
// interpreter lock released and returns new lists.
#include "py/accelerator/accelerator_functions.h"

#include <array>
#include <climits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "accelerator/backend.h"
#include "accelerator/kernels.h"
#include "accelerator/webgpu/native.h"
#include "base/quoted.h"
#include "core/booster/fit/graph_regularization.h"
#include "py/frame/bulk.h"
#include "py/frame/convert.h"
#include "py/frame/pool.h"
#include "json/value.h"
#include "json/writer.h"

namespace zandrel::py {

// The conversion's own error for an integer beyond a narrow unsigned type.
PythonError out_of_range() {
    // A fixed-message OverflowError, thrown by the narrowing readers when a value does not fit its
    // type.
    return PythonError::fixed(ExcClass::Overflow, "out of range integral type conversion attempted");
}

// Reads the argument as 64-bit integers and narrows each one: 4294967295 is kept, and 4294967296
// throws before any result is returned.
std::vector<std::uint32_t> u32s(const Call& c, std::size_t i) {
    const std::vector<std::uint64_t> wide = c.u64s(i);
    std::vector<std::uint32_t> out(wide.size());
    for (std::size_t k = 0; k < wide.size(); ++k) {
        if (wide[k] > UINT32_MAX) throw out_of_range();
        out[k] = static_cast<std::uint32_t>(wide[k]);
    }
    return out;
}

namespace {

namespace acc = zandrel::accelerator;
using acc::AcceleratorOperation;

// ---- arguments
// ---------------------------------------------------------------------------------------------

std::optional<std::string> backend_arg(const Call& c, std::size_t i) {
    return c.opt_str(i);
}

// Rounded to single precision.
std::vector<float> f32s(const Call& c, std::size_t i) {
    // The conversion runs inside c.convert for argument i; append_numbers fills the float list
    // from the Python object.
    return c.convert(i, [](PyObject* object) {
        std::vector<float> values;
        append_numbers(object, values);
        return values;
    });
}

// The same narrowing as u32s with an 8-bit limit: 255 is kept and 256 throws out_of_range.
std::vector<std::uint8_t> u8s(const Call& c, std::size_t i) {
    const std::vector<std::uint64_t> wide = c.u64s(i);
    std::vector<std::uint8_t> out(wide.size());
    for (std::size_t k = 0; k < wide.size(); ++k) {
        if (wide[k] > UINT8_MAX) throw out_of_range();
        out[k] = static_cast<std::uint8_t>(wide[k]);
    }
    return out;
}

// Rows held back to back with their offsets; rows may differ in length until the kernel checks them.
template <class T> struct Rows : NumberRows<T> {
    // The view refers to this object's values and offsets, so the Rows must outlive the kernel
    // call that uses it; each caller keeps it as a local until the result is converted.
    acc::RowSet<T> view() const { return acc::RowSet<T>{this->values, this->rows(), 0, this->offsets}; }
};

template <class T> Rows<T> rows_arg(const Call& c, std::size_t i) {
    // read_number_rows does the parsing; wrapping its result in Rows makes view() available.
    return c.convert(i, [](PyObject* object) { return Rows<T>{read_number_rows<T>(object)}; });
}

// Pairs are tuples of exactly two non-negative integers; a list item is refused (TypeError), a tuple of
// another length is the module's fixed-length tuple ValueError.
std::vector<acc::IndexPair> pairs_arg(const Call& c, std::size_t i) {
    return c.convert(i, [](PyObject* object) {
        std::vector<acc::IndexPair> pairs;
        for_each_item(object, [&](PyObject* item) {
            // fixed_tuple_items enforces the two-item tuple before either item is read; to_u64
            // then converts each index, keeping the pair's order.
            PyObject* const* t = fixed_tuple_items(item, 2);
            pairs.push_back({to_u64(t[0]), to_u64(t[1])});
        });
        return pairs;
    });
}

acc::BackendSelection select_for(const std::optional<std::string>& backend, AcceleratorOperation operation) {
    try {
        // The string_view points into *backend, which the caller's reference keeps alive for the
        // whole call. A selection error becomes a Python exception before any kernel runs.
        return acc::select_backend_for_operation(
            backend ? std::optional<std::string_view>(*backend) : std::nullopt, operation);
    } catch (const zandrel::Error& error) {
        throw py_err_from_accelerator_error(error);
    }
}

// Runs the kernel with the interpreter lock released; an accelerator error becomes ValueError "invalid
// argument: ".
template <class F> auto released(F&& job) {
    // Every wrapper that runs its kernel through this helper shares one error mapping, so kernel
    // errors all surface in the same ValueError form.
    return run_released(std::nullopt, std::forward<F>(job), py_err_from_accelerator_error);
}

// ---- results
// -----------------------------------------------------------------------------------------------

template <class T> Ref list_of(const std::vector<T>& values) {
    // Used for float and double results alike; the span only views the vector, which the caller
    // keeps alive across the call.
    return float_list(std::span<const T>(values));
}

// A list of `rows` row lists cut from a row-major block.
Ref row_lists(const std::vector<float>& flat, std::size_t rows, std::size_t width) {
    // Guards float_row_lists, which reads rows * width values from the pointer; a shorter kernel
    // result would otherwise be read past its end.
    if (flat.size() < rows * width) throw std::logic_error("kernel result is shorter than its rows");
    return float_row_lists(flat.data(), rows, width);
}

Ref tuple_steal(std::initializer_list<Ref*> items) {
    // If the tuple cannot be made, check raises while the items have not yet been released, so
    // each Ref still owns its object.
    Ref tuple = Ref::steal(check(PyTuple_New(static_cast<Py_ssize_t>(items.size()))));
    Py_ssize_t k = 0;
    for (Ref* item : items)
        PyTuple_SET_ITEM(tuple.get(), k++, item->release());
    return tuple;
}

// ---- reports
// -----------------------------------------------------------------------------------------------

constexpr std::array<std::string_view, 6> listed_backends = {"cpu",   "cuda",     "rocm",
                                                             "metal", "directml", "webgpu"};

// Builds one entry per listed backend, in listed order, whether or not it is available here. A
// backend is available when its name occurs in available_backends(). Operations are listed only
// for names that is_recognised_backend_name accepts. Keys are sorted, and the text is compact
// JSON.
Ref capabilities(Call&) {
    const std::vector<std::string> available = acc::available_backends();
    json::Value::Array backends;
    for (std::string_view name : listed_backends) {
        bool is_available = false;
        for (const std::string& entry : available)
            is_available = is_available || entry == name;
        json::Value::Array operations;
        if (acc::is_recognised_backend_name(name)) {
            // Operation indices run from 0 to accelerator_operation_count - 1, so the list follows
            // the enumeration order.
            for (int op = 0; op < acc::accelerator_operation_count; ++op) {
                operations.emplace_back(
                    std::string(acc::operation_name(static_cast<AcceleratorOperation>(op))));
            }
        }
        backends.push_back(json::Value::sorted({{"available", json::Value(is_available)},
                                                {"backend", json::Value(std::string(name))},
                                                {"operations", json::Value(std::move(operations))}}));
    }
    const json::Value document = json::Value::sorted({{"backends", json::Value(std::move(backends))}});
    try {
        // Only the text conversion can raise a JSON error here, and it is mapped to the module's
        // JSON error.
        return to_py(json::to_text(document, json::Layout::Compact));
    } catch (const zandrel::Error& error) {
        throw py_err_from_json_error(error);
    }
}

} // namespace

Ref accelerator_dispatch_report(Call& c) {
    const std::optional<std::string> backend = backend_arg(c, 0);
    // An absent second argument means a length of 4096, the same default that the registered
    // signature shows.
    const std::uint64_t len = c.arg(1) != nullptr ? c.u64(1) : 4096;
    try {
        const acc::DispatchReport report =
            acc::run_dispatch_report(backend ? std::optional<std::string_view>(*backend) : std::nullopt, len);
        return to_py(acc::dispatch_report_to_json(report));
    } catch (const acc::AcceleratorError& error) {
        throw py_err_from_accelerator_error(error);
    }
}

namespace {

Ref workload_decision(Call& c) {
    const std::optional<std::string> backend = backend_arg(c, 0);
    const std::string operation = c.str(1);
    const std::uint64_t workload_size = c.u64(2);
    const std::uint64_t minimum = c.u64(3);
    std::optional<AcceleratorOperation> op;
    std::string names;
    // One pass both finds the operation named by the caller and builds a comma-separated list of
    // every name for the error message; a later matching index would overwrite an earlier one.
    for (int k = 0; k < acc::accelerator_operation_count; ++k) {
        const auto candidate = static_cast<AcceleratorOperation>(k);
        if (acc::operation_name(candidate) == operation) op = candidate;
        if (k > 0) names += ", ";
        names += acc::operation_name(candidate);
    }
    // An unknown name raises ValueError, quoting the given text and naming every operation.
    if (!op)
        throw value_error("unknown accelerator operation " + quoted_literal(operation) + "; expected one of " +
                          names);
    // The backend is selected for the parsed operation before decide_workload weighs workload_size
    // against minimum.
    const acc::BackendSelection selection = select_for(backend, *op);
    return to_py(
        acc::workload_decision_to_json(acc::decide_workload(selection, *op, workload_size, minimum)));
}

// ---- dense kernels
// -----------------------------------------------------------------------------------------

Ref dense_layer(Call& c) {
    // The feature rows may differ in length at this point; dense_layer checks them against the
    // weights and biases.
    const Rows<float> features = rows_arg<float>(c, 0);
    const std::vector<float> weights = f32s(c, 1);
    const std::vector<float> biases = f32s(c, 2);
    const auto selection = select_for(backend_arg(c, 3), AcceleratorOperation::Dense);
    const std::vector<float> out =
        released([&] { return acc::dense_layer(selection, features.view(), weights, biases); });
    // offsets holds one more entry than there are rows, and the output width is the bias count, so
    // 3 rows with 4 biases need at least 12 result values.
    return row_lists(out, features.offsets.size() - 1, biases.size());
}

Ref affine_scores(Call& c) {
    // These arguments are read as doubles and passed to the kernel without narrowing, unlike the
    // float kernels in this file.
    const Rows<double> features = rows_arg<double>(c, 0);
    const std::vector<double> means = c.f64s(1);
    const std::vector<double> weights = c.f64s(2);
    const std::vector<double> intercepts = c.f64s(3);
    const auto selection = select_for(backend_arg(c, 4), AcceleratorOperation::Affine);
    return list_of(
        released([&] { return acc::affine_scores(selection, features.view(), means, weights, intercepts); }));
}

Ref pairwise_squared_distances(Call& c) {
    const Rows<float> left = rows_arg<float>(c, 0);
    const Rows<float> right = rows_arg<float>(c, 1);
    const auto selection = select_for(backend_arg(c, 2), AcceleratorOperation::PairwiseDistance);
    const std::vector<float> out =
        released([&] { return acc::pairwise_squared_distances(selection, left.view(), right.view()); });
    // The result is a left-rows by right-rows matrix: 2 left rows and 5 right rows give 2 lists of
    // 5.
    return row_lists(out, left.offsets.size() - 1, right.offsets.size() - 1);
}

Ref pair_sigmoid_scores(Call& c) {
    const Rows<float> embeddings = rows_arg<float>(c, 0);
    const std::vector<acc::IndexPair> pairs = pairs_arg(c, 1);
    const auto selection = select_for(backend_arg(c, 2), AcceleratorOperation::PairScoring);
    return list_of(released([&] { return acc::pair_sigmoid_scores(selection, embeddings.view(), pairs); }));
}

Ref layer_norm(Call& c) {
    const std::vector<float> values = f32s(c, 0);
    const std::vector<float> gamma = f32s(c, 1);
    const std::vector<float> beta = f32s(c, 2);
    // values is one flat list; rows and width describe its shape and are given separately rather
    // than taken from nested lists.
    const std::uint64_t rows = c.u64(3);
    const std::uint64_t width = c.u64(4);
    const auto selection = select_for(backend_arg(c, 5), AcceleratorOperation::LayerNorm);
    return list_of(released([&] { return acc::layer_norm(selection, values, rows, width, gamma, beta); }));
}

// ---- graph kernels
// -----------------------------------------------------------------------------------------

Ref csr_diffusion(Call& c) {
    // indptr and indices are narrowed to 32 bits here, so a value of 2^32 or more raises
    // OverflowError before the kernel sees it.
    const auto indptr = u32s(c, 0);
    const auto indices = u32s(c, 1);
    const auto weights = f32s(c, 2);
    const auto values = f32s(c, 3);
    const std::uint64_t channels = c.u64(4);
    const auto selection = select_for(backend_arg(c, 5), AcceleratorOperation::CsrDiffusion);
    return list_of(
        released([&] { return acc::csr_diffusion(selection, indptr, indices, weights, channels, values); }));
}

Ref csr_diffusion_backward(Call& c) {
    const auto indptr = u32s(c, 0);
    const auto indices = u32s(c, 1);
    const auto weights = f32s(c, 2);
    const auto values = f32s(c, 3);
    const auto output_grad = f32s(c, 4);
    const std::uint64_t channels = c.u64(5);
    const auto selection = select_for(backend_arg(c, 6), AcceleratorOperation::CsrDiffusionBackward);
    // The backward kernel yields gradients for the values and for the edge weights, and they are
    // returned as a two-item tuple in that order.
    const acc::CsrDiffusionGradients grads = released([&] {
        return acc::csr_diffusion_backward(selection, indptr, indices, weights, channels, values,
                                           output_grad);
    });
    Ref value_grad = list_of(grads.values);
    Ref weight_grad = list_of(grads.weights);
    return tuple_steal({&value_grad, &weight_grad});
}

Ref csr_row_softmax(Call& c) {
    const auto indptr = u32s(c, 0);
    const auto logits = f32s(c, 1);
    const auto selection = select_for(backend_arg(c, 2), AcceleratorOperation::CsrRowSoftmax);
    return list_of(released([&] { return acc::csr_row_softmax(selection, indptr, logits); }));
}

Ref csr_row_softmax_backward(Call& c) {
    const auto indptr = u32s(c, 0);
    const auto weights = f32s(c, 1);
    const auto output_grad = f32s(c, 2);
    const auto selection = select_for(backend_arg(c, 3), AcceleratorOperation::CsrRowSoftmaxBackward);
    return list_of(
        released([&] { return acc::csr_row_softmax_backward(selection, indptr, weights, output_grad); }));
}

// Graph smoothing is the boosting engine's computation on any graph; its errors are core errors
// ("invalid input: ..."), and its backend is selected inside the released call.
Ref graph_smooth(Call& c) {
    // These three lists are not const because they are moved into the graph below rather than
    // copied.
    std::vector<std::uint64_t> indptr = c.u64s(0);
    std::vector<std::uint64_t> indices = c.u64s(1);
    std::vector<double> weights = c.f64s(2);
    const std::vector<double> values = c.f64s(3);
    const double smoothing = c.f64(4);
    const std::uint64_t iterations = c.u64(5);
    const std::optional<std::string> backend = backend_arg(c, 6);
    // The graph gets one node per value, and the graph and its Laplacian are built while the
    // interpreter lock is still held. Any error from building them is therefore raised before any
    // released work starts.
    const core::GraphLaplacian laplacian = core::GraphLaplacian::of(
        core::CsrGraph::make(values.size(), std::move(indptr), std::move(indices), std::move(weights)));
    // No error mapper is passed here; this function's entry registers py_err_from_core_error
    // instead.
    return list_of(run_released(std::nullopt, [&] {
        return core::smooth_graph_values(smoothing, iterations, values, laplacian,
                                         backend ? std::optional<std::string_view>(*backend) : std::nullopt);
    }));
}

// ---- training kernels
// --------------------------------------------------------------------------------------

Ref adamw_step(Call& c) {
    // The parameter and moment lists are copies owned by this call; the kernel updates them in
    // place, and all three are returned as a tuple.
    std::vector<float> parameters = f32s(c, 0);
    std::vector<float> first = f32s(c, 1);
    std::vector<float> second = f32s(c, 2);
    const std::vector<float> gradients = f32s(c, 3);
    const std::uint64_t step = c.u64(4);
    // The hyperparameters are narrowed from Python floats to single precision before reaching the
    // kernel.
    const float learning_rate = static_cast<float>(c.f64(5));
    const float weight_decay = static_cast<float>(c.f64(6));
    const auto selection = select_for(backend_arg(c, 7), AcceleratorOperation::AdamW);
    released([&] {
        acc::adamw_step(selection, parameters, first, second, gradients, step, learning_rate, weight_decay);
    });
    Ref p = list_of(parameters), m = list_of(first), v = list_of(second);
    return tuple_steal({&p, &m, &v});
}

Ref train_tanh_mlp(Call& c) {
    const Rows<float> inputs = rows_arg<float>(c, 0);
    const std::vector<float> targets = f32s(c, 1);
    const std::uint64_t hidden_size = c.u64(2);
    const std::uint64_t epochs = c.u64(3);
    const float learning_rate = static_cast<float>(c.f64(4));
    // These are the starting parameters; training overwrites them in place, and the trained values
    // are returned.
    std::vector<float> parameters = f32s(c, 5);
    const auto selection = select_for(backend_arg(c, 6), AcceleratorOperation::TanhMlpTraining);
    released([&] {
        acc::train_tanh_mlp(selection, inputs.view(), targets, hidden_size, epochs, learning_rate,
                            parameters);
    });
    return list_of(parameters);
}

Ref scalar_graph(Call& c) {
    const auto initial = f32s(c, 0);
    // Opcodes are narrowed to bytes and operand indices to 32 bits before evaluation, so a value
    // out of range raises OverflowError first.
    const auto opcodes = u8s(c, 1);
    const auto left = u32s(c, 2);
    const auto right = u32s(c, 3);
    const auto selection = select_for(backend_arg(c, 4), AcceleratorOperation::ScalarGraph);
    return list_of(
        released([&] { return acc::evaluate_scalar_graph(selection, initial, opcodes, left, right); }));
}

Ref scalar_graph_train_step(Call& c) {
    const auto initial = f32s(c, 0);
    const auto opcodes = u8s(c, 1);
    const auto left = u32s(c, 2);
    const auto right = u32s(c, 3);
    const auto parameter_ids = u32s(c, 4);
    const std::uint64_t loss = c.u64(5);
    std::vector<float> parameters = f32s(c, 6);
    std::vector<float> first = f32s(c, 7);
    std::vector<float> second = f32s(c, 8);
    const std::uint64_t step = c.u64(9);
    const float learning_rate = static_cast<float>(c.f64(10));
    const float weight_decay = static_cast<float>(c.f64(11));
    const auto selection = select_for(backend_arg(c, 12), AcceleratorOperation::ScalarGraphTraining);
    // The kernel updates the parameters and both moments in place and returns the loss as a float.
    const float loss_value = released([&] {
        return acc::scalar_graph_train_step(selection, initial, opcodes, left, right, parameter_ids, loss,
                                            parameters, first, second, step, learning_rate, weight_decay);
    });
    // The loss is widened to double for the Python float; the tuple is (loss, parameters, first
    // moment, second moment).
    Ref l = to_py(static_cast<double>(loss_value));
    Ref p = list_of(parameters), m = list_of(first), v = list_of(second);
    return tuple_steal({&l, &p, &m, &v});
}

} // namespace

// Each entry binds a signature string to its handler. The handler reads its arguments by position
// in that order, and the defaults in the string mark the optional ones.
const Entry accelerator_capabilities_value_entry = def<"accelerator_capabilities_value()", capabilities>();
const Entry accelerator_dispatch_report_value_entry =
    def<"accelerator_dispatch_report_value(backend=None, len=4096)", accelerator_dispatch_report>();
const Entry accelerator_dense_layer_value_entry =
    def<"accelerator_dense_layer_value(features, weights, biases, backend=None)", dense_layer>();
const Entry accelerator_affine_scores_value_entry =
    def<"accelerator_affine_scores_value(features, means, weights, intercepts, backend=None)",
        affine_scores>();
const Entry accelerator_csr_diffusion_value_entry =
    def<"accelerator_csr_diffusion_value(indptr, indices, weights, values, channels, backend=None)",
        csr_diffusion>();
// The only entry here registered with py_err_from_core_error, which matches the core errors that
// graph_smooth raises.
const Entry accelerator_graph_smooth_value_entry = def<
    "accelerator_graph_smooth_value(indptr, indices, weights, values, smoothing, iterations, backend=None)",
    graph_smooth, py_err_from_core_error>();
const Entry accelerator_csr_diffusion_backward_value_entry =
    def<"accelerator_csr_diffusion_backward_value(indptr, indices, weights, values, output_grad, channels, "
        "backend=None)",
        csr_diffusion_backward>();
const Entry accelerator_csr_row_softmax_value_entry =
    def<"accelerator_csr_row_softmax_value(indptr, logits, backend=None)", csr_row_softmax>();
const Entry accelerator_csr_row_softmax_backward_value_entry =
    def<"accelerator_csr_row_softmax_backward_value(indptr, weights, output_grad, backend=None)",
        csr_row_softmax_backward>();
const Entry accelerator_layer_norm_value_entry =
    def<"accelerator_layer_norm_value(values, gamma, beta, rows, width, backend=None)", layer_norm>();
const Entry accelerator_pair_sigmoid_scores_value_entry =
    def<"accelerator_pair_sigmoid_scores_value(embeddings, pairs, backend=None)", pair_sigmoid_scores>();
const Entry accelerator_adamw_step_value_entry = def<
    "accelerator_adamw_step_value(parameters, first_moment, second_moment, gradients, step, learning_rate, "
    "weight_decay, backend=None)",
    adamw_step>();
const Entry accelerator_scalar_graph_value_entry =
    def<"accelerator_scalar_graph_value(initial_values, opcodes, left, right, backend=None)", scalar_graph>();
const Entry accelerator_scalar_graph_train_step_value_entry = def<
    "accelerator_scalar_graph_train_step_value(initial_values, opcodes, left, right, parameter_ids, loss, "
    "parameters, first_moment, second_moment, step, learning_rate, weight_decay, backend=None)",
    scalar_graph_train_step>();
const Entry accelerator_train_tanh_mlp_value_entry =
    def<"accelerator_train_tanh_mlp_value(inputs, targets, hidden_size, epochs, learning_rate, parameters, "
        "backend=None)",
        train_tanh_mlp>();
const Entry accelerator_pairwise_squared_distances_value_entry =
    def<"accelerator_pairwise_squared_distances_value(left, right, backend=None)",
        pairwise_squared_distances>();
const Entry accelerator_workload_decision_value_entry =
    def<"accelerator_workload_decision_value(backend, operation, workload_size, minimum_accelerated_size)",
        workload_decision>();

void locate_webgpu_library() {
    // Finds the installed wgpu package through importlib.util.find_spec and takes the first folder
    // of its package search path.
    PyObject* util = PyImport_ImportModule("importlib.util");
    PyObject* spec = util != nullptr ? PyObject_CallMethod(util, "find_spec", "s", "wgpu") : nullptr;
    // A module that is not a package has submodule_search_locations set to None, which ends the
    // lookup here.
    PyObject* locations = spec != nullptr && spec != Py_None
                              ? PyObject_GetAttrString(spec, "submodule_search_locations")
                              : nullptr;
    PyObject* first = nullptr;
    if (locations != nullptr && locations != Py_None) {
        PyObject* iterator = PyObject_GetIter(locations);
        // PyIter_Next returns null both at the end of the iteration and on error; either way no
        // folder is found.
        if (iterator != nullptr) first = PyIter_Next(iterator);
        Py_XDECREF(iterator);
    }
    // The UTF-8 pointer belongs to `first`, so the path is copied into a std::string before
    // `first` is released below.
    const char* folder = first != nullptr && PyUnicode_Check(first) ? PyUnicode_AsUTF8(first) : nullptr;
    if (folder != nullptr) {
        // The library location is set only when a folder was found; otherwise it is left as it
        // was.
        acc::webgpu::set_webgpu_library_location(std::string(folder) +
                                                 "/resources/libwgpu_native-release.so");
    }
    // Every reference taken above is released whether or not a step failed; Py_XDECREF ignores the
    // null ones.
    Py_XDECREF(first);
    Py_XDECREF(locations);
    Py_XDECREF(spec);
    Py_XDECREF(util);
    PyErr_Clear(); // a missing or broken package only means no WebGPU device
}

} // namespace zandrel::py
