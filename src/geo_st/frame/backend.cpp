/*
 * Resolves which compute backend a graph model runs on, from a requested name and the accelerator
 * operations the model needs. Every accelerator call is wrapped so that its failures surface as
 * SpatioTemporalError InvalidBackend. A "cpu" request returns the plain CPU selection without
 * checking the operation set, and an "auto" request falls back to that selection when the
 * accelerator refuses. Affine scoring can move a non-CPU selection back to the CPU when the job is
 * small.
 */
#include "geo_st/frame/backend.h"

#include "accelerator/error.h"
#include "core/utilities/text.h"
#include "geo_st/frame/error.h"

#include <stdexcept>

namespace zandrel::st {
namespace {

ComputeBackendSelection cpu_selection() {
    return with_spatio_temporal_errors([] { return accelerator::select_backend("cpu"); });
}

} // namespace

ComputeBackendSelection resolve_graph_backend(std::optional<std::string_view> name,
                                              std::span<const AcceleratorOperation> operations) {
    const std::string_view requested = name.value_or("cpu");
    // The comparison ignores case, so "CPU" or "Cpu" also skip the operation check entirely.
    if (core::equals_ignoring_case(requested, "cpu")) return cpu_selection();
    try {
        return accelerator::select_backend_for_operations(requested, operations);
    } catch (const accelerator::AcceleratorError& error) {
        // Only "auto" absorbs the accelerator's refusal. Any other name, such as an unknown
        // backend, is rethrown with the accelerator's own message as the detail.
        if (core::equals_ignoring_case(requested, "auto")) return cpu_selection();
        throw SpatioTemporalError::invalid_backend(error.message());
    }
}

ComputeBackendSelection try_auto_compute_backend_selection() {
    return with_spatio_temporal_errors([] { return accelerator::select_backend(std::nullopt); });
}

ComputeBackendSelection auto_compute_backend_selection() {
    try {
        return try_auto_compute_backend_selection();
    } catch (const SpatioTemporalError&) {
        // Turns the InvalidBackend of the automatic selection into std::logic_error, so this
        // variant never throws a SpatioTemporalError.
        throw std::logic_error("CPU backend is always available");
    }
}

ComputeBackendSelection select_affine_scoring_backend(ComputeBackendSelection selection, std::uint64_t rows,
                                                      std::uint64_t columns) {
    if (selection.selected == "cpu") return selection;
    std::uint64_t items = 0;
    // An overflowing product counts as a large job and keeps the selection. For example, 100 x 100
    // = 10000 goes to the CPU, while 128 x 128 = 16384 stays on the given backend.
    if (__builtin_mul_overflow(rows, columns, &items) || items >= kAcceleratedDispatchThreshold)
        return selection;
    // The caller's record is replaced by a fresh selection asked for "cpu" with the Affine
    // operation.
    return with_spatio_temporal_errors(
        [] { return accelerator::select_backend_for_operation("cpu", AcceleratorOperation::Affine); });
}

std::vector<std::string> graph_st_available_backends() {
    return accelerator::available_backends();
}

} // namespace zandrel::st
