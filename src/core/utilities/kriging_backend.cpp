/*
 * Picks an accelerator backend for pairwise distances and wraps it as a KrigingBackend. The chosen
 * selection is copied into a closure that later builds row sets from flat float buffers and calls
 * the distance kernel. Accelerator errors, from selection and from each kernel call, are rethrown
 * as the core invalid-input error with the same message.
 */
#include "core/utilities/kriging_backend.h"

#include "accelerator/backend.h"
#include "accelerator/error.h"
#include "accelerator/kernels.h"
#include "core/utilities/kriging_support.h"

namespace zandrel::core {

KrigingBackend select_kriging_backend(const std::optional<std::string>& name) {
    accelerator::BackendSelection selection;
    try {
        // The string_view points into name's storage, which outlives this call.
        selection = accelerator::select_backend_for_operation(
            name ? std::optional<std::string_view>(*name) : std::nullopt,
            accelerator::AcceleratorOperation::PairwiseDistance);
    } catch (const accelerator::AcceleratorError& e) {
        throw_invalid_input(e.message());
    }
    KrigingBackend backend;
    backend.requested = selection.requested;
    backend.selected = selection.selected;
    backend.available = selection.available;
    // The selection is captured by value, so the closure stays usable after this function returns.
    backend.pairwise_squared_distances = [selection](std::span<const float> left,
                                                     std::span<const float> right, std::size_t width) {
        using Rows = accelerator::RowSet<float>;
        try {
            // Row counts come from size / width: a left buffer of 6 floats with width 2 gives 3
            // rows.
            return accelerator::pairwise_squared_distances(
                selection, Rows::rectangular(left, left.size() / width, width),
                Rows::rectangular(right, right.size() / width, width));
        } catch (const accelerator::AcceleratorError& e) {
            throw_invalid_input(e.message());
        }
    };
    return backend;
}

} // namespace zandrel::core
