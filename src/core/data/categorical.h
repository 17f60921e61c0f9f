// Encodes tables of text values into a numeric feature matrix and remembers how, so new rows encode the
// same way. Categorical columns become indicator columns (OneHot, Partition) or a smoothed target mean
// (TargetMean), ordinal columns their rank; every other column is parsed as a number and passed through.
#pragma once

#include "core/data/feature_schema.h"
#include "core/data/matrix.h"
#include "json/fwd.h"

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zandrel::core {

enum class CategoricalEncodingStrategy : std::uint32_t {
    OneHot = 0,
    Partition = 1,
    Ordinal = 2,
    TargetMean = 3
};

struct CategoricalColumnEncoder {
    std::uint64_t index = 0;
    std::string name;
    FeatureKind kind = FeatureKind::categorical();
    CategoricalEncodingStrategy strategy = CategoricalEncodingStrategy::OneHot;
    std::vector<std::string> categories;              // distinct training values, byte-wise ascending
    std::vector<std::vector<std::string>> partitions; // Partition only
    std::map<std::string, double> mapping;            // Ordinal and TargetMean only, byte-wise ordered
    double unknown_value = 0.0;
    std::optional<double> smoothing; // TargetMean only

    friend bool operator==(const CategoricalColumnEncoder&, const CategoricalColumnEncoder&) = default;
};

const json::EnumDesc& json_enum(const CategoricalEncodingStrategy*);
const json::RecordDesc& json_record(const CategoricalColumnEncoder*);

using CategoricalRows = std::vector<std::vector<std::string>>;
using CategoricalColumns = std::vector<std::vector<std::string>>;

struct CategoricalFitResult;

struct CategoricalEncoder {
    std::string artifact_type = "zandrel.categorical_encoder";
    std::uint32_t artifact_version = 1;
    std::uint64_t original_feature_count = 0;
    std::vector<std::string> encoded_feature_names;
    std::vector<CategoricalColumnEncoder> columns; // one per encoded input column, in input order

    static CategoricalFitResult fit_transform(CategoricalRows rows, std::span<const double> targets,
                                              const std::optional<FeatureSchema>& schema, double smoothing,
                                              std::optional<std::span<const double>> sample_weight,
                                              std::uint64_t low_cardinality_threshold);
    FeatureMatrix transform(CategoricalRows rows) const;

    // Compact JSON text, and reading it back (mapping in categorical_json.cpp).
    std::string serialize() const;
    static CategoricalEncoder deserialize(std::string_view text);

    friend bool operator==(const CategoricalEncoder&, const CategoricalEncoder&) = default;
};

const json::RecordDesc& json_record(const CategoricalEncoder*);

struct CategoricalFitResult {
    FeatureMatrix matrix; // schema: the output names, every kind Numeric
    CategoricalEncoder encoder;
};

// Rows to columns (moving the texts), with the table shape checks.
CategoricalColumns categorical_rows_to_columns(CategoricalRows rows);
std::size_t categorical_row_count(const CategoricalColumns& columns);
std::vector<std::vector<double>> encoded_columns_to_rows(const std::vector<std::vector<double>>& columns);

} // namespace zandrel::core
