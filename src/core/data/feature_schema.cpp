/*
 * Builds feature schemas and checks them in two stages. `numeric` and `from_names` produce schemas
 * whose kinds are all Numeric. `validate` checks the schema alone. `validate_for_dataset` checks
 * that the kinds line up with a matrix of dense columns followed by sparse-set columns. Both
 * checks only raise invalid-input errors and never change the schema, so a caller runs `validate`
 * first and then the dataset check.
 */
#include "core/data/feature_schema.h"

#include "core/error.h"
#include "core/utilities/text.h"

#include <algorithm>
#include <string_view>
#include <unordered_set>

namespace zandrel::core {

// Example: count 3 gives names feature_0, feature_1 and feature_2, with three Numeric kinds; count
// 0 gives an empty schema.
FeatureSchema FeatureSchema::numeric(std::size_t count) {
    FeatureSchema schema;
    schema.names.reserve(count);
    for (std::size_t i = 0; i < count; ++i)
        schema.names.push_back("feature_" + std::to_string(i));
    schema.kinds.assign(count, FeatureKind::numeric());
    return schema;
}

FeatureSchema FeatureSchema::from_names(std::vector<std::string> names) {
    FeatureSchema schema;
    // The kinds are sized from `names` before it is moved from, so both lists have the same
    // length.
    schema.kinds.assign(names.size(), FeatureKind::numeric());
    schema.names = std::move(names);
    return schema;
}

void FeatureSchema::validate() const {
    // Lengths are compared first, because the later loops index `names` and `kinds` with the same
    // index.
    if (names.size() != kinds.size()) {
        raise_invalid_input("feature schema names length " + std::to_string(names.size()) +
                            " does not match kinds length " + std::to_string(kinds.size()));
    }
    // Duplicates compare the untrimmed bytes; a hash set keeps the check linear in the name count.
    std::unordered_set<std::string_view> seen;
    seen.reserve(names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
        // A name made only of whitespace, such as "  ", is rejected, but names are stored
        // untrimmed.
        if (trim_unicode_whitespace(names[i]).empty()) {
            raise_invalid_input("feature schema name at index " + std::to_string(i) + " must not be empty");
        }
        // The views point into `names`, which outlives the set. "a" and "a " count as different
        // names.
        if (!seen.insert(names[i]).second) {
            raise_invalid_input("feature schema contains duplicate feature name '" + names[i] + "'");
        }
    }
    for (std::size_t i = 0; i < kinds.size(); ++i) {
        // A zero period would leave a periodic feature with no cycle; any period of 1 or more
        // passes.
        if (kinds[i].tag == FeatureKind::Tag::Periodic && kinds[i].period == 0) {
            raise_invalid_input("periodic feature '" + names[i] + "' at index " + std::to_string(i) +
                                " must have a positive period");
        }
    }
}

void FeatureSchema::validate_for_dataset(std::size_t dense, std::size_t sparse) const {
    // A fully empty schema places no constraint on the matrix shape.
    if (names.empty() && kinds.empty()) return;
    const std::size_t length = std::max(names.size(), kinds.size());
    // Example: 3 dense and 2 sparse-set columns need 5 entries. Entries 0–2 must not be SparseSet
    // and entries 3–4 must be.
    if (length != dense + sparse) {
        raise_invalid_input("feature schema length " + std::to_string(length) +
                            " does not match dataset feature count " + std::to_string(dense + sparse) + " (" +
                            std::to_string(dense) + " dense + " + std::to_string(sparse) + " sparse-set)");
    }
    // Names are read only where both lists reach; `validate` always runs first when a schema is attached.
    auto name_at = [&](std::size_t i) -> std::string { return i < names.size() ? names[i] : std::string(); };
    for (std::size_t i = 0; i < dense && i < kinds.size(); ++i) {
        if (kinds[i].tag == FeatureKind::Tag::SparseSet) {
            raise_invalid_input(
                "feature schema entry '" + name_at(i) + "' at dense index " + std::to_string(i) +
                " is sparse_set; sparse_set entries must correspond to sparse-set columns after the " +
                std::to_string(dense) + " dense features");
        }
    }
    for (std::size_t j = 0; j < sparse; ++j) {
        const std::size_t i = dense + j;
        // The `i >= kinds.size()` test keeps a kinds list shorter than the names from being
        // indexed past its end.
        if (i >= kinds.size() || kinds[i].tag != FeatureKind::Tag::SparseSet) {
            raise_invalid_input("feature schema entry '" + name_at(i) + "' at sparse-set index " +
                                std::to_string(j) + " must be sparse_set");
        }
    }
}

} // namespace zandrel::core
