// Declarative mapping of enumerations to JSON, by variant name. Three encodings:
//   externally tagged (the default): "Name", {"Name": null}, {"Name": {...members}} or {"Name": [...]};
//   internally tagged: {"kind": "Name", ...members}, read through a buffered value;
//   adjacently tagged: {"strategy": "Name", "params": {...}}.
//
//   // a plain enum class; names in declaration order, each followed by its alternative names
//   const json::EnumDesc& json_enum(const FuzzyKernel*) {
//       static const json::EnumDesc desc = json::enumeration<FuzzyKernel>("FuzzyKernel")
//           .unit(FuzzyKernel::Linear, "Linear").alias("triangular")
//           .unit(FuzzyKernel::Gaussian, "Gaussian");
//       return desc;
//   }
//   // a std::variant, by alternative index: unit alternatives are empty structs, struct variants are records
//   // declared with json::struct_variant("Node", "Branch"), newtype variants records of their own name
//   const json::EnumDesc& json_enum(const LossConfig*) {
//       static const json::EnumDesc desc = json::enumeration<LossConfig>("LossConfig")
//           .unit<0>("L2").unit<1>("L1").newtype<2>("Huber");
//       return desc;
//   }
//   // .internally_tagged("kind") / .adjacently_tagged("strategy", "params") pick the other encodings; a
//   // unit's second name (.unit<0>("zero_vector", "ZeroVector")) is the one "unit variant E::V" texts show.
//   // Declare json_enum in a namespace of the alternatives' types so lookup finds it for the variant.
#pragma once

#include "json/record.h"

#include <variant>

namespace zandrel::json {

enum class Tagging : std::uint8_t { External, Internal, Adjacent };
enum class VariantKind : std::uint8_t { Unit, Struct, Newtype };

struct VariantDesc {
    std::string_view name;  // the JSON name
    std::string_view ident; // the name in "unit variant E::V" texts
    std::vector<std::string_view> aliases;
    VariantKind kind = VariantKind::Unit;
    std::uint64_t id = 0; // the enum value or the alternative index
    // Makes `value` this variant; returns its data (nullptr for a unit variant).
    void* (*emplace)(void* value, std::uint64_t id) = nullptr;
    const void* (*data)(const void* value) = nullptr;
    const RecordDesc& (*record)() = nullptr; // the data's record, for Struct and Newtype
};

struct EnumDesc {
    std::string name;
    Tagging tagging = Tagging::External;
    std::string_view tag;     // internally and adjacently tagged
    std::string_view content; // adjacently tagged
    std::vector<VariantDesc> variants;
    std::uint64_t (*current)(const void* value) = nullptr;
    std::string expected;  // the name list of unknown-variant messages
    std::string expecting; // "internally tagged enum X", "adjacently tagged enum X"
};

EnumDesc finish_enum(EnumDesc desc);

// The variant a name or alias picks; "unknown variant ..." otherwise.
const VariantDesc& match_variant(Input& in, const EnumDesc& e, std::string_view name);

template <class E> class EnumBuilder;

template <class E> class EnumBuilderBase {
public:
    E& alias(std::string_view name) {
        desc_.variants.back().aliases.push_back(name);
        return self();
    }
    E& internally_tagged(std::string_view tag) {
        desc_.tagging = Tagging::Internal;
        desc_.tag = tag;
        return self();
    }
    E& adjacently_tagged(std::string_view tag, std::string_view content) {
        desc_.tagging = Tagging::Adjacent;
        desc_.tag = tag;
        desc_.content = content;
        return self();
    }
    operator EnumDesc() const { return finish_enum(desc_); }

protected:
    E& self() { return static_cast<E&>(*this); }
    EnumDesc desc_;
};

template <class E>
requires std::is_enum_v<E>
class EnumBuilder<E> : public EnumBuilderBase<EnumBuilder<E>> {
public:
    explicit EnumBuilder(std::string_view name) {
        this->desc_.name = name;
        this->desc_.current = [](const void* v) {
            return static_cast<std::uint64_t>(
                static_cast<std::underlying_type_t<E>>(*static_cast<const E*>(v)));
        };
    }
    EnumBuilder& unit(E value, std::string_view name, std::string_view ident = {}) {
        VariantDesc v;
        v.name = name;
        v.ident = ident.empty() ? name : ident;
        v.id = static_cast<std::uint64_t>(static_cast<std::underlying_type_t<E>>(value));
        v.emplace = [](void* out, std::uint64_t id) -> void* {
            *static_cast<E*>(out) = static_cast<E>(static_cast<std::underlying_type_t<E>>(id));
            return nullptr;
        };
        this->desc_.variants.push_back(std::move(v));
        return *this;
    }
};

template <class... Ts>
class EnumBuilder<std::variant<Ts...>> : public EnumBuilderBase<EnumBuilder<std::variant<Ts...>>> {
    using V = std::variant<Ts...>;

public:
    explicit EnumBuilder(std::string_view name) {
        this->desc_.name = name;
        this->desc_.current = [](const void* v) {
            return static_cast<std::uint64_t>(static_cast<const V*>(v)->index());
        };
    }
    template <std::size_t I> EnumBuilder& unit(std::string_view name, std::string_view ident = {}) {
        return add<I, VariantKind::Unit>(name, ident);
    }
    // A variant with members: the alternative is a record declared with struct_variant().
    template <std::size_t I> EnumBuilder& record(std::string_view name, std::string_view ident = {}) {
        return add<I, VariantKind::Struct>(name, ident);
    }
    // A variant carrying a record of its own name.
    template <std::size_t I> EnumBuilder& newtype(std::string_view name, std::string_view ident = {}) {
        return add<I, VariantKind::Newtype>(name, ident);
    }

private:
    template <std::size_t I, VariantKind K> EnumBuilder& add(std::string_view name, std::string_view ident) {
        using A = std::variant_alternative_t<I, V>;
        VariantDesc v;
        v.name = name;
        v.ident = ident.empty() ? name : ident;
        v.kind = K;
        v.id = I;
        v.emplace = [](void* out, std::uint64_t) -> void* {
            return &static_cast<V*>(out)->template emplace<I>();
        };
        v.data = [](const void* value) -> const void* { return &std::get<I>(*static_cast<const V*>(value)); };
        if constexpr (K != VariantKind::Unit)
            v.record = []() -> const RecordDesc& { return json_record(static_cast<const A*>(nullptr)); };
        this->desc_.variants.push_back(std::move(v));
        return *this;
    }
};

template <class E> EnumBuilder<E> enumeration(std::string_view name) {
    return EnumBuilder<E>(name);
}

} // namespace zandrel::json
