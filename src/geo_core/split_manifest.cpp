/*
 * Validates and serializes split manifests: the folds of a validation split together with their
 * provenance strings. SplitManifest::create checks ids, then metadata, then each fold's
 * disjointness and range, and both build_split_manifest and from_json pass through it. Blank tests
 * decode UTF-8 code points so that Unicode white space counts. The hash is four seeded FNV-1a
 * passes over the compact JSON text that the record descriptions define.
 */
#include "geo_core/split_manifest.h"

#include "base/checked_sort.h"
#include "base/interrupt.h"
#include "geo_core/json_text.h"

#include <algorithm>

namespace zandrel::geo {
namespace {

constexpr std::string_view kMetadata =
    "metadata requires sha256 dataset_fingerprint, CRS note, and model version";
constexpr std::string_view kIdsAndFolds = "split manifests require ids and at least one fold";
constexpr std::string_view kInvalidFold = "invalid split fold";
constexpr std::string_view kOutsideRowCount = "fold index outside row_count";

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
           c == 0x3000;
}

// The next code point of UTF-8 text; a byte that starts no valid sequence stands for itself (never white).
char32_t next_code_point(std::string_view text, std::size_t& pos) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(pos);
    // The lead byte's high bits give the number of continuation bytes. A continuation byte, or a
    // lead beyond the four-byte form, gets -1.
    const int extra = lead < 0x80           ? 0
                      : (lead >> 5) == 0x6  ? 1
                      : (lead >> 4) == 0xe  ? 2
                      : (lead >> 3) == 0x1e ? 3
                                            : -1;
    if (extra == 0) {
        ++pos;
        return lead;
    }
    // A bad lead, or a sequence that runs past the end, becomes U+FFFD with only its first byte
    // consumed, so scanning resumes at the next byte.
    if (extra < 0 || pos + static_cast<std::size_t>(extra) >= text.size()) {
        ++pos;
        return 0xfffd;
    }
    // 0x3f >> extra keeps the lead's payload bits (5, 4 or 3). Example: C2 A0 gives 0xC2 & 0x1f =
    // 2, then (2 << 6) | 0x20 = 0xA0, the no-break space, which counts as white space.
    char32_t c = lead & (0x3f >> extra);
    for (int k = 1; k <= extra; ++k) {
        const unsigned char b = byte(pos + static_cast<std::size_t>(k));
        // A byte that is not a continuation also yields U+FFFD with one byte consumed. U+FFFD is
        // outside the white-space set, so malformed text is never blank.
        if ((b & 0xc0) != 0x80) {
            ++pos;
            return 0xfffd;
        }
        c = (c << 6) | (b & 0x3f);
    }
    pos += static_cast<std::size_t>(extra) + 1;
    return c;
}

bool metadata_holds(std::string_view fingerprint, std::string_view crs_note, std::string_view model_version) {
    // Only the fingerprint's prefix is checked; any text after it passes.
    return fingerprint.starts_with("sha256:") && !is_blank(crs_note) && !is_blank(model_version);
}

bool has_repeat(const Indices& sorted) {
    // Needs sorted input, since only neighbours are compared.
    return std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end();
}

// A merge walk over two ascending lists that advances the smaller side, in linear time.
bool share_an_index(const Indices& a, const Indices& b) {
    auto i = a.begin();
    auto j = b.begin();
    while (i != a.end() && j != b.end()) {
        if (*i == *j) return true;
        if (*i < *j)
            ++i;
        else
            ++j;
    }
    return false;
}

// With a row count near the fold's size, one mark per row finds repeats and overlap among the in-range
// indices in one pass; `out_of_range` tells whether some index was skipped, which leaves the verdict to the
// sorted test (a repeat among out-of-range indices still makes the fold invalid).
bool marks_find_repeat(const SplitFold& fold, std::uint64_t row_count, bool& out_of_range) {
    // Train indices are marked 1 and test indices 2. Any second visit to an index is either a
    // repeat within one list or an overlap between the two.
    std::vector<char> mark(static_cast<std::size_t>(row_count), 0);
    out_of_range = false;
    for (char list : {char{1}, char{2}})
        for (std::uint64_t i : list == 1 ? fold.train_indices : fold.test_indices) {
            if (i >= row_count) {
                out_of_range = true;
                continue;
            }
            if (mark[i] != 0) return true;
            mark[i] = list;
        }
    return false;
}

void check_fold(const SplitFold& fold, std::uint64_t row_count) {
    if (fold.fold_id.empty() || fold.train_indices.empty() || fold.test_indices.empty())
        raise_invalid_input(kInvalidFold);
    const std::size_t size = fold.train_indices.size() + fold.test_indices.size();
    // The mark vector is used only while row_count stays within four times the fold size plus
    // 1024, so its memory tracks the fold. Example: 10 indices allow up to 1064 rows.
    if (row_count <= 4 * static_cast<std::uint64_t>(size) + 1024) {
        bool out_of_range = false;
        if (marks_find_repeat(fold, row_count, out_of_range)) raise_invalid_input(kInvalidFold);
        // With no out-of-range index the marks have decided, and the fold is valid. Otherwise the
        // sorted test repeats every check, so range errors are reported after shape errors.
        if (!out_of_range) return;
    }
    // Sorting works on copies, so the fold keeps its given order.
    Indices train = fold.train_indices, test = fold.test_indices;
    checked_sort_distinct(train); // equal indices are the same value
    checked_sort_distinct(test);
    if (has_repeat(train) || has_repeat(test) || share_an_index(train, test))
        raise_invalid_input(kInvalidFold);
    // After sorting, back() is the largest index; both lists are already known to be non-empty.
    if (train.back() >= row_count || test.back() >= row_count) raise_invalid_input(kOutsideRowCount);
}

} // namespace

bool is_blank(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size())
        if (!is_white_space(next_code_point(text, pos))) return false;
    return true;
}

SplitMetadata validate_split_metadata(std::string dataset_fingerprint, std::string coordinate_crs_note,
                                      std::string model_version, DependencyVersions dependency_versions,
                                      std::optional<std::uint64_t> random_seed, std::uint64_t row_count,
                                      std::optional<std::string> split_id) {
    // row_count, random_seed and split_id are only carried through; nothing here checks them.
    if (!metadata_holds(dataset_fingerprint, coordinate_crs_note, model_version))
        raise_invalid_input(kMetadata);
    return SplitMetadata{random_seed,
                         std::move(dataset_fingerprint),
                         std::move(coordinate_crs_note),
                         std::move(model_version),
                         std::move(split_id),
                         std::move(dependency_versions),
                         row_count};
}

SplitManifest SplitManifest::create(std::string split_id, std::string split_kind, std::uint64_t row_count,
                                    std::vector<SplitFold> folds, std::string dataset_fingerprint,
                                    std::string coordinate_crs_note, std::string model_version,
                                    DependencyVersions dependency_versions,
                                    std::optional<std::uint64_t> random_seed) {
    if (is_blank(split_id) || is_blank(split_kind) || folds.empty()) raise_invalid_input(kIdsAndFolds);
    if (!metadata_holds(dataset_fingerprint, coordinate_crs_note, model_version))
        raise_invalid_input(kMetadata);
    for (const SplitFold& fold : folds) {
        check_interrupt(); // a fold lists up to every row, and there may be as many folds as rows
        check_fold(fold, row_count);
    }
    return SplitManifest{
        std::move(split_id),      std::move(split_kind),          row_count,
        std::move(folds),         std::move(dataset_fingerprint), std::move(coordinate_crs_note),
        std::move(model_version), std::move(dependency_versions), random_seed};
}

SplitManifest build_split_manifest(std::string split_id, std::string split_kind, std::uint64_t row_count,
                                   std::vector<SplitFold> folds, SplitMetadata metadata) {
    // metadata.split_id and metadata.row_count are not used here. The explicit split_id and
    // row_count arguments name and size the manifest.
    return SplitManifest::create(std::move(split_id), std::move(split_kind), row_count, std::move(folds),
                                 std::move(metadata.dataset_fingerprint),
                                 std::move(metadata.coordinate_crs_note), std::move(metadata.model_version),
                                 std::move(metadata.dependency_versions), metadata.random_seed);
}

const json::RecordDesc& json_record(const SplitFold*) {
    static const json::RecordDesc desc = json::record("SplitFold")
                                             .field<&SplitFold::fold_id>("fold_id")
                                             .field<&SplitFold::train_indices>("train_indices")
                                             .field<&SplitFold::test_indices>("test_indices");
    return desc;
}

const json::RecordDesc& json_record(const SplitManifest*) {
    static const json::RecordDesc desc =
        json::record("SplitManifest")
            .field<&SplitManifest::split_id>("split_id")
            .field<&SplitManifest::split_kind>("split_kind")
            .field<&SplitManifest::row_count>("row_count")
            .field<&SplitManifest::folds>("folds")
            .field<&SplitManifest::dataset_fingerprint>("dataset_fingerprint")
            .field<&SplitManifest::coordinate_crs_note>("coordinate_crs_note")
            .field<&SplitManifest::model_version>("model_version")
            .field<&SplitManifest::dependency_versions>("dependency_versions")
            .field<&SplitManifest::random_seed, json::Optional<json::U64>, json::OptNull>("random_seed");
    return desc;
}

std::string SplitManifest::to_json() const {
    return json::write_text(*this, json::Layout::Compact);
}

SplitManifest SplitManifest::from_json(std::string_view text) {
    // The parsed manifest is rebuilt through create, so JSON text is held to the same fold and
    // metadata rules as built manifests.
    SplitManifest m = read_geo_json<SplitManifest>(text);
    return create(std::move(m.split_id), std::move(m.split_kind), m.row_count, std::move(m.folds),
                  std::move(m.dataset_fingerprint), std::move(m.coordinate_crs_note),
                  std::move(m.model_version), std::move(m.dependency_versions), m.random_seed);
}

std::string fnv1a_four_lanes(std::string_view bytes) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(64);
    for (std::uint64_t lane = 0; lane < 4; ++lane) {
        // Lanes differ only in their seed, the offset basis XORed with the lane number. Each pass
        // reads all the bytes, so hashing costs four passes.
        std::uint64_t h = 0xcbf29ce484222325ULL ^ lane;
        // A manifest's text runs to hundreds of megabytes: Ctrl-C is looked for between slices of it.
        for (std::size_t first = 0; first < bytes.size(); first += kInterruptWork) {
            check_interrupt();
            for (char c : bytes.substr(first, kInterruptWork))
                h = (h ^ static_cast<unsigned char>(c)) * 0x100000001b3ULL;
        }
        // Each lane gives sixteen hex digits, most significant nibble first, for 64 characters in
        // all.
        for (int shift = 60; shift >= 0; shift -= 4)
            out += hex[(h >> shift) & 15];
    }
    return out;
}

std::string SplitManifest::hash() const {
    // Equal manifests write equal compact text and so get equal hashes. Every field, the seed and
    // dependency versions included, feeds the input.
    return "sha256:" + fnv1a_four_lanes(to_json());
}

} // namespace zandrel::geo
