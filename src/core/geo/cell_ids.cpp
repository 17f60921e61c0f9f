/*
 * Parses H3 and S2 id text into unsigned 64-bit values, range-checks resolutions, levels,
 * coordinates and row counts, and builds the sorted, repeat-free id lists behind sparse-set
 * columns. Parsing trims the text, rejects empty and negative input, and then picks a radix before
 * the shared digit parser accumulates with overflow checks. H3 parents come from the scaffold
 * rule: bit 63, the parent resolution from bit 56, and the cell shifted right three bits per
 * level. The expanders fill disjoint output slots in parallel, check for interrupts once per
 * chunk, and finish each list with sort_unique.
 */
#include "core/geo/cell_ids.h"

#include "base/checked_sort.h"
#include "base/interrupt.h"
#include "core/error.h"
#include "core/utilities/text.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <string>

namespace zandrel::core {
namespace {

// Rows or cells per parallel task: fixed, so the work split never depends on the thread count.
constexpr std::size_t kGrain = 4096;

// std::unique drops only adjacent repeats, so the ids must be in order first; together the two
// calls give an ascending list with no repeats, e.g. {7, 3, 7} becomes {3, 7}.
void sort_unique(std::vector<std::uint64_t>& ids) {
    checked_sort_distinct(ids);
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
}

bool has_hex_prefix(std::string_view text) {
    return text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
}

bool all_ascii_digits(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

struct IdMessages {
    const char* empty;
    const char* negative;
    const char* malformed;
};

constexpr IdMessages kH3Messages{"H3 IDs must not be empty", "H3 IDs must be non-negative",
                                 "H3 IDs must be decimal or hexadecimal integer strings"};
constexpr IdMessages kS2Messages{"S2 IDs must not be empty", "S2 IDs must be non-negative",
                                 "S2 IDs must be decimal or 0x-prefixed integer strings"};

// A leading '-' gets its own message rather than the malformed one, so "-5" reports a negative id;
// a lone "+" survives trimming and fails later as malformed.
std::string_view checked_trim(std::string_view text, const IdMessages& messages) {
    const std::string_view trimmed = trim_unicode_whitespace(text);
    if (trimmed.empty()) raise_invalid_input(messages.empty);
    if (trimmed.front() == '-') raise_invalid_input(messages.negative);
    return trimmed;
}

std::uint64_t parse_or_throw(std::string_view digits, unsigned radix, const IdMessages& messages) {
    std::uint64_t value = 0;
    if (!parse_unsigned_id_digits(digits, radix, value)) raise_invalid_input(messages.malformed);
    return value;
}

// Callers ensure parent < resolution. Example: resolution 9 and parent 5 give shift 12, so the
// result is bit 63, then 5 << 56, OR-ed with cell >> 12.
std::uint64_t scaffold(std::uint64_t cell, std::uint8_t resolution, std::uint8_t parent) noexcept {
    const unsigned shift = 3u * static_cast<unsigned>(resolution - parent);
    // Shifting by the full width or more leaves nothing of the cell.
    const std::uint64_t shifted = shift >= 64 ? 0 : cell >> shift;
    return (std::uint64_t{1} << 63) | (static_cast<std::uint64_t>(parent) << 56) | shifted;
}

void check_h3_parents(std::uint8_t resolution, std::span<const std::uint8_t> parents) {
    for (const std::uint8_t p : parents) {
        if (p >= resolution) raise_invalid_input("parent_resolutions must be less than resolution");
    }
}

} // namespace

// Only one leading '+' is stripped, so "++5" fails. Each step multiplies by the radix and then
// adds the digit, with both overflow-checked. In radix 10, "18446744073709551615" parses, while
// "18446744073709551616" overflows and returns false. `value` is written only on success.
bool parse_unsigned_id_digits(std::string_view digits, unsigned radix, std::uint64_t& value) noexcept {
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return false;
    std::uint64_t acc = 0;
    for (const char c : digits) {
        unsigned d = 0;
        if (c >= '0' && c <= '9')
            d = static_cast<unsigned>(c - '0');
        else if (radix == 16 && c >= 'a' && c <= 'f')
            d = static_cast<unsigned>(c - 'a' + 10);
        else if (radix == 16 && c >= 'A' && c <= 'F')
            d = static_cast<unsigned>(c - 'A' + 10);
        else
            return false;
        // Rejects a decimal digit that is not valid in the radix, such as '9' in radix 8; letters
        // are already accepted only for radix 16.
        if (d >= radix) return false;
        if (__builtin_mul_overflow(acc, std::uint64_t{radix}, &acc) ||
            __builtin_add_overflow(acc, std::uint64_t{d}, &acc)) {
            return false;
        }
    }
    value = acc;
    return true;
}

// The radix follows a fixed rule: "0x1F" is hexadecimal, "10" is decimal ten, and "8a" is
// hexadecimal because it has a non-digit. An all-digit hexadecimal id is therefore read as
// decimal. A bare "0x" leaves empty digits and raises the malformed message.
std::uint64_t parse_h3_id(std::string_view text) {
    const std::string_view id = checked_trim(text, kH3Messages);
    if (has_hex_prefix(id)) return parse_or_throw(id.substr(2), 16, kH3Messages);
    return parse_or_throw(id, all_ascii_digits(id) ? 10 : 16, kH3Messages);
}

// Without the prefix only decimal is accepted, so "ab" raises the malformed message instead of
// being read as hexadecimal.
std::uint64_t parse_s2_id(std::string_view text) {
    const std::string_view id = checked_trim(text, kS2Messages);
    if (has_hex_prefix(id)) return parse_or_throw(id.substr(2), 16, kS2Messages);
    return parse_or_throw(id, 10, kS2Messages);
}

std::uint8_t validate_h3_resolution(std::uint64_t value, std::string_view field_name) {
    // The check bounds the value to 15, so the narrowing cast below cannot truncate; the S2 check
    // does the same with bound 30.
    if (value > 15) raise_invalid_input(std::string(field_name) + " must be between 0 and 15");
    return static_cast<std::uint8_t>(value);
}

std::uint8_t validate_s2_level(std::uint64_t value, std::string_view field_name) {
    if (value > 30) raise_invalid_input(std::string(field_name) + " must be between 0 and 30");
    return static_cast<std::uint8_t>(value);
}

double validate_coordinate(double value, std::string_view field_name) {
    if (!std::isfinite(value)) raise_invalid_input(std::string(field_name) + " must be a finite coordinate");
    return value;
}

// Raises on the first parent at or above `level`, with wording chosen by kind. An empty list
// passes, while at level 0 any parent raises.
void validate_parent_levels(std::uint8_t level, std::span<const std::uint8_t> parent_levels,
                            CellIdKind kind) {
    for (const std::uint8_t p : parent_levels) {
        if (p < level) continue;
        raise_invalid_input(kind == CellIdKind::H3 ? "parent_resolutions must be less than resolution"
                                                   : "parent_levels must be less than level");
    }
}

void validate_equal_row_count(std::string_view name, std::size_t actual, std::size_t expected) {
    if (actual == expected) return;
    raise_invalid_input("coordinate feature '" + std::string(name) + "' has " + std::to_string(actual) +
                        " rows, expected " + std::to_string(expected));
}

// Unlike the expander, this checks a single parent and raises before any bits are formed.
std::uint64_t h3_scaffold_parent_id(std::uint64_t cell, std::uint8_t resolution,
                                    std::uint8_t parent_resolution) {
    if (parent_resolution >= resolution)
        raise_invalid_input("parent_resolutions must be less than resolution");
    return scaffold(cell, resolution, parent_resolution);
}

std::vector<std::uint64_t> h3_expand_sparse_set(std::span<const std::uint64_t> cells, std::uint8_t resolution,
                                                std::span<const std::uint8_t> parent_resolutions) {
    check_h3_parents(resolution, parent_resolutions);
    // Each cell owns `stride` consecutive slots: itself, then one scaffold id per parent. For
    // example, 3 cells with 2 parents fill 9 slots before sort_unique collapses the parents the
    // cells share.
    const std::size_t stride = 1 + parent_resolutions.size();
    std::vector<std::uint64_t> ids(cells.size() * stride);
    // Each cell writes its own slots, so the result does not depend on scheduling.
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, cells.size(), kGrain),
                      [&](const tbb::blocked_range<std::size_t>& range) {
                          // Polled once per chunk of up to kGrain cells, so an interrupt is seen
                          // between chunks and never inside one.
                          check_interrupt();
                          for (std::size_t i = range.begin(); i != range.end(); ++i) {
                              std::uint64_t* out = ids.data() + i * stride;
                              out[0] = cells[i];
                              for (std::size_t k = 0; k < parent_resolutions.size(); ++k) {
                                  out[k + 1] = scaffold(cells[i], resolution, parent_resolutions[k]);
                              }
                          }
                      });
    // Empty `cells` give an empty result; otherwise the whole expansion becomes one ascending set.
    sort_unique(ids);
    return ids;
}

std::vector<std::uint64_t> assemble_sparse_row(std::uint64_t child, std::span<const std::uint64_t> parents) {
    std::vector<std::uint64_t> row;
    row.reserve(parents.size() + 1);
    row.push_back(child);
    row.insert(row.end(), parents.begin(), parents.end());
    // A parent equal to the child, or a parent that repeats, appears only once, e.g. child 4 with
    // parents {4, 2} gives {2, 4}.
    sort_unique(row);
    return row;
}

// Precondition: `row` must be below children.size() and every column's size;
// assemble_sparse_column checks the lengths before calling it.
std::vector<std::uint64_t>
assemble_sparse_column_row(std::span<const std::uint64_t> children,
                           const std::vector<std::vector<std::uint64_t>>& parent_columns, std::size_t row) {
    std::vector<std::uint64_t> ids;
    ids.reserve(parent_columns.size() + 1);
    ids.push_back(children[row]);
    for (const auto& column : parent_columns)
        ids.push_back(column[row]);
    sort_unique(ids);
    return ids;
}

std::vector<std::vector<std::uint64_t>>
assemble_sparse_column(std::span<const std::uint64_t> children,
                       const std::vector<std::vector<std::uint64_t>>& parent_columns) {
    // The lengths are checked before the parallel loop, so a mismatch raises here and never from
    // inside a task.
    for (const auto& column : parent_columns) {
        if (column.size() != children.size()) {
            raise_invalid_input("parent cell column has " + std::to_string(column.size()) +
                                " rows, expected " + std::to_string(children.size()));
        }
    }
    // Each slot is assigned by exactly one task, so the rows need no locking and keep input order.
    std::vector<std::vector<std::uint64_t>> rows(children.size());
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, children.size(), kGrain),
                      [&](const tbb::blocked_range<std::size_t>& range) {
                          check_interrupt();
                          for (std::size_t i = range.begin(); i != range.end(); ++i) {
                              rows[i] = assemble_sparse_column_row(children, parent_columns, i);
                          }
                      });
    return rows;
}

std::vector<std::vector<std::uint64_t>>
assemble_route_sparse_rows(std::vector<std::vector<std::uint64_t>> route_rows) {
    // Checked up front so a failure names the first empty row and no row is sorted in vain.
    for (std::size_t i = 0; i < route_rows.size(); ++i) {
        if (route_rows[i].empty()) {
            raise_invalid_input("route cell row " + std::to_string(i) + " must contain at least one cell");
        }
    }
    // The grain is kGrain / 16, or 256 rows per task, since each route row is a whole list of
    // cells to sort rather than one id.
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, route_rows.size(), kGrain / 16),
                      [&](const tbb::blocked_range<std::size_t>& range) {
                          check_interrupt();
                          for (std::size_t i = range.begin(); i != range.end(); ++i)
                              sort_unique(route_rows[i]);
                      });
    // The rows were taken by value and sorted in place, so the result is the same vectors, each
    // now ascending and free of repeats.
    return route_rows;
}

} // namespace zandrel::core
