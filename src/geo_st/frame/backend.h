// Backend resolution of the graph forecasters and the graph transformer. The selection record is the
// accelerator's; these models write and read it under their own record name, "ComputeBackendSelection".
#pragma once

#include "accelerator/backend.h"
#include "json/fwd.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zandrel::json {
class Input;
class Writer;
} // namespace zandrel::json

namespace zandrel::st {

using ComputeBackendSelection = accelerator::BackendSelection;
using accelerator::AcceleratorOperation;

// The accelerator operations each model needs, in the order it asks for them.
inline constexpr std::array<AcceleratorOperation, 3> kDcrnnOperations = {
    AcceleratorOperation::Affine, AcceleratorOperation::CsrDiffusion, AcceleratorOperation::Dense};
inline constexpr std::array<AcceleratorOperation, 2> kStaeformerOperations = {
    AcceleratorOperation::Affine, AcceleratorOperation::CsrDiffusion};
inline constexpr std::array<AcceleratorOperation, 2> kGraphWaveNetOperations = {
    AcceleratorOperation::Affine, AcceleratorOperation::CsrDiffusion};
inline constexpr std::array<AcceleratorOperation, 2> kPropagationDelayOperations = {
    AcceleratorOperation::CsrDiffusion, AcceleratorOperation::Affine};
inline constexpr std::array<AcceleratorOperation, 6> kPaperGraphTransformerOperations = {
    AcceleratorOperation::AdamW,       AcceleratorOperation::Dense,
    AcceleratorOperation::LayerNorm,   AcceleratorOperation::CsrRowSoftmax,
    AcceleratorOperation::ScalarGraph, AcceleratorOperation::ScalarGraphTraining};

// Jobs below this many work items stay on the CPU whatever the selection.
inline constexpr std::uint64_t kAcceleratedDispatchThreshold = 16384;

// A model constructor's backend argument: none or "cpu" in any case gives the CPU selection without asking
// about the operations; "auto" in any case falls back to the CPU selection when the accelerator cannot meet
// the operation set; any other failure is InvalidBackend with the accelerator's text.
ComputeBackendSelection resolve_graph_backend(std::optional<std::string_view> name,
                                              std::span<const AcceleratorOperation> operations);
// The automatic selection of this process; a failure is InvalidBackend.
ComputeBackendSelection try_auto_compute_backend_selection();
// The same as the reading default of a stored configuration's absent "backend" key.
ComputeBackendSelection auto_compute_backend_selection();
// The selection to score rows x columns affine items with: small jobs move to the CPU.
ComputeBackendSelection select_affine_scoring_backend(ComputeBackendSelection selection, std::uint64_t rows,
                                                      std::uint64_t columns);
// The accelerator's available backends, unchanged.
std::vector<std::string> graph_st_available_backends();

// The record under its spatio-temporal name, as a member codec of the configurations that embed it:
//     .field<&Config::backend, BackendSelectionCodec,
//     json::Defaulted<auto_compute_backend_selection>>("backend")
struct BackendSelectionCodec {
    using type = ComputeBackendSelection;
    static void read(json::Input& in, ComputeBackendSelection& out);
    static void write(json::Writer& w, const ComputeBackendSelection& v);
};
const json::RecordDesc& compute_backend_selection_record();
std::string compute_backend_selection_to_json(const ComputeBackendSelection& selection, json::Layout layout);
// A reading failure is SpatioTemporalError Serde with the reader's text.
ComputeBackendSelection compute_backend_selection_from_json(std::string_view text);

} // namespace zandrel::st
