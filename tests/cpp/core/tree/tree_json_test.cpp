/*
 * Checks the JSON reading and writing of trees, nodes, splits, fuzzy kernels and leaf predictor
 * kinds. A tree written in the compact or pretty layout must read back equal and rewrite to the
 * same text. It must do so whether read from text with tree_from_json or read_text, or from a
 * parsed value tree with read_value. Variants are externally tagged and read in object or array
 * form with members in any order. Each fault raises a json::ReadError whose message before its
 * position suffix is checked exactly. The last tests check that tree depth is free under the
 * nesting budget, that fuzzy split nesting is not, and that a 100000-level tree needs no deep
 * stack.
 */
#include "../tree_support.h"
#include "core/tree/build_records.h"
#include "core/tree/tree.h"
#include "json/error.h"
#include "json/record.h"
#include "json/value.h"
#include "json/writer.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace zandrel::core {

// A model file's frame around its trees: the model object and its `trees` list put each tree at level 3.
struct TreeFile {
    // The record's single member, written under the name trees.
    std::vector<Tree> trees;
};
// Lets write_text and read_text handle TreeFile as a record; the description is a function-local
// static, built once on first use.
const json::RecordDesc& json_record(const TreeFile*) {
    static const json::RecordDesc desc = json::record("TreeFile").field<&TreeFile::trees>("trees");
    return desc;
}

namespace {

using namespace testing;

// Runs the read and returns the ReadError message, or "no error" when nothing is thrown; other
// exception types pass through.
std::string read_error(const std::function<void()>& read) {
    try {
        read();
    } catch (const json::ReadError& e) {
        return e.what();
    }
    return "no error";
}

// The message without its " at line L column C" part.
std::string message_of(const std::string& error) {
    // rfind cuts at the last " at line ", which is where the position suffix starts.
    std::size_t at = error.rfind(" at line ");
    return at == std::string::npos ? error : error.substr(0, at);
}

// Builds one tree holding every split variant, with fuzzy nested twice, leaves with and without
// their own weight and loss, and a linear leaf. It also holds edge values such as the largest u64
// id, an empty id list, 1e-7 and 1e16.
Tree every_kind() {
    Node fuzzy_branch =
        branch(fuzzy(fuzzy(axis(0, 0.5, true), 2.0, FuzzyKernel::Gaussian), 0.25, FuzzyKernel::Tricube),
               leaf(1e-7, 3.0, 0.0), leaf(1e16, 4.0, 0.5));
    Node sparse_branch = branch(sparse_list(1, {18446744073709551615ull, 0}, true), leaf(0.1, 1.0, 0.01),
                                std::move(fuzzy_branch), 0.75, 7.0);
    Node periodic_branch = branch(periodic(2, 24.0, 22.0, 2.0, false), leaf(-2.5, 2.0, 1.5),
                                  branch(sparse_set(3, {}, false), leaf(3.0),
                                         branch(sparse_set(3, {7, 3}, true), leaf(4.0), leaf(5.0))),
                                  0.125, 6.0);
    Node gaussian_branch = branch(split::Gaussian2D{0, 1, -1.0, 2.0, 0.5, true}, std::move(periodic_branch),
                                  std::move(sparse_branch), 3.0, 13.0);
    Node diagonal_branch = branch(split::Diagonal2D{0, 1, 0.6, -0.8, 1.5, false}, leaf(0.0, 1.0, 0.0),
                                  linear_leaf(0.5, {1.0, -2.0, 3.0}, {0, 2}, 5.0), 1.0, 6.0);
    return Tree{
        branch(axis(4, -1.5, false), std::move(diagonal_branch), std::move(gaussian_branch), 10.0, 19.0)};
}

// In each layout the tree must read back equal and rewrite to identical text, both from text and
// through a value tree.
TEST(TreeJson, ATreeOfEveryKindRoundTripsByteForByteInBothLayouts) {
    Tree tree = every_kind();
    for (json::Layout layout : {json::Layout::Compact, json::Layout::Pretty}) {
        std::string text = to_json(tree, layout);
        Tree back = tree_from_json(text);
        EXPECT_EQ(back, tree);
        EXPECT_EQ(to_json(back, layout), text);
        // the value-tree route reads the same tree
        EXPECT_EQ(json::read_value<Tree>(json::parse(text)), tree);
    }
    // both layouts carry the same document
    EXPECT_EQ(to_json(tree_from_json(to_json(tree, json::Layout::Pretty)), json::Layout::Compact),
              to_json(tree, json::Layout::Compact));
}

TEST(TreeJson, WritersEmitTheDeclaredMembersInOrder) {
    Tree one_leaf{leaf(0.25, 12.0, 0.5)};
    // Leaf members come out as value, sample_weight_sum, training_loss, and whole numbers keep
    // their ".0".
    EXPECT_EQ(to_json(one_leaf, json::Layout::Compact),
              R"({"root":{"Leaf":{"value":0.25,"sample_weight_sum":12.0,"training_loss":0.5}}})");
    EXPECT_EQ(to_json(one_leaf, json::Layout::Pretty), "{\n"
                                                       "  \"root\": {\n"
                                                       "    \"Leaf\": {\n"
                                                       "      \"value\": 0.25,\n"
                                                       "      \"sample_weight_sum\": 12.0,\n"
                                                       "      \"training_loss\": 0.5\n"
                                                       "    }\n"
                                                       "  }\n"
                                                       "}");
    // leaf(1.0) writes a sample_weight_sum of 1.0 and a training_loss of 0.0, and the linear leaf,
    // given no weight, writes 1.0 as well.
    Tree mixed{branch(fuzzy(sparse_set(2, {}, true), 1.0, FuzzyKernel::Epanechnikov), leaf(1.0),
                      linear_leaf(0.5, {2.0}, {3}), 0.5, 2.0)};
    EXPECT_EQ(to_json(mixed, json::Layout::Compact),
              R"({"root":{"Branch":{"split":{"Fuzzy":{"base":{"SparseSetContainsAny":{"feature":2,"ids":[],)"
              R"("missing_goes_left":true}},"bandwidth":1.0,"kernel":"Epanechnikov"}},)"
              R"("left":{"Leaf":{"value":1.0,"sample_weight_sum":1.0,"training_loss":0.0}},)"
              R"("right":{"LinearLeaf":{"model":{"intercept":0.5,"coefficients":[2.0],"features":[3]},)"
              R"("sample_weight_sum":1.0,"training_loss":0.0}},"gain":0.5,"sample_weight_sum":2.0}}})");
}

TEST(TreeJson, AlternativeShapesReadTheSameTree) {
    Tree expected{leaf(0.25, 12.0, 0.5)};
    // Each text reads to the same leaf: the array form by position, members reordered, unknown
    // members such as extra and depth skipped, and a tree given as a one-element array holding its
    // root.
    for (
        const char* text : {
            R"({"root":{"Leaf":[0.25,12,0.5]}})",
            R"({"root":{"Leaf":{"training_loss":0.5,"sample_weight_sum":12,"value":0.25}}})",
            R"({"extra":[[[1]]],"root":{"Leaf":{"value":0.25,"depth":3,"sample_weight_sum":12.0,"training_loss":0.5}}})",
            R"([{"Leaf":[0.25,12,0.5]}])",
        })
        EXPECT_EQ(tree_from_json(text), expected) << text;

    // a branch as an array, a kernel by its alternative name or as a one-member object
    Tree fuzzy_tree = tree_from_json(
        R"({"root":{"Branch":[{"Fuzzy":[{"Axis":[0,1,false]},0.5,"triangular"]},{"Leaf":[1,1,0]},{"Leaf":[1,1,0]},2,3]}})");
    // A branch array takes split, left, right, gain and sample_weight_sum by position; the alias
    // "triangular" reads as Linear and is written back as "Linear".
    EXPECT_EQ(fuzzy_tree,
              Tree{branch(fuzzy(axis(0, 1.0), 0.5, FuzzyKernel::Linear), leaf(1), leaf(1), 2.0, 3.0)});
    EXPECT_NE(to_json(fuzzy_tree, json::Layout::Compact).find(R"("kernel":"Linear")"), std::string::npos);
    // A kernel may also be a one-key object whose value is null.
    Split gaussian_kernel = json::read_text<Split>(
        R"({"Fuzzy":{"base":{"Axis":[0,1,false]},"bandwidth":1,"kernel":{"Gaussian":null}}})");
    EXPECT_EQ(std::get<split::Fuzzy>(gaussian_kernel).kernel, FuzzyKernel::Gaussian);

    // a branch whose children are the same leaf written twice holds two separate leaves
    Tree twins =
        tree_from_json(R"({"root":{"Branch":[{"Axis":[0,1,false]},{"Leaf":[1,1,0]},{"Leaf":[1,1,0]},2,3]}})");
    // Identical text still gives two separately built children, equal in value at different
    // addresses.
    const auto& b = std::get<node::Branch>(twins.root);
    EXPECT_NE(&*b.left, &*b.right);
    EXPECT_EQ(*b.left, *b.right);

    // values are taken unchanged: negative radius, zero period, zero bandwidth, unsorted ids, the top u64
    // index
    Split unusual = json::read_text<Split>(R"({"Gaussian2D":[18446744073709551615,0,0,0,-1,true]})");
    EXPECT_EQ(std::get<split::Gaussian2D>(unusual).x_feature, 18446744073709551615ull);
    EXPECT_EQ(std::get<split::Gaussian2D>(unusual).radius, -1.0);
    EXPECT_EQ(std::get<split::SparseSetContainsAny>(
                  json::read_text<Split>(R"({"SparseSetContainsAny":[0,[9,2,9],false]})"))
                  .ids,
              (std::vector<std::uint64_t>{9, 2, 9}));
}

// An infinite threshold and a NaN value are both written as null, which reads back as NaN, so the
// infinity is not kept while the rewritten text still matches; the gain -0.0 keeps its sign.
TEST(TreeJson, NonFiniteValuesAreWrittenAsNullAndReadBack) {
    Tree tree{
        branch(axis(0, std::numeric_limits<double>::infinity()), leaf(std::nan("")), leaf(1.0), -0.0, 1.0)};
    std::string text = to_json(tree, json::Layout::Compact);
    EXPECT_EQ(
        text,
        R"({"root":{"Branch":{"split":{"Axis":{"feature":0,"threshold":null,"missing_goes_left":false}},)"
        R"("left":{"Leaf":{"value":null,"sample_weight_sum":1.0,"training_loss":0.0}},)"
        R"("right":{"Leaf":{"value":1.0,"sample_weight_sum":1.0,"training_loss":0.0}},)"
        R"("gain":-0.0,"sample_weight_sum":1.0}}})");
    Tree back = tree_from_json(text);
    const auto& b = std::get<node::Branch>(back.root);
    EXPECT_TRUE(std::isnan(std::get<split::Axis>(b.split).threshold));
    EXPECT_TRUE(std::isnan(std::get<node::Leaf>(*b.left).value));
    EXPECT_EQ(to_json(back, json::Layout::Compact), text);
}

TEST(TreeJson, NodeReadingErrorsCarryTheirExactMessages) {
    const std::string axis_split = R"({"Axis":[0,1,false]})";
    const std::string a_leaf = R"({"Leaf":[1,1,0]})";
    struct Case {
        std::string text;
        std::string message;
    };
    // Positional arrays need exactly the variant's member count, and one element more reports
    // "trailing characters". A missing or repeated named member is named in the message. Wrong
    // scalars name the type found and the type expected. A variant object with other than one key,
    // or a bare scalar that is not a variant name, gives "expected value". 1e400 is out of range,
    // and NaN and -Infinity are not JSON numbers.
    const Case cases[] = {
        {R"({"Leaf":[1,2]})", "invalid length 2, expected struct variant Node::Leaf with 3 elements"},
        {R"({"Leaf":[1,2,3,4]})", "trailing characters"},
        {R"({"Branch":[)" + axis_split + "," + a_leaf + "," + a_leaf + ",1]}",
         "invalid length 4, expected struct variant Node::Branch with 5 elements"},
        {R"({"Branch":{"split":)" + axis_split + R"(,"left":)" + a_leaf + R"(,"right":)" + a_leaf +
             R"(,"sample_weight_sum":1}})",
         "missing field `gain`"},
        {R"({"Branch":{"right":)" + a_leaf + R"(,"gain":1,"sample_weight_sum":1}})", "missing field `split`"},
        {R"({"Branch":{"left":)" + a_leaf + R"(,"left":)" + a_leaf + "}}", "duplicate field `left`"},
        {R"({"LinearLeaf":{"model":{"coefficients":[],"features":[]},"sample_weight_sum":1,"training_loss":0}})",
         "missing field `intercept`"},
        {R"({"LinearLeaf":[[0,[],[-1]],1,0]})", "invalid value: integer `-1`, expected usize"},
        {R"({"LinearLeaf":[[0,[],1.5],1,0]})", "invalid type: floating point `1.5`, expected a sequence"},
        {R"({"LinearLeaf":[[0,[]],1,0]})",
         "invalid length 2, expected struct LinearLeafModel with 3 elements"},
        {R"("Leaf")", "invalid type: unit variant, expected struct variant"},
        {R"("Stump")", "unknown variant `Stump`, expected one of `Leaf`, `LinearLeaf`, `Branch`"},
        {R"({"leaf":[1,1,0]})", "unknown variant `leaf`, expected one of `Leaf`, `LinearLeaf`, `Branch`"},
        {"null", "expected value"},
        {"3", "expected value"},
        {"[]", "expected value"},
        {"{}", "expected value"},
        {R"({"Leaf":[1,1,0],"Branch":[]})", "expected value"},
        {R"({"Leaf":null})", "invalid type: null, expected struct variant Node::Leaf"},
        {R"({"Leaf":3})", "invalid type: integer `3`, expected struct variant Node::Leaf"},
        {R"({"Leaf":{"value":1,"sample_weight_sum":1,"training_loss":"x"}})",
         "invalid type: string \"x\", expected f64"},
        {R"({"Branch":[)" + axis_split + "," + a_leaf + "," + a_leaf + R"(,"big",1]})",
         "invalid type: string \"big\", expected f64"},
        {R"({"Leaf":[1e400,1,0]})", "number out of range"},
        {R"({"Leaf":[NaN,1,0]})", "expected value"},
        {R"({"Leaf":[-Infinity,1,0]})", "invalid number"},
    };
    for (const Case& c : cases) {
        std::string error = read_error([&] { json::read_text<Node>(c.text); });
        EXPECT_EQ(message_of(error), c.message) << c.text;
        EXPECT_NE(error.find(" at line 1 column "), std::string::npos) << error;
    }
}

TEST(TreeJson, SplitReadingErrorsCarryTheirExactMessages) {
    struct Case {
        std::string text;
        std::string message;
    };
    // Indices must be non-negative integers: 2.0 and 3e0 are floats, and 2^64 overflows to a
    // float. Kernel names are matched with case, so "linear" is unknown while "triangular" is the
    // alias.
    const Case cases[] = {
        {R"({"Diagonal2D":[0,1,1,1,0]})",
         "invalid length 5, expected struct variant Split::Diagonal2D with 6 elements"},
        {R"({"Diagonal2D":[0,1,1,1,0,true,2]})", "trailing characters"},
        {R"({"Axis":{"feature":0,"threshold":1}})", "missing field `missing_goes_left`"},
        {R"({"Axis":{"missing_goes_left":true}})", "missing field `feature`"},
        {R"({"Gaussian2D":{"radius":1,"radius":1}})", "duplicate field `radius`"},
        {R"("Axis")", "invalid type: unit variant, expected struct variant"},
        {R"("Oblique")", "unknown variant `Oblique`, expected one of `Axis`, `Diagonal2D`, `Gaussian2D`, "
                         "`PeriodicInterval`, `SparseSetContainsAny`, `SparseListContainsAny`, `Fuzzy`"},
        {"null", "expected value"},
        {"[]", "expected value"},
        {"{}", "expected value"},
        {R"({"Axis":null})", "invalid type: null, expected struct variant Split::Axis"},
        {R"({"Axis":[0,1,true],"Axis":[0,1,true]})", "expected value"},
        {R"({"Axis":[-1,1,true]})", "invalid value: integer `-1`, expected usize"},
        {R"({"Axis":[2.0,1,true]})", "invalid type: floating point `2.0`, expected usize"},
        {R"({"Axis":[3e0,1,true]})", "invalid type: floating point `3.0`, expected usize"},
        {R"({"Axis":[18446744073709551616,1,true]})",
         "invalid type: floating point `1.8446744073709552e19`, expected usize"},
        {R"({"SparseSetContainsAny":[0,[-3],true]})", "invalid value: integer `-3`, expected u64"},
        {R"({"SparseListContainsAny":[0,[1.5],true]})", "invalid type: floating point `1.5`, expected u64"},
        {R"({"SparseListContainsAny":[0,["a"],true]})", "invalid type: string \"a\", expected u64"},
        {R"({"SparseSetContainsAny":[0,7,true]})", "invalid type: integer `7`, expected a sequence"},
        {R"({"Axis":[0,1,1]})", "invalid type: integer `1`, expected a boolean"},
        {R"({"Fuzzy":[{"Axis":[0,1,true]},1,"linear"]})",
         "unknown variant `linear`, expected one of `Linear`, `triangular`, `Gaussian`, `Exponential`, "
         "`Bisquare`, "
         "`Epanechnikov`, `Tricube`"},
        {R"({"Fuzzy":[{"Axis":[0,1,true]},1,{"Gaussian":0}]})", "invalid type: integer `0`, expected unit"},
        {R"({"Fuzzy":[{"Axis":[0,1,true]},1]})",
         "invalid length 2, expected struct variant Split::Fuzzy with 3 elements"},
        {R"({"Fuzzy":[null,1,"Linear"]})", "expected value"},
    };
    for (const Case& c : cases) {
        std::string error = read_error([&] { json::read_text<Split>(c.text); });
        EXPECT_EQ(message_of(error), c.message) << c.text;
    }
    // the reading rules the messages belong to do not refuse these
    EXPECT_EQ(json::read_text<Split>(R"({"Axis":{"missing_goes_left":false,"threshold":1,"feature":0}})"),
              Split(axis(0, 1.0)));
    // The named members may come in any order, and the unknown member weight is skipped.
    EXPECT_EQ(
        json::read_text<Split>(R"({"Gaussian2D":{"x_feature":0,"y_feature":1,"center_x":0,"center_y":0,)"
                               R"("radius":2,"weight":[1],"missing_goes_left":true}})"),
        Split(split::Gaussian2D{0, 1, 0.0, 0.0, 2.0, true}));
}

TEST(TreeJson, TreeRecordAndValueTreeRouteErrors) {
    // A tree as an empty array lacks its root.
    EXPECT_EQ(message_of(read_error([] { tree_from_json("[]"); })),
              "invalid length 0, expected struct Tree with 1 element");
    EXPECT_EQ(message_of(
                  read_error([] { tree_from_json(R"({"root":{"Leaf":[1,1,0]},"root":{"Leaf":[1,1,0]}})"); })),
              "duplicate field `root`");
    EXPECT_EQ(message_of(read_error([] { tree_from_json("{}"); })), "missing field `root`");
    // a value tree holds a variant's members as an object only; the later of repeated keys wins
    EXPECT_EQ(read_error([] { json::read_value<Tree>(json::parse(R"({"root":{"Leaf":[1,1,0]}})")); }),
              "invalid type: sequence, expected struct variant");
    // Through the value tree, a variant map with two keys gives a single-key error, where the text
    // reader says "expected value".
    EXPECT_EQ(
        read_error([] { json::read_value<Tree>(json::parse(R"({"root":{"Leaf":[1,1,0],"Branch":[]}})")); }),
        "invalid value: map, expected map with a single key");
    EXPECT_EQ(read_error([] { json::read_value<Tree>(json::parse(R"({"root":[]})")); }),
              "invalid type: sequence, expected string or map");
    // A tree given as an array must have exactly one element; one element reads as the root.
    EXPECT_EQ(read_error([] {
                  json::read_value<Tree>(
                      json::parse(R"([{"Leaf":{"value":1,"sample_weight_sum":1,"training_loss":0}},2])"));
              }),
              "invalid length 2, expected fewer elements in array");
    EXPECT_EQ(json::read_value<Tree>(
                  json::parse(R"([{"Leaf":{"value":1,"sample_weight_sum":1,"training_loss":0}}])")),
              Tree{leaf(1.0)});
    Tree later = json::read_value<Tree>(
        json::parse(R"({"root":{"Leaf":{"value":1,"value":2,"sample_weight_sum":1,"training_loss":0}}})"));
    EXPECT_EQ(later, Tree{leaf(2.0)});
}

TEST(TreeJson, KernelAndLeafPredictorNamesReadInBothForms) {
    // Both enums read as a plain string or as a one-key object holding null; anything else in that
    // object, or any other shape, is refused.
    EXPECT_EQ(json::read_text<FuzzyKernel>(R"("Tricube")"), FuzzyKernel::Tricube);
    EXPECT_EQ(json::read_text<FuzzyKernel>(R"({"Bisquare":null})"), FuzzyKernel::Bisquare);
    EXPECT_EQ(json::read_text<FuzzyKernel>(R"("triangular")"), FuzzyKernel::Linear);
    EXPECT_EQ(json::write_text(FuzzyKernel::Linear, json::Layout::Compact), R"("Linear")");
    EXPECT_EQ(json::read_text<LeafPredictorKind>(R"("Constant")"), LeafPredictorKind::Constant);
    EXPECT_EQ(json::read_text<LeafPredictorKind>(R"({"Linear":null})"), LeafPredictorKind::Linear);
    EXPECT_EQ(json::write_text(LeafPredictorKind::Linear, json::Layout::Compact), R"("Linear")");
    struct Case {
        std::string text;
        std::string message;
    };
    const Case cases[] = {
        {R"("Triangular")",
         "unknown variant `Triangular`, expected one of `Linear`, `triangular`, `Gaussian`, "
         "`Exponential`, `Bisquare`, `Epanechnikov`, `Tricube`"},
        {R"("linear")", "unknown variant `linear`, expected `Constant` or `Linear`"},
        {R"({"Constant":0})", "invalid type: integer `0`, expected unit"},
        {R"({"Constant":false})", "invalid type: boolean `false`, expected unit"},
        {R"({"Constant":{}})", "invalid type: map, expected unit"},
        {R"({"Constant":null,"Linear":null})", "expected value"},
        {"{}", "expected value"},
        {"null", "expected value"},
        {"1", "expected value"},
        {R"(["Linear"])", "expected value"},
    };
    for (const Case& c : cases) {
        // Only the "Triangular" case goes to the kernel reader; the rest go to the leaf predictor
        // kind reader.
        bool kernel = c.text == R"("Triangular")";
        std::string error = kernel ? read_error([&] { json::read_text<FuzzyKernel>(c.text); })
                                   : read_error([&] { json::read_text<LeafPredictorKind>(c.text); });
        EXPECT_EQ(message_of(error), c.message) << c.text;
    }
}

// A chain of axis branches whose deepest leaf lies at `depth`.
Tree chain(std::size_t depth) {
    // Each step makes the chain so far the right child of a new axis branch with a leaf on the
    // left, so the depth grows by one per step.
    Node node = leaf(1.0);
    for (std::size_t d = 0; d < depth; ++d)
        node = branch(axis(0, static_cast<double>(d)), leaf(0.0), std::move(node));
    return Tree{std::move(node)};
}

// A chain of `levels` fuzzy splits around an axis split.
Split fuzzy_chain(std::size_t levels) {
    // Each level wraps the split so far in a fuzzy split of bandwidth 0.25.
    Split s = axis(0, 0.5);
    for (std::size_t k = 0; k < levels; ++k)
        s = fuzzy(std::move(s), 0.25);
    return s;
}

TEST(TreeJson, TreesOfAnyDepthReadBackUnderAnyBudget) {
    // Tree levels do not count against the nesting budget: the plain budget reads what the loaders' does.
    for (std::size_t depth : {61u, 62u, 1000u, 20000u}) {
        TreeFile file{{chain(depth)}};
        for (json::Layout layout : {json::Layout::Compact, json::Layout::Pretty}) {
            if (depth > 1000 && layout == json::Layout::Pretty)
                continue; // indentation grows as depth squared
            std::string text = json::write_text(file, layout);
            TreeFile back = json::read_text<TreeFile>(text);
            // Even 20000 levels read back at full depth and rewrite identically.
            EXPECT_EQ(tree_depth(back.trees[0].root), depth);
            EXPECT_EQ(json::write_text(back, layout), text) << depth;
            // Passing kTreeNestingBudget explicitly must give the same tree as the default read.
            EXPECT_EQ(json::write_text(json::read_text<TreeFile>(text, kTreeNestingBudget), layout), text);
        }
    }
}

TEST(TreeJson, TheLoopWritesTheTextOfTheRecordTables) {
    // Members in table order, the node externally tagged, children inline: the layout of every other record.
    TreeFile file{{Tree{
        branch(axis(1, 2.5, true), leaf(-1.0, 3.0), branch(axis(0, 0.5), leaf(2.0), leaf(4.0)), 0.75, 5.0)}}};
    // Trees inside the file record are written inline, with the same member order as a tree
    // written alone.
    EXPECT_EQ(
        json::write_text(file, json::Layout::Compact),
        R"({"trees":[{"root":{"Branch":{"split":{"Axis":{"feature":1,"threshold":2.5,"missing_goes_left":true}},)"
        R"("left":{"Leaf":{"value":-1.0,"sample_weight_sum":3.0,"training_loss":0.0}},)"
        R"("right":{"Branch":{"split":{"Axis":{"feature":0,"threshold":0.5,"missing_goes_left":false}},)"
        R"("left":{"Leaf":{"value":2.0,"sample_weight_sum":1.0,"training_loss":0.0}},)"
        R"("right":{"Leaf":{"value":4.0,"sample_weight_sum":1.0,"training_loss":0.0}},)"
        R"("gain":1.0,"sample_weight_sum":2.0}},"gain":0.75,"sample_weight_sum":5.0}}}]})");
}

TEST(TreeJson, BranchesReadInAnyMemberOrderAndAsArraysAtAnyDepth) {
    // The reading rules of records hold inside the loop: members in any order, unknown ones skipped, the
    // array form, and the first fault reported with its message.
    const std::string leafs = R"({"Leaf":{"value":1.0,"sample_weight_sum":1.0,"training_loss":0.0}})";
    const std::string split = R"({"Axis":{"feature":0,"threshold":0.5,"missing_goes_left":false}})";
    std::string text = leafs;
    // Each of 300 steps wraps the text as a child of a new branch. The wrapping cycles through a
    // reordered object with an unknown member (as the right child), the array form and the plain
    // object (as the left child), so every form occurs at many depths.
    for (int k = 0; k < 300; ++k) {
        if (k % 3 == 0)
            text = R"({"Branch":{"gain":1.0,"extra":[[[{}]]],"right":)" + text + R"(,"split":)" + split +
                   R"(,"sample_weight_sum":2.0,"left":)" + leafs + "}}";
        else if (k % 3 == 1)
            text = R"({"Branch":[)" + split + "," + text + "," + leafs + ",1.0,2.0]}";
        else
            text = R"({"Branch":{"split":)" + split + R"(,"left":)" + text + R"(,"right":)" + leafs +
                   R"(,"gain":1.0,"sample_weight_sum":2.0}})";
    }
    Node node = json::read_text<Node>(text);
    EXPECT_EQ(tree_depth(node), 300u);
    // Faults deep inside: the same messages as the generic readers give at the top.
    struct Case {
        std::string inner;
        std::string message;
    };
    const Case cases[] = {
        {R"({"Branch":{"split":)" + split + R"(,"left":)" + leafs + R"(,"left":)" + leafs + "}}",
         "duplicate field `left`"},
        {R"({"Branch":{"split":)" + split + R"(,"left":)" + leafs +
             R"(,"gain":1.0,"sample_weight_sum":2.0}})",
         "missing field `right`"},
        {R"({"Branch":[)" + split + "," + leafs + "]}",
         "invalid length 2, expected struct variant Node::Branch with 5 elements"},
        {R"({"Branch":[)" + split + "," + leafs + "," + leafs + ",1.0,2.0,3.0]}", "trailing characters"},
        {R"({"Branch":5})", "invalid type: integer `5`, expected struct variant Node::Branch"},
        {R"("Branch")", "invalid type: unit variant, expected struct variant"},
        {R"({"Twig":{}})", "unknown variant `Twig`, expected one of `Leaf`, `LinearLeaf`, `Branch`"},
    };
    for (const Case& c : cases) {
        std::string deep = c.inner;
        // Each faulty node is buried under 500 branches and must give the same message there as
        // when read alone.
        for (int k = 0; k < 500; ++k)
            deep = R"({"Branch":{"split":)" + split + R"(,"left":)" + deep + R"(,"right":)" + leafs +
                   R"(,"gain":1.0,"sample_weight_sum":2.0}})";
        EXPECT_EQ(message_of(read_error([&] { json::read_text<Node>(deep); })), c.message) << c.inner;
        EXPECT_EQ(message_of(read_error([&] { json::read_text<Node>(c.inner); })), c.message) << c.inner;
    }
}

TEST(TreeJson, SplitNestingStaysBounded) {
    // Only fuzzy splits hold splits, one level deep in a fit; longer chains come from outside and are refused
    // with the reader's error before they can exhaust the stack, whatever the budget.
    for (std::size_t levels : {1u, 32u}) {
        Tree t{branch(fuzzy_chain(levels), leaf(0.0), leaf(1.0))};
        // Chains of 1 and 32 fuzzy levels round trip with the default budget.
        EXPECT_EQ(json::read_text<Tree>(json::write_text(t, json::Layout::Compact)), t) << levels;
    }
    Tree too_deep{branch(fuzzy_chain(33), leaf(0.0), leaf(1.0))};
    std::string text = json::write_text(too_deep, json::Layout::Compact);
    // 33 fuzzy levels are refused even with a budget of 1 << 20, both from text and through a
    // value tree.
    EXPECT_EQ(message_of(read_error([&] { json::read_text<Tree>(text, 1 << 20); })),
              "recursion limit exceeded");
    EXPECT_EQ(message_of(read_error([&] { json::read_value<Tree>(json::parse(text, 1 << 20)); })),
              "recursion limit exceeded");
    // Split nesting still meets the budget, however deep the tree around it.
    Node deep = branch(fuzzy_chain(12), leaf(0.0), leaf(1.0));
    for (int k = 0; k < 3000; ++k)
        deep = branch(axis(0, 1.0), leaf(2.0), std::move(deep));
    std::string fuzzy_text = json::write_text(Tree{std::move(deep)}, json::Layout::Compact);
    // The tree around the 12-level fuzzy chain is 3000 branches deep, yet it reads under a budget
    // of 40 and fails under 16, so only the split nesting counts.
    EXPECT_EQ(tree_depth(json::read_text<Tree>(fuzzy_text, 40).root), 3001u);
    EXPECT_EQ(message_of(read_error([&] { json::read_text<Tree>(fuzzy_text, 16); })),
              "recursion limit exceeded");
}

TEST(TreeJson, DeepTreesNeedNoDeepStack) {
    // On a thread with a small stack, a tree far deeper than any stack could recurse through is read from
    // text and from a value tree, written, copied, compared and dropped.
    struct Job {
        std::string text;
        std::size_t depth = 0;
        std::size_t value_depth = 0;
        bool same_text = false;
        bool equal = false, unequal = false;
        std::string error;
    } job;
    // The text of a 100000-level chain is built on the main thread.
    job.text = json::write_text(TreeFile{{chain(100000)}}, json::Layout::Compact);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
#if defined(__SANITIZE_ADDRESS__)
    const std::size_t stack = std::size_t{1} << 20; // sanitizer frames are several times larger
#else
    // A 256 KiB stack.
    const std::size_t stack = std::size_t{256} << 10;
#endif
    pthread_attr_setstacksize(&attr, stack);
    pthread_t thread;
    // The thread reports through Job, and it catches exceptions itself so none leave the thread; a
    // lambda without captures converts to the plain function pointer that pthread_create needs.
    auto run = [](void* p) -> void* {
        auto* j = static_cast<Job*>(p);
        try {
            TreeFile file = json::read_text<TreeFile>(j->text);
            j->depth = tree_depth(file.trees[0].root);
            TreeFile copy = file;
            j->same_text = json::write_text(copy, json::Layout::Compact) == j->text;
            j->equal = copy.trees[0] == file.trees[0];
            // The walk follows right children to the deepest leaf and changes it, so the copies
            // now differ only at the bottom and the comparison must reach there.
            Node* deepest = &copy.trees[0].root;
            while (auto* b = std::get_if<node::Branch>(deepest))
                deepest = &*b->right;
            std::get<node::Leaf>(*deepest).value += 1.0; // the one difference, at the bottom
            j->unequal = !(copy.trees[0] == file.trees[0]);
            // The int maximum as budget lets the 100000-level value tree be built, and the copy
            // and read_value then run on the small stack too.
            json::Value value = json::parse(j->text, std::numeric_limits<int>::max());
            json::Value value_copy = value;
            j->value_depth = tree_depth(json::read_value<TreeFile>(value_copy).trees[0].root);
        } catch (const std::exception& e) {
            j->error = e.what();
        }
        return nullptr;
    };
    ASSERT_EQ(pthread_create(&thread, &attr, run, &job), 0);
    // Joining before reading job ensures the thread's writes are complete.
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
    EXPECT_EQ(job.error, "");
    EXPECT_EQ(job.depth, 100000u);
    EXPECT_EQ(job.value_depth, 100000u);
    EXPECT_TRUE(job.same_text);
    EXPECT_TRUE(job.equal);
    EXPECT_TRUE(job.unequal);
}

} // namespace
} // namespace zandrel::core
