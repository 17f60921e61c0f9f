// One family of candidate splits the tree learner searches at every node, as the training settings list them.
// In memory a tag plus the payload of the two families that carry one (bins, period).
#pragma once

#include "json/fwd.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace zandrel::core {

struct SplitterKind {
    enum class Tag : std::uint32_t {
        Auto = 0,
        Axis = 1,
        AxisHistogram = 2,
        Diagonal2D = 3,
        Gaussian2D = 4,
        Periodic = 5,
        SparseSet = 6,
    };

    Tag tag = Tag::Auto;
    std::uint64_t bins = 0; // AxisHistogram only
    double period = 0.0;    // Periodic only

    static constexpr SplitterKind of(Tag tag) { return {tag, 0, 0.0}; }
    static constexpr SplitterKind axis_histogram(std::uint64_t bins) {
        return {Tag::AxisHistogram, bins, 0.0};
    }
    static constexpr SplitterKind periodic(double period) { return {Tag::Periodic, 0, period}; }

    // JSON: the bare name, or {"AxisHistogram": {"bins": n}} / {"Periodic": {"period": p}}.
    std::string serialize(json::Layout layout) const;
    static SplitterKind deserialize(std::string_view text);
    json::Value to_json_value() const;

    friend constexpr bool operator==(const SplitterKind&, const SplitterKind&) = default;
};

const json::EnumDesc& json_enum(const SplitterKind*);

} // namespace zandrel::core
