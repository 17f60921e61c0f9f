// JSON shape of FeatureKind and FeatureSchema. FeatureKind is a tag and a period in memory; its description
// maps the tag to the variant names and reads the Periodic record straight into the period.
#include "core/data/feature_schema.h"

#include "json/enum.h"
#include "json/record.h"

namespace zandrel::core {
namespace {

using Tag = FeatureKind::Tag;

// Describes a variant with no payload. Its id is the numeric tag, so reading the id back restores
// the tag directly.
json::VariantDesc unit_kind(Tag tag, std::string_view name) {
    json::VariantDesc v;
    v.name = name;
    v.ident = name;
    v.id = static_cast<std::uint64_t>(tag);
    // Unit variants carry no record, so nothing is returned to fill in, and the period is reset to
    // 0.
    v.emplace = [](void* out, std::uint64_t id) -> void* {
        *static_cast<FeatureKind*>(out) = FeatureKind{static_cast<Tag>(id), 0};
        return nullptr;
    };
    return v;
}

// The Periodic record has a single field, bound straight to `FeatureKind::period`.
const json::RecordDesc& periodic_record() {
    static const json::RecordDesc desc =
        json::struct_variant("FeatureKind", "Periodic").field<&FeatureKind::period>("period");
    return desc;
}

} // namespace

const json::EnumDesc& json_enum(const FeatureKind*) {
    static const json::EnumDesc desc = [] {
        json::EnumDesc d;
        d.name = "FeatureKind";
        // Writing chooses the variant whose id equals the current tag's numeric value.
        d.current = [](const void* v) {
            return static_cast<std::uint64_t>(static_cast<const FeatureKind*>(v)->tag);
        };
        // The variants are listed in tag order 0 to 5, matching the ids that `current` reports.
        d.variants.push_back(unit_kind(Tag::Numeric, "Numeric"));
        d.variants.push_back(unit_kind(Tag::Spatial, "Spatial"));
        d.variants.push_back(unit_kind(Tag::Categorical, "Categorical"));
        d.variants.push_back(unit_kind(Tag::Ordinal, "Ordinal"));
        json::VariantDesc periodic;
        periodic.name = "Periodic";
        periodic.ident = "Periodic";
        periodic.kind = json::VariantKind::Struct;
        periodic.id = static_cast<std::uint64_t>(Tag::Periodic);
        // The record's only member is the period of the kind itself.
        periodic.emplace = [](void* out, std::uint64_t) -> void* {
            auto* kind = static_cast<FeatureKind*>(out);
            *kind = FeatureKind{Tag::Periodic, 0};
            return kind;
        };
        // When writing, the record is taken from the kind itself, so only its period is emitted.
        periodic.data = [](const void* value) -> const void* { return value; };
        periodic.record = &periodic_record;
        d.variants.push_back(std::move(periodic));
        d.variants.push_back(unit_kind(Tag::SparseSet, "SparseSet"));
        return json::finish_enum(std::move(d));
    }();
    return desc;
}

const json::RecordDesc& json_record(const FeatureSchema*) {
    // Both fields use DefaultInit, so a document missing either list still reads.
    static const json::RecordDesc desc = json::record("FeatureSchema")
                                             .field<&FeatureSchema::names, json::DefaultInit>("names")
                                             .field<&FeatureSchema::kinds, json::DefaultInit>("kinds");
    return desc;
}

std::string FeatureKind::serialize(json::Layout layout) const {
    // These methods forward to the shared JSON reader and writer using the descriptions above.
    return json::write_text(*this, layout);
}
FeatureKind FeatureKind::deserialize(std::string_view text) {
    return json::read_text<FeatureKind>(text);
}
FeatureKind FeatureKind::deserialize_value(const json::Value& value) {
    return json::read_value<FeatureKind>(value);
}

std::string FeatureSchema::serialize(json::Layout layout) const {
    return json::write_text(*this, layout);
}
FeatureSchema FeatureSchema::deserialize(std::string_view text) {
    return json::read_text<FeatureSchema>(text);
}
FeatureSchema FeatureSchema::deserialize_value(const json::Value& value) {
    return json::read_value<FeatureSchema>(value);
}

} // namespace zandrel::core
