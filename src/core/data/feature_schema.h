// Names and kinds of the features of a feature matrix: dense columns first, then one SparseSet entry per
// sparse-set column. Validation never changes the schema; a matrix accepts a schema only after both checks.
#pragma once

#include "json/fwd.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zandrel::core {

// A 32-bit tag followed by the period, which only Periodic uses (0 otherwise).
struct FeatureKind {
    enum class Tag : std::uint32_t {
        Numeric = 0,
        Spatial = 1,
        Categorical = 2,
        Ordinal = 3,
        Periodic = 4,
        SparseSet = 5
    };

    Tag tag = Tag::Numeric;
    std::uint32_t period = 0;

    static constexpr FeatureKind numeric() { return {Tag::Numeric, 0}; }
    static constexpr FeatureKind spatial() { return {Tag::Spatial, 0}; }
    static constexpr FeatureKind categorical() { return {Tag::Categorical, 0}; }
    static constexpr FeatureKind ordinal() { return {Tag::Ordinal, 0}; }
    static constexpr FeatureKind periodic(std::uint32_t period) { return {Tag::Periodic, period}; }
    static constexpr FeatureKind sparse_set() { return {Tag::SparseSet, 0}; }

    friend constexpr bool operator==(const FeatureKind&, const FeatureKind&) = default;

    // JSON: "Numeric" .. "SparseSet", or {"Periodic": {"period": n}} (mapping in feature_schema_json.cpp).
    std::string serialize(json::Layout layout) const;
    static FeatureKind deserialize(std::string_view text);
    static FeatureKind deserialize_value(const json::Value& value);
};

const json::EnumDesc& json_enum(const FeatureKind*);

struct FeatureSchema {
    std::vector<std::string> names;
    std::vector<FeatureKind> kinds;

    // "feature_0" .. "feature_{n-1}", every kind Numeric.
    static FeatureSchema numeric(std::size_t count);
    // The given names, every kind Numeric.
    static FeatureSchema from_names(std::vector<std::string> names);

    // Lengths agree, names are non-empty after trimming and unique byte for byte, periods are positive.
    void validate() const;
    // The kinds fit a matrix of `dense` columns followed by `sparse` sparse-set columns.
    void validate_for_dataset(std::size_t dense, std::size_t sparse) const;

    // JSON: {"names": [...], "kinds": [...]}, both members defaulted to empty lists when read.
    std::string serialize(json::Layout layout) const;
    static FeatureSchema deserialize(std::string_view text);
    static FeatureSchema deserialize_value(const json::Value& value);

    friend bool operator==(const FeatureSchema&, const FeatureSchema&) = default;
};

const json::RecordDesc& json_record(const FeatureSchema*);

} // namespace zandrel::core
