// What the neural classes share: the error converter, the closure that runs one model call without the
// interpreter lock, and the argument and result forms of graphs and feature rows.
#pragma once

#include "neural/graphsage.h"
#include "py/frame/call.h"
#include "py/frame/pool.h"

#include <cstdint>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace zandrel::py {

// Every neural error as ValueError with its display text; an accelerator error met on the way reads
// "invalid argument: {}".
PythonError py_err_from_neural_error(const zandrel::Error& error);

// Runs call(inputs...) once with the interpreter lock released, in the worker pool. The inputs are handed
// over: they are released inside, after the call and before the lock is taken back, on every path. Objects
// the body keeps are captured by reference in `call`.
template <class F, class... Inputs> auto run_neural(F&& call, Inputs&&... handed_over) {
    auto job = [&]() {
        std::tuple<std::decay_t<Inputs>...> owned(std::move(handed_over)...);
        return std::apply(call, owned);
    };
    return run_released(std::nullopt, job, py_err_from_neural_error);
}

// EdgePairList: a sequence of (source, target) tuples of non-negative integers.
std::vector<std::pair<std::uint64_t, std::uint64_t>> edge_pairs_arg(const Call& call, std::size_t i);
// FloatRows: a sequence of number sequences (a two-dimensional NumPy array included), stored as f32.
neural::FloatRows float_rows_arg(const Call& call, std::size_t i);

// A new list of row lists of floats.
Ref float_rows_result(const neural::Matrix& rows);
// A new list of floats.
Ref float_list_result(const std::vector<float>& values);

} // namespace zandrel::py
