// JSON member tables of the selection, workload-decision and dispatch-report records.
#include "accelerator/backend.h"
#include "json/record.h"

namespace zandrel::accelerator {

// The pointer argument is never read; it only selects this overload by its type. The table is a
// function-local static, built on the first call and returned by reference to every later call.
const json::RecordDesc& json_record(const BackendSelection*) {
    static const json::RecordDesc desc = json::record("BackendSelection")
                                             .field<&BackendSelection::requested>("requested")
                                             .field<&BackendSelection::selected>("selected")
                                             .field<&BackendSelection::available>("available");
    return desc;
}

const json::RecordDesc& json_record(const WorkloadDecision*) {
    // Unlike the selection table, the two size fields take the json::U64 option and
    // fallback_reason takes json::OptNull. How those options change reading and writing is decided
    // inside the json library.
    static const json::RecordDesc desc =
        json::record("WorkloadDecision")
            .field<&WorkloadDecision::requested>("requested")
            .field<&WorkloadDecision::selected>("selected")
            .field<&WorkloadDecision::executed>("executed")
            .field<&WorkloadDecision::operation>("operation")
            .field<&WorkloadDecision::workload_size, json::U64>("workload_size")
            .field<&WorkloadDecision::minimum_accelerated_size, json::U64>("minimum_accelerated_size")
            .field<&WorkloadDecision::accelerated>("accelerated")
            .field<&WorkloadDecision::fallback_reason, json::OptNull>("fallback_reason");
    return desc;
}

const json::RecordDesc& json_record(const DispatchReport*) {
    // Only len carries the json::U64 option here. The two checksums and elapsed_ms use the plain
    // field form.
    static const json::RecordDesc desc = json::record("DispatchReport")
                                             .field<&DispatchReport::requested>("requested")
                                             .field<&DispatchReport::selected>("selected")
                                             .field<&DispatchReport::operation>("operation")
                                             .field<&DispatchReport::len, json::U64>("len")
                                             .field<&DispatchReport::checksum>("checksum")
                                             .field<&DispatchReport::expected_checksum>("expected_checksum")
                                             .field<&DispatchReport::elapsed_ms>("elapsed_ms")
                                             .field<&DispatchReport::accelerated>("accelerated");
    return desc;
}

// The caller chooses the layout here. The workload-decision and dispatch-report writers below
// always use Compact.
std::string backend_selection_to_json(const BackendSelection& selection, json::Layout layout) {
    return json::write_text(selection, layout);
}

// BackendSelection is the only record here that can be read back: from text here, or from an
// already parsed json::Value below.
BackendSelection backend_selection_from_json(std::string_view text) {
    return json::read_text<BackendSelection>(text);
}

BackendSelection backend_selection_from_value(const json::Value& value) {
    return json::read_value<BackendSelection>(value);
}

std::string workload_decision_to_json(const WorkloadDecision& decision) {
    return json::write_text(decision, json::Layout::Compact);
}

std::string dispatch_report_to_json(const DispatchReport& report) {
    return json::write_text(report, json::Layout::Compact);
}

} // namespace zandrel::accelerator
