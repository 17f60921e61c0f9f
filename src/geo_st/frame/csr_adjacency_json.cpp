// JSON member table of the CSR adjacency.
#include "geo_st/frame/csr_adjacency.h"

#include "geo_st/frame/error.h"
#include "json/record.h"

namespace zandrel::st {

// The pointer argument is unused and only picks this overload by its type.
const json::RecordDesc& json_record(const CsrAdjacency*) {
    static const json::RecordDesc desc = json::record("CsrAdjacency")
                                             .field<&CsrAdjacency::indptr>("indptr")
                                             .field<&CsrAdjacency::indices>("indices")
                                             .field<&CsrAdjacency::data>("data");
    return desc;
}

std::string csr_adjacency_to_json(const CsrAdjacency& adjacency, json::Layout layout) {
    return json::write_text(adjacency, layout);
}

// Reading checks shape and types only and does not run check_csr_adjacency. Read failures become
// Serde.
CsrAdjacency csr_adjacency_from_json(std::string_view text) {
    return with_spatio_temporal_errors([&] { return json::read_text<CsrAdjacency>(text); });
}

} // namespace zandrel::st
