// Split manifests: the folds of one validation split of a table together with the provenance that makes it
// auditable (dataset fingerprint, CRS note, model version, dependency versions, seed). Every manifest passes
// `SplitManifest::create`; its JSON text is fixed byte for byte, and its hash is computed over that text.
#pragma once

#include "json/fwd.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zandrel::geo {

using Indices = std::vector<std::uint64_t>;
using DependencyVersions = std::map<std::string, std::string>; // ordered by key bytes

struct SplitFold {
    std::string fold_id;
    Indices train_indices;
    Indices test_indices;

    bool operator==(const SplitFold&) const = default;
};

// The validated provenance a split builder receives.
struct SplitMetadata {
    std::optional<std::uint64_t> random_seed;
    std::string dataset_fingerprint;
    std::string coordinate_crs_note;
    std::string model_version;
    std::optional<std::string> split_id;
    DependencyVersions dependency_versions;
    std::uint64_t row_count = 0;
};

struct SplitManifest {
    std::string split_id;
    std::string split_kind;
    std::uint64_t row_count = 0;
    std::vector<SplitFold> folds;
    std::string dataset_fingerprint;
    std::string coordinate_crs_note;
    std::string model_version;
    DependencyVersions dependency_versions;
    std::optional<std::uint64_t> random_seed;

    bool operator==(const SplitManifest&) const = default;

    // Checks in a fixed order: ids and folds, metadata, then each fold (its shape, then its range).
    static SplitManifest create(std::string split_id, std::string split_kind, std::uint64_t row_count,
                                std::vector<SplitFold> folds, std::string dataset_fingerprint,
                                std::string coordinate_crs_note, std::string model_version,
                                DependencyVersions dependency_versions,
                                std::optional<std::uint64_t> random_seed);
    static SplitManifest from_json(std::string_view text);
    std::string to_json() const;
    // "sha256:" and four 64-bit FNV-1a lanes over the JSON text: a consistency check, not a digest.
    std::string hash() const;
};

// True when the text holds nothing but Unicode White_Space characters.
bool is_blank(std::string_view text);

SplitMetadata validate_split_metadata(std::string dataset_fingerprint, std::string coordinate_crs_note,
                                      std::string model_version, DependencyVersions dependency_versions,
                                      std::optional<std::uint64_t> random_seed, std::uint64_t row_count,
                                      std::optional<std::string> split_id);

SplitManifest build_split_manifest(std::string split_id, std::string split_kind, std::uint64_t row_count,
                                   std::vector<SplitFold> folds, SplitMetadata metadata);

// The four lanes over `bytes`, as 64 lowercase hexadecimal digits.
std::string fnv1a_four_lanes(std::string_view bytes);

const json::RecordDesc& json_record(const SplitFold*);
const json::RecordDesc& json_record(const SplitManifest*);

} // namespace zandrel::geo
