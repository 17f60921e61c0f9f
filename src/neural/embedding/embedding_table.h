// Learned id embeddings: the table of one vector per 64-bit id with its fallback for unknown ids, the
// checksummed artifact it persists as, and the trainer that learns it from (id, target) samples.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "json/fwd.h"

namespace zandrel::neural {

inline constexpr std::string_view kEmbeddingTableArtifactType = "zandrel.neural.embedding_table";
inline constexpr std::uint32_t kEmbeddingTableArtifactVersion = 1;
inline constexpr std::uint64_t kEmbeddingDefaultSeed = 0x6A09E667F3BCC909ull;

struct EmbeddingRow {
    std::uint64_t id = 0;
    std::vector<float> values;
    bool operator==(const EmbeddingRow&) const = default;
};

enum class EmbeddingIdType : std::uint8_t { U64 = 0 };

struct ZeroVectorFallback {
    bool operator==(const ZeroVectorFallback&) const = default;
};
struct GlobalMeanVectorFallback {
    bool operator==(const GlobalMeanVectorFallback&) const = default;
};
struct ParentCellFallback {
    std::uint8_t parent_resolution = 0;
    bool operator==(const ParentCellFallback&) const = default;
};
// Tagged "strategy" beside "params": zero_vector, global_mean_vector, parent_cell.
using ArtifactFallbackKind = std::variant<ZeroVectorFallback, GlobalMeanVectorFallback, ParentCellFallback>;

// The kind's name: "zero_vector", "global_mean_vector" or "parent_cell".
std::string_view fallback_name(const ArtifactFallbackKind& fallback);

struct EmbeddingTableMetadata {
    std::string artifact_type;
    std::uint32_t artifact_version = 0;
    std::uint64_t dim = 0;
    EmbeddingIdType id_type = EmbeddingIdType::U64;
    std::uint64_t row_count = 0;
    std::string checksum;
    ArtifactFallbackKind fallback = GlobalMeanVectorFallback{};
    bool operator==(const EmbeddingTableMetadata&) const = default;
};

struct EmbeddingTableArtifact {
    EmbeddingTableMetadata metadata;
    std::vector<EmbeddingRow> rows;

    // The header, the row count and a fresh checksum; rows are kept in the given order, unchecked.
    static EmbeddingTableArtifact create(std::uint64_t dim, std::vector<EmbeddingRow> rows,
                                         ArtifactFallbackKind fallback);
    // Pretty JSON written atomically; NeuralError Io or Json.
    void write_json_file(const std::string& path) const;
    bool operator==(const EmbeddingTableArtifact&) const = default;
};

const json::EnumDesc& json_enum(const EmbeddingIdType*);
const json::RecordDesc& json_record(const ParentCellFallback*);
const json::EnumDesc& json_enum(const ArtifactFallbackKind*);
const json::RecordDesc& json_record(const EmbeddingRow*);
const json::RecordDesc& json_record(const EmbeddingTableMetadata*);
const json::RecordDesc& json_record(const EmbeddingTableArtifact*);

std::string embedding_artifact_to_json(const EmbeddingTableArtifact& artifact); // pretty
// A whole document; reading failures are NeuralError Json.
EmbeddingTableArtifact embedding_artifact_from_json(std::string_view text);

// SHA-256 over the metadata (checksum excluded) and a stably id-sorted copy of the rows, as 64 lowercase hex
// digits.
std::string embedding_table_checksum(const EmbeddingTableMetadata& metadata,
                                     const std::vector<EmbeddingRow>& rows);

// f32(sum_i / m) per component; the caller sums in f64 in ascending id order.
std::vector<float> table_mean_vector(const std::vector<double>& sums, std::uint64_t row_count);

class EmbeddingTable {
public:
    using ParentResolver = std::function<std::optional<std::uint64_t>(std::uint64_t)>;

    // Checks type, version, dim, row count, widths, duplicates and the checksum, in that order.
    static EmbeddingTable from_artifact(EmbeddingTableArtifact artifact);

    const EmbeddingTableMetadata& metadata() const { return metadata_; }
    const std::vector<EmbeddingRow>& rows() const { return rows_; } // ascending id
    std::uint64_t dim() const { return metadata_.dim; }
    const ArtifactFallbackKind& fallback() const { return metadata_.fallback; }
    const std::vector<float>& global_mean() const { return global_mean_; }

    const std::vector<float>* get(std::uint64_t id) const;
    const std::vector<float>& fallback_vector(std::uint64_t id) const;
    const std::vector<float>& vector_for(std::uint64_t id) const;
    void set_parent_resolver(std::shared_ptr<const ParentResolver> resolver) {
        parent_resolver_ = std::move(resolver);
    }

private:
    EmbeddingTableMetadata metadata_;
    std::vector<EmbeddingRow> rows_;
    std::unordered_map<std::uint64_t, std::size_t> index_;
    std::vector<float> global_mean_;
    std::vector<float> zero_;
    std::shared_ptr<const ParentResolver> parent_resolver_;
};

// Named block of vectors, row-major, `dim` values per row.
struct EmbeddingMatrix {
    std::string name;
    std::vector<float> values;
    std::uint64_t dim = 0;

    // "embedding dimension must be greater than zero" for dim 0; a row count mismatch when the values do
    // not fill whole rows.
    static EmbeddingMatrix create(std::string name, std::vector<float> values, std::uint64_t dim);
    std::size_t row_count() const { return values.size() / dim; }
};

// The vectors of `ids` joined in their order (looked up in parallel).
std::vector<float> lookup_vectors(const EmbeddingTable& table, const std::vector<std::uint64_t>& ids);

// Learns one vector per distinct id: seeded priors, a shared linear readout and 24 closed-form rounds.
EmbeddingTable train_embedding_table(std::uint64_t dim, const std::vector<std::uint64_t>& ids,
                                     const std::vector<float>& targets, double support_prior_strength,
                                     ArtifactFallbackKind fallback, std::optional<std::uint64_t> random_state,
                                     std::string_view backend);

// Gauss-Jordan with partial pivoting in f64 (the earliest row wins pivot ties); `a` is n x n row-major. False
// when a pivot magnitude is at most 1e-12; `y` then holds no solution.
bool solve_readout_system(std::vector<double>& a, std::vector<double>& y);

} // namespace zandrel::neural
