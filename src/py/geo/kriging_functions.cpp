// Module functions over ordinary kriging and variograms. Bodies convert the arguments with the
// interpreter lock held, build the settings, run one core call with the lock released and convert the result.
#include "py/geo/kriging_functions.h"

#include <array>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <string>

#include "base/interrupt.h"
#include "core/utilities/kriging_json.h"
#include "core/utilities/kriging_neighbors.h"
#include "core/utilities/kriging_options.h"
#include "core/utilities/kriging_validation.h"
#include "core/utilities/variogram.h"
#include "py/frame/bulk.h"
#include "py/frame/convert.h"
#include "py/frame/pool.h"
#include "py/frame/small_work.h"

namespace zandrel::py {

namespace {

using namespace zandrel::core;

// A Python tuple of exactly N numbers, by the module's fixed-length tuple rule.
template <std::size_t N> std::array<double, N> number_tuple(PyObject* item) {
    PyObject* const* items = fixed_tuple_items(item, static_cast<Py_ssize_t>(N));
    std::array<double, N> out{};
    for (std::size_t k = 0; k < N; ++k)
        out[k] = to_f64(items[k]);
    return out;
}

std::vector<KrigingObservation> observations_arg(const Call& c, std::size_t i) {
    return c.convert(i, [](PyObject* sequence) {
        std::vector<KrigingObservation> out;
        for_each_item(sequence, [&](PyObject* item) {
            const auto t = number_tuple<3>(item);
            out.push_back({t[0], t[1], t[2]});
        });
        return out;
    });
}

std::vector<KrigingPoint> targets_arg(const Call& c, std::size_t i) {
    const std::vector<std::array<double, 2>> pairs = c.pairs(i);
    std::vector<KrigingPoint> out;
    out.reserve(pairs.size());
    for (const auto& p : pairs)
        out.push_back({p[0], p[1]});
    return out;
}

// The ten kriging options from position `first` on (range, nugget, sill, variogram_model, drift, angle,
// scaling, max_neighbors, min_neighbors, max_distance), then backend.
struct KrigingOptions {
    KrigingConfig config;
    std::string backend;
};

KrigingOptions kriging_options_arg(const Call& c, std::size_t first) {
    const double range = c.f64_or(first, 1.0);
    const double nugget = c.f64_or(first + 1, 1.0e-6);
    const double sill = c.f64_or(first + 2, 1.0);
    const std::string model = c.str_or(first + 3, "exponential");
    const std::string drift = c.str_or(first + 4, "ordinary");
    const double angle = c.f64_or(first + 5, 0.0);
    const double scaling = c.f64_or(first + 6, 1.0);
    const std::optional<std::uint64_t> max_neighbors = c.opt_u64(first + 7);
    const std::uint64_t min_neighbors = c.u64_or(first + 8, 1);
    const std::optional<double> max_distance = c.opt_f64(first + 9);
    std::string backend = c.str_or(first + 10, "cpu");
    return {build_kriging_config(model, drift, range, nugget, sill, angle, scaling, max_neighbors,
                                 min_neighbors, max_distance),
            std::move(backend)};
}

Ref float_list(const std::vector<double>& values) {
    return to_py(values);
}

Ref index_list(const std::vector<std::uint64_t>& values) {
    return to_py(values);
}

// Python objects a prediction's row holds, in the interrupt budget's units of work: its weights and
// neighbour indices, and a few numbers.
std::uint64_t row_work(const KrigingPrediction& p) {
    return 4 + p.weights.size() + p.neighbor_indices.size();
}

// (x, y, mean, variance, weights, neighbor_indices) per prediction.
Ref detailed_row(const KrigingPrediction& p) {
    Ref x = to_py(p.x), y = to_py(p.y), mean = to_py(p.estimate), variance = to_py(p.variance);
    Ref weights = float_list(p.weights), indices = index_list(p.neighbor_indices);
    return tuple_of({x.get(), y.get(), mean.get(), variance.get(), weights.get(), indices.get()});
}

Ref detailed_rows(const std::vector<KrigingPrediction>& predictions) {
    const CollectorPause pause;
    Ref list = Ref::steal(check(PyList_New(static_cast<Py_ssize_t>(predictions.size()))));
    OutputBudget budget; // a leave-one-out list holds a weight for every pair of observations
    for (std::size_t k = 0; k < predictions.size(); ++k) {
        budget.spend(row_work(predictions[k]));
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(k), detailed_row(predictions[k]).release());
    }
    return list;
}

// Finished blocks of predictions, handed from the pool to the thread that turns them into rows.
struct BlockQueue {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::pair<std::size_t, std::vector<KrigingPrediction>>> ready;
    bool finished = false;
    bool abandoned = false; // rows are no longer wanted: blocks are dropped

    void abandon() {
        const std::lock_guard lock(mutex);
        abandoned = true;
    }
};

using Blocks = std::vector<std::pair<std::size_t, std::vector<KrigingPrediction>>>;

// Rows of finished blocks into their places in the list, the lock let go now and then (OutputBudget); the
// weights of a block go as soon as its rows exist.
template <class MakeRow> void put_rows(PyObject* list, Blocks& blocks, OutputBudget& budget, MakeRow& make_row) {
    for (auto& [begin, block] : blocks) {
        for (std::size_t k = 0; k < block.size(); ++k) {
            budget.spend(row_work(block[k]));
            PyList_SET_ITEM(list, static_cast<Py_ssize_t>(begin + k), make_row(block[k]).release());
        }
        block = {};
    }
}

// The solves of `observations` observations for `targets` targets end within a few milliseconds when the
// factorisation and the solves together take few operations.
WorkLength kriging_length(std::size_t observations, std::size_t targets) {
    const double n = static_cast<double>(observations);
    const double operations = n * n * (n + static_cast<double>(targets));
    return operations <= static_cast<double>(kShortWorkUnits) ? WorkLength::Short : WorkLength::Unknown;
}

// Runs produce (which hands over every block of `count` predictions) on the pool's threads while this thread,
// holding the interpreter lock between waits, turns each finished block into rows: building millions of Python
// objects overlaps the solves instead of following them. Short work is solved on this thread first and then
// turned into rows. Errors come back as run_released returns them.
template <class MakeRow>
Ref streamed_rows(std::size_t count, WorkLength length,
                  const std::function<void(const OrdinaryKrigingSystem::BlockDone&)>& produce,
                  MakeRow&& make_row) {
    const CollectorPause pause;
    Ref list = Ref::steal(check(PyList_New(static_cast<Py_ssize_t>(count))));
    OutputBudget budget;
    if (length == WorkLength::Short) {
        Blocks blocks;
        std::mutex mutex;
        run_released(std::nullopt, WorkLength::Short, [&] {
            produce([&](std::size_t begin, std::vector<KrigingPrediction>&& block) {
                const std::lock_guard lock(mutex);
                blocks.emplace_back(begin, std::move(block));
            });
        });
        put_rows(list.get(), blocks, budget, make_row);
        return list;
    }
    BlockQueue queue;
    std::optional<PythonError> error;
    std::exception_ptr fault;
    const auto hand_over = [&](std::size_t begin, std::vector<KrigingPrediction>&& block) {
        const std::lock_guard lock(queue.mutex);
        if (queue.abandoned) return;
        queue.ready.emplace_back(begin, std::move(block));
        queue.changed.notify_one();
    };
    auto job = [&] {
        try {
            produce(hand_over);
        } catch (const zandrel::Error& e) {
            error.emplace(py_err_from_core_error(e));
        } catch (PythonError& e) {
            error.emplace(std::move(e));
        } catch (...) {
            fault = std::current_exception();
        }
        const std::lock_guard lock(queue.mutex);
        queue.finished = true;
        queue.changed.notify_one();
    };
    std::optional<PooledJob> running;
    // The job reads this frame's locals: it is stopped and waited for on every path, without the lock.
    struct Stop {
        std::optional<PooledJob>& running;
        BlockQueue& queue;
        ~Stop() {
            if (!running) return;
            queue.abandon();
            running->cancel();
            const InterpreterLockRelease unlocked;
            running.reset();
        }
    } stop{running, queue};
    {
        const InterpreterLockRelease unlocked;
        running.emplace(std::nullopt, [](void* context) { (*static_cast<decltype(job)*>(context))(); }, &job);
    }
    for (bool finished = false; !finished;) {
        Blocks batch;
        {
            const InterpreterLockRelease unlocked;
            std::unique_lock lock(queue.mutex);
            // The pool's threads never run the signal handlers; this one does between waits, and a Ctrl-C
            // stops the remaining blocks.
            while (!queue.changed.wait_for(lock, kInterruptCheckInterval,
                                           [&] { return !queue.ready.empty() || queue.finished; })) {
                lock.unlock();
                if (interrupt_seen_while_waiting()) {
                    queue.abandon();
                    running->cancel();
                    running.reset();
                    throw Interrupted{};
                }
                lock.lock();
            }
            batch.swap(queue.ready);
            finished = queue.finished;
        }
        // A batch may hold every block when the solves outrun the rows (a Ctrl-C seen while it is built stops
        // the remaining blocks as the frame unwinds).
        put_rows(list.get(), batch, budget, make_row);
    }
    {
        const InterpreterLockRelease unlocked;
        running.reset();
    }
    if (fault) std::rethrow_exception(fault);
    if (error) throw std::move(*error);
    return list;
}

Ref utility_ordinary_kriging_predict(Call& c) {
    const auto observations = observations_arg(c, 0);
    const auto targets = targets_arg(c, 1);
    const double range = c.f64_or(2, 1.0);
    const double nugget = c.f64_or(3, 1.0e-6);
    const std::string backend = c.str_or(4, "cpu");
    const KrigingConfig config = variogram_config_with_defaults(range, nugget);
    return streamed_rows(
        targets.size(), kriging_length(observations.size(), targets.size()),
        [&](const OrdinaryKrigingSystem::BlockDone& done) {
            ordinary_kriging_predict_blocks(observations, targets, config, backend, done);
        },
        [](const KrigingPrediction& p) {
            Ref x = to_py(p.x), y = to_py(p.y), mean = to_py(p.estimate), weights = float_list(p.weights);
            return tuple_of({x.get(), y.get(), mean.get(), weights.get()});
        });
}

Ref utility_ordinary_kriging_predict_detailed(Call& c) {
    const auto observations = observations_arg(c, 0);
    const auto targets = targets_arg(c, 1);
    const KrigingOptions options = kriging_options_arg(c, 2);
    return streamed_rows(
        targets.size(), kriging_length(observations.size(), targets.size()),
        [&](const OrdinaryKrigingSystem::BlockDone& done) {
            ordinary_kriging_predict_blocks(observations, targets, options.config, options.backend, done);
        },
        detailed_row);
}

Ref utility_ordinary_kriging_leave_one_out(Call& c) {
    const auto observations = observations_arg(c, 0);
    const KrigingOptions options = kriging_options_arg(c, 1);
    const auto predictions = run_released(std::nullopt, [&] {
        return ordinary_kriging_leave_one_out(observations, options.config, options.backend);
    });
    return detailed_rows(predictions);
}

Ref utility_ordinary_kriging_leave_one_out_diagnostics(Call& c) {
    const auto observations = observations_arg(c, 0);
    const KrigingOptions options = kriging_options_arg(c, 1);
    const std::string text = run_released(std::nullopt, [&] {
        return kriging_leave_one_out_diagnostics_json(
            ordinary_kriging_leave_one_out_diagnostics(observations, options.config, options.backend));
    });
    return to_py(std::string_view(text));
}

Ref utility_empirical_variogram(Call& c) {
    const auto observations = observations_arg(c, 0);
    const std::uint64_t bin_count = c.u64_or(1, 10);
    const std::optional<double> max_distance = c.opt_f64(2);
    const double angle = c.f64_or(3, 0.0);
    const double scaling = c.f64_or(4, 1.0);
    const std::string backend = c.str_or(5, "cpu");
    const std::string text = run_released(std::nullopt, [&] {
        return empirical_variogram_json(
            empirical_variogram(observations, bin_count, max_distance, angle, scaling, backend));
    });
    return to_py(std::string_view(text));
}

Ref utility_fit_ordinary_kriging_variogram(Call& c) {
    const auto observations = observations_arg(c, 0);
    const std::vector<std::string> names = c.given(1) ? c.strs(1) : std::vector<std::string>{};
    const std::vector<double> ranges = c.given(2) ? c.f64s(2) : std::vector<double>{};
    const std::vector<double> nuggets = c.given(3) ? c.f64s(3) : std::vector<double>{};
    const std::vector<double> sills = c.given(4) ? c.f64s(4) : std::vector<double>{};
    const std::uint64_t bin_count = c.u64_or(5, 10);
    const double angle = c.f64_or(6, 0.0);
    const double scaling = c.f64_or(7, 1.0);
    const std::string backend = c.str_or(8, "cpu");
    std::vector<VariogramModel> models;
    models.reserve(names.size());
    for (const auto& name : names)
        models.push_back(parse_kriging_variogram_model(name));
    const std::string text = run_released(std::nullopt, [&] {
        return variogram_fit_json(fit_ordinary_kriging_variogram(observations, models, ranges, nuggets, sills,
                                                                 bin_count, angle, scaling, backend));
    });
    return to_py(std::string_view(text));
}

} // namespace

const Entry kriging_function_entries[] = {
    def<"utility_ordinary_kriging_predict(observations, targets, range=1.0, nugget=1.0e-6, backend=\"cpu\")",
        utility_ordinary_kriging_predict>(),
    def<"utility_ordinary_kriging_predict_detailed(observations, targets, range=1.0, nugget=1.0e-6, "
        "sill=1.0, "
        "variogram_model=\"exponential\", drift=\"ordinary\", anisotropy_angle_degrees=0.0, "
        "anisotropy_scaling=1.0, max_neighbors=None, min_neighbors=1, max_distance=None, backend=\"cpu\")",
        utility_ordinary_kriging_predict_detailed>(),
    def<"utility_ordinary_kriging_leave_one_out(observations, range=1.0, nugget=1.0e-6, sill=1.0, "
        "variogram_model=\"exponential\", drift=\"ordinary\", anisotropy_angle_degrees=0.0, "
        "anisotropy_scaling=1.0, max_neighbors=None, min_neighbors=1, max_distance=None, backend=\"cpu\")",
        utility_ordinary_kriging_leave_one_out>(),
    def<"utility_empirical_variogram(observations, bin_count=10, max_distance=None, "
        "anisotropy_angle_degrees=0.0, "
        "anisotropy_scaling=1.0, backend=\"cpu\")",
        utility_empirical_variogram>(),
    def<"utility_fit_ordinary_kriging_variogram(observations, variogram_models=None, range_candidates=None, "
        "nugget_candidates=None, sill_candidates=None, bin_count=10, anisotropy_angle_degrees=0.0, "
        "anisotropy_scaling=1.0, backend=\"cpu\")",
        utility_fit_ordinary_kriging_variogram>(),
    def<"utility_ordinary_kriging_leave_one_out_diagnostics(observations, range=1.0, nugget=1.0e-6, "
        "sill=1.0, "
        "variogram_model=\"exponential\", drift=\"ordinary\", anisotropy_angle_degrees=0.0, "
        "anisotropy_scaling=1.0, max_neighbors=None, min_neighbors=1, max_distance=None, backend=\"cpu\")",
        utility_ordinary_kriging_leave_one_out_diagnostics>(),
};

} // namespace zandrel::py
