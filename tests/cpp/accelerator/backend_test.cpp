/*
 * Tests backend selection, workload decisions, dispatch reports and accelerator errors in a build
 * whose available backends are exactly cpu and metal. Selection tests fix the exact error texts,
 * the case folding and the alias mapping; workload tests fix the threshold rule; dispatch tests
 * check exact checksums for known lengths. error_text and stored come from support.h.
 */
#include <array>
#include <thread>
#include <vector>

#include "accelerator/backend.h"
#include "support.h"

namespace zandrel::accelerator {
namespace {

using testing::error_text;
using testing::stored;

// The exact available list, in this order, that every selection in this build reports.
const std::vector<std::string> cpu_and_metal = {"cpu", "metal"};

TEST(BackendSelection, NoNameAndAutoSelectMetal) {
    // An absent name, "auto" and "AUTO" all fold to requested "auto", and auto picks metal here.
    for (const auto& name : {std::optional<std::string_view>{}, std::optional<std::string_view>{"auto"},
                             std::optional<std::string_view>{"AUTO"}}) {
        const BackendSelection selection = select_backend(name);
        EXPECT_EQ(selection.requested, "auto");
        EXPECT_EQ(selection.selected, "metal");
        EXPECT_EQ(selection.available, cpu_and_metal);
    }
    EXPECT_EQ(auto_backend_selection(), select_backend(std::nullopt));
}

TEST(BackendSelection, CpuInAnyCaseSelectsCpu) {
    // Names are lower-cased before matching, so requested always reads "cpu" whatever the input
    // casing.
    for (const char* name : {"cpu", "CPU", "Cpu", "cPu"}) {
        const BackendSelection selection = select_backend(name);
        EXPECT_EQ(selection.requested, "cpu") << name;
        EXPECT_EQ(selection.selected, "cpu") << name;
    }
    EXPECT_EQ(select_backend("METAL").selected, "metal");
}

TEST(BackendSelection, UnknownNamesAreQuotedLowerCasedAndUntrimmed) {
    const std::string tail = "; expected auto, cpu, cuda, directml, rocm (or hip), metal, or webgpu";
    // These cases show the name is lower-cased but never trimmed: " cpu" keeps its space, which
    // gives two spaces after "backend", and the empty name leaves a single space before the tail.
    const std::array<std::pair<const char*, std::string>, 4> cases = {{
        {" cpu", "unknown compute backend  cpu" + tail},
        {"", "unknown compute backend " + tail},
        {"OpenCL", "unknown compute backend opencl" + tail},
        {"cpu ", "unknown compute backend cpu " + tail},
    }};
    for (const auto& [name, message] : cases) {
        EXPECT_EQ(error_text([&] { select_backend(name); }), message) << '"' << name << '"';
        // parse_compute_backend raises the same text, so both entry points share the unknown-name
        // message.
        EXPECT_EQ(error_text([&] { parse_compute_backend(name); }), message);
    }
}

TEST(BackendSelection, UnrunnableKindsFailNamingTheCanonicalName) {
    // Recognised but unavailable names give a different message from unknown names, and the
    // message names the canonical form: dml and DirectML become directml, and hip becomes rocm.
    const std::array<std::pair<const char*, const char*>, 6> cases = {{
        {"dml", "directml"},
        {"DirectML", "directml"},
        {"hip", "rocm"},
        {"rocm", "rocm"},
        {"cuda", "cuda"},
        {"webgpu", "webgpu"}, // the test binary is given no WebGPU library
    }};
    for (const auto& [name, canonical] : cases) {
        EXPECT_EQ(error_text([&] { select_backend(name); }),
                  std::string("requested compute backend ") + canonical +
                      " is not available in this build; available backends: cpu, metal")
            << name;
    }
}

TEST(BackendSelection, ParsingMapsAliases) {
    EXPECT_EQ(parse_compute_backend(std::nullopt), ComputeBackend::Auto);
    EXPECT_EQ(parse_compute_backend("dml"), ComputeBackend::DirectMl);
    EXPECT_EQ(parse_compute_backend("HIP"), ComputeBackend::Rocm);
    EXPECT_EQ(parse_compute_backend("WebGPU"), ComputeBackend::WebGpu);
    // Fixes Metal's enumerator value at 5, so reordering the enumeration breaks this.
    EXPECT_EQ(static_cast<int>(parse_compute_backend("metal")), 5);
}

TEST(BackendSelection, RecognisedNamesAreExactLowerCase) {
    // Recognition takes exact lower-case names and includes aliases, but not "auto"; unlike
    // select_backend, it does no case folding.
    for (const char* name : {"cpu", "hip", "dml", "cuda", "rocm", "metal", "webgpu", "directml"}) {
        EXPECT_TRUE(is_recognised_backend_name(name)) << name;
    }
    for (const char* name : {"auto", "CPU", "", " cpu", "opencl"})
        EXPECT_FALSE(is_recognised_backend_name(name)) << name;
}

TEST(BackendSelection, OperationsDoNotChangeTheChoice) {
    // Neither an empty list nor a list with repeats changes the outcome relative to
    // select_backend.
    const std::vector<AcceleratorOperation> none;
    const std::vector<AcceleratorOperation> csr = {AcceleratorOperation::CsrDiffusion,
                                                   AcceleratorOperation::CsrDiffusionBackward,
                                                   AcceleratorOperation::CsrDiffusion};
    EXPECT_EQ(select_backend_for_operations(std::nullopt, none).selected, "metal");
    EXPECT_EQ(select_backend_for_operations(std::nullopt, csr), select_backend(std::nullopt));
    EXPECT_EQ(
        error_text([&] { select_backend_for_operations("cuda", csr); }),
        "requested compute backend cuda is not available in this build; available backends: cpu, metal");
    // Covers every operation index below accelerator_operation_count.
    for (int op = 0; op < accelerator_operation_count; ++op) {
        const BackendSelection selection =
            select_backend_for_operation("metal", static_cast<AcceleratorOperation>(op));
        EXPECT_EQ(selection.requested, "metal");
        EXPECT_EQ(selection.selected, "metal");
    }
}

TEST(BackendSelection, OperationNamesFollowTheIndexOrder) {
    // Fourteen names for indices 0 to 13; the order here is the enumeration order.
    const std::array<const char*, 14> names = {"vector_dispatch",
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
                                               "tanh_mlp_training"};
    for (size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(operation_name(static_cast<AcceleratorOperation>(i)), names[i]);
    }
}

TEST(BackendSelection, ConcurrentFirstCallersSeeOneAnswer) {
    // Eight threads call available_backends at the same time, and each must see the same list,
    // which checks first-call initialisation under contention.
    std::vector<std::vector<std::string>> seen(8);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back([&, i] { seen[i] = available_backends(); });
    for (auto& thread : threads)
        thread.join();
    for (const auto& list : seen)
        EXPECT_EQ(list, cpu_and_metal);
}

TEST(WorkloadDecision, CpuNeverAccelerates) {
    const WorkloadDecision decision =
        decide_workload(select_backend("cpu"), AcceleratorOperation::Dense, 0, 1000);
    EXPECT_FALSE(decision.accelerated);
    EXPECT_EQ(decision.executed, "cpu");
    EXPECT_EQ(decision.operation, "dense");
    EXPECT_FALSE(decision.fallback_reason.has_value());
    // On cpu, even a workload of 5000 against a threshold of 0 stays unaccelerated.
    EXPECT_FALSE(decide_workload(select_backend("cpu"), AcceleratorOperation::Dense, 5000, 0).accelerated);
}

TEST(WorkloadDecision, ThresholdDecidesForAccelerators) {
    const BackendSelection metal = select_backend("metal");
    // 999 against a threshold of 1000 falls back to cpu and records the reason text along with
    // both sizes.
    const WorkloadDecision below = decide_workload(metal, AcceleratorOperation::PairScoring, 999, 1000);
    EXPECT_FALSE(below.accelerated);
    EXPECT_EQ(below.executed, "cpu");
    EXPECT_EQ(below.requested, "metal");
    EXPECT_EQ(below.selected, "metal");
    EXPECT_EQ(below.workload_size, 999u);
    EXPECT_EQ(below.minimum_accelerated_size, 1000u);
    EXPECT_EQ(below.fallback_reason, "workload size 999 is below the accelerated dispatch threshold 1000");

    // Equality accelerates, so the rule is size >= threshold; 0 against 0 below follows from the
    // same rule.
    const WorkloadDecision at = decide_workload(metal, AcceleratorOperation::PairScoring, 1000, 1000);
    EXPECT_TRUE(at.accelerated);
    EXPECT_EQ(at.executed, "metal");
    EXPECT_FALSE(at.fallback_reason.has_value());

    EXPECT_TRUE(decide_workload(metal, AcceleratorOperation::AdamW, 0, 0).accelerated);

    // decide_workload does not re-check availability: given a selection naming cuda, it executes
    // on cuda.
    const WorkloadDecision cuda = decide_workload(stored("cuda"), AcceleratorOperation::Affine, 10, 5);
    EXPECT_TRUE(cuda.accelerated);
    EXPECT_EQ(cuda.executed, "cuda");
}

TEST(DispatchReport, CpuChecksumsAreExact) {
    // A requested length of 0 comes back as length 1, whose single term 2·0 gives checksum 0.
    const DispatchReport zero = run_dispatch_report("cpu", 0);
    EXPECT_EQ(zero.len, 1u);
    EXPECT_EQ(zero.checksum, 0.0);
    EXPECT_EQ(zero.expected_checksum, 0.0);
    EXPECT_FALSE(zero.accelerated);
    EXPECT_EQ(zero.operation, "vector_add_f32");
    EXPECT_EQ(zero.requested, "cpu");
    EXPECT_EQ(zero.selected, "cpu");
    EXPECT_GE(zero.elapsed_ms, 0.0);

    // Each term is 2i, so the sum is 4096 * 4095 = 16773120.
    const DispatchReport report = run_dispatch_report("cpu", 4096);
    EXPECT_EQ(report.checksum, 16773120.0);
    EXPECT_EQ(report.expected_checksum, 16773120.0);
}

TEST(DispatchReport, MetalRunsOnTheSoftwareDevice) {
    // No name resolves to auto and then metal, which runs accelerated; length 1 gives checksum 0.
    const DispatchReport one = run_dispatch_report(std::nullopt, 1);
    EXPECT_EQ(one.requested, "auto");
    EXPECT_EQ(one.selected, "metal");
    EXPECT_TRUE(one.accelerated);
    EXPECT_EQ(one.checksum, 0.0);
    EXPECT_EQ(one.expected_checksum, 0.0);

    // Every output is exactly 2i in single precision, so the f64 sum is exact: 1000 * 999.
    const DispatchReport report = run_dispatch_report("metal", 1000);
    EXPECT_EQ(report.len, 1000u);
    EXPECT_EQ(report.checksum, 999000.0);
    EXPECT_EQ(report.expected_checksum, 999000.0);
    EXPECT_EQ(report.operation, "vector_add_f32");
    EXPECT_GE(report.elapsed_ms, 0.0);
}

TEST(DispatchReport, UnrunnableNamesFailInSelection) {
    // hip is reported under its canonical name rocm, as a selection failure.
    for (const char* name : {"rocm", "hip"}) {
        EXPECT_EQ(
            error_text([&] { run_dispatch_report(name, 4); }),
            "requested compute backend rocm is not available in this build; available backends: cpu, metal");
    }
}

TEST(AcceleratorError, CarriesKindAndMessage) {
    // An AcceleratorError built from a string has the InvalidArgument kind and the Value class,
    // and its message is reachable through the base Error.
    const AcceleratorError error("bad input");
    EXPECT_STREQ(error.what(), "bad input");
    EXPECT_EQ(error.debug_text(), "InvalidArgument(\"bad input\")");
    EXPECT_EQ(error.error_class(), ErrorClass::Value);
    const Error& base = error;
    EXPECT_EQ(base.message(), "bad input");
}

} // namespace
} // namespace zandrel::accelerator
