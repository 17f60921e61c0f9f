// The blocks of the graph transformer's parameter layout by number, in layout order: block k of a layout is
// [layout.start(k), layout.end(k)).
#pragma once

#include <cstddef>

namespace zandrel::st {

// Numbers the 45 blocks of the graph transformer's parameter layout. Value k indexes the layout's
// offsets as well as the block name and size tables in the state code, so all three orders must
// agree.
enum ParameterBlock : std::size_t {
    kInputProjection = 0,
    kTime2VecFrequency = 1,
    kTime2VecPhase = 2,
    // Blocks 3 and 4 are the first blocks that depend on the node count, holding hidden × (nodes +
    // 1) values each; they stay local.
    kInDegreeEmbedding = 3,
    kOutDegreeEmbedding = 4,
    kQueryProjections = 5,
    kKeyProjections = 6,
    kValueProjections = 7,
    kSpatialQueryProjections = 8,
    kSpatialKeyProjections = 9,
    kSpatialValueProjections = 10,
    kDistanceBias = 11,
    kRouter = 12,
    kSpatialRouter = 13,
    kSpatialExperts = 14,
    kExperts = 15,
    kGateParameters = 16,
    kTrendConvolutions = 17,
    kShortWavenet = 18,
    kOrderInteractions = 19,
    // Blocks 20 to 25 each hold 10 × nodes values and together form one local range.
    kDayRowEmbedding = 20,
    kDayColumnEmbedding = 21,
    kWeekRowEmbedding = 22,
    kWeekColumnEmbedding = 23,
    kShortRowEmbedding = 24,
    kShortColumnEmbedding = 25,
    kPeriodicFusionMaps = 26,
    kFusionHead = 27,
    kGraphonNodeFactors = 28,
    kGraphonFeatureBias = 29,
    kDirectHead = 30,
    kMaskToken = 31,
    kPatchPositions = 32,
    kPatchOutputHead = 33,
    kPatchEmbedding = 34,
    kEncoderFeedForward = 35,
    kEncoderLayerNorms = 36,
    kEncoderOutputProjection = 37,
    kEncoderToDecoder = 38,
    kDecoderQuery = 39,
    kDecoderKey = 40,
    kDecoderValue = 41,
    kDecoderOutputProjection = 42,
    kDecoderFeedForward = 43,
    kDecoderLayerNorms = 44,
};

} // namespace zandrel::st
