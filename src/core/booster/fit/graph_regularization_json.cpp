// JSON shapes of the graph settings: plain records, every member required.
#include "core/booster/fit/graph_regularization.h"

#include "json/record.h"

namespace zandrel::core {

// Each descriptor is built once, on first call, as a function-local static, and the same reference
// is returned afterwards.
const json::RecordDesc& json_record(const CsrGraph*) {
    static const json::RecordDesc desc = json::record("CsrGraph")
                                             .field<&CsrGraph::node_count>("node_count")
                                             .field<&CsrGraph::indptr>("indptr")
                                             .field<&CsrGraph::indices>("indices")
                                             .field<&CsrGraph::weights>("weights");
    return desc;
}

// No lambda check is made here; penalty rejects a negative or non-finite lambda when it is used.
const json::RecordDesc& json_record(const GraphSplitRegularization*) {
    static const json::RecordDesc desc = json::record("GraphSplitRegularization")
                                             .field<&GraphSplitRegularization::graph>("graph")
                                             .field<&GraphSplitRegularization::lambda>("lambda");
    return desc;
}

// Nothing is validated here either: GraphLeafSmoothing::validate checks lambda and the node count,
// and smooth_tree_leaves calls it before smoothing.
const json::RecordDesc& json_record(const GraphLeafSmoothing*) {
    static const json::RecordDesc desc = json::record("GraphLeafSmoothing")
                                             .field<&GraphLeafSmoothing::graph>("graph")
                                             .field<&GraphLeafSmoothing::lambda>("lambda")
                                             .field<&GraphLeafSmoothing::iterations>("iterations");
    return desc;
}

} // namespace zandrel::core
