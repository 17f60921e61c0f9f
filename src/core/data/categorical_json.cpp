// JSON shape of the fitted categorical encoder: written compactly, read from text.
#include "core/data/categorical.h"

#include "json/enum.h"
#include "json/record.h"

namespace zandrel::core {

// Built once on first call and then reused; each strategy is written and read as its enumerator's
// name.
const json::EnumDesc& json_enum(const CategoricalEncodingStrategy*) {
    using S = CategoricalEncodingStrategy;
    static const json::EnumDesc desc = json::enumeration<S>("CategoricalEncodingStrategy")
                                           .unit(S::OneHot, "OneHot")
                                           .unit(S::Partition, "Partition")
                                           .unit(S::Ordinal, "Ordinal")
                                           .unit(S::TargetMean, "TargetMean");
    return desc;
}

const json::RecordDesc& json_record(const CategoricalColumnEncoder*) {
    using C = CategoricalColumnEncoder;
    // Partitions and mapping carry OmitEmpty, since fitting fills partitions only for Partition
    // and mapping only for Ordinal and TargetMean; smoothing, set only for TargetMean, carries
    // OptOmit and DefaultInit.
    static const json::RecordDesc desc =
        json::record("CategoricalColumnEncoder")
            .field<&C::index>("index")
            .field<&C::name>("name")
            .field<&C::kind>("kind")
            .field<&C::strategy>("strategy")
            .field<&C::categories>("categories")
            .field<&C::partitions, json::OmitEmpty>("partitions")
            .field<&C::mapping, json::OmitEmpty>("mapping")
            .field<&C::unknown_value>("unknown_value")
            .field<&C::smoothing, json::OptOmit, json::DefaultInit>("smoothing");
    return desc;
}

const json::RecordDesc& json_record(const CategoricalEncoder*) {
    using E = CategoricalEncoder;
    // Each entry of columns is written and read with the CategoricalColumnEncoder record above.
    static const json::RecordDesc desc = json::record("CategoricalEncoder")
                                             .field<&E::artifact_type>("artifact_type")
                                             .field<&E::artifact_version>("artifact_version")
                                             .field<&E::original_feature_count>("original_feature_count")
                                             .field<&E::encoded_feature_names>("encoded_feature_names")
                                             .field<&E::columns>("columns");
    return desc;
}

std::string CategoricalEncoder::serialize() const {
    // Compact layout; deserialize reads the text back through the same record descriptions.
    return json::write_text(*this, json::Layout::Compact);
}

CategoricalEncoder CategoricalEncoder::deserialize(std::string_view text) {
    return json::read_text<CategoricalEncoder>(text);
}

} // namespace zandrel::core
