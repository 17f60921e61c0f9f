// The tree model's worked examples, side by side: each row states a case and the value worked out by hand.
#include "../tree_support.h"
#include "core/tree/gain.h"
#include "core/tree/tree_shap.h"
#include "json/writer.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace zandrel::core {
namespace {

using namespace testing;

// Offers a Gaussian2D candidate against an axis best of the given gain and reports whether it took
// the best's place.
bool spatial_replaces_axis(double axis_gain, double spatial_gain) {
    std::optional<SplitCandidate> best = SplitCandidate{};
    best->split = axis(0, 0.0);
    best->gain = axis_gain;
    SplitCandidate offered;
    offered.split = split::Gaussian2D{0, 1, 0.0, 0.0, 1.0, false};
    offered.gain = spatial_gain;
    offer_candidate(best, offered);
    return std::holds_alternative<split::Gaussian2D>(best->split);
}

TEST(TreeExamples, WorkedExamplesHoldAsOneTable) {
    const Split fuzzy_axis = fuzzy(axis(0, 0.0), 1.0, FuzzyKernel::Linear);
    const Split arc = periodic(0, 24.0, 22.0, 2.0);
    auto goes_left_at = [&](double x) { return goes_left(arc, std::vector<double>{x}); };
    struct Row {
        const char* example;
        std::function<std::string()> got;
        std::string expected;
    };
    auto pair_text = [](std::pair<double, double> p) {
        return "(" + std::to_string(p.first) + ", " + std::to_string(p.second) + ")";
    };
    // A linear kernel of bandwidth 1 at x = -0.5, half a bandwidth below threshold 0, gives
    // weights 0.75 and 0.25. Under period 24, 46 folds to 22, which lies on the arc from 22 to 2.
    // A leaf of 2 scaled by 0.1 exports as 0.2. A spatial candidate must beat the axis best by
    // more than a tenth of its size: -2 plus 0.2 is -1.8.
    const Row table[] = {
        {"fuzzy axis at 0, bandwidth 1, linear kernel, x = -0.5",
         [&] { return pair_text(fuzzy_routing_weights(fuzzy_axis, std::vector<double>{-0.5})); },
         "(0.750000, 0.250000)"},
        {"period 24, arc 22 -> 2: x = 23, 0, 2, 46 go left; 12 goes right",
         [&] {
             std::string s;
             for (double x : {23.0, 0.0, 2.0, 46.0, 12.0})
                 s += goes_left_at(x) ? 'L' : 'R';
             return s;
         },
         "LLLLR"},
        {"leaf of value 2 and weight 10 exported with scale 0.1",
         [] {
             json::Value v = to_tree_shap_json(Tree{leaf(2.0, 10.0)}, 0.1);
             return json::to_text(*v.find("values"), json::Layout::Compact);
         },
         "[[0.2]]"},
        {"spatial candidate against an axis best of -2: -1.8 is not enough, -1.7999 is",
         [] {
             return std::string(spatial_replaces_axis(-2.0, -1.8) ? "replaces" : "stays") + "/" +
                    (spatial_replaces_axis(-2.0, -1.7999) ? "replaces" : "stays");
         },
         "stays/replaces"},
    };
    for (const Row& row : table)
        EXPECT_EQ(row.got(), row.expected) << row.example;
    // the weights exactly, not only as printed
    EXPECT_EQ(fuzzy_routing_weights(fuzzy_axis, std::vector<double>{-0.5}), (std::pair{0.75, 0.25}));
}

} // namespace
} // namespace zandrel::core
