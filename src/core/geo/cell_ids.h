// H3 and S2 cell ids as unsigned 64-bit integers: parsing id texts, checking resolutions, levels and parent
// lists, and assembling the per-row id sets that become sparse-set columns. Parents are derived by the
// scaffold rule; no cell geometry is computed here. A sparse row is ascending and free of repeats.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace zandrel::core {

enum class CellIdKind { H3, S2 };

// Trimmed text; "0x"/"0X" selects hexadecimal, else decimal when all ASCII digits, else hexadecimal.
std::uint64_t parse_h3_id(std::string_view text);
// Trimmed text; hexadecimal only with the "0x"/"0X" prefix, decimal otherwise.
std::uint64_t parse_s2_id(std::string_view text);
// An optional "+", then at least one digit of `radix` (10 or 16); nullopt-like failure is `false`.
bool parse_unsigned_id_digits(std::string_view digits, unsigned radix, std::uint64_t& value) noexcept;

std::uint8_t validate_h3_resolution(std::uint64_t value, std::string_view field_name);
std::uint8_t validate_s2_level(std::uint64_t value, std::string_view field_name);
double validate_coordinate(double value, std::string_view field_name);
void validate_parent_levels(std::uint8_t level, std::span<const std::uint8_t> parent_levels, CellIdKind kind);
void validate_equal_row_count(std::string_view name, std::size_t actual, std::size_t expected);

// Bit 63, the parent resolution from bit 56 up, and the cell shifted right by 3 bits per level, OR-ed.
std::uint64_t h3_scaffold_parent_id(std::uint64_t cell, std::uint8_t resolution,
                                    std::uint8_t parent_resolution);
std::vector<std::uint64_t> h3_expand_sparse_set(std::span<const std::uint64_t> cells, std::uint8_t resolution,
                                                std::span<const std::uint8_t> parent_resolutions);

std::vector<std::uint64_t> assemble_sparse_row(std::uint64_t child, std::span<const std::uint64_t> parents);
std::vector<std::uint64_t>
assemble_sparse_column_row(std::span<const std::uint64_t> children,
                           const std::vector<std::vector<std::uint64_t>>& parent_columns, std::size_t row);
std::vector<std::vector<std::uint64_t>>
assemble_sparse_column(std::span<const std::uint64_t> children,
                       const std::vector<std::vector<std::uint64_t>>& parent_columns);
std::vector<std::vector<std::uint64_t>>
assemble_route_sparse_rows(std::vector<std::vector<std::uint64_t>> route_rows);

} // namespace zandrel::core
