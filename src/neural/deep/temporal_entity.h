// The temporal-entity model: a panel of entities observed at the same steps, forecast per entity from
// attention read-outs over a window (fixed, seeded queries and keys) through one ridge-fitted linear decoder
// per step and entity; prediction rolls forward, feeding each forecast row back into the window.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "accelerator/backend.h"
#include "neural/deep/deep_network.h"
#include "json/fwd.h"

namespace zandrel::neural::deep {

struct DeepTemporalEntityArtifact {
    std::string model_class;
    std::string model_version;
    std::uint64_t lookback = 0;
    std::uint64_t horizon = 0;
    std::uint64_t entity_count = 0;
    std::uint64_t attention_heads = 0;
    Rows attention_queries;              // heads x L
    Rows attention_keys;                 // heads x L
    std::vector<Rows> decoder_weights;   // H x E x F
    Rows intercepts;                     // H x E
    std::vector<double> residual_scales; // E
    Rows last_window;                    // L x E
    std::string schema_hash;
    accelerator::BackendSelection backend; // chosen for the dense operation
};

const json::RecordDesc& json_record(const DeepTemporalEntityArtifact*);

// min(max(L, 2), 6)
std::size_t temporal_attention_heads(std::uint64_t lookback);
// Softmax over tanh(q[i] x[i] + k[i]) of the first min(len q, len x, len k) positions, applied to x.
double temporal_attention_readout(std::span<const double> series, std::span<const double> query,
                                  std::span<const double> key);
// [x[r-1], g[r-1], 1] and, per head, the read-outs of the entity's series x and of the mean series g.
std::vector<double> temporal_entity_features(std::span<const std::vector<double>> window, std::size_t entity,
                                             const Rows& queries, const Rows& keys);
// The features of windows [begin, end) of one entity's column: window i covers rows i .. i + L - 1, which
// lie inside the history.
Rows entity_training_windows(std::span<const std::vector<double>> history, std::size_t entity,
                             std::size_t lookback, const Rows& queries, const Rows& keys, std::size_t begin,
                             std::size_t end);
// The features of entities [first, last) over the rows from `start` to the end of the history.
Rows entity_prediction_inputs(std::span<const std::vector<double>> history, std::size_t start,
                              std::size_t first, std::size_t last, const Rows& queries, const Rows& keys);
// Gauss-Jordan elimination with partial pivoting; a column whose pivot is below 1e-12 in magnitude is
// left as it is, and rows whose entry in the pivot column is below 1e-12 are not touched.
std::vector<double> solve_linear_system(Rows a, std::vector<double> b);

DeepTemporalEntityArtifact fit_deep_temporal_entity(const Rows& panel, std::uint64_t lookback,
                                                    std::uint64_t horizon,
                                                    const std::optional<std::string>& backend);
// `steps` 0 forecasts the artifact's own horizon.
Rows predict_deep_temporal_entity(const DeepTemporalEntityArtifact& artifact, std::uint64_t steps);

DeepTemporalEntityArtifact parse_temporal_entity_artifact(std::string_view text);
std::string write_temporal_entity_artifact(const DeepTemporalEntityArtifact& artifact);
std::string write_forecast_rows(const Rows& rows);

} // namespace zandrel::neural::deep
