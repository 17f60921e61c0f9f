// Validation split builders. Each consumes validated metadata and a split id and ends in
// build_split_manifest; the folds are deterministic (the seed is only recorded).
#pragma once

#include "geo_core/indexes.h"
#include "geo_core/split_manifest.h"

#include <optional>
#include <string_view>

namespace zandrel::geo {

// Distinct labels sorted by bytes are dealt to the folds in turn.
SplitManifest group_spatial_cv(const std::vector<std::string>& groups, std::uint64_t n_folds,
                               SplitMetadata metadata, std::string split_id);
// Contiguous bands of the (x, y) order; train lists follow that order.
SplitManifest spatial_block_cv(const CoordinateMatrix& coords, std::uint64_t n_folds, SplitMetadata metadata,
                               std::string split_id);
// The spatial blocks, less every training row within buffer_distance of a test row of its fold. Distances are
// formed fold by fold (train rows against test rows), so memory grows with one fold, not with n².
SplitManifest buffered_spatial_cv(const CoordinateMatrix& coords, std::uint64_t n_folds,
                                  SplitMetadata metadata, std::string split_id,
                                  std::optional<std::string_view> backend, double buffer_distance);
// Expanding windows cut at the same row count in every entity.
SplitManifest rolling_origin_panel_split(const PanelIndex& panel, std::uint64_t min_train_size,
                                         std::uint64_t horizon, std::uint64_t step, SplitMetadata metadata,
                                         std::string split_id);
// Spatial blocks crossed with one training and one test window of rows in time order.
SplitManifest spatial_temporal_blocked_split(const CoordinateMatrix& coords, const TimeIndex& time,
                                             std::uint64_t n_spatial_folds, std::uint64_t min_train_time,
                                             std::uint64_t horizon, SplitMetadata metadata,
                                             std::string split_id);

} // namespace zandrel::geo
