// What the causal analyses share: accelerator failures carried as this family's errors, the small-work CPU
// rule and the accelerated weighted mean.
#pragma once

#include "accelerator/error.h"
#include "base/interrupt.h"
#include "geo_causal/causal.h"

#include <span>

namespace zandrel::causal {

inline constexpr std::uint64_t kSmallWork = 16384;

// A lookup of a unit or period by its text, in the interrupt budget's units of work.
inline constexpr std::uint64_t kLookupWork = 16;

template <class F> auto carrying_accelerator_errors(F&& work) -> decltype(work()) {
    try {
        return work();
    } catch (const accelerator::AcceleratorError& e) {
        raise_invalid_input(e.message());
    }
}

BackendSelection select_for(Backend name, accelerator::AcceleratorOperation operation);
BackendSelection select_for(Backend name, std::span<const accelerator::AcceleratorOperation> operations);

// The selection one kernel call runs on: "cpu" for work below kSmallWork, else the analysis's own.
const BackendSelection& selection_for_work(const BackendSelection& selection, std::uint64_t work,
                                           accelerator::AcceleratorOperation operation,
                                           std::optional<BackendSelection>& cpu_holder);

// The affine score of one row of values against the weights, divided by the total.
double accelerated_weighted_mean(const BackendSelection& selection, std::span<const double> values,
                                 std::span<const double> weights, double total);

std::uint64_t saturating_product(std::uint64_t a, std::uint64_t b);

} // namespace zandrel::causal
