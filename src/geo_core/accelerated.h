// Accelerator failures keep their display text and join the geo-core family as invalid input.
#pragma once

#include "accelerator/error.h"
#include "geo_core/error.h"

namespace zandrel::geo {

template <class F> auto carrying_accelerator_errors(F&& work) -> decltype(work()) {
    try {
        return work();
    } catch (const accelerator::AcceleratorError& e) {
        raise_invalid_input(e.message());
    }
}

} // namespace zandrel::geo
