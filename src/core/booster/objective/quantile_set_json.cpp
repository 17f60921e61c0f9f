// JSON member table of the quantile regressor set.
#include "core/booster/objective/quantile_set.h"

#include "json/record.h"

namespace zandrel::core {

// Built once, on the first call, as a function-local static and then shared by serialize and
// deserialize, so the three fields listed here are exactly what both write and read; backend is
// the only one given options for an absent value.
const json::RecordDesc& json_record(const QuantileRegressorSet*) {
    using S = QuantileRegressorSet;
    static const json::RecordDesc desc = json::record("QuantileRegressorSet")
                                             .field<&S::quantiles>("quantiles")
                                             .field<&S::models>("models")
                                             .field<&S::backend, json::OptOmit, json::DefaultInit>("backend");
    return desc;
}

std::string QuantileRegressorSet::serialize(json::Layout layout) const {
    return json::write_text(*this, layout);
}

QuantileRegressorSet QuantileRegressorSet::deserialize(std::string_view text, int nesting_budget) {
    return json::read_text<QuantileRegressorSet>(text, nesting_budget);
}

} // namespace zandrel::core
