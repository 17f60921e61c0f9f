/*
 * Builds the descriptors that tie each fixture type to its JSON names: json_record returns a
 * RecordDesc for a struct, and json_enum returns an EnumDesc for an enumeration or variant. Each
 * descriptor is built on the first call into a function-local static and then returned by
 * reference. The order of the field calls is the order the members are written in (Holder's text
 * shows this) and the order used by the positional array form. A second template argument on field
 * chooses the absence rule or the element mapping, and the variant calls choose each alternative's
 * shape and the tag layout.
 */
#include "fixtures.h"

#include "json/enum.h"
#include "json/record.h"

namespace zandrel::json::fx {

// Raised by every call of auto_selection, so a test can see whether the default of Config::backend
// was computed during a read.
int auto_selection_calls = 0;

ComputeBackendSelection auto_selection() {
    ++auto_selection_calls;
    // A fixed selection; Defaulted<&auto_selection> in Config's descriptor makes it the reading
    // default of backend.
    return {"auto", "metal", {"cpu", "metal"}};
}

const RecordDesc& json_record(const CsrAdjacency*) {
    // A function-local static is initialized once, and thread-safely, on the first call. Later
    // calls return the same object.
    static const RecordDesc desc = record("CsrAdjacency")
                                       .field<&CsrAdjacency::indptr>("indptr")
                                       .field<&CsrAdjacency::indices>("indices")
                                       .field<&CsrAdjacency::data>("data");
    return desc;
}

const RecordDesc& json_record(const ComputeBackendSelection*) {
    static const RecordDesc desc = record("ComputeBackendSelection")
                                       .field<&ComputeBackendSelection::requested>("requested")
                                       .field<&ComputeBackendSelection::selected>("selected")
                                       .field<&ComputeBackendSelection::available>("available");
    return desc;
}

const RecordDesc& json_record(const Config*) {
    // The options follow the notes in fixtures.h. OptNull writes an absent note as null, and
    // OptOmit leaves an absent seed out. "ids" is written with u64 elements and left out when
    // empty. backend is defaulted through auto_selection.
    static const RecordDesc desc = record("Config")
                                       .field<&Config::n>("n")
                                       .field<&Config::rate>("rate")
                                       .field<&Config::note, OptNull>("note")
                                       .field<&Config::seed, OptOmit>("seed")
                                       .field<&Config::ids, List<U64>, OmitEmpty>("ids")
                                       .field<&Config::backend, Defaulted<&auto_selection>>("backend")
                                       .field<&Config::enabled>("enabled")
                                       .field<&Config::scale>("scale")
                                       .field<&Config::level>("level")
                                       .field<&Config::offset>("offset")
                                       .field<&Config::range>("range")
                                       .field<&Config::weights>("weights");
    return desc;
}

const RecordDesc& json_record(const Wide*) {
    // d5 and d6 get defaults through DefaultValue<50> and DefaultInit, but a7 after them stays
    // required.
    static const RecordDesc desc = record("Wide")
                                       .field<&Wide::a0>("a0")
                                       .field<&Wide::a1>("a1")
                                       .field<&Wide::a2>("a2")
                                       .field<&Wide::a3>("a3")
                                       .field<&Wide::a4>("a4")
                                       .field<&Wide::d5, DefaultValue<50>>("d5")
                                       .field<&Wide::d6, DefaultInit>("d6")
                                       .field<&Wide::a7>("a7");
    return desc;
}

const RecordDesc& json_record(const HuberLossConfig*) {
    static const RecordDesc desc = record("HuberLossConfig").field<&HuberLossConfig::delta>("delta");
    return desc;
}

const EnumDesc& json_enum(const PredictionTransform*) {
    // Each unit call binds an enumerator to its JSON name. The order of the calls is the order of
    // the names in "expected" messages, for example `Identity` or `Expm1`.
    static const EnumDesc desc = enumeration<PredictionTransform>("PredictionTransform")
                                     .unit(PredictionTransform::Identity, "Identity")
                                     .unit(PredictionTransform::Expm1, "Expm1");
    return desc;
}

const EnumDesc& json_enum(const FuzzyKernel*) {
    static const EnumDesc desc = enumeration<FuzzyKernel>("FuzzyKernel")
                                     .unit(FuzzyKernel::Linear, "Linear")
                                     .alias("triangular")
                                     .unit(FuzzyKernel::Gaussian, "Gaussian")
                                     .unit(FuzzyKernel::Exponential, "Exponential")
                                     .unit(FuzzyKernel::Bisquare, "Bisquare")
                                     .unit(FuzzyKernel::Epanechnikov, "Epanechnikov")
                                     .unit(FuzzyKernel::Tricube, "Tricube");
    return desc;
}

const EnumDesc& json_enum(const LeafPredictorKind*) {
    static const EnumDesc desc = enumeration<LeafPredictorKind>("LeafPredictorKind")
                                     .unit(LeafPredictorKind::Constant, "Constant")
                                     .unit(LeafPredictorKind::Linear, "Linear");
    return desc;
}

const EnumDesc& json_enum(const EmbeddingIdType*) {
    static const EnumDesc desc =
        enumeration<EmbeddingIdType>("EmbeddingIdType").unit(EmbeddingIdType::U64, "u64");
    return desc;
}

const RecordDesc& json_record(const Periodic*) {
    static const RecordDesc desc =
        struct_variant("FeatureKind", "Periodic").field<&Periodic::period>("period");
    return desc;
}

const EnumDesc& json_enum(const FeatureKind*) {
    // Alternatives are named by index because three of them share the type Unit. record<2> lets
    // Periodic be read from an object or by position.
    static const EnumDesc desc = enumeration<FeatureKind>("FeatureKind")
                                     .unit<0>("Numeric")
                                     .unit<1>("Spatial")
                                     .record<2>("Periodic")
                                     .unit<3>("SparseSet");
    return desc;
}

const EnumDesc& json_enum(const LossConfig*) {
    static const EnumDesc desc =
        enumeration<LossConfig>("LossConfig").unit<0>("L2").unit<1>("L1").newtype<2>("Huber");
    return desc;
}

const RecordDesc& json_record(const Sage*) {
    // The member order dim, weights, origin is also the order the positional form expects after
    // the "graphsage" tag.
    static const RecordDesc desc = struct_variant("EncoderConfig", "Sage")
                                       .field<&Sage::dim>("dim")
                                       .field<&Sage::weights>("weights")
                                       .field<&Sage::origin>("origin");
    return desc;
}

const RecordDesc& json_record(const HeteroConfig*) {
    static const RecordDesc desc = record("HeteroConfig").field<&HeteroConfig::types>("types");
    return desc;
}

const EnumDesc& json_enum(const EncoderConfig*) {
    // internally_tagged("kind") puts the tag inside the variant's object. The newtype hetero
    // carries the "types" of HeteroConfig beside the tag, and the unit identity is an object with
    // only the tag.
    static const EnumDesc desc = enumeration<EncoderConfig>("EncoderConfig")
                                     .record<0>("graphsage")
                                     .newtype<1>("hetero")
                                     .unit<2>("identity")
                                     .internally_tagged("kind");
    return desc;
}

const RecordDesc& json_record(const ParentCell*) {
    static const RecordDesc desc = struct_variant("ArtifactFallbackKind", "ParentCell")
                                       .field<&ParentCell::parent_resolution>("parent_resolution");
    return desc;
}

const EnumDesc& json_enum(const ArtifactFallbackKind*) {
    // The first name of each variant is its JSON spelling, and the second is the one shown in
    // messages such as "unit variant ArtifactFallbackKind::ZeroVector". adjacently_tagged sets the
    // tag key "strategy" and the content key "params".
    static const EnumDesc desc = enumeration<ArtifactFallbackKind>("ArtifactFallbackKind")
                                     .unit<0>("zero_vector", "ZeroVector")
                                     .unit<1>("global_mean_vector", "GlobalMeanVector")
                                     .record<2>("parent_cell", "ParentCell")
                                     .adjacently_tagged("strategy", "params");
    return desc;
}

ArtifactFallbackKind global_mean() {
    // The reading default of TableMetadata::fallback, passed to Defaulted below.
    return GlobalMeanVector{};
}

const RecordDesc& json_record(const TableMetadata*) {
    static const RecordDesc desc = record("TableMetadata")
                                       .field<&TableMetadata::checksum>("checksum")
                                       .field<&TableMetadata::id_type>("id_type")
                                       .field<&TableMetadata::fallback, Defaulted<&global_mean>>("fallback");
    return desc;
}

const RecordDesc& json_record(const Holder*) {
    static const RecordDesc desc = record("Holder")
                                       .field<&Holder::transform>("transform")
                                       .field<&Holder::kernel>("kernel")
                                       .field<&Holder::leaf>("leaf")
                                       .field<&Holder::kinds>("kinds")
                                       .field<&Holder::loss>("loss");
    return desc;
}

const RecordDesc& json_record(const Nest*) {
    // Both members are omitted when empty or absent, so a childless Nest without t writes as {}.
    static const RecordDesc desc =
        record("Nest").field<&Nest::c, OmitEmpty>("c").field<&Nest::t, OptOmit>("t");
    return desc;
}

const RecordDesc& json_record(const GraphSageLayer*) {
    // The order of these calls is the order the positional form of GraphSageLayer expects.
    static const RecordDesc desc = record("GraphSageLayer")
                                       .field<&GraphSageLayer::in_dim>("in_dim")
                                       .field<&GraphSageLayer::out_dim>("out_dim")
                                       .field<&GraphSageLayer::weight>("weight")
                                       .field<&GraphSageLayer::bias>("bias")
                                       .field<&GraphSageLayer::activation>("activation");
    return desc;
}

} // namespace zandrel::json::fx
