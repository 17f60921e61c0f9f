/*
 * Tests the spatio-temporal error type and the compute-backend helpers built on the accelerator
 * module. It covers each error kind's display and debug text, the conversion of accelerator, IO
 * and JSON read errors into that type, and backend name resolution. It also covers the size
 * threshold that moves small affine-scoring jobs to the CPU and the JSON codec for
 * ComputeBackendSelection in object and array form. kAvailable is read once from the accelerator
 * and used as the expected available list throughout. The AvailableBackends test further requires
 * cpu and then metal at its front.
 */
#include "geo_st/frame/backend.h"

#include <vector>

#include "../support.h"
#include "accelerator/backend.h"
#include "json/record.h"

namespace zandrel::st {
namespace {

using testing::error_text;
namespace acc = zandrel::accelerator;

// Built once during static initialization and shared by every test in this file.
const std::vector<std::string> kAvailable = acc::available_backends();

TEST(SpatioTemporalError, DisplayTextsAndDebugForms) {
    struct Case {
        SpatioTemporalError error;
        SpatioTemporalErrorKind kind;
        const char* display;
        const char* debug;
    };
    // Debug forms are the kind name with the message quoted in parentheses, and NotFit, which
    // carries no message, is written bare.
    const Case cases[] = {
        {SpatioTemporalError::invalid_frame("node ids cannot be empty"),
         SpatioTemporalErrorKind::InvalidFrame, "invalid graph temporal frame: node ids cannot be empty",
         "InvalidFrame(\"node ids cannot be empty\")"},
        {SpatioTemporalError::not_fit(), SpatioTemporalErrorKind::NotFit,
         "model must be fit before prediction", "NotFit"},
        {SpatioTemporalError::io("No such file or directory (os error 2)"), SpatioTemporalErrorKind::Io,
         "io error: No such file or directory (os error 2)",
         "Io(\"No such file or directory (os error 2)\")"},
        {SpatioTemporalError::serde("expected value at line 1 column 1"), SpatioTemporalErrorKind::Serde,
         "serialization error: expected value at line 1 column 1",
         "Serde(\"expected value at line 1 column 1\")"},
        {SpatioTemporalError::invalid_backend("x"), SpatioTemporalErrorKind::InvalidBackend,
         "invalid compute backend: x", "InvalidBackend(\"x\")"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.error.kind(), c.kind);
        EXPECT_EQ(c.error.message(), c.display);
        EXPECT_EQ(c.error.debug_text(), c.debug);
        EXPECT_EQ(c.error.error_class(), ErrorClass::Value) << c.display; // the Io kind included
    }
}

TEST(SpatioTemporalError, NeighbouringFamiliesConvertWithoutFurtherWording) {
    // An accelerator error becomes InvalidBackend and an IoError becomes Io, each keeping its own
    // text after the prefix.
    EXPECT_EQ(
        error_text([] { with_spatio_temporal_errors([]() -> int { throw acc::AcceleratorError("boom"); }); }),
        "invalid compute backend: boom");
    EXPECT_EQ(error_text([] {
                  with_spatio_temporal_errors([]() -> int { throw IoError("denied (os error 13)"); });
              }),
              "io error: denied (os error 13)");
    EXPECT_EQ(error_text([] {
                  // A JSON read failure becomes a serialization error with the reader's text and
                  // position unchanged. For "[1," the input ends at column 3.
                  with_spatio_temporal_errors([] { return json::read_text<std::vector<double>>("[1,"); });
              }),
              "serialization error: EOF while parsing a value at line 1 column 3");
}

TEST(ResolveGraphBackend, CpuAndNoNameGiveTheCpuSelection) {
    const ComputeBackendSelection cpu{"cpu", "cpu", kAvailable};
    // "cpu" matches in any letter case, and the selection's requested field is the lower-case
    // "cpu".
    for (const char* name : {"cpu", "CPU", "cPu"})
        EXPECT_EQ(resolve_graph_backend(name, kDcrnnOperations), cpu) << name;
    // No name at all resolves to the CPU, not to "auto".
    EXPECT_EQ(resolve_graph_backend(std::nullopt, kPaperGraphTransformerOperations), cpu);
    // An empty operation set is never asked about for the CPU either.
    EXPECT_EQ(resolve_graph_backend("Cpu", {}), cpu);
}

TEST(ResolveGraphBackend, AutoInAnyCaseAsksTheAccelerator) {
    // The automatic choice records "auto" as requested, and every casing of "auto" must equal it.
    const ComputeBackendSelection automatic = acc::select_backend(std::nullopt);
    EXPECT_EQ(automatic.requested, "auto");
    for (const char* name : {"auto", "AUTO", "Auto"})
        EXPECT_EQ(resolve_graph_backend(name, kGraphWaveNetOperations), automatic) << name;
}

TEST(ResolveGraphBackend, NamedBackendsResolveThroughTheAccelerator) {
    // The requested name is lower-cased in the result.
    EXPECT_EQ(resolve_graph_backend("METAL", kStaeformerOperations),
              (ComputeBackendSelection{"metal", "metal", kAvailable}));
}

TEST(ResolveGraphBackend, FailuresAreInvalidBackendWithTheAcceleratorsText) {
    // Names are not trimmed or prefix-matched, so " cpu" and "autox" fail like unknown names. For
    // each name the expected text is taken from the accelerator's own refusal for the same
    // operations and then prefixed.
    for (const char* name : {"tpu", "cuda", " cpu", "autox", ""}) {
        std::string accelerator_text;
        try {
            acc::select_backend_for_operations(name, kDcrnnOperations);
        } catch (const acc::AcceleratorError& error) {
            accelerator_text = error.message();
        }
        ASSERT_FALSE(accelerator_text.empty()) << name;
        EXPECT_EQ(error_text([&] { resolve_graph_backend(name, kDcrnnOperations); }),
                  "invalid compute backend: " + accelerator_text)
            << name;
    }
    EXPECT_EQ(
        error_text([] { resolve_graph_backend("tpu", kDcrnnOperations); }),
        "invalid compute backend: unknown compute backend tpu; expected auto, cpu, cuda, directml, rocm (or "
        "hip), metal, or webgpu");
}

TEST(AutoSelection, IsTheAcceleratorsAutomaticChoice) {
    const ComputeBackendSelection expected = acc::select_backend(std::nullopt);
    // On this machine the throwing and non-throwing forms return the same automatic choice.
    EXPECT_EQ(try_auto_compute_backend_selection(), expected);
    EXPECT_EQ(auto_compute_backend_selection(), expected);
    EXPECT_EQ(expected.available, kAvailable);
}

TEST(AffineScoringBackend, SmallJobsMoveToTheCpu) {
    const ComputeBackendSelection metal{"metal", "metal", {"cpu", "metal"}};
    const ComputeBackendSelection cpu{"cpu", "cpu", kAvailable};
    // The switch lies between 16383 and 16384 items: 16300 and 16383 move to the CPU, while 16384
    // and 16400 stay on metal. Zero items also move to the CPU.
    EXPECT_EQ(select_affine_scoring_backend(metal, 100, 163), cpu);   // 16300 items
    EXPECT_EQ(select_affine_scoring_backend(metal, 100, 164), metal); // 16400 items
    EXPECT_EQ(select_affine_scoring_backend(metal, 16383, 1), cpu);
    EXPECT_EQ(select_affine_scoring_backend(metal, 1, 16384), metal);
    EXPECT_EQ(select_affine_scoring_backend(metal, 0, 5), cpu);
    // 2^33 × 2^33 overflows 64 bits. Metal is kept, so the overflow counts as large; a wrapped
    // product of 0 would have moved the job to the CPU.
    EXPECT_EQ(select_affine_scoring_backend(metal, 1ull << 33, 1ull << 33), metal); // the product overflows
    // A CPU selection is returned as it is, even a stored one that names no available backends.
    const ComputeBackendSelection stored{"auto", "cpu", {}};
    EXPECT_EQ(select_affine_scoring_backend(stored, 1, 1), stored);
}

TEST(AvailableBackends, AreTheAcceleratorsListStartingWithCpu) {
    const std::vector<std::string> names = graph_st_available_backends();
    EXPECT_EQ(names, kAvailable);
    ASSERT_GE(names.size(), 2u);
    EXPECT_EQ(names[0], "cpu");
    EXPECT_EQ(names[1], "metal");
}

TEST(SelectionJson, WritesTheThreeKeysInOrder) {
    const ComputeBackendSelection s{"auto", "cpu", {"cpu"}};
    // Compact output writes requested, selected and available in that order.
    EXPECT_EQ(compute_backend_selection_to_json(s, json::Layout::Compact),
              R"({"requested":"auto","selected":"cpu","available":["cpu"]})");
    // The pretty layout reads back to the same selection.
    EXPECT_EQ(compute_backend_selection_from_json(compute_backend_selection_to_json(s, json::Layout::Pretty)),
              s);
}

TEST(SelectionJson, ReadsObjectsInAnyOrderAndTheArrayForm) {
    // Objects are read in any key order, and the three-element array form is read too. Unknown
    // keys with nested arrays and objects are skipped.
    const std::pair<const char*, ComputeBackendSelection> cases[] = {
        {R"({"requested":"auto","selected":"cpu","available":["cpu"]})", {"auto", "cpu", {"cpu"}}},
        {R"(["auto","cpu",["cpu"]])", {"auto", "cpu", {"cpu"}}},
        {R"({"selected":"metal","requested":"auto","available":[]})", {"auto", "metal", {}}},
        {R"(["auto", "cpu", ["cpu", "metal"]])", {"auto", "cpu", {"cpu", "metal"}}},
        {R"({"x":{"y":[1,{}]},"requested":"a","z":[[]],"selected":"b","available":["tpu"]})",
         {"a", "b", {"tpu"}}},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(compute_backend_selection_from_json(text), expected) << text;
}

TEST(SelectionJson, RefusalsUseTheRecordsOwnName) {
    const std::pair<const char*, const char*> cases[] = {
        {R"({"requested":"a","selected":"b","selected":"c","available":[]})", "duplicate field `selected`"},
        {R"({"requested":"a","requested":"b"})", "duplicate field `requested`"},
        {R"({"requested":"auto"})", "missing field `selected`"},
        {R"({"Requested":"auto","selected":"cpu","available":[]})", "missing field `requested`"},
        {R"(["auto","cpu"])", "invalid length 2, expected struct ComputeBackendSelection with 3 elements"},
        {R"(["auto","cpu",[],"x"])", "trailing characters"},
        {"null", "invalid type: null, expected struct ComputeBackendSelection"},
        {R"({"requested":"a","selected":1,"available":[]})", "invalid type: integer `1`, expected a string"},
        {R"({"requested":"a","selected":"b","available":"cpu"})",
         "invalid type: string \"cpu\", expected a sequence"},
    };
    for (const auto& [text, reason] : cases) {
        const std::string message = error_text([&] { compute_backend_selection_from_json(text); });
        // Each refusal starts with "serialization error: ", then the reason naming the record,
        // then a line and column.
        EXPECT_EQ(message.rfind(std::string("serialization error: ") + reason + " at line 1 column ", 0), 0u)
            << text << " -> " << message;
    }
}

// A configuration embedding the selection, as the graph models' configurations do.
struct HoldsSelection {
    std::uint64_t epochs = 0;
    // Read through BackendSelectionCodec and defaulted when its key is absent.
    ComputeBackendSelection backend;
};
// The overload is picked by the pointer type, and the static descriptor is built once on first
// use. An absent "backend" key is filled by calling auto_compute_backend_selection.
const json::RecordDesc& json_record(const HoldsSelection*) {
    static const json::RecordDesc desc =
        json::record("HoldsSelection")
            .field<&HoldsSelection::epochs>("epochs")
            .field<&HoldsSelection::backend, BackendSelectionCodec,
                   json::Defaulted<auto_compute_backend_selection>>("backend");
    return desc;
}

TEST(SelectionJson, AnAbsentBackendKeyReadsAsTheAutomaticSelection) {
    const HoldsSelection read = json::read_text<HoldsSelection>(R"({"epochs":3})");
    EXPECT_EQ(read.epochs, 3u);
    // A missing key resolves through the accelerator's automatic choice at read time.
    EXPECT_EQ(read.backend, acc::select_backend(std::nullopt));

    const HoldsSelection stored =
        json::read_text<HoldsSelection>(R"({"epochs":1,"backend":["cpu","webgpu",[]]})");
    // A stored array form is kept exactly as written, even a "webgpu" selection with no available
    // backends. Writing it back produces the object form.
    EXPECT_EQ(stored.backend, (ComputeBackendSelection{"cpu", "webgpu", {}})); // never re-resolved
    EXPECT_EQ(json::write_text(stored, json::Layout::Compact),
              R"({"epochs":1,"backend":{"requested":"cpu","selected":"webgpu","available":[]}})");
    try {
        // An explicit null is not treated as an absent key; it is refused as the wrong type.
        json::read_text<HoldsSelection>(R"({"epochs":1,"backend":null})");
        FAIL() << "null read as a selection";
    } catch (const json::ReadError& error) {
        EXPECT_EQ(error.reason(), "invalid type: null, expected struct ComputeBackendSelection");
    }
}

} // namespace
} // namespace zandrel::st
