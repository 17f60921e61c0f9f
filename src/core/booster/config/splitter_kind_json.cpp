// JSON shape of SplitterKind: unit families by name, the two payload families as one-field records.
#include "core/booster/config/splitter_kind.h"

#include "json/enum.h"
#include "json/record.h"
#include "json/value.h"

namespace zandrel::core {
namespace {

using Tag = SplitterKind::Tag;

// A unit variant has no payload. emplace rebuilds the kind from the id through of(), which zeroes
// bins and period. It returns null because there is no record to read into.
json::VariantDesc unit_splitter(Tag tag, std::string_view name) {
    json::VariantDesc v;
    v.name = name;
    v.ident = name;
    // The id is the tag's numeric value. It must match what json_enum's current returns, so that
    // writing picks the variant that matches the value.
    v.id = static_cast<std::uint64_t>(tag);
    v.emplace = [](void* out, std::uint64_t id) -> void* {
        *static_cast<SplitterKind*>(out) = SplitterKind::of(static_cast<Tag>(id));
        return nullptr;
    };
    return v;
}

// A family whose record reads straight into the payload member of the kind itself.
json::VariantDesc record_splitter(Tag tag, std::string_view name, const json::RecordDesc& (*record)()) {
    json::VariantDesc v;
    v.name = name;
    v.ident = name;
    v.kind = json::VariantKind::Struct;
    v.id = static_cast<std::uint64_t>(tag);
    // Returning the kind itself makes the variant's record read bins or period straight into this
    // SplitterKind. of() runs first, so the other payload member is reset to zero.
    v.emplace = [](void* out, std::uint64_t id) -> void* {
        auto* kind = static_cast<SplitterKind*>(out);
        *kind = SplitterKind::of(static_cast<Tag>(id));
        return kind;
    };
    // For writing, the record also sees the whole kind. Its one field points at the payload
    // member, for example SplitterKind::bins.
    v.data = [](const void* value) -> const void* { return value; };
    v.record = record;
    return v;
}

const json::RecordDesc& axis_histogram_record() {
    // This is a one-field record named as a variant of SplitterKind. It only reads or writes bins.
    static const json::RecordDesc desc =
        json::struct_variant("SplitterKind", "AxisHistogram").field<&SplitterKind::bins>("bins");
    return desc;
}

const json::RecordDesc& periodic_record() {
    static const json::RecordDesc desc =
        json::struct_variant("SplitterKind", "Periodic").field<&SplitterKind::period>("period");
    return desc;
}

} // namespace

const json::EnumDesc& json_enum(const SplitterKind*) {
    // The variants are pushed in tag order, 0 through 6.
    static const json::EnumDesc desc = [] {
        json::EnumDesc d;
        d.name = "SplitterKind";
        // Only the tag picks the variant; bins and period matter only to the two record variants.
        d.current = [](const void* v) {
            return static_cast<std::uint64_t>(static_cast<const SplitterKind*>(v)->tag);
        };
        d.variants.push_back(unit_splitter(Tag::Auto, "Auto"));
        d.variants.push_back(unit_splitter(Tag::Axis, "Axis"));
        d.variants.push_back(record_splitter(Tag::AxisHistogram, "AxisHistogram", &axis_histogram_record));
        d.variants.push_back(unit_splitter(Tag::Diagonal2D, "Diagonal2D"));
        d.variants.push_back(unit_splitter(Tag::Gaussian2D, "Gaussian2D"));
        d.variants.push_back(record_splitter(Tag::Periodic, "Periodic", &periodic_record));
        d.variants.push_back(unit_splitter(Tag::SparseSet, "SparseSet"));
        return json::finish_enum(std::move(d));
    }();
    return desc;
}

std::string SplitterKind::serialize(json::Layout layout) const {
    return json::write_text(*this, layout);
}
SplitterKind SplitterKind::deserialize(std::string_view text) {
    return json::read_text<SplitterKind>(text);
}
json::Value SplitterKind::to_json_value() const {
    return json::to_value(*this);
}

} // namespace zandrel::core
