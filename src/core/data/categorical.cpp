/*
 * Turns columns of text into numeric feature columns and replays that encoding on new rows.
 * fit_transform pivots rows into columns, checks the targets, weights and schema, and derives the
 * weighted target mean as a prior. It then sends each categorical or ordinal column to
 * fit_categorical and every other column to pass_through, all appending to one EncodedOutput that
 * encoded_matrix flattens row-major. fit_categorical codes values through FirstSeen and a sort,
 * then picks one of four strategies; transform replays the stored encoders through
 * apply_column_encoder. Long loops charge an InterruptBudget or run in checked slices so work can
 * stop part way.
 */
#include "core/data/categorical.h"

#include "base/checked_sort.h"
#include "base/interrupt.h"
#include "core/booster/fit/sample_weights.h"
#include "core/data/checked_loops.h"
#include "core/error.h"
#include "core/utilities/text.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <string_view>
#include <utility>

namespace zandrel::core {
namespace {

using OutputColumns = std::vector<std::vector<double>>;

// What a hashed or ordered lookup of a short text costs beside its bytes, in the budget's units.
constexpr std::uint64_t kLookupWork = 32;

// Output columns plus their names, appended in output order.
struct EncodedOutput {
    OutputColumns columns;
    std::vector<std::string> names;

    // Keeps names and columns the same length; apply_column_encoder pushes columns without names,
    // so during transform names falls behind columns and is never read.
    std::vector<double>& add(std::string name, std::size_t rows, double fill = 0.0) {
        names.push_back(std::move(name));
        columns.emplace_back(rows, fill);
        return columns.back();
    }
};

// Every column is compared with the first, so one mismatch anywhere rejects the table; zero
// columns are rejected before front() is read.
void check_encoded_columns(const OutputColumns& columns) {
    if (columns.empty()) raise_invalid_input("encoded categorical matrix must contain at least one column");
    for_each_checked(columns, [&](const std::vector<double>& column) {
        if (column.size() != columns.front().size()) {
            raise_invalid_input("encoded categorical columns must be rectangular");
        }
    });
}

// Row-major values of the output columns, the flat form of `encoded_columns_to_rows`.
FeatureMatrix encoded_matrix(OutputColumns columns, std::vector<std::string> names) {
    check_encoded_columns(columns);
    const std::size_t rows = columns.front().size();
    const std::size_t cols = columns.size();
    if (rows == 0) raise_invalid_input("dataset must contain at least one row");
    // Entry (r, c) lands at r * cols + c: with 3 columns, row 2 column 1 goes to index 7.
    std::vector<double> values = filled_vector(rows * cols, 0.0);
    InterruptBudget budget;
    for (std::size_t c = 0; c < cols; ++c) {
        budget.spend(rows);
        const double* src = columns[c].data();
        for_checked_slices(0, rows, [&](std::size_t begin, std::size_t end) {
            for (std::size_t r = begin; r < end; ++r)
                values[r * cols + c] = src[r];
        });
        // Frees each source column as soon as it is copied, so the peak is the flat buffer plus
        // the columns still waiting rather than two full copies.
        std::vector<double>().swap(columns[c]);
    }
    FeatureMatrix matrix = FeatureMatrix::from_flat(rows, cols, std::move(values));
    return FeatureMatrix::with_feature_schema(std::move(matrix), FeatureSchema::from_names(std::move(names)));
}

// Pass-through: every value must read as a decimal number, and all of them must be finite.
void pass_through(const std::vector<std::string>& column, const std::string& name, EncodedOutput& out) {
    std::vector<double>& dst = out.add(name, column.size());
    // Finiteness is only noted inside the loop, so an unparsable value anywhere raises the numeric
    // error even if an earlier value was infinite or NaN; the finite check runs once every row has
    // parsed.
    bool finite = true;
    InterruptBudget budget;
    for (std::size_t r = 0; r < column.size(); ++r) {
        budget.spend(1 + column[r].size());
        const std::optional<double> value = parse_decimal_f64(column[r]);
        if (!value) raise_invalid_input("feature '" + name + "' must be numeric or marked categorical");
        finite = finite && std::isfinite(*value);
        dst[r] = *value;
    }
    if (!finite) raise_invalid_input("feature '" + name + "' must contain finite numeric values");
}

// Distinct values in byte-wise order and, per row, the position of its value among them.
struct CategoryCodes {
    std::vector<std::string_view> categories;
    std::vector<std::uint32_t> codes;
};

// The distinct values of a column in first-seen order, found through an open-addressed table of their
// positions. Its memory is a few flat arrays, however many values there are: a call stopped part way frees
// it at once, where a node per value takes a second to free once millions are distinct.
class FirstSeen {
public:
    // The position of `value` among the distinct values, adding it when it is new.
    std::uint32_t code(std::string_view value) {
        // Grows before inserting so at most half the slots are used, which keeps probes short and
        // ensures the probe loop meets an empty slot; the first call grows from no slots to 64,
        // and doubling keeps the size a power of two so the mask works.
        if (2 * (values_.size() + 1) > slots_.size()) grow();
        const std::size_t hash = std::hash<std::string_view>{}(value);
        const std::size_t mask = slots_.size() - 1;
        // Linear probing: one slot at a time, wrapping through the mask.
        for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
            const std::uint32_t at = slots_[i];
            if (at == kEmpty) {
                // Codes are insertion positions, so the first distinct value is 0, the next 1, and
                // so on.
                slots_[i] = static_cast<std::uint32_t>(values_.size());
                values_.push_back(value);
                hashes_.push_back(hash);
                return slots_[i];
            }
            // The kept hash is compared first, so most mismatches skip the string comparison.
            if (hashes_[at] == hash && values_[at] == value) return at;
        }
    }
    // The views point into the caller's strings, which must outlive any use of them.
    std::vector<std::string_view> take_values() { return std::move(values_); }

private:
    static constexpr std::uint32_t kEmpty = UINT32_MAX;

    // Twice the slots, every value placed again from its kept hash.
    void grow() {
        std::vector<std::uint32_t> slots(std::max<std::size_t>(64, 2 * slots_.size()), kEmpty);
        const std::size_t mask = slots.size() - 1;
        // Reuses the kept hashes instead of hashing each text again.
        for (std::uint32_t k = 0; k < values_.size(); ++k) {
            std::size_t i = hashes_[k] & mask;
            while (slots[i] != kEmpty)
                i = (i + 1) & mask;
            slots[i] = k;
        }
        slots_.swap(slots);
    }

    std::vector<std::uint32_t> slots_;
    std::vector<std::string_view> values_;
    std::vector<std::size_t> hashes_;
};

// Worked example: [b, a, b, c] gives provisional codes [0, 1, 0, 2] over first-seen [b, a, c];
// sorting yields order [1, 0, 2], so rank maps 1 to 0, 0 to 1 and 2 to 2, the categories become
// [a, b, c] and the codes [1, 0, 1, 2].
CategoryCodes code_categories(const std::vector<std::string>& column) {
    // Distinct values by hashing (one pass over the rows), then only the distinct ones are sorted.
    FirstSeen first_seen;
    std::vector<std::uint32_t> provisional(column.size());
    InterruptBudget budget;
    for (std::size_t r = 0; r < column.size(); ++r) {
        // Each lookup costs a fixed hashing charge plus the text length.
        budget.spend(kLookupWork + column[r].size());
        provisional[r] = first_seen.code(column[r]);
    }
    CategoryCodes result;
    result.categories = first_seen.take_values();
    std::vector<std::uint32_t> order(result.categories.size());
    for (std::uint32_t k = 0; k < order.size(); ++k)
        order[k] = k;
    // Categories are distinct, so no two are equivalent.
    checked_sort_distinct(order, [&](std::uint32_t a, std::uint32_t b) {
        return result.categories[a] < result.categories[b];
    });
    std::vector<std::uint32_t> rank(order.size());
    std::vector<std::string_view> sorted(order.size());
    for_checked_slices(0, order.size(), [&](std::size_t begin, std::size_t end) {
        for (std::size_t k = begin; k < end; ++k) {
            // rank turns a first-seen code into its sorted position; sorted lists the texts in
            // that order.
            rank[order[k]] = static_cast<std::uint32_t>(k);
            sorted[k] = result.categories[order[k]];
        }
    });
    result.categories = std::move(sorted);
    result.codes.resize(column.size());
    for_checked_slices(0, column.size(), [&](std::size_t begin, std::size_t end) {
        for (std::size_t r = begin; r < end; ++r)
            result.codes[r] = rank[provisional[r]];
    });
    return result;
}

// Masks of the kept two-group splits of N (3 or 4) categories: at most N/2 members, and for an even split
// only the group holding the first category.
std::vector<std::uint32_t> partition_masks(std::size_t n) {
    // Bit k stands for the k-th category in sorted order. For n = 3 this keeps 1, 2 and 4; for n =
    // 4 it keeps the single bits 1, 2, 4 and 8 and the pairs 3, 5 and 9 that include category 0,
    // dropping their complements 12, 10 and 6, so each two-group split appears once.
    std::vector<std::uint32_t> masks;
    const std::uint32_t full = (1u << n) - 1;
    for (std::uint32_t m = 1; m < full; ++m) {
        const auto bits = static_cast<std::size_t>(std::popcount(m));
        if (bits > n / 2) continue;
        // An even mask has bit 0 clear, so that group lacks the first category.
        if (n % 2 == 0 && bits == n / 2 && m % 2 == 0) continue;
        masks.push_back(m);
    }
    return masks;
}

std::string join_partition_name(const std::string& name, const std::vector<std::string>& members) {
    // Gives text like "color in {red|blue}", with members in the order given.
    std::string text = name + " in {";
    for (std::size_t k = 0; k < members.size(); ++k) {
        if (k > 0) text += '|';
        text += members[k];
    }
    text += '}';
    return text;
}

// Values shared by every column fit: prior is the weighted target mean and threshold the
// low-cardinality limit.
struct FitInputs {
    std::span<const double> targets;
    std::span<const double> weights;
    double prior;
    double smoothing;
    std::uint64_t threshold;
};

CategoricalColumnEncoder fit_categorical(std::size_t index, const std::string& name, const FeatureKind& kind,
                                         const std::vector<std::string>& column, const FitInputs& in,
                                         EncodedOutput& out) {
    // coded holds views into column, which stays alive for the whole call.
    const CategoryCodes coded = code_categories(column);
    const std::size_t rows = column.size();
    const std::size_t n = coded.categories.size();

    CategoricalColumnEncoder encoder;
    encoder.index = index;
    encoder.name = name;
    encoder.kind = kind;
    encoder.categories.reserve(n);
    // Copies the views into owned strings, already byte-wise ascending, so the encoder no longer
    // depends on the input column.
    for_checked_slices(0, n, [&](std::size_t begin, std::size_t end) {
        encoder.categories.insert(encoder.categories.end(), coded.categories.begin() + begin,
                                  coded.categories.begin() + end);
    });

    // Strategy order: an ordinal kind always ranks; otherwise 3 or 4 categories within the
    // threshold partition, more than the threshold take a target mean, and the rest (1, 2, or 5 up
    // to the threshold) one-hot. With threshold 10, n = 2 gives two indicator columns, n = 4 seven
    // partition columns and n = 12 one target-mean column.
    if (kind.tag == FeatureKind::Tag::Ordinal) {
        encoder.strategy = CategoricalEncodingStrategy::Ordinal;
        // Ranks start at 0, so -1.0 cannot clash with a known category.
        encoder.unknown_value = -1.0;
        // Categories are ascending, so each emplace at the end hint lands in place in constant
        // time.
        for_checked_slices(0, n, [&](std::size_t begin, std::size_t end) {
            for (std::size_t k = begin; k < end; ++k)
                encoder.mapping.emplace_hint(encoder.mapping.end(), encoder.categories[k], double(k));
        });
        std::vector<double>& dst = out.add(name, rows);
        for_checked_slices(0, rows, [&](std::size_t begin, std::size_t end) {
            for (std::size_t r = begin; r < end; ++r)
                dst[r] = double(coded.codes[r]);
        });
        return encoder;
    }

    // A threshold below 3 never reaches this branch; n = 3 with threshold 2 goes to TargetMean.
    if (n <= in.threshold && (n == 3 || n == 4)) {
        encoder.strategy = CategoricalEncodingStrategy::Partition;
        for (const std::uint32_t mask : partition_masks(n)) {
            std::vector<std::string> members;
            for (std::size_t k = 0; k < n; ++k) {
                if (mask >> k & 1u) members.push_back(encoder.categories[k]);
            }
            // Holds 1.0 where the row's category bit is in the mask; with categories [a, b, c] the
            // masks 1, 2 and 4 give columns for {a}, {b} and {c}.
            std::vector<double>& dst = out.add(join_partition_name(name, members), rows);
            for_checked_slices(0, rows, [&](std::size_t begin, std::size_t end) {
                for (std::size_t r = begin; r < end; ++r)
                    dst[r] = (mask >> coded.codes[r] & 1u) ? 1.0 : 0.0;
            });
            encoder.partitions.push_back(std::move(members));
        }
        return encoder;
    }

    if (n > in.threshold) {
        encoder.strategy = CategoricalEncodingStrategy::TargetMean;
        encoder.unknown_value = in.prior;
        encoder.smoothing = in.smoothing;
        // Sums gathered once, in row order, serve both the mapping and the leave-one-out column.
        std::vector<double> weighted_sum(n, 0.0), weight_sum(n, 0.0);
        // Slices run one after another in row order, so the floating-point sums come out the same
        // on every run.
        for_checked_slices(0, rows, [&](std::size_t begin, std::size_t end) {
            for (std::size_t r = begin; r < end; ++r) {
                weighted_sum[coded.codes[r]] += in.weights[r] * in.targets[r];
                weight_sum[coded.codes[r]] += in.weights[r];
            }
        });
        const double s = in.smoothing;
        for_checked_slices(0, n, [&](std::size_t begin, std::size_t end) {
            for (std::size_t k = begin; k < end; ++k) {
                const double denominator = weight_sum[k] + s;
                // Smoothed mean: with s = 1, prior 0.5, and two rows of weight 1 with targets 1
                // and 0, the value is (0.5 + 1) / (2 + 1) = 0.5. A non-positive denominator falls
                // back to the prior.
                const double value =
                    denominator > 0.0 ? (s * in.prior + weighted_sum[k]) / denominator : in.prior;
                encoder.mapping.emplace_hint(encoder.mapping.end(), encoder.categories[k], value);
            }
        });
        std::vector<double>& dst = out.add(name + "_target_mean", rows);
        for_checked_slices(0, rows, [&](std::size_t begin, std::size_t end) {
            for (std::size_t r = begin; r < end; ++r) {
                const std::uint32_t k = coded.codes[r];
                const double wy = in.weights[r] * in.targets[r];
                // Leaves the row's own weight and target out: in the example above, the row with
                // target 1 gets (0.5 + 1 - 1) / (2 - 1 + 1) = 0.25. With s = 0, a category seen
                // once has denominator 0 and takes the prior.
                const double denominator = weight_sum[k] - in.weights[r] + s;
                dst[r] = denominator > 0.0 ? (s * in.prior + weighted_sum[k] - wy) / denominator : in.prior;
            }
        });
        return encoder;
    }

    encoder.strategy = CategoricalEncodingStrategy::OneHot;
    InterruptBudget budget; // a column of rows a category
    for (std::size_t k = 0; k < n; ++k) {
        budget.spend(rows);
        // One column per category, named like "color=red", holding 1.0 on the rows of that
        // category.
        std::vector<double>& dst = out.add(name + "=" + encoder.categories[k], rows);
        for_checked_slices(0, rows, [&](std::size_t begin, std::size_t end) {
            for (std::size_t r = begin; r < end; ++r)
                dst[r] = coded.codes[r] == k ? 1.0 : 0.0;
        });
    }
    return encoder;
}

// Applies one fitted column encoder. Stored lists may come from any text, so they are not assumed sorted
// or distinct: each value is looked up once and marks every output column it belongs to.
void apply_column_encoder(const CategoricalColumnEncoder& encoder, const std::vector<std::string>& column,
                          EncodedOutput& out) {
    const std::size_t rows = column.size();
    // This encoder's output columns start here and are addressed relative to it.
    const std::size_t first = out.columns.size();
    auto add_unnamed = [&](double fill) -> std::vector<double>& {
        out.columns.emplace_back(rows, fill);
        return out.columns.back();
    };
    switch (encoder.strategy) {
    case CategoricalEncodingStrategy::Ordinal:
    case CategoricalEncodingStrategy::TargetMean: {
        // Ordinal ignores the stored unknown_value and always uses -1.0; TargetMean uses the
        // stored value, which fitting sets to the prior.
        const double unknown =
            encoder.strategy == CategoricalEncodingStrategy::Ordinal ? -1.0 : encoder.unknown_value;
        std::vector<double>& dst = add_unnamed(0.0);
        InterruptBudget budget;
        for (std::size_t r = 0; r < rows; ++r) {
            budget.spend(kLookupWork + column[r].size());
            const auto it = encoder.mapping.find(column[r]);
            dst[r] = it == encoder.mapping.end() ? unknown : it->second;
        }
        return;
    }
    case CategoricalEncodingStrategy::Partition:
    case CategoricalEncodingStrategy::OneHot:
        break;
    }
    // Value -> the output columns (relative to `first`) that hold 1.0 for it.
    std::map<std::string_view, std::vector<std::size_t>> members;
    std::size_t outputs = 0;
    InterruptBudget budget;
    if (encoder.strategy == CategoricalEncodingStrategy::Partition) {
        outputs = encoder.partitions.size();
        for (std::size_t p = 0; p < outputs; ++p) {
            budget.spend(kLookupWork * (1 + encoder.partitions[p].size()));
            for (const auto& value : encoder.partitions[p]) {
                auto& list = members[value];
                // Positions arrive in increasing p, so checking the last entry is enough to keep a
                // value repeated within one partition from being listed twice.
                if (list.empty() || list.back() != p) list.push_back(p);
            }
        }
    } else {
        outputs = encoder.categories.size();
        for (std::size_t k = 0; k < outputs; ++k) {
            budget.spend(kLookupWork);
            // A category listed twice gets both positions, so both of its columns are marked.
            members[encoder.categories[k]].push_back(k);
        }
    }
    // All output columns start at 0.0, so rows that are never marked stay 0.
    for (std::size_t k = 0; k < outputs; ++k) {
        budget.spend(rows);
        add_unnamed(0.0);
    }
    for (std::size_t r = 0; r < rows; ++r) {
        budget.spend(kLookupWork + column[r].size());
        const auto it = members.find(column[r]);
        // A value unseen at fit time leaves every indicator of the row at 0.
        if (it == members.end()) continue;
        for (const std::size_t k : it->second)
            out.columns[first + k][r] = 1.0;
    }
}

} // namespace

CategoricalColumns categorical_rows_to_columns(CategoricalRows rows) {
    if (rows.empty()) raise_invalid_input("categorical rows must not be empty");
    const std::size_t width = rows.front().size();
    if (width == 0) raise_invalid_input("categorical rows must contain at least one feature");
    // Every row is compared with the first row's width.
    for_each_checked(rows, [&](const std::vector<std::string>& row) {
        if (row.size() != width) raise_invalid_input("categorical rows must be rectangular");
    });
    CategoricalColumns columns(width);
    InterruptBudget budget;
    for (auto& column : columns) {
        budget.spend(rows.size());
        column.reserve(rows.size());
    }
    // Moves each text out of the row; rows is this function's own copy, so the caller's rows are
    // untouched.
    for (auto& row : rows) {
        budget.spend(kLookupWork * width);
        for (std::size_t c = 0; c < width; ++c)
            columns[c].push_back(std::move(row[c]));
    }
    return columns;
}

std::size_t categorical_row_count(const CategoricalColumns& columns) {
    // Rejects no columns, no rows or ragged columns before returning the shared row count.
    if (columns.empty()) raise_invalid_input("categorical columns must not be empty");
    const std::size_t rows = columns.front().size();
    if (rows == 0) raise_invalid_input("categorical columns must contain at least one row");
    for_each_checked(columns, [&](const std::vector<std::string>& column) {
        if (column.size() != rows) raise_invalid_input("categorical columns must be rectangular");
    });
    return rows;
}

std::vector<std::vector<double>> encoded_columns_to_rows(const std::vector<std::vector<double>>& columns) {
    check_encoded_columns(columns);
    std::vector<std::vector<double>> rows;
    rows.reserve(columns.front().size());
    InterruptBudget budget;
    // All row vectors are allocated first, then filled one column at a time.
    for (std::size_t r = 0; r < columns.front().size(); ++r) {
        budget.spend(kLookupWork + columns.size());
        rows.emplace_back(columns.size());
    }
    for (std::size_t c = 0; c < columns.size(); ++c) {
        for_checked_slices(0, rows.size(), [&](std::size_t begin, std::size_t end) {
            for (std::size_t r = begin; r < end; ++r)
                rows[r][c] = columns[c][r];
        });
    }
    return rows;
}

CategoricalFitResult CategoricalEncoder::fit_transform(CategoricalRows rows, std::span<const double> targets,
                                                       const std::optional<FeatureSchema>& schema,
                                                       double smoothing,
                                                       std::optional<std::span<const double>> sample_weight,
                                                       std::uint64_t low_cardinality_threshold) {
    // Shape is checked first, then the threshold, smoothing, targets and weights, so the first
    // failing rule decides the message.
    const CategoricalColumns columns = categorical_rows_to_columns(std::move(rows));
    const std::size_t n = categorical_row_count(columns);
    const std::size_t m = columns.size();
    if (low_cardinality_threshold == 0) raise_invalid_input("low_cardinality_threshold must be positive");
    if (!std::isfinite(smoothing) || smoothing < 0.0) {
        raise_invalid_input("categorical smoothing must be finite and non-negative");
    }
    if (targets.size() != n) raise_invalid_input("target length must match categorical rows");
    for_each_checked(targets, [](double y) {
        if (!std::isfinite(y)) raise_invalid_input("categorical targets must be finite");
    });
    const std::vector<double> weights = resolve_sample_weights(sample_weight, n);

    // Without a schema, FeatureSchema::numeric(m) supplies the names and kinds; a given schema is
    // validated, and its length, the longer of its names and kinds, must equal the column count.
    const FeatureSchema resolved = schema ? *schema : FeatureSchema::numeric(m);
    if (schema) {
        resolved.validate();
        const std::size_t length = std::max(resolved.names.size(), resolved.kinds.size());
        if (length != m) {
            raise_invalid_input("feature schema length " + std::to_string(length) +
                                " does not match categorical feature count " + std::to_string(m));
        }
    }

    double weighted_total = 0.0, weight_total = 0.0;
    for_checked_slices(0, n, [&](std::size_t begin, std::size_t end) {
        for (std::size_t r = begin; r < end; ++r) {
            weighted_total += weights[r] * targets[r];
            weight_total += weights[r];
        }
    });
    // Weights 1 and 3 with targets 0 and 1 give a prior of 0.75; a total weight of 0 or less gives
    // 0.0.
    const FitInputs inputs{targets, weights, weight_total > 0.0 ? weighted_total / weight_total : 0.0,
                           smoothing, low_cardinality_threshold};

    CategoricalEncoder encoder;
    encoder.original_feature_count = m;
    EncodedOutput out;
    // Outputs are appended in input column order, so each input's outputs sit next to each other.
    for (std::size_t i = 0; i < m; ++i) {
        const std::string& name = resolved.names[i];
        const FeatureKind& kind = resolved.kinds[i];
        switch (kind.tag) {
        case FeatureKind::Tag::Categorical:
        case FeatureKind::Tag::Ordinal:
            encoder.columns.push_back(fit_categorical(i, name, kind, columns[i], inputs, out));
            break;
        case FeatureKind::Tag::SparseSet:
            raise_invalid_input("categorical encoder cannot encode sparse-set feature '" + name + "'");
        case FeatureKind::Tag::Numeric:
        case FeatureKind::Tag::Spatial:
        case FeatureKind::Tag::Periodic:
            pass_through(columns[i], name, out);
            break;
        }
    }
    // Copied before out.names is moved into the matrix.
    encoder.encoded_feature_names = out.names;
    FeatureMatrix matrix = encoded_matrix(std::move(out.columns), std::move(out.names));
    return CategoricalFitResult{std::move(matrix), std::move(encoder)};
}

FeatureMatrix CategoricalEncoder::transform(CategoricalRows rows) const {
    const CategoricalColumns input = categorical_rows_to_columns(std::move(rows));
    // Run only for its shape checks; the count itself is not needed.
    categorical_row_count(input);
    const std::size_t m = input.size();
    if (m != original_feature_count) {
        raise_invalid_input("categorical encoder expected " + std::to_string(original_feature_count) +
                            " features but received " + std::to_string(m));
    }
    // Later encoders win when two share an index; indices beyond the input are never reached.
    std::vector<const CategoricalColumnEncoder*> by_index(m, nullptr);
    for (const auto& encoder : columns) {
        if (encoder.index < m) by_index[encoder.index] = &encoder;
    }
    EncodedOutput out;
    for (std::size_t i = 0; i < m; ++i) {
        if (by_index[i] != nullptr) {
            apply_column_encoder(*by_index[i], input[i], out);
            continue;
        }
        // A pass-through column takes the fitted name at the same output position, which lines up
        // when each earlier column produced as many outputs as at fit time; past the end of the
        // list it falls back to feature_<i>.
        const std::size_t position = out.columns.size();
        const std::string name = position < encoded_feature_names.size() ? encoded_feature_names[position]
                                                                         : "feature_" + std::to_string(i);
        pass_through(input[i], name, out);
    }
    // The matrix is named from encoded_feature_names, not from names built here.
    return encoded_matrix(std::move(out.columns), encoded_feature_names);
}

} // namespace zandrel::core
