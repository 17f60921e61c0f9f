// What a graph transformer fit turns its frame into before training: the targets that may enter the
// normalisation, the normalised rows the model reads and the owner-masked rows it is scored on, the
// time-of-day channel, the targets of a window relative to its last input step, and the window origins of
// pretraining and supervised training. A cell is usable when its target mask is absent or true and its
// imputed mask absent or false; any other cell becomes the normalised zero, whatever it stores.
#pragma once

#include "geo_st/frame/graph_temporal_frame.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace zandrel::st {

using Rows = std::vector<std::vector<double>>;

// "weekly" in any letter case.
bool is_weekly_frequency(std::string_view frequency);

bool usable_target_cell(const GraphTemporalFrame& frame, std::size_t t, std::size_t n);

// The usable targets, time-major.
std::vector<double> collect_usable_targets(const GraphTemporalFrame& frame);

// (x - mean) / scale for usable cells, -mean / scale for the others.
Rows normalize_target_rows(const GraphTemporalFrame& frame, double mean, double scale);

// The rows with every node that the frame's owner mask leaves out set to -mean / scale.
Rows owner_masked_targets(Rows rows, const GraphTemporalFrame& frame, double mean, double scale);

// covariates[t][n][feature] for every step and node.
Rows time_of_day_channel(const std::vector<std::vector<std::vector<double>>>& covariates,
                         std::size_t feature);

// The position of the first "time_of_day" role, none without covariates; InvalidFrame "LSTTN covariates
// require a declared 'time_of_day' role; positional channel 0 is no longer supported" for covariates without
// that role.
std::optional<std::size_t> time_of_day_feature(const GraphTemporalFrame& frame);
// time_of_day_channel of that feature; none without covariates.
std::optional<Rows> frame_time_of_day_channel(const GraphTemporalFrame& frame);

// Row h of `count`: rows[first + h][n] - last[n] over the shorter of the two rows.
Rows delta_target_rows(std::span<const std::vector<double>> rows, std::span<const double> last,
                       std::uint64_t first, std::uint64_t count);

// 0, L, 2L, ... up to T - L, then T - L when it is not the last; nothing when L is 0 or exceeds T.
std::vector<std::uint64_t> pretraining_window_origins(std::uint64_t rows, std::uint64_t lookback);
// 0, 1, ..., T - L - H; nothing when L + H exceeds T.
std::vector<std::uint64_t> supervised_window_origins(std::uint64_t rows, std::uint64_t lookback,
                                                     std::uint64_t horizon);

} // namespace zandrel::st
