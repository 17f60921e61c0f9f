// Module functions over the probabilistic scores. Bodies convert the arguments with the interpreter lock held
// and run one scoring operation with the lock released; the conformal radii and the calibration report of a
// few rows run inline.
#include "py/prob/prob_functions.h"

#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "base/interrupt.h"
#include "prob/calibration_report.h"
#include "prob/conditional_flow.h"
#include "prob/conformal.h"
#include "prob/diffusion_scenarios.h"
#include "prob/distribution_scores.h"
#include "prob/metrics.h"
#include "prob/pit.h"
#include "py/frame/convert.h"
#include "py/frame/pool.h"
#include "py/frame/small_work.h"

namespace zandrel::py {

namespace {

using namespace zandrel::prob;

// ---- arguments

// Only blocks of many megabytes are copied by several workers.
constexpr std::size_t kCopyBlock = 131072, kParallelCopyFrom = std::size_t{1} << 20;

// A C-contiguous buffer of native doubles with `ndim` axes is read in one copy, which gives the same values
// as converting element by element; anything else goes through the sequence conversion.

bool read_double_buffer(PyObject* object, int ndim, Values& values, Py_ssize_t& rows, Py_ssize_t& cols) {
    // Returning false sends the object to the item-by-item sequence conversion; a str is turned
    // away here, before any buffer is requested.
    if (PyUnicode_Check(object) || !PyObject_CheckBuffer(object)) return false;
    Py_buffer view;
    // Asks for a C-contiguous view with its format string; an exporter that cannot give one fails,
    // its pending error is cleared, and the value is still accepted through the sequence
    // conversion, only more slowly.
    if (PyObject_GetBuffer(object, &view, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) != 0) {
        PyErr_Clear();
        return false;
    }
    // Released on every path: the copy may be stopped by Ctrl-C, the allocation may fail.
    const std::unique_ptr<Py_buffer, void (*)(Py_buffer*)> held(&view, PyBuffer_Release);
    // Only exactly `ndim` axes of 8-byte "d" items qualify. A float32 array (format "f", itemsize
    // 4), or a 2-D array read where one axis is wanted, returns false with `values`, `rows` and
    // `cols` untouched.
    const bool fits = view.ndim == ndim && view.itemsize == 8 && view.format != nullptr &&
                      std::strcmp(view.format, "d") == 0;
    if (fits) {
        rows = view.shape[0];
        // A 1-D buffer reports one column, so rows times cols is always the element count.
        cols = ndim == 2 ? view.shape[1] : 1;
        const auto* data = static_cast<const double*>(view.buf);
        // len is the total byte count; a C-contiguous 3x4 array has len 96, so n is 12.
        const std::size_t n = static_cast<std::size_t>(view.len / 8);
        values.resize(n); // left uninitialised; the copy writes every element once
        double* out = values.data();
        // An empty array may have no data pointer, which memcpy must not be given even for no bytes.
        if (n != 0 && n < kParallelCopyFrom) {
            std::memcpy(out, data, n * sizeof(double));
        } else if (n != 0) {
            // Fresh pages fault in as they are written: gigabytes take a second, so the caller's share of
            // the blocks looks for Ctrl-C.
            tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, kCopyBlock), [&](const auto& range) {
                // If this throws, the exception leaves parallel_for, and `held` still releases the
                // view as the stack unwinds.
                check_interrupt();
                std::memcpy(out + range.begin(), data + range.begin(),
                            (range.end() - range.begin()) * sizeof(double));
            });
        }
    }
    // On false the output arguments were never written.
    return fits;
}

// One 1-D sequence of numbers as doubles: a buffer in one copy, otherwise each item through
// to_f64.
Values float_values(PyObject* object) {
    Values values;
    Py_ssize_t rows = 0, cols = 0;
    if (read_double_buffer(object, 1, values, rows, cols)) return values;
    // Reserves the checked length first, so the pushes below do not reallocate.
    values.reserve(static_cast<std::size_t>(checked_sequence_size(object)));
    for_each_item(object, [&](PyObject* item) { values.push_back(to_f64(item)); });
    return values;
}

Values floats(const Call& c, std::size_t i) {
    return c.convert(i, float_values);
}

// An argument that was not given yields nullopt; a given one goes through the same conversion as
// floats.
std::optional<Values> opt_floats(const Call& c, std::size_t i) {
    if (!c.given(i)) return std::nullopt;
    return floats(c, i);
}

// Rows of doubles: a 2-D double buffer becomes one rectangular block of n rows of `width` values;
// anything else is read row by row, so its rows may differ in length.
PredictionRows prediction_rows(const Call& c, std::size_t i) {
    return c.convert(i, [](PyObject* object) {
        Values block;
        Py_ssize_t n = 0, width = 0;
        if (read_double_buffer(object, 2, block, n, width))
            return PredictionRows::rectangular(std::move(block), static_cast<std::size_t>(n),
                                               static_cast<std::size_t>(width));
        PredictionRows rows;
        // One offset entry per row plus one, as the reservation states.
        rows.offsets.reserve(static_cast<std::size_t>(checked_sequence_size(object)) + 1);
        // Each row goes through float_values, so a row that is itself a 1-D double buffer is still
        // copied in one piece.
        for_each_item(object, [&](PyObject* row) { rows.push_row(float_values(row)); });
        return rows;
    });
}

// (alpha, lower, upper) tuples; a list item is a TypeError naming the argument, a tuple of another length the
// module-wide ValueError without it.
std::vector<CentralInterval> intervals_arg(const Call& c, std::size_t i) {
    return c.convert(i, [](PyObject* sequence) {
        std::vector<CentralInterval> out;
        for_each_item(sequence, [&](PyObject* item) {
            // Only true tuples are accepted; a list item such as [0.1, lo, hi] is the type
            // mismatch named above.
            if (!PyTuple_Check(item)) throw PythonError::type_mismatch(item, "PyTuple");
            const Py_ssize_t size = PyTuple_GET_SIZE(item);
            if (size != 3)
                throw value_error("expected tuple of length 3, but got tuple of length " +
                                  std::to_string(size));
            // Each tuple is read as alpha first, then the lower bounds, then the upper bounds;
            // either bound may itself be a buffer.
            out.push_back({to_f64(PyTuple_GET_ITEM(item, 0)), float_values(PyTuple_GET_ITEM(item, 1)),
                           float_values(PyTuple_GET_ITEM(item, 2))});
        });
        return out;
    });
}

// Reads four consecutive unsigned arguments from `first`, in the order the signatures list them:
// train_end_exclusive, calibration_start, calibration_end_exclusive, test_start.
ConformalCalibrationWindow window_arg(const Call& c, std::size_t first) {
    return {c.u64(first), c.u64(first + 1), c.u64(first + 2), c.u64(first + 3)};
}

BackendName name_of(const std::optional<std::string>& backend) {
    return backend ? BackendName(*backend) : std::nullopt;
}

// The span only views the vector, so the optional it comes from must outlive the operation; every
// body keeps it as a local until the call returns.
Weights weights_of(const std::optional<Values>& weights) {
    return weights ? Weights(std::span<const double>(*weights)) : std::nullopt;
}

// ---- running

// An allocation the work cannot make is Python's MemoryError, never a fault: the frame converts it, with a
// text saying what could not be allocated.
template <class F> auto memory_guarded(F&& work) {
    return work();
}

// Runs the operation with the interpreter lock released; a core error becomes ValueError with its text.
template <class F> auto released(F&& operation) {
    // The operation runs while the converted arguments, captured by reference, are still alive on
    // the body's stack.
    return run_released(std::nullopt, operation);
}

// The conformal radii sort their rows and the calibration report groups them: a few rows run inline, up to a
// few hundred thousand start on the calling thread, more are handed off.
template <class F> auto released_by_size(std::size_t rows, std::size_t per_row, F&& operation) {
    // The size decision uses a row count and a cost per row; callers pass kSortedRowUnits for row
    // sorting, or another per-row figure as rolling origin does.
    return run_by_size(std::nullopt, rows, per_row, operation);
}

// Every body, argument conversion included, runs under the memory guard.
template <Body B> Ref guarded(Call& c) {
    // The body is called inside the guard, so its argument conversions are covered as well.
    return memory_guarded([&] { return B(c); });
}

// ---- scores

Ref prob_pinball_loss_value(Call& c) {
    // All arguments are converted while the lock is held and before any work starts, so a bad
    // argument raises before the released operation runs.
    const auto actual = floats(c, 0);
    const auto prediction = floats(c, 1);
    const double quantile = c.f64(2);
    const auto backend = c.opt_str(3);
    const auto weights = opt_floats(c, 4);
    return to_py(released([&] {
        return weighted_pinball_loss(actual, prediction, quantile, name_of(backend), weights_of(weights));
    }));
}

Ref prob_interval_coverage_value(Call& c) {
    const auto actual = floats(c, 0);
    const auto lower = floats(c, 1);
    const auto upper = floats(c, 2);
    const auto backend = c.opt_str(3);
    const auto weights = opt_floats(c, 4);
    return to_py(released([&] {
        return weighted_interval_coverage(actual, lower, upper, name_of(backend), weights_of(weights));
    }));
}

Ref prob_mean_interval_width_value(Call& c) {
    const auto lower = floats(c, 0);
    const auto upper = floats(c, 1);
    const auto backend = c.opt_str(2);
    const auto weights = opt_floats(c, 3);
    return to_py(released(
        [&] { return weighted_mean_interval_width(lower, upper, name_of(backend), weights_of(weights)); }));
}

Ref prob_brier_score_value(Call& c) {
    const auto targets = floats(c, 0);
    const auto probabilities = floats(c, 1);
    const auto backend = c.opt_str(2);
    const auto weights = opt_floats(c, 3);
    return to_py(released(
        [&] { return weighted_brier_score(targets, probabilities, name_of(backend), weights_of(weights)); }));
}

Ref prob_crps_approximation_value(Call& c) {
    const auto actual = floats(c, 0);
    const auto quantiles = floats(c, 1);
    const auto predictions = prediction_rows(c, 2);
    const auto backend = c.opt_str(3);
    return to_py(
        released([&] { return crps_approximation(actual, quantiles, predictions, name_of(backend)); }));
}

Ref prob_weighted_interval_score_value(Call& c) {
    const auto actual = floats(c, 0);
    const auto median = floats(c, 1);
    const auto intervals = intervals_arg(c, 2);
    const auto backend = c.opt_str(3);
    return to_py(
        released([&] { return weighted_interval_score(actual, median, intervals, name_of(backend)); }));
}

Ref prob_pit_bins_value(Call& c) {
    const auto actual = floats(c, 0);
    const auto quantiles = floats(c, 1);
    const auto predictions = prediction_rows(c, 2);
    const std::uint64_t bins = c.u64(3);
    const auto backend = c.opt_str(4);
    // The histogram is serialized while the lock is still released; only the finished string is
    // turned into a Python object.
    const std::string text = released(
        [&] { return serialize(pit_histogram(actual, quantiles, predictions, bins, name_of(backend))); });
    return to_py(std::string_view(text));
}

// ---- conformal radii

Ref prob_split_conformal_residual_quantile_value(Call& c) {
    const auto actual = floats(c, 0);
    const auto prediction = floats(c, 1);
    const double alpha = c.f64(2);
    const auto window = window_arg(c, 3);
    // The sizing is by the number of actual values; prediction is not counted.
    return to_py(released_by_size(actual.size(), kSortedRowUnits, [&] {
        return split_conformal_residual_quantile(actual, prediction, window, alpha);
    }));
}

Ref prob_weighted_conformal_residual_quantile_value(Call& c) {
    const auto actual = floats(c, 0);
    const auto prediction = floats(c, 1);
    const auto weights = floats(c, 2);
    const double alpha = c.f64(3);
    // Here the window occupies arguments 4 to 7, because weights and alpha come before it.
    const auto window = window_arg(c, 4);
    return to_py(released_by_size(actual.size(), kSortedRowUnits, [&] {
        return weighted_conformal_residual_quantile(actual, prediction, weights, alpha, window);
    }));
}

Ref prob_group_conformal_residual_quantiles_value(Call& c) {
    const auto actual = floats(c, 0);
    const auto prediction = floats(c, 1);
    const auto groups = c.strs(2);
    const double alpha = c.f64(3);
    const auto window = window_arg(c, 4);
    const std::string text = released_by_size(actual.size(), kSortedRowUnits, [&] {
        return serialize(group_conformal_residual_quantiles(actual, prediction, groups, alpha, window));
    });
    return to_py(std::string_view(text));
}

Ref prob_rolling_origin_conformal_residual_quantiles_value(Call& c) {
    const auto actual = floats(c, 0);
    const auto prediction = floats(c, 1);
    const auto cutoffs = c.u64s(2);
    const double alpha = c.f64(3);
    // Each cutoff sorts up to every row.
    return to_py(released_by_size(cutoffs.size(), actual.size(), [&] {
        return rolling_origin_conformal_residual_quantiles(actual, prediction, cutoffs, alpha);
    }));
}

Ref prob_nearest_conformal_residual_quantiles_value(Call& c) {
    const auto actual = floats(c, 0);
    const auto prediction = floats(c, 1);
    const auto calibration_x = floats(c, 2);
    const auto calibration_y = floats(c, 3);
    const auto query_x = floats(c, 4);
    const auto query_y = floats(c, 5);
    const std::uint64_t neighbor_count = c.u64(6);
    const double alpha = c.f64(7);
    const auto window = window_arg(c, 8);
    // window_arg(c, 8) reads arguments 8 to 11, so the backend comes next, at index 12, matching
    // its place in the signature.
    const auto backend = c.opt_str(12);
    return to_py(released([&] {
        return nearest_conformal_residual_quantiles(actual, prediction, calibration_x, calibration_y, query_x,
                                                    query_y, neighbor_count, window, alpha, name_of(backend));
    }));
}

// ---- calibration report

Ref prob_benchmark_calibration_report_fields_value(Call& c) {
    const auto actual = floats(c, 0);
    const auto lower = floats(c, 1);
    const auto upper = floats(c, 2);
    const auto horizons = c.u64s(3);
    const auto blocks = c.strs(4);
    const auto morans_i = c.opt_f64(5);
    const std::string text = released_by_size(actual.size(), kSortedRowUnits, [&] {
        return serialize(benchmark_calibration_report(actual, lower, upper, horizons, blocks, morans_i));
    });
    return to_py(std::string_view(text));
}

// ---- conditional flow head and diffusion scenarios

Ref prob_conditional_flow_fit_value(Call& c) {
    const auto hidden = prediction_rows(c, 0);
    const auto residuals = floats(c, 1);
    const auto quantiles = floats(c, 2);
    const std::uint64_t sample_count = c.u64(3);
    const auto backend = c.opt_str(4);
    const std::string text = released([&] {
        return conditional_flow_fit_json(hidden, residuals, quantiles, sample_count, name_of(backend));
    });
    return to_py(std::string_view(text));
}

Ref prob_conditional_flow_predict_value(Call& c) {
    const std::string artifact = c.str(0);
    const auto hidden = prediction_rows(c, 1);
    const auto actual = opt_floats(c, 2);
    const std::string text = released([&] {
        // An absent `actual` becomes nullopt; a given one is passed as a view over the local
        // vector.
        return conditional_flow_predict_json(
            artifact, hidden, actual ? std::optional<std::span<const double>>(*actual) : std::nullopt);
    });
    return to_py(std::string_view(text));
}

// (source, target, weight) tuples: a list item is a TypeError naming the argument, a tuple of another length the
// module-wide ValueError without it, a negative index OverflowError.
std::vector<DiffusionEdge> diffusion_edges_arg(const Call& c, std::size_t i) {
    return c.convert(i, [](PyObject* sequence) {
        // A str is itself a sequence, so without this check its characters would be taken for edge
        // tuples; it is rejected up front.
        if (PyUnicode_Check(sequence)) throw PythonError::type_mismatch(sequence, "PySequence");
        std::vector<DiffusionEdge> edges;
        edges.reserve(static_cast<std::size_t>(checked_sequence_size(sequence)));
        for_each_item(sequence, [&](PyObject* item) {
            // Exactly three items are required; another length is the module-wide ValueError
            // described above.
            PyObject* const* t = fixed_tuple_items(item, 3);
            // Source, target and weight are converted in that order, and the first failure stops
            // the whole edge list.
            const std::uint64_t source = to_u64(t[0]);
            const std::uint64_t target = to_u64(t[1]);
            edges.push_back({source, target, to_f64(t[2])});
        });
        return edges;
    });
}

Ref prob_diffusion_scenario_generate_value(Call& c) {
    const auto point_forecast = prediction_rows(c, 0);
    const auto edges = diffusion_edges_arg(c, 1);
    const std::uint64_t scenario_count = c.u64(2);
    const std::uint64_t diffusion_steps = c.u64(3);
    const double shock_scale = c.f64(4);
    const auto backend = c.opt_str(5);
    const std::string text = released([&] {
        return diffusion_scenarios_json(point_forecast, edges, scenario_count, diffusion_steps, shock_scale,
                                        name_of(backend));
    });
    return to_py(std::string_view(text));
}

} // namespace

// Module functions with their Python signatures; each body reads its arguments by position in that
// signature, so pinball loss's backend=None at index 3 is read as c.opt_str(3). Every body is
// wrapped by guarded.
const Entry prob_function_entries[] = {
    def<"prob_pinball_loss_value(actual, prediction, quantile, backend=None, sample_weight=None)",
        guarded<prob_pinball_loss_value>>(),
    def<"prob_interval_coverage_value(actual, lower, upper, backend=None, sample_weight=None)",
        guarded<prob_interval_coverage_value>>(),
    def<"prob_mean_interval_width_value(lower, upper, backend=None, sample_weight=None)",
        guarded<prob_mean_interval_width_value>>(),
    def<"prob_brier_score_value(targets, probabilities, backend=None, sample_weight=None)",
        guarded<prob_brier_score_value>>(),
    def<"prob_crps_approximation_value(actual, quantiles, predictions, backend=None)",
        guarded<prob_crps_approximation_value>>(),
    def<"prob_weighted_interval_score_value(actual, median, intervals, backend=None)",
        guarded<prob_weighted_interval_score_value>>(),
    def<"prob_pit_bins_value(actual, quantiles, predictions, bins, backend=None)",
        guarded<prob_pit_bins_value>>(),
    def<"prob_split_conformal_residual_quantile_value(actual, prediction, alpha, train_end_exclusive, "
        "calibration_start, calibration_end_exclusive, test_start)",
        guarded<prob_split_conformal_residual_quantile_value>>(),
    def<"prob_weighted_conformal_residual_quantile_value(actual, prediction, weights, alpha, "
        "train_end_exclusive, calibration_start, calibration_end_exclusive, test_start)",
        guarded<prob_weighted_conformal_residual_quantile_value>>(),
    def<"prob_group_conformal_residual_quantiles_value(actual, prediction, groups, alpha, "
        "train_end_exclusive, "
        "calibration_start, calibration_end_exclusive, test_start)",
        guarded<prob_group_conformal_residual_quantiles_value>>(),
    def<"prob_rolling_origin_conformal_residual_quantiles_value(actual, prediction, cutoffs, alpha)",
        guarded<prob_rolling_origin_conformal_residual_quantiles_value>>(),
    def<"prob_nearest_conformal_residual_quantiles_value(actual, prediction, calibration_x, calibration_y, "
        "query_x, query_y, neighbor_count, alpha, train_end_exclusive, calibration_start, "
        "calibration_end_exclusive, test_start, backend=None)",
        guarded<prob_nearest_conformal_residual_quantiles_value>>(),
    def<"prob_benchmark_calibration_report_fields_value(actual, lower, upper, horizons, spatial_blocks, "
        "residual_morans_i_after_calibration=None)",
        guarded<prob_benchmark_calibration_report_fields_value>>(),
    def<"prob_conditional_flow_fit_value(hidden, residuals, quantiles, sample_count, backend=None)",
        guarded<prob_conditional_flow_fit_value>>(),
    def<"prob_conditional_flow_predict_value(artifact_json, hidden, actual=None)",
        guarded<prob_conditional_flow_predict_value>>(),
    def<"prob_diffusion_scenario_generate_value(point_forecast, edges, scenario_count, diffusion_steps, "
        "shock_scale, backend=None)",
        guarded<prob_diffusion_scenario_generate_value>>(),
};

} // namespace zandrel::py
