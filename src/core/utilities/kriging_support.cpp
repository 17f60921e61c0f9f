/*
 * Implements the shared error raising, the message texts built around a name or number, and the
 * block runner for parallel loops.
 */
#include "core/utilities/kriging_support.h"

#include <exception>
#include <vector>

#include "base/parallel_tasks.h"

#include "core/error.h"
#include "json/number_format.h"

namespace zandrel::core {

void throw_invalid_input(std::string message) { raise_invalid_input(message); }

std::string plain_number(double value) { return json::format_plain_f64(value); }

std::string positive_and_finite_message(std::string_view name) {
    return std::string(name) + " must be positive and finite";
}

std::string negative_covariance_message(std::string_view name, double value) {
    return std::string(name) + " is negative (" + plain_number(value) +
           "); covariance inputs are invalid or numerically unstable";
}

std::string must_be_finite_message(std::string_view name) {
    return std::string(name) + " must be finite";
}

// Example: count 130 with grain 64 gives three blocks, [0,64), [64,128) and [128,130). A zero
// grain is read as 1, and a single block runs inline on the caller.
void for_each_block(std::size_t count, std::size_t grain,
                    const std::function<void(std::size_t, std::size_t)>& body) {
    if (count == 0) return;
    if (grain == 0) grain = 1;
    const std::size_t blocks = (count + grain - 1) / grain;
    if (blocks == 1) {
        body(0, count);
        return;
    }
    run_indexed_tasks(blocks, [&](std::size_t block) {
        const std::size_t begin = block * grain;
        const std::size_t end = begin + grain < count ? begin + grain : count;
        body(begin, end);
    });
}

} // namespace zandrel::core
