/*
 * Fits and predicts the directional-pair model by dispatching on the architecture name. The
 * shrinkage path is fitted here from residual sums per pair, source and target key, plus
 * per-feature covariance slopes. The three network names all train the pair-embedding network, the
 * temporal and regime ones on rows extended by pair_architecture_features. Prediction repeats the
 * same dispatch, re-extending rows with the artifact's stored architecture so the network sees the
 * width it was trained on. Each successful fit stamps the dense-operation backend selection into
 * the artifact, and shrinkage prediction runs its affine pass on that backend.
 */
#include "neural/deep/directional_pair.h"

#include <cmath>

#include "base/allocation.h"
#include "base/interrupt.h"
#include "neural/deep/deep_kernels.h"
#include "neural/error.h"
#include "json/record.h"

namespace zandrel::neural::deep {

namespace acc = zandrel::accelerator;

namespace {

// predict_directional_pair_model tests "pair_embedding_mlp" before calling this, so in practice
// only the two extended names reach the re-extension of rows.
bool is_network_architecture(std::string_view name) {
    return name == "pair_embedding_mlp" || name == "pair_temporal_ssm" || name == "pair_regime_moe";
}

// Residual sums and counts per key, in key order.
void accumulate(std::map<std::string, KeySum>& sums, const std::string& key, double residual) {
    // A key seen for the first time gets its entry through operator[], then takes the residual and
    // a count of one.
    KeySum& s = sums[key];
    s.sum += residual;
    ++s.count;
}

// The hint at end keeps insertion cheap when the shrunken means arrive in key order.
EffectMap shrunk_effect_map(const std::map<std::string, KeySum>& sums, double k) {
    EffectMap out;
    for (auto& [key, value] : shrunken_key_mean(sums, k))
        out.emplace_hint(out.end(), std::move(key), value);
    return out;
}

// The shrinkage fit dereferences each row's target without further checks, so a single row without
// one rejects the whole fit.
void check_fit_rows(const std::vector<DeepDirectionalPairRow>& rows) {
    if (rows.empty()) throw invalid_argument("directional pair rows cannot be empty");
    for (const auto& row : rows)
        if (!row.target) throw invalid_argument("directional pair fit rows must include target values");
}

// The intercept is the target mean mu. Residuals y - mu are summed per pair, source and target key
// and shrunk into effect maps. Each feature then gets the slope cov / (var + 1e-9) of its centred
// values against the centred effect residuals. For example, feature values 1 and 3 (z = -1, 1)
// with residuals 0 and 2 (centred -1, 1) give cov = 2 and var = 2, so the slope is almost exactly
// 1.
DeepDirectionalPairArtifact fit_shrinkage(const std::vector<DeepDirectionalPairRow>& rows,
                                          const DirectionalPairFitOptions& options) {
    check_fit_rows(rows);
    // The width comes from the first row, and every row must match it before any sum is taken.
    const std::size_t width = rows.front().features.size();
    for (const auto& row : rows)
        if (row.features.size() != width)
            throw invalid_argument("all directional pair feature rows must have the same width");
    const auto n = static_cast<double>(rows.size());
    std::vector<double> means(width, 0.0);
    // Starting from negative zero keeps the sum of targets that are all -0.0 at -0.0 instead of
    // +0.0.
    double total = -0.0;
    InterruptBudget budget; // each pass over the rows looks within it
    for (const auto& row : rows) {
        // Each row is charged one unit per feature added plus one for the target.
        budget.spend(width + 1);
        for (std::size_t c = 0; c < width; ++c)
            means[c] += row.features[c];
        total += *row.target;
    }
    for (double& m : means)
        m /= n;
    // The target mean serves as both the intercept and the global mean of the artifact.
    const double mu = total / n;

    std::map<std::string, KeySum> pair_sums, source_sums, target_sums;
    for (const auto& row : rows) {
        budget.spend(512); // three keyed sums
        const double r = *row.target - mu;
        accumulate(pair_sums, pair_key(row.source_id, row.target_id), r);
        accumulate(source_sums, row.source_id, r);
        accumulate(target_sums, row.target_id, r);
    }
    DeepDirectionalPairArtifact a;
    // The pair map uses strength 2 and the source and target maps use 4. The residuals below are
    // scored with these same maps, so the slopes fit only what the keyed effects leave.
    a.pair_weights = shrunk_effect_map(pair_sums, 2.0);
    a.source_weights = shrunk_effect_map(source_sums, 4.0);
    a.target_weights = shrunk_effect_map(target_sums, 4.0);

    std::vector<double> residuals;
    residuals.reserve(rows.size());
    double residual_sum = -0.0;
    for (const auto& row : rows) {
        budget.spend(512);
        residuals.push_back(directional_pair_effect_residual(*row.target, row.source_id, row.target_id, mu,
                                                             a.pair_weights, a.source_weights,
                                                             a.target_weights));
        residual_sum += residuals.back();
    }
    // The residual mean centres the residuals inside the covariance loop.
    const double residual_mean = residual_sum / std::max(n, 1.0);
    a.feature_weights.assign(width, 0.0);
    for (std::size_t c = 0; c < width; ++c) {
        budget.spend(4 * rows.size());
        double cov = 0.0, var = 0.0;
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const double z = rows[i].features[c] - means[c];
            cov += z * (residuals[i] - residual_mean);
            var += z * z;
        }
        // A constant feature has zero variance and gets slope 0. The 1e-9 only pads the
        // denominator.
        a.feature_weights[c] = var > 0.0 ? cov / (var + 1e-9) : 0.0;
    }
    a.model_class = "DirectionalPairForecaster";
    a.model_version = "1";
    a.architecture = "shrinkage_effects";
    a.feature_means = std::move(means);
    a.intercept = mu;
    a.global_mean = mu;
    // The schema hash carries the kind and the width, for example "directional_pair:3:…" for three
    // features.
    a.schema_hash = deep_schema_hash("directional_pair", width);
    a.loss = options.loss;
    a.seed = options.seed;
    return a;
}

// Each row first gets its keyed base score from the intercept and the three maps. The slope terms
// are then added by predict_affine_batch, which takes the bases as offsets and runs on the
// artifact's stored backend.
std::vector<double> predict_shrinkage(const DeepDirectionalPairArtifact& a,
                                      const std::vector<DeepDirectionalPairRow>& rows) {
    std::vector<double> bases;
    bases.reserve(rows.size());
    InterruptBudget budget;
    for (const auto& row : rows) {
        budget.spend(512); // three keyed look-ups
        bases.push_back(directional_pair_effect_score(row.source_id, row.target_id, a.intercept,
                                                      a.pair_weights, a.source_weights, a.target_weights));
    }
    // Without slopes, the keyed scores are the whole prediction, and the rows' features are never
    // read.
    if (a.feature_weights.empty()) return bases;
    Rows features;
    features.reserve(rows.size());
    for (const auto& row : rows) {
        budget.spend(row.features.size() + 32);
        // The features are copied into a Rows matrix because predict_affine_batch takes that type.
        features.push_back(row.features);
    }
    return predict_affine_batch(a.backend, features, a.feature_means, a.feature_weights, bases);
}

} // namespace

std::string default_pair_architecture() {
    return "shrinkage_effects";
}

std::string default_pair_loss() {
    return "squared_error";
}

const json::RecordDesc& json_record(const DeepDirectionalPairRow*) {
    using R = DeepDirectionalPairRow;
    static const json::RecordDesc desc = json::record("DeepDirectionalPairRow")
                                             .field<&R::source_id>("source_id")
                                             .field<&R::target_id>("target_id")
                                             .field<&R::timestamp, json::OptNull>("timestamp")
                                             .field<&R::features>("features")
                                             .field<&R::target, json::OptNull>("target");
    return desc;
}

const json::RecordDesc& json_record(const DirectionalPairFitOptions*) {
    using O = DirectionalPairFitOptions;
    // These defaults equal the struct's member initialisers, so parsing an empty object yields the
    // same options as DirectionalPairFitOptions{}.
    static const json::RecordDesc desc =
        json::record("DirectionalPairFitOptions")
            .field<&O::architecture, json::Defaulted<&default_pair_architecture>>("architecture")
            .field<&O::embedding_dim, json::DefaultValue<4>>("embedding_dim")
            .field<&O::pair_bucket_count, json::DefaultValue<64>>("pair_bucket_count")
            .field<&O::hidden_dim, json::DefaultValue<12>>("hidden_dim")
            .field<&O::epochs, json::DefaultValue<700>>("epochs")
            .field<&O::learning_rate, json::DefaultValue<0.018>>("learning_rate")
            .field<&O::weight_decay, json::DefaultValue<0.0001>>("weight_decay")
            .field<&O::gradient_clip, json::DefaultValue<1.0>>("gradient_clip")
            .field<&O::early_stopping_rounds, json::DefaultValue<80>>("early_stopping_rounds")
            .field<&O::seed, json::U64, json::DefaultValue<0>>("seed")
            .field<&O::loss, json::Defaulted<&default_pair_loss>>("loss");
    return desc;
}

const json::RecordDesc& json_record(const DeepDirectionalPairArtifact*) {
    using A = DeepDirectionalPairArtifact;
    // The network tables, id maps and metrics are DefaultInit, so a shrinkage artifact, which
    // never fills them, still reads back. A missing backend becomes the auto selection.
    static const json::RecordDesc desc =
        json::record("DeepDirectionalPairArtifact")
            .field<&A::model_class>("model_class")
            .field<&A::model_version>("model_version")
            .field<&A::architecture, json::Defaulted<&default_pair_architecture>>("architecture")
            .field<&A::pair_weights>("pair_weights")
            .field<&A::source_weights>("source_weights")
            .field<&A::target_weights>("target_weights")
            .field<&A::feature_means>("feature_means")
            .field<&A::feature_weights>("feature_weights")
            .field<&A::intercept>("intercept")
            .field<&A::global_mean>("global_mean")
            .field<&A::schema_hash>("schema_hash")
            .field<&A::loss, json::DefaultInit>("loss")
            .field<&A::seed, json::U64, json::DefaultInit>("seed")
            .field<&A::source_id_map, json::DefaultInit>("source_id_map")
            .field<&A::target_id_map, json::DefaultInit>("target_id_map")
            .field<&A::pair_bucket_count, json::DefaultInit>("pair_bucket_count")
            .field<&A::pair_global_bucket, json::DefaultInit>("pair_global_bucket")
            .field<&A::embedding_dim, json::DefaultInit>("embedding_dim")
            .field<&A::source_embeddings, json::DefaultInit>("source_embeddings")
            .field<&A::target_embeddings, json::DefaultInit>("target_embeddings")
            .field<&A::pair_bucket_embeddings, json::DefaultInit>("pair_bucket_embeddings")
            .field<&A::dense_projection, json::DefaultInit>("dense_projection")
            .field<&A::hidden_weights, json::DefaultInit>("hidden_weights")
            .field<&A::hidden_biases, json::DefaultInit>("hidden_biases")
            .field<&A::output_weights, json::DefaultInit>("output_weights")
            .field<&A::train_metrics, json::DefaultInit>("train_metrics")
            .field<&A::backend, json::Defaulted<&acc::auto_backend_selection>>("backend");
    return desc;
}

// Bucket 0 is reserved for the global bucket, so a hashed pair lands in 1 to count - 1. With count
// 64, for example, h mod 63 + 1 falls in 1..63. With fewer than two buckets, every pair uses the
// global bucket.
std::uint64_t pair_bucket_index(std::string_view source_id, std::string_view target_id, std::uint64_t count) {
    if (count < 2) return 0;
    return deep_byte_hash(pair_key(source_id, target_id)) % (count - 1) + 1;
}

double hash_text_unit_interval(std::string_view text) {
    // The range is [0, 1]: hashes near the u64 maximum round to 2^64 when converted to double and
    // so give exactly 1.0.
    return static_cast<double>(deep_byte_hash(text)) * 0x1.0p-64;
}

double pair_row_target(const DeepDirectionalPairRow& row) {
    // A row without a target counts as 0.
    return row.target.value_or(0.0);
}

std::vector<DeepDirectionalPairRow>
pair_architecture_features(const std::vector<DeepDirectionalPairRow>& rows, std::string_view architecture) {
    std::vector<DeepDirectionalPairRow> out;
    out.reserve(rows.size());
    InterruptBudget budget; // copied row by row: a row holds two texts and its features
    for (const auto& row : rows) {
        budget.spend(row.features.size() + 128);
        out.push_back(row);
    }
    // The regime variant appends five terms in a fixed order: hashed source, hashed target, hashed
    // pair key, mean absolute feature, and a self-pair flag. An empty feature row gives a mean of
    // 0.
    if (architecture == "pair_regime_moe") {
        for (auto& row : out) {
            budget.spend(row.features.size() + 256);
            double absolute = 0.0;
            for (double f : row.features)
                absolute += std::abs(f);
            const double mean_abs =
                row.features.empty() ? 0.0 : absolute / static_cast<double>(row.features.size());
            row.features.push_back(hash_text_unit_interval(row.source_id));
            row.features.push_back(hash_text_unit_interval(row.target_id));
            row.features.push_back(hash_text_unit_interval(pair_key(row.source_id, row.target_id)));
            row.features.push_back(mean_abs);
            row.features.push_back(row.source_id == row.target_id ? 1.0 : 0.0);
        }
    } else if (architecture == "pair_temporal_ssm") {
        for (auto& row : out) {
            budget.spend(row.features.size() + 64);
            // Seconds become days. A missing timestamp counts as day 0, which appends 0, 0, 1, 0.
            // For example, 604800 s gives days 7, then sin(1), cos(1) and sin(7/30).
            const double days = row.timestamp ? static_cast<double>(*row.timestamp) / 86400.0 : 0.0;
            row.features.insert(row.features.end(),
                                {days, std::sin(days / 7.0), std::cos(days / 7.0), std::sin(days / 30.0)});
        }
    }
    return out;
}

DeepDirectionalPairArtifact fit_directional_pair_model(const std::vector<DeepDirectionalPairRow>& rows,
                                                       const DirectionalPairFitOptions& options,
                                                       const std::optional<std::string>& backend) {
    // The backend is chosen before any training, so an unusable backend name fails before the rows
    // are touched.
    const acc::BackendSelection selection = with_accelerator_errors([&] {
        return acc::select_backend_for_operation(backend ? std::optional<std::string_view>(*backend)
                                                         : std::nullopt,
                                                 acc::AcceleratorOperation::Dense);
    });
    DeepDirectionalPairArtifact artifact;
    const std::string& name = options.architecture;
    if (name == "pair_embedding_mlp") {
        artifact = fit_pair_embedding_network(rows, options);
    } else if (name == "pair_temporal_ssm" || name == "pair_regime_moe") {
        // The extended rows train as a plain embedding network from a copy of the options.
        // Afterwards, the architecture name and schema hash are set back to the extended name and
        // width, so prediction knows to re-extend its rows the same way.
        const std::vector<DeepDirectionalPairRow> extended = pair_architecture_features(rows, name);
        DirectionalPairFitOptions plain = options;
        plain.architecture = "pair_embedding_mlp";
        artifact = fit_pair_embedding_network(extended, plain);
        const std::size_t width = extended.front().features.size();
        artifact.architecture = name;
        artifact.schema_hash = deep_schema_hash(name, width);
        // This records the extended width; for example, 3 features under "pair_regime_moe" give 8.
        artifact.train_metrics["expanded_feature_count"] = static_cast<double>(width);
    } else if (name == "shrinkage_effects") {
        artifact = fit_shrinkage(rows, options);
    } else {
        // An unknown name throws only after the backend has already been selected.
        throw invalid_argument("unknown directional pair architecture " + name);
    }
    artifact.backend = selection;
    return artifact;
}

std::vector<double> predict_directional_pair_model(const DeepDirectionalPairArtifact& artifact,
                                                   const std::vector<DeepDirectionalPairRow>& rows) {
    // Empty input is rejected here, before any architecture is consulted.
    if (rows.empty()) throw invalid_argument("directional pair rows cannot be empty");
    if (artifact.architecture == "pair_embedding_mlp") return predict_pair_embedding_network(artifact, rows);
    if (is_network_architecture(artifact.architecture))
        return predict_pair_embedding_network(artifact,
                                              pair_architecture_features(rows, artifact.architecture));
    // Every other architecture string, including unrecognised text in a parsed artifact, falls
    // through to shrinkage prediction.
    return predict_shrinkage(artifact, rows);
}

std::vector<double> fit_predict_directional_pairs(const std::vector<DeepDirectionalPairRow>& rows) {
    // The default options select shrinkage_effects with the auto backend, and the same rows are
    // then predicted in-sample.
    return predict_directional_pair_model(
        fit_directional_pair_model(rows, DirectionalPairFitOptions{}, std::nullopt), rows);
}

DeepDirectionalPairArtifact parse_directional_pair_artifact(std::string_view text) {
    // Fields missing from the text take the defaults declared in json_record.
    return json::read_text<DeepDirectionalPairArtifact>(text);
}

DirectionalPairFitOptions parse_directional_pair_fit_options(std::string_view text) {
    return json::read_text<DirectionalPairFitOptions>(text);
}

std::vector<DeepDirectionalPairRow> parse_directional_pair_rows(std::string_view text) {
    return json::read_text<std::vector<DeepDirectionalPairRow>>(text);
}

std::string write_directional_pair_artifact(const DeepDirectionalPairArtifact& artifact) {
    // The artifact is written in the compact layout; parse_directional_pair_artifact reads it
    // back.
    return json::write_text(artifact, json::Layout::Compact);
}

} // namespace zandrel::neural::deep
