/*
 * Serialises, checksums, validates and serves embedding tables. The descriptors map the artifact,
 * its metadata, its rows and the fallback variant to JSON. create fills in the header and a
 * SHA-256 checksum. from_artifact runs the reverse path: it checks the header, rejects wrong
 * widths and duplicate ids, sorts rows by id, rebuilds the id-to-position index, recomputes the
 * checksum and sums the global mean. Lookups go through vector_for, which returns the stored row
 * or the kind's fallback vector, and lookup_vectors runs it in parallel into one flat buffer.
 */
#include "neural/embedding/embedding_table.h"

#include "base/allocation.h"
#include "base/checked_sort.h"
#include "neural/error.h"
#include "neural/graph/graphsage_artifact.h"
#include "json/enum.h"
#include "json/record.h"

#include <openssl/evp.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>

namespace zandrel::neural {

// The case numbers are variant positions, so they follow the order of alternatives in
// ArtifactFallbackKind; any index past 1 is the parent-cell kind.
std::string_view fallback_name(const ArtifactFallbackKind& fallback) {
    switch (fallback.index()) {
    case 0:
        return "zero_vector";
    case 1:
        return "global_mean_vector";
    default:
        return "parent_cell";
    }
}

// ---- member tables, in writer order

namespace {
// This is the value the metadata descriptor uses when a document has no "fallback" field, and it
// matches the struct's own default.
ArtifactFallbackKind default_fallback() {
    return GlobalMeanVectorFallback{};
}
} // namespace

const json::EnumDesc& json_enum(const EmbeddingIdType*) {
    static const json::EnumDesc desc =
        json::enumeration<EmbeddingIdType>("EmbeddingIdType").unit(EmbeddingIdType::U64, "u64");
    return desc;
}

const json::RecordDesc& json_record(const ParentCellFallback*) {
    static const json::RecordDesc desc =
        json::struct_variant("ArtifactFallbackKind", "ParentCell")
            .field<&ParentCellFallback::parent_resolution, json::U8>("parent_resolution");
    return desc;
}

// The indices given to unit and record are variant positions and must stay in step with
// ArtifactFallbackKind and fallback_name. Only the parent-cell kind carries a params record.
const json::EnumDesc& json_enum(const ArtifactFallbackKind*) {
    static const json::EnumDesc desc = json::enumeration<ArtifactFallbackKind>("ArtifactFallbackKind")
                                           .unit<0>("zero_vector", "ZeroVector")
                                           .unit<1>("global_mean_vector", "GlobalMeanVector")
                                           .record<2>("parent_cell", "ParentCell")
                                           .adjacently_tagged("strategy", "params");
    return desc;
}

const json::RecordDesc& json_record(const EmbeddingRow*) {
    static const json::RecordDesc desc = json::record("EmbeddingRow")
                                             .field<&EmbeddingRow::id, json::U64>("id")
                                             .field<&EmbeddingRow::values>("values");
    return desc;
}

const json::RecordDesc& json_record(const EmbeddingTableMetadata*) {
    using M = EmbeddingTableMetadata;
    static const json::RecordDesc desc =
        json::record("EmbeddingTableMetadata")
            .field<&M::artifact_type>("artifact_type")
            .field<&M::artifact_version>("artifact_version")
            .field<&M::dim>("dim")
            .field<&M::id_type>("id_type")
            .field<&M::row_count>("row_count")
            .field<&M::checksum>("checksum")
            .field<&M::fallback, json::Defaulted<&default_fallback>>("fallback");
    return desc;
}

const json::RecordDesc& json_record(const EmbeddingTableArtifact*) {
    static const json::RecordDesc desc = json::record("EmbeddingTableArtifact")
                                             .field<&EmbeddingTableArtifact::metadata>("metadata")
                                             .field<&EmbeddingTableArtifact::rows>("rows");
    return desc;
}

std::string embedding_artifact_to_json(const EmbeddingTableArtifact& artifact) {
    return json::write_text(artifact, json::Layout::Pretty);
}

// Read failures are rethrown through json_error with the reader's message, so callers catch one
// error type. The parsed artifact is not validated here; EmbeddingTable::from_artifact does that.
EmbeddingTableArtifact embedding_artifact_from_json(std::string_view text) {
    try {
        return json::read_text<EmbeddingTableArtifact>(text);
    } catch (const json::ReadError& error) {
        throw json_error(error.message());
    }
}

void EmbeddingTableArtifact::write_json_file(const std::string& path) const {
    write_artifact_text(path, embedding_artifact_to_json(*this));
}

// ---- checksum

namespace {

// Emits the low byte first whatever the host's byte order, so the checksum is the same on every
// platform; for example the uint32 0x01020304 becomes the bytes 04 03 02 01.
template <class T> void append_le(std::string& bytes, T value) {
    for (std::size_t i = 0; i < sizeof(T); ++i)
        bytes.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// Owns one SHA-256 context for a single digest: construct it, call update any number of times,
// then call hex once to finalize. Each OpenSSL failure surfaces as std::bad_alloc.
struct DigestContext {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx{EVP_MD_CTX_new(), &EVP_MD_CTX_free};
    DigestContext() {
        if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) throw std::bad_alloc();
    }
    void update(const std::string& bytes) {
        if (EVP_DigestUpdate(ctx.get(), bytes.data(), bytes.size()) != 1) throw std::bad_alloc();
    }
    std::string hex() {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int size = 0;
        if (EVP_DigestFinal_ex(ctx.get(), digest, &size) != 1) throw std::bad_alloc();
        // Each byte becomes two lowercase hex digits, high nibble first, so a 32-byte SHA-256
        // digest gives 64 characters.
        static constexpr char kDigits[] = "0123456789abcdef";
        std::string text;
        for (unsigned int i = 0; i < size; ++i) {
            text.push_back(kDigits[digest[i] >> 4]);
            text.push_back(kDigits[digest[i] & 0xF]);
        }
        return text;
    }
};

} // namespace

// The header is hashed from the metadata fields in little-endian form, then each row as its id
// followed by the raw bits of its floats. The type string has no length prefix, and the id type is
// hashed as a literal zero byte rather than the stored field. dim and row_count come from the
// metadata, not from the rows. The checksum field is never hashed, so create can compute it before
// it is set.
std::string embedding_table_checksum(const EmbeddingTableMetadata& metadata,
                                     const std::vector<EmbeddingRow>& rows) {
    // Sorting positions, not rows, keeps the copy cheap; stable so equal ids keep their order.
    std::vector<std::size_t> order(rows.size());
    for (std::size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    checked_stable_sort(order, [&](std::size_t a, std::size_t b) { return rows[a].id < rows[b].id; });

    DigestContext digest;
    std::string bytes = metadata.artifact_type;
    append_le<std::uint32_t>(bytes, metadata.artifact_version);
    bytes.push_back('\0'); // the only id type
    append_le<std::uint64_t>(bytes, metadata.dim);
    append_le<std::uint64_t>(bytes, metadata.row_count);
    // The variant index tags the fallback kind; only the parent-cell kind adds a second byte, its
    // parent_resolution.
    bytes.push_back(static_cast<char>(metadata.fallback.index()));
    if (const auto* parent = std::get_if<ParentCellFallback>(&metadata.fallback))
        bytes.push_back(static_cast<char>(parent->parent_resolution));
    digest.update(bytes);
    InterruptBudget budget; // a row's bytes are built and hashed
    for (std::size_t position : order) {
        const EmbeddingRow& row = rows[position];
        budget.spend(8 * row.values.size() + 32);
        bytes.clear();
        append_le<std::uint64_t>(bytes, row.id);
        // bit_cast hashes the exact float bits, so -0.0 and 0.0, or two different NaN payloads,
        // give different checksums.
        for (float value : row.values)
            append_le<std::uint32_t>(bytes, std::bit_cast<std::uint32_t>(value));
        digest.update(bytes);
    }
    return digest.hex();
}

// Divides in f64, then rounds each component to f32. With row_count 0 the result is all zeros of
// the sums' length, so even an empty table gets a mean that is dim wide. For example, sums {3.0,
// 6.0} over 3 rows give {1.0f, 2.0f}.
std::vector<float> table_mean_vector(const std::vector<double>& sums, std::uint64_t row_count) {
    std::vector<float> mean(sums.size(), 0.0f);
    if (row_count == 0) return mean;
    const double m = static_cast<double>(row_count);
    for (std::size_t i = 0; i < sums.size(); ++i)
        mean[i] = static_cast<float>(sums[i] / m);
    return mean;
}

EmbeddingTableArtifact EmbeddingTableArtifact::create(std::uint64_t dim, std::vector<EmbeddingRow> rows,
                                                      ArtifactFallbackKind fallback) {
    EmbeddingTableArtifact artifact;
    EmbeddingTableMetadata& m = artifact.metadata;
    m.artifact_type = std::string(kEmbeddingTableArtifactType);
    m.artifact_version = kEmbeddingTableArtifactVersion;
    m.dim = dim;
    m.id_type = EmbeddingIdType::U64;
    m.row_count = rows.size();
    m.fallback = fallback;
    m.checksum = embedding_table_checksum(m, rows);
    artifact.rows = std::move(rows);
    return artifact;
}

// ---- the table

EmbeddingTable EmbeddingTable::from_artifact(EmbeddingTableArtifact artifact) {
    EmbeddingTableMetadata& m = artifact.metadata;
    if (m.artifact_type != kEmbeddingTableArtifactType)
        throw invalid_argument("unsupported artifact type " + m.artifact_type);
    if (m.artifact_version != kEmbeddingTableArtifactVersion)
        throw invalid_argument("unsupported artifact version " + std::to_string(m.artifact_version));
    if (m.dim == 0) throw invalid_argument("embedding dimension must be greater than zero");
    if (m.row_count != artifact.rows.size()) throw invalid_row_count(m.row_count, artifact.rows.size());

    EmbeddingTable table;
    table.index_.reserve(artifact.rows.size());
    InterruptBudget budget;
    for (const EmbeddingRow& row : artifact.rows) {
        budget.spend(64);
        if (row.values.size() != m.dim)
            throw invalid_argument("row " + std::to_string(row.id) + " has " +
                                   std::to_string(row.values.size()) + " values but embedding dimension is " +
                                   std::to_string(m.dim));
        // The stored position is a placeholder 0 at this point. A failed emplace means the id is
        // already present, so duplicates are rejected before sorting.
        if (!table.index_.emplace(row.id, 0).second) throw duplicate_id(row.id);
    }
    // Ids are distinct here, so the stable order is the one order.
    checked_stable_sort(artifact.rows, [](const EmbeddingRow& a, const EmbeddingRow& b) { return a.id < b.id; });
    // Positions are only final after the sort, so the index is filled a second time with each
    // row's sorted position.
    for (std::size_t i = 0; i < artifact.rows.size(); ++i) {
        budget.spend(64);
        table.index_[artifact.rows[i].id] = i;
    }

    // The checksum is recomputed on the sorted rows. Because the checksum sorts by id itself, it
    // matches one that create computed over the same rows in any order.
    const std::string actual = embedding_table_checksum(m, artifact.rows);
    if (actual != m.checksum) throw checksum_mismatch(m.checksum, actual);

    // Without rows nothing bounds `dim`: the two vectors it sizes are refused before any allocation.
    if (m.dim > physical_memory_bytes() / (2 * sizeof(float)))
        throw invalid_argument("embedding dimension " + std::to_string(m.dim) + " is too large");
    const std::size_t dim = static_cast<std::size_t>(m.dim);
    // Sums accumulate in f64 over the rows in ascending id order, as table_mean_vector expects, so
    // the mean is reproducible.
    std::vector<double> sums(dim, 0.0);
    for (const EmbeddingRow& row : artifact.rows) {
        budget.spend(dim);
        for (std::size_t j = 0; j < dim; ++j)
            sums[j] += static_cast<double>(row.values[j]);
    }
    table.global_mean_ = table_mean_vector(sums, artifact.rows.size());
    table.zero_.assign(dim, 0.0f);
    // m refers into the artifact, so the metadata is moved into the table only after its last use
    // above.
    table.metadata_ = std::move(m);
    table.rows_ = std::move(artifact.rows);
    return table;
}

// The pointer is into rows_ and stays valid for the table's lifetime; nullptr means the id is not
// stored.
const std::vector<float>* EmbeddingTable::get(std::uint64_t id) const {
    auto it = index_.find(id);
    return it == index_.end() ? nullptr : &rows_[it->second].values;
}

// For the parent-cell kind, the resolver must be set and non-empty, and it must map the id to a
// parent that is itself stored. Only one level is tried, with no recursion into the parent's own
// fallback. In every other case the global mean is returned, or zero_ if the mean is empty.
const std::vector<float>& EmbeddingTable::fallback_vector(std::uint64_t id) const {
    switch (metadata_.fallback.index()) {
    case 0:
        return zero_;
    case 1:
        return global_mean_;
    default:
        if (parent_resolver_ && *parent_resolver_) {
            if (std::optional<std::uint64_t> parent = (*parent_resolver_)(id))
                if (const std::vector<float>* values = get(*parent)) return *values;
        }
        return global_mean_.empty() ? zero_ : global_mean_;
    }
}

// Stored rows always win, and only ids missing from the index reach the fallback.
const std::vector<float>& EmbeddingTable::vector_for(std::uint64_t id) const {
    const std::vector<float>* values = get(id);
    return values ? *values : fallback_vector(id);
}

// Integer division rounds the value count down to whole rows. For example, 10 values with dim 4
// give whole = 8, which differs from 10 and raises invalid_row_count(8, 10).
EmbeddingMatrix EmbeddingMatrix::create(std::string name, std::vector<float> values, std::uint64_t dim) {
    if (dim == 0) throw invalid_argument("embedding dimension must be greater than zero");
    const std::uint64_t whole = values.size() / dim * dim;
    if (whole != values.size()) throw invalid_row_count(whole, values.size());
    return EmbeddingMatrix{std::move(name), std::move(values), dim};
}

// The output holds ids.size() × dim floats, sized through checked_allocation_bytes so the product
// cannot overflow unnoticed. Each index writes only its own slice, so parallel chunks of 256 never
// overlap. Any parent resolver that is set may be called from several threads at once. A repeated
// id is copied once per occurrence.
std::vector<float> lookup_vectors(const EmbeddingTable& table, const std::vector<std::uint64_t>& ids) {
    const std::size_t dim = static_cast<std::size_t>(table.dim());
    std::vector<float> out(checked_allocation_bytes(ids.size(), dim * sizeof(float)) / sizeof(float));
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, ids.size(), 256),
                      [&](const tbb::blocked_range<std::size_t>& range) {
                          InterruptBudget budget;
                          for (std::size_t i = range.begin(); i != range.end(); ++i) {
                              budget.spend(dim + 64);
                              const std::vector<float>& v = table.vector_for(ids[i]);
                              std::copy(v.begin(), v.end(), out.begin() + i * dim);
                          }
                      });
    return out;
}

} // namespace zandrel::neural
