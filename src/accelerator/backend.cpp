/*
 * Turns backend names into ComputeBackend values and resolves a requested name into a
 * BackendSelection, checked against the backends this build lists. The per-operation selectors and
 * auto_backend_selection all return that same resolution. decide_workload then picks, for one
 * call, either the selected backend or the CPU by comparing a workload size with a threshold, and
 * records a reason when it falls back. checked_u32 guards 64-bit counts before they reach the
 * 32-bit GPU backends. Names are matched after ASCII lowering, and the aliases dml and hip resolve
 * to DirectMl and Rocm.
 */
#include "accelerator/backend.h"

#include <array>

#include "accelerator/webgpu/device.h"

namespace zandrel::accelerator {

// The bound is inclusive: 4294967295 passes, while 4294967296 throws with the label and the value
// in the message.
uint32_t checked_u32(uint64_t value, std::string_view what) {
    if (value > UINT32_MAX) {
        throw AcceleratorError(std::string(what) + " " + std::to_string(value) +
                               " does not fit the 32-bit range of the GPU backends");
    }
    return static_cast<uint32_t>(value);
}

// Only canonical spellings come out of this, so an alias given as input ("hip") is reported as its
// canonical name ("rocm"). The return after the switch covers values outside the enumerators.
std::string_view canonical_name(ComputeBackend backend) {
    switch (backend) {
    case ComputeBackend::Auto:
        return "auto";
    case ComputeBackend::Cpu:
        return "cpu";
    case ComputeBackend::Cuda:
        return "cuda";
    case ComputeBackend::DirectMl:
        return "directml";
    case ComputeBackend::Rocm:
        return "rocm";
    case ComputeBackend::Metal:
        return "metal";
    case ComputeBackend::WebGpu:
        return "webgpu";
    }
    return "auto";
}

std::string_view operation_name(AcceleratorOperation operation) {
    // This is indexed by the enum's numeric value, so the order must follow the enumerators
    // exactly. An enumerator added without an entry here gets an empty name.
    static constexpr std::array<std::string_view, accelerator_operation_count> names = {
        "vector_dispatch",
        "affine",
        "dense",
        "pair_scoring",
        "pairwise_distance",
        "csr_diffusion",
        "csr_diffusion_backward",
        "csr_row_softmax",
        "csr_row_softmax_backward",
        "adamw",
        "layer_norm",
        "scalar_graph",
        "scalar_graph_training",
        "tanh_mlp_training",
    };
    return names[static_cast<size_t>(operation)];
}

ComputeBackend parse_compute_backend(std::optional<std::string_view> name) {
    if (!name) return ComputeBackend::Auto;
    // Only 'A' to 'Z' are lowered, and nothing is trimmed. "CUDA" matches cuda, but " cpu" reaches
    // the throw.
    std::string lowered(*name);
    for (char& c : lowered) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    struct Entry {
        std::string_view text;
        ComputeBackend backend;
    };
    // The table holds two aliases, so nine texts map onto seven backends.
    static constexpr Entry table[] = {
        {"auto", ComputeBackend::Auto},     {"cpu", ComputeBackend::Cpu},
        {"cuda", ComputeBackend::Cuda},     {"directml", ComputeBackend::DirectMl},
        {"dml", ComputeBackend::DirectMl},  {"rocm", ComputeBackend::Rocm},
        {"hip", ComputeBackend::Rocm},      {"metal", ComputeBackend::Metal},
        {"webgpu", ComputeBackend::WebGpu},
    };
    for (const Entry& entry : table) {
        if (entry.text == lowered) return entry.backend;
    }
    // The message quotes the lowered text, not the caller's original spelling.
    throw AcceleratorError("unknown compute backend " + lowered +
                           "; expected auto, cpu, cuda, directml, rocm (or hip), metal, or webgpu");
}

std::vector<std::string> available_backends() {
    // cpu and metal are always listed, in that order. webgpu is appended only when the WebGPU
    // probe succeeds, and no other backend is ever added here.
    std::vector<std::string> names = {"cpu", "metal"};
    if (webgpu::webgpu_available()) names.emplace_back("webgpu");
    return names;
}

// Recognition is by name only, with no availability check. "auto" and mixed-case spellings return
// false even though parse_compute_backend accepts them.
bool is_recognised_backend_name(std::string_view name) {
    return name == "cpu" || name == "hip" || name == "dml" || name == "cuda" || name == "rocm" ||
           name == "metal" || name == "webgpu" || name == "directml";
}

BackendSelection select_backend(std::optional<std::string_view> name) {
    ComputeBackend backend = parse_compute_backend(name);
    BackendSelection selection;
    // The available list is filled first, because both the auto choice and the availability check
    // below read it.
    selection.available = available_backends();
    switch (backend) {
    case ComputeBackend::Auto:
        selection.requested = "auto";
        selection.selected = "cpu";
        // Auto takes the first non-cpu entry. With the list that available_backends builds, that
        // is always "metal". It stays "cpu" only if the list holds nothing else.
        for (const std::string& entry : selection.available) {
            if (entry != "cpu") {
                selection.selected = entry;
                break;
            }
        }
        break;
    case ComputeBackend::Cpu:
        selection.requested = selection.selected = "cpu";
        break;
    // Covers every backend other than auto and cpu. cuda, directml and rocm never appear in
    // available_backends, so requesting them always throws here. webgpu throws whenever the probe
    // failed.
    default: {
        std::string canonical(canonical_name(backend));
        bool listed = false;
        for (const std::string& entry : selection.available)
            listed = listed || entry == canonical;
        if (!listed) {
            std::string joined;
            for (const std::string& entry : selection.available) {
                if (!joined.empty()) joined += ", ";
                joined += entry;
            }
            throw AcceleratorError("requested compute backend " + canonical +
                                   " is not available in this build; available backends: " + joined);
        }
        // requested stores the canonical name, so a request for "dml" is recorded as "directml".
        selection.requested = selection.selected = canonical;
    }
    }
    return selection;
}

// Every backend selection can produce implements every operation, so the operations never change the answer.
BackendSelection select_backend_for_operation(std::optional<std::string_view> name, AcceleratorOperation) {
    return select_backend(name);
}

BackendSelection select_backend_for_operations(std::optional<std::string_view> name,
                                               std::span<const AcceleratorOperation>) {
    return select_backend(name);
}

BackendSelection auto_backend_selection() {
    return select_backend(std::nullopt);
}

WorkloadDecision decide_workload(const BackendSelection& selection, AcceleratorOperation operation,
                                 uint64_t workload_size, uint64_t minimum_accelerated_size) {
    WorkloadDecision decision;
    decision.requested = selection.requested;
    decision.selected = selection.selected;
    decision.operation = std::string(operation_name(operation));
    decision.workload_size = workload_size;
    decision.minimum_accelerated_size = minimum_accelerated_size;
    // A cpu selection returns early: it is never accelerated and carries no fallback_reason,
    // whatever the sizes are.
    if (selection.selected == "cpu") {
        decision.accelerated = false;
        decision.executed = "cpu";
        return decision;
    }
    // The threshold is inclusive. With a minimum of 1000, a size of 1000 runs on the selected
    // backend, while 999 runs on cpu with the reason text filled in.
    decision.accelerated = workload_size >= minimum_accelerated_size;
    if (decision.accelerated) {
        decision.executed = selection.selected;
    } else {
        decision.executed = "cpu";
        decision.fallback_reason = "workload size " + std::to_string(workload_size) +
                                   " is below the accelerated dispatch threshold " +
                                   std::to_string(minimum_accelerated_size);
    }
    return decision;
}

} // namespace zandrel::accelerator
