/*
 * Tests the JSON text of BackendSelection, WorkloadDecision and DispatchReport: writing members in
 * record order in the compact and pretty layouts, reading from objects, arrays and value trees,
 * and the reader's exact refusal texts.
 */
#include <string>

#include "accelerator/backend.h"
#include "support.h"
#include "json/error.h"
#include "json/value.h"
#include "json/writer.h"

namespace zandrel::accelerator {
namespace {

// Returns the ReadError reason, or a marker when reading succeeds, so a test expecting a refusal
// fails visibly; exceptions of other types propagate.
std::string read_error(std::string_view text) {
    try {
        backend_selection_from_json(text);
    } catch (const json::ReadError& error) {
        return error.reason();
    }
    return "<no ReadError>";
}

TEST(SelectionJson, WritesMembersInRecordOrder) {
    const BackendSelection selection{"auto", "metal", {"cpu", "metal", "webgpu"}};
    EXPECT_EQ(backend_selection_to_json(selection, json::Layout::Compact),
              R"({"requested":"auto","selected":"metal","available":["cpu","metal","webgpu"]})");
    // The pretty layout uses two-space indentation and puts each array element on its own line.
    EXPECT_EQ(
        backend_selection_to_json(BackendSelection{"cpu", "cpu", {"cpu"}}, json::Layout::Pretty),
        "{\n  \"requested\": \"cpu\",\n  \"selected\": \"cpu\",\n  \"available\": [\n    \"cpu\"\n  ]\n}");
    // A pretty-written selection reads back equal to the original.
    EXPECT_EQ(backend_selection_from_json(backend_selection_to_json(selection, json::Layout::Pretty)),
              selection);
}

TEST(SelectionJson, ReadsObjectsAndArraysWithoutCheckingNames) {
    // Unknown members are ignored, member order does not matter, and backend names are not checked
    // against the known set.
    EXPECT_EQ(backend_selection_from_json(
                  R"({"extra":{"x":[1,2]},"available":[],"selected":"cuda","requested":"cuda"})"),
              (BackendSelection{"cuda", "cuda", {}}));
    // The array form is positional: requested, selected, then available.
    EXPECT_EQ(backend_selection_from_json(R"(["metal","metal",["cpu","metal"]])"),
              (BackendSelection{"metal", "metal", {"cpu", "metal"}}));
}

TEST(SelectionJson, RefusalsUseTheReadersMessages) {
    EXPECT_EQ(read_error(R"({"requested":"auto","selected":"metal"})"), "missing field `available`");
    EXPECT_EQ(read_error(R"({"available":[]})"), "missing field `requested`");
    // A repeated member is refused rather than letting the later value win.
    EXPECT_EQ(read_error(R"({"requested":"a","selected":"b","selected":"c","available":[]})"),
              "duplicate field `selected`");
    // The array form must have exactly three elements.
    EXPECT_EQ(read_error(R"(["auto","metal"])"),
              "invalid length 2, expected struct BackendSelection with 3 elements");
    EXPECT_EQ(read_error(R"("metal")"), "invalid type: string \"metal\", expected struct BackendSelection");
}

TEST(SelectionJson, ReadsFromAValueTree) {
    const json::Value tree = json::Value::sorted(
        {{"requested", "cpu"}, {"selected", "cpu"}, {"available", json::Value::Array{json::Value("cpu")}}});
    EXPECT_EQ(backend_selection_from_value(tree), (BackendSelection{"cpu", "cpu", {"cpu"}}));
}

TEST(RecordJson, WorkloadDecisionAndDispatchReport) {
    const BackendSelection metal = select_backend("metal");
    EXPECT_EQ(
        workload_decision_to_json(decide_workload(metal, AcceleratorOperation::Dense, 999, 1000)),
        R"({"requested":"metal","selected":"metal","executed":"cpu","operation":"dense","workload_size":999,)"
        R"("minimum_accelerated_size":1000,"accelerated":false,)"
        R"("fallback_reason":"workload size 999 is below the accelerated dispatch threshold 1000"})");
    // An empty fallback_reason is written as null, not omitted.
    EXPECT_EQ(
        workload_decision_to_json(decide_workload(select_backend("cpu"), AcceleratorOperation::Dense, 0, 1)),
        R"({"requested":"cpu","selected":"cpu","executed":"cpu","operation":"dense","workload_size":0,)"
        R"("minimum_accelerated_size":1,"accelerated":false,"fallback_reason":null})");
    // The aggregate order matches the JSON member order, and whole doubles are written with ".0".
    DispatchReport report{"cpu", "cpu", "vector_add_f32", 4, 12.0, 12.0, 0.25, false};
    EXPECT_EQ(dispatch_report_to_json(report),
              R"({"requested":"cpu","selected":"cpu","operation":"vector_add_f32","len":4,"checksum":12.0,)"
              R"("expected_checksum":12.0,"elapsed_ms":0.25,"accelerated":false})");
}

} // namespace
} // namespace zandrel::accelerator
