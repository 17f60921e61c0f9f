// Small records and enumerations shaped like the artifact records, mapped in fixtures_json.cpp.
#pragma once

#include "json/fwd.h"

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace zandrel::json::fx {

struct CsrAdjacency {
    std::vector<std::size_t> indptr;
    std::vector<std::size_t> indices;
    std::vector<double> data;
    bool operator==(const CsrAdjacency&) const = default;
};
const RecordDesc& json_record(const CsrAdjacency*);

struct ComputeBackendSelection {
    std::string requested;
    std::string selected;
    std::vector<std::string> available;
    bool operator==(const ComputeBackendSelection&) const = default;
};
const RecordDesc& json_record(const ComputeBackendSelection*);
// The reading default of Config::backend; counts its calls to show it runs at read time.
ComputeBackendSelection auto_selection();
extern int auto_selection_calls;

// Every absence rule and value kind in one record.
struct Config {
    std::size_t n = 0;                    // usize
    double rate = 0;                      // f64
    std::optional<std::string> note;      // written as null when absent
    std::optional<std::uint32_t> seed;    // left out when absent
    std::vector<std::uint64_t> ids;       // u64 elements, left out when empty
    ComputeBackendSelection backend;      // defaulted, computed at read time
    bool enabled = false;                 // a boolean
    float scale = 0;                      // f32
    std::uint8_t level = 0;               // u8
    std::int64_t offset = 0;              // i64
    std::pair<double, double> range{};    // a pair
    std::map<std::string, float> weights; // object of f32, keys sorted on write
    bool operator==(const Config&) const = default;
};
const RecordDesc& json_record(const Config*);

// Members 5 and 6 defaulted, 7 required.
struct Wide {
    std::size_t a0 = 0, a1 = 0, a2 = 0, a3 = 0, a4 = 0, d5 = 5, d6 = 6, a7 = 0;
    bool operator==(const Wide&) const = default;
};
const RecordDesc& json_record(const Wide*);

struct HuberLossConfig {
    double delta = 0;
    bool operator==(const HuberLossConfig&) const = default;
};
const RecordDesc& json_record(const HuberLossConfig*);

enum class PredictionTransform { Identity, Expm1 };
const EnumDesc& json_enum(const PredictionTransform*);
enum class FuzzyKernel { Linear, Gaussian, Exponential, Bisquare, Epanechnikov, Tricube };
const EnumDesc& json_enum(const FuzzyKernel*);
enum class LeafPredictorKind { Constant, Linear };
const EnumDesc& json_enum(const LeafPredictorKind*);
enum class EmbeddingIdType { U64 };
const EnumDesc& json_enum(const EmbeddingIdType*);

struct Unit {
    bool operator==(const Unit&) const = default;
};
struct Periodic {
    double period = 0;
    bool operator==(const Periodic&) const = default;
};
const RecordDesc& json_record(const Periodic*);
using FeatureKind = std::variant<Unit, Unit, Periodic, Unit>; // Numeric, Spatial, Periodic, SparseSet
const EnumDesc& json_enum(const FeatureKind*);
using LossConfig = std::variant<Unit, Unit, HuberLossConfig>; // L2, L1, Huber
const EnumDesc& json_enum(const LossConfig*);

// Internally tagged with the tag "kind".
struct Sage {
    std::size_t dim = 0;
    std::vector<float> weights;
    std::array<double, 3> origin{};
    bool operator==(const Sage&) const = default;
};
const RecordDesc& json_record(const Sage*);
struct HeteroConfig {
    std::vector<std::string> types;
    bool operator==(const HeteroConfig&) const = default;
};
const RecordDesc& json_record(const HeteroConfig*);
using EncoderConfig = std::variant<Sage, HeteroConfig, Unit>; // graphsage, hetero, identity
const EnumDesc& json_enum(const EncoderConfig*);

// Adjacently tagged with "strategy" and "params".
struct ZeroVector {
    bool operator==(const ZeroVector&) const = default;
};
struct GlobalMeanVector {
    bool operator==(const GlobalMeanVector&) const = default;
};
struct ParentCell {
    std::uint8_t parent_resolution = 0;
    bool operator==(const ParentCell&) const = default;
};
const RecordDesc& json_record(const ParentCell*);
using ArtifactFallbackKind = std::variant<ZeroVector, GlobalMeanVector, ParentCell>;
const EnumDesc& json_enum(const ArtifactFallbackKind*);

struct TableMetadata {
    std::string checksum;
    EmbeddingIdType id_type = EmbeddingIdType::U64;
    ArtifactFallbackKind fallback = GlobalMeanVector{}; // absent reads as global_mean_vector
    bool operator==(const TableMetadata&) const = default;
};
const RecordDesc& json_record(const TableMetadata*);

// A record holding enumerations of every kind.
struct Holder {
    PredictionTransform transform = PredictionTransform::Identity;
    FuzzyKernel kernel = FuzzyKernel::Linear;
    LeafPredictorKind leaf = LeafPredictorKind::Constant;
    std::vector<FeatureKind> kinds;
    LossConfig loss;
    bool operator==(const Holder&) const = default;
};
const RecordDesc& json_record(const Holder*);

// Recursive: nests an object and an array per level.
struct Nest {
    std::vector<Nest> c;
    std::optional<PredictionTransform> t;
    bool operator==(const Nest&) const = default;
};
const RecordDesc& json_record(const Nest*);

// A record whose layer list is read by position.
struct GraphSageLayer {
    std::size_t in_dim = 0, out_dim = 0;
    std::vector<float> weight, bias;
    std::string activation;
    bool operator==(const GraphSageLayer&) const = default;
};
const RecordDesc& json_record(const GraphSageLayer*);

} // namespace zandrel::json::fx
