/*
 * Checks that to_tree_shap_json flattens a tree into parallel per-node arrays, printed in the
 * compact JSON layout, with -1 marking absent children and absent features. Nodes are numbered in
 * pre-order. Each leaf value is multiplied by the scale argument and wrapped in a one-element
 * list, and branches export the value 0.0. The default child follows the split's missing_left
 * flag. A tree holding anything other than axis splits and constant leaves, at any depth, must
 * throw CoreError with one fixed message.
 */
#include "../data_test_support.h"
#include "../tree_support.h"
#include "core/tree/tree_shap.h"
#include "json/writer.h"

#include <gtest/gtest.h>

namespace zandrel::core {
namespace {

using namespace testing;

TEST(TreeShapExport, ALeafExportsItsScaledValueAndWeight) {
    // Scale 0.1 turns leaf value 2.0 into 0.2, while the weight 10.0 passes through unscaled; a
    // leaf exports threshold 0.0.
    json::Value v = to_tree_shap_json(Tree{leaf(2.0, 10.0)}, 0.1);
    EXPECT_EQ(json::to_text(v, json::Layout::Compact),
              R"({"children_default":[-1],"children_left":[-1],"children_right":[-1],"features":[-1],)"
              R"("node_sample_weight":[10.0],"thresholds":[0.0],"values":[[0.2]]})");
}

TEST(TreeShapExport, BranchesNumberNodesInPreOrderWithTheirDefaultChild) {
    // missing_left is false here, so the default child is the right one, node 2; the branch's
    // fifth argument 10.0 appears as its node_sample_weight.
    Tree root_split{branch(axis(3, 1.5, false), leaf(1.0, 4.0), leaf(-1.0, 6.0), 2.0, 10.0)};
    EXPECT_EQ(json::to_text(to_tree_shap_json(root_split, 1.0), json::Layout::Compact),
              R"({"children_default":[2,-1,-1],"children_left":[1,-1,-1],"children_right":[2,-1,-1],)"
              R"("features":[3,-1,-1],"node_sample_weight":[10.0,4.0,6.0],"thresholds":[1.5,0.0,0.0],)"
              R"("values":[[0.0],[1.0],[-1.0]]})");

    // a left subtree is numbered before the right one; missing values left picks the left child
    Tree deeper{branch(axis(0, 0.0, true), branch(axis(1, 2.0, false), leaf(1.0), leaf(2.0)), leaf(3.0))};
    // Pre-order gives root 0, inner branch 1, its leaves 2 and 3, and right leaf 4; scale 2.0 maps
    // leaf values 1, 2, 3 to 2, 4, 6.
    json::Value v = to_tree_shap_json(deeper, 2.0);
    EXPECT_EQ(json::to_text(*v.find("children_left"), json::Layout::Compact), "[1,2,-1,-1,-1]");
    EXPECT_EQ(json::to_text(*v.find("children_right"), json::Layout::Compact), "[4,3,-1,-1,-1]");
    // The root has missing_left true, so it defaults to node 1; the inner branch has it false, so
    // it defaults to its right child, node 3.
    EXPECT_EQ(json::to_text(*v.find("children_default"), json::Layout::Compact), "[1,3,-1,-1,-1]");
    EXPECT_EQ(json::to_text(*v.find("values"), json::Layout::Compact), "[[0.0],[0.0],[2.0],[4.0],[6.0]]");
}

TEST(TreeShapExport, OtherTreesAreRefusedWithTheFixedMessage) {
    const std::string message = "TreeSHAP feature export requires axis-aligned splits and constant leaves";
    // The four trees cover a fuzzy-wrapped axis split, a linear leaf under an axis branch, a
    // linear leaf as the root, and a periodic split nested in the right subtree.
    for (const Tree& tree :
         {Tree{branch(fuzzy(axis(0, 0.0), 1.0), leaf(1), leaf(2))},
          Tree{branch(axis(0, 0.0), leaf(1), linear_leaf(0.0, {}, {}))}, Tree{linear_leaf(1.0, {}, {})},
          Tree{branch(axis(0, 0.0), leaf(1), branch(periodic(0, 24, 1, 2), leaf(1), leaf(2)))}}) {
        try {
            to_tree_shap_json(tree, 1.0);
            // Reaching this line means the export returned instead of throwing, which counts as a
            // failure.
            ADD_FAILURE() << "exported";
        } catch (const CoreError& e) {
            EXPECT_EQ(e.detail(), message);
            // what() prefixes the detail with the invalid-input category text.
            EXPECT_EQ(std::string(e.what()), "invalid input: " + message);
        }
    }
}

} // namespace
} // namespace zandrel::core
