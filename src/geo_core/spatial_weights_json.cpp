/*
 * Maps SpatialWeights to and from compact JSON through one record description, whose field names
 * the writer and reader share. Reading ends in create, so parsed text meets the same sparse-row
 * rules as any other construction.
 */
#include "geo_core/json_text.h"
#include "geo_core/spatial_weights.h"

namespace zandrel::geo {

const json::RecordDesc& json_record(const SpatialWeights*) {
    // A function-local static is built once on first call, with thread-safe initialization, and
    // every call returns the same object by reference.
    static const json::RecordDesc desc = json::record("SpatialWeights")
                                             .field<&SpatialWeights::n_nodes>("n_nodes")
                                             .field<&SpatialWeights::indptr>("indptr")
                                             .field<&SpatialWeights::indices>("indices")
                                             .field<&SpatialWeights::data>("data")
                                             .field<&SpatialWeights::node_ids, json::OptNull>("node_ids")
                                             .field<&SpatialWeights::row_normalized>("row_normalized");
    return desc;
}

std::string SpatialWeights::to_json() const {
    return json::write_text(*this, json::Layout::Compact);
}

// A readable document still passes the record's validation; its failure is an invalid-input error.
SpatialWeights SpatialWeights::from_json(std::string_view text) {
    SpatialWeights read = read_geo_json<SpatialWeights>(text);
    return create(read.n_nodes, std::move(read.indptr), std::move(read.indices), std::move(read.data),
                  std::move(read.node_ids), read.row_normalized);
}

} // namespace zandrel::geo
