// Backend names, selection, the workload decision and the dispatch self-test report.
// Every kernel entry point acts on `BackendSelection::selected` and never parses names itself.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "accelerator/error.h"
#include "json/fwd.h"

namespace zandrel::accelerator {

enum class ComputeBackend : uint8_t {
    Auto = 0,
    Cpu = 1,
    Cuda = 2,
    DirectMl = 3,
    Rocm = 4,
    Metal = 5,
    WebGpu = 6
};

std::string_view canonical_name(ComputeBackend backend);

// A resolved choice. Read back from stored artifacts without any check, so `selected` may hold any text.
struct BackendSelection {
    std::string requested;
    std::string selected;
    std::vector<std::string> available;

    bool operator==(const BackendSelection&) const = default;
};

enum class AcceleratorOperation : uint8_t {
    VectorDispatch = 0,
    Affine = 1,
    Dense = 2,
    PairScoring = 3,
    PairwiseDistance = 4,
    CsrDiffusion = 5,
    CsrDiffusionBackward = 6,
    CsrRowSoftmax = 7,
    CsrRowSoftmaxBackward = 8,
    AdamW = 9,
    LayerNorm = 10,
    ScalarGraph = 11,
    ScalarGraphTraining = 12,
    TanhMlpTraining = 13,
};
inline constexpr int accelerator_operation_count = 14;

std::string_view operation_name(AcceleratorOperation operation);

// An absent name stands for "auto". Only ASCII capitals are lowered; nothing is trimmed.
ComputeBackend parse_compute_backend(std::optional<std::string_view> name);
std::vector<std::string> available_backends();
bool is_recognised_backend_name(std::string_view name);
BackendSelection select_backend(std::optional<std::string_view> name);
BackendSelection select_backend_for_operation(std::optional<std::string_view> name,
                                              AcceleratorOperation operation);
BackendSelection select_backend_for_operations(std::optional<std::string_view> name,
                                               std::span<const AcceleratorOperation> operations);
BackendSelection auto_backend_selection();

struct WorkloadDecision {
    std::string requested;
    std::string selected;
    std::string executed;
    std::string operation;
    uint64_t workload_size = 0;
    uint64_t minimum_accelerated_size = 0;
    bool accelerated = false;
    std::optional<std::string> fallback_reason;
};

WorkloadDecision decide_workload(const BackendSelection& selection, AcceleratorOperation operation,
                                 uint64_t workload_size, uint64_t minimum_accelerated_size);

struct DispatchReport {
    std::string requested;
    std::string selected;
    std::string operation;
    uint64_t len = 0;
    double checksum = 0.0;
    double expected_checksum = 0.0;
    double elapsed_ms = 0.0;
    bool accelerated = false;
};

// JSON forms. A stored selection is read back without any check of its names.
const json::RecordDesc& json_record(const BackendSelection*);
const json::RecordDesc& json_record(const WorkloadDecision*);
const json::RecordDesc& json_record(const DispatchReport*);
std::string backend_selection_to_json(const BackendSelection& selection, json::Layout layout);
BackendSelection backend_selection_from_json(std::string_view text);
BackendSelection backend_selection_from_value(const json::Value& value);
std::string workload_decision_to_json(const WorkloadDecision& decision); // compact
std::string dispatch_report_to_json(const DispatchReport& report);       // compact

// The self-test of the selected backend: adds i*0.5 and i*1.5 for i < len (0 counts as 1) and sums the
// result.
DispatchReport run_dispatch_report(std::optional<std::string_view> name, uint64_t len);

} // namespace zandrel::accelerator
