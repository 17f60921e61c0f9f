// The directional-pair model: a number for an ordered (source, target) pair from the pair itself, an optional
// timestamp and a feature row. Four architectures: shrunken additive pair, source and target effects with
// per-feature slopes, and the pair-embedding network on plain, calendar-extended or identity-extended rows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "accelerator/backend.h"
#include "neural/deep/deep_network.h"
#include "json/fwd.h"

namespace zandrel::neural::deep {

struct DeepDirectionalPairRow {
    std::string source_id;
    std::string target_id;
    std::optional<std::int64_t> timestamp; // seconds
    std::vector<double> features;
    std::optional<double> target;
};

std::string default_pair_architecture(); // "shrinkage_effects"
std::string default_pair_loss();         // "squared_error"

struct DirectionalPairFitOptions {
    std::string architecture = default_pair_architecture();
    std::uint64_t embedding_dim = 4;
    std::uint64_t pair_bucket_count = 64;
    std::uint64_t hidden_dim = 12;
    std::uint64_t epochs = 700;
    double learning_rate = 0.018;
    double weight_decay = 0.0001;
    double gradient_clip = 1.0;
    std::uint64_t early_stopping_rounds = 80;
    std::uint64_t seed = 0;
    std::string loss = default_pair_loss();
};

using IdMap = std::map<std::string, std::uint64_t>;

struct DeepDirectionalPairArtifact {
    std::string model_class;
    std::string model_version;
    std::string architecture = default_pair_architecture();
    std::map<std::string, double> pair_weights;
    std::map<std::string, double> source_weights;
    std::map<std::string, double> target_weights;
    std::vector<double> feature_means;
    std::vector<double> feature_weights;
    double intercept = 0.0;
    double global_mean = 0.0;
    std::string schema_hash;
    std::string loss;
    std::uint64_t seed = 0;
    IdMap source_id_map;
    IdMap target_id_map;
    std::uint64_t pair_bucket_count = 0;
    std::uint64_t pair_global_bucket = 0;
    std::uint64_t embedding_dim = 0;
    Rows source_embeddings;
    Rows target_embeddings;
    Rows pair_bucket_embeddings;
    Rows dense_projection;
    Rows hidden_weights;
    std::vector<double> hidden_biases;
    std::vector<double> output_weights;
    std::map<std::string, double> train_metrics;
    accelerator::BackendSelection backend;
};

const json::RecordDesc& json_record(const DeepDirectionalPairRow*);
const json::RecordDesc& json_record(const DirectionalPairFitOptions*);
const json::RecordDesc& json_record(const DeepDirectionalPairArtifact*);

// ---- row kernels

// h(pair key) mod (count - 1) + 1; 0 for fewer than two buckets (bucket 0 is the global one).
std::uint64_t pair_bucket_index(std::string_view source_id, std::string_view target_id, std::uint64_t count);
// The byte hash times 2^-64.
double hash_text_unit_interval(std::string_view text);
// The row's target, or 0 without one.
double pair_row_target(const DeepDirectionalPairRow& row);
// Copies with features extended for "pair_regime_moe" (five identity terms) or "pair_temporal_ssm" (four
// calendar terms); any other name extends nothing.
std::vector<DeepDirectionalPairRow>
pair_architecture_features(const std::vector<DeepDirectionalPairRow>& rows, std::string_view architecture);

// ---- the model

// A missing backend name means "auto"; the selection (operation dense) goes into every artifact.
DeepDirectionalPairArtifact fit_directional_pair_model(const std::vector<DeepDirectionalPairRow>& rows,
                                                       const DirectionalPairFitOptions& options,
                                                       const std::optional<std::string>& backend);
std::vector<double> predict_directional_pair_model(const DeepDirectionalPairArtifact& artifact,
                                                   const std::vector<DeepDirectionalPairRow>& rows);
// The default fit, then its in-sample predictions.
std::vector<double> fit_predict_directional_pairs(const std::vector<DeepDirectionalPairRow>& rows);

DeepDirectionalPairArtifact parse_directional_pair_artifact(std::string_view text);
DirectionalPairFitOptions parse_directional_pair_fit_options(std::string_view text);
std::vector<DeepDirectionalPairRow> parse_directional_pair_rows(std::string_view text);
std::string write_directional_pair_artifact(const DeepDirectionalPairArtifact& artifact);

// ---- the pair-embedding network

// The network's parameters in flat tables: row r of a table of width w starts at r * w.
struct PairNetwork {
    std::size_t embedding = 0;                                  // E
    std::size_t projection = 0;                                 // E_d: E with features, 0 without
    std::size_t hidden = 0;                                     // H
    std::size_t input = 0;                                      // D = 5E + E_d
    std::vector<double> source, target, bucket, dense, weights; // n_src x E, n_tgt x E, B x E, W x E_d, H x D
    std::vector<double> biases, output;                         // H, H
    double intercept = 0.0;
};

// x (D values), the hidden activations and the output of one row; a table row beyond its table uses row 0.
struct PairForward {
    std::vector<double> x;
    std::vector<double> activations;
    double y = 0.0;
};
PairForward pair_network_forward(const DeepDirectionalPairRow& row, std::span<const double> feature_means,
                                 std::uint64_t source, std::uint64_t target, std::uint64_t bucket,
                                 const PairNetwork& network);

// Adam-style moments in a ring of slots used in turn by successive updates, whatever they update.
class AdamWSlotRing {
public:
    explicit AdamWSlotRing(std::size_t slots);
    double step(double parameter, double gradient, double learning_rate, double weight_decay);
    // Updates count parameters in order, the gradient of parameters[i] being gradients[i].
    void step_run(double* parameters, const double* gradients, std::size_t count, double learning_rate,
                  double weight_decay);
    std::size_t cursor() const noexcept { return cursor_; }
    std::uint64_t passes() const noexcept { return passes_; }

private:
    void refresh_corrections();
    std::vector<double> m_, v_;
    std::size_t cursor_ = 0;
    std::uint64_t passes_ = 0;
    double first_correction_ = 0.0, second_correction_ = 0.0;
};

// The ring's slot count, max(1, (n_src + n_tgt + B) E + 1 + (D + 2) H + E_d W), saturating at the u64
// maximum.
std::uint64_t pair_ring_slots(std::uint64_t sources, std::uint64_t targets, std::uint64_t buckets,
                              std::uint64_t embedding, std::uint64_t hidden, std::uint64_t width);
// Updates one training row makes: 1 + H (D + 2) + 3E + E_d W.
std::uint64_t pair_sample_updates(std::uint64_t embedding, std::uint64_t hidden, std::uint64_t width);
// Rows that train: all below 12 rows, else the first floor(4n / 5); the rest validate (all below 12).
std::size_t pair_training_rows(std::size_t rows);

// Rows x columns from the generator, in [-0.1 s, 0.1 s) with s = 1 / sqrt(max(columns, 1)).
Rows uniform_init_matrix(std::size_t rows, std::size_t columns, std::uint64_t& state);
// The network input of each row: ids through the artifact's maps (row 0 when absent), the hash bucket when
// both ids are known and the global bucket otherwise.
Rows directional_pair_network_inputs(const DeepDirectionalPairArtifact& artifact,
                                     const std::vector<DeepDirectionalPairRow>& rows);
DeepDirectionalPairArtifact fit_pair_embedding_network(const std::vector<DeepDirectionalPairRow>& rows,
                                                       const DirectionalPairFitOptions& options);
std::vector<double> predict_pair_embedding_network(const DeepDirectionalPairArtifact& artifact,
                                                   const std::vector<DeepDirectionalPairRow>& rows);

} // namespace zandrel::neural::deep
