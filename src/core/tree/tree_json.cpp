// JSON shapes of trees: externally tagged nodes and splits, one line per member in declaration order.
#include "core/tree/build_records.h"
#include "core/tree/tree.h"

#include "base/interrupt.h"

#include "json/enum.h"
#include "json/record.h"

namespace zandrel::core {

namespace {

// Both are defined in the loop section further down; they are declared here so that NodeTree and
// BoxedNode can hand their work to them.
void read_node(json::Input& in, Node& out);
void write_node(json::Writer& w, const Node& root);

// A tree node and its whole subtree, read and written with a loop.
struct NodeTree {
    using type = Node;
    // The Tree record reads and writes its root through this codec, so a whole tree goes through
    // the stack-based loop rather than the recursive enum and record code.
    static void read(json::Input& in, Node& out) { read_node(in, out); }
    static void write(json::Writer& w, const Node& v) { write_node(w, v); }
};

// A boxed child: read and written as the subtree it holds.
struct BoxedNode {
    using type = Box<Node>;
    // Reads into the node that the box already holds rather than building a new box. read_node and
    // write_node never call this for a branch's left and right; they handle child fields
    // themselves.
    static void read(json::Input& in, type& out) { read_node(in, *out); }
    static void write(json::Writer& w, const type& v) { write_node(w, *v); }
};

// Only a fuzzy split holds another split; fits make one level of it. Deeper chains come only from
// outside and are refused before they could exhaust the stack.
constexpr int kMaxSplitNesting = 32;
// Each thread keeps its own count, so reads that run in parallel do not add to each other's depth.
thread_local int t_split_nesting = 0;

struct BoxedSplit {
    using type = Box<Split>;
    static void read(json::Input& in, type& out) {
        // The check comes before the increment. The first boxed base sees 0, and the 32nd sees 31
        // and is still read; the 33rd sees 32 and is refused.
        if (t_split_nesting >= kMaxSplitNesting) in.fail(std::string(json::msg::recursion_limit_exceeded));
        ++t_split_nesting;
        // The destructor runs on every way out of this scope, including a failed read, so the
        // counter returns to its earlier value.
        struct Leave {
            ~Leave() { --t_split_nesting; }
        } leave;
        // The split is read into a local first and boxed afterwards, so out is only assigned once
        // the whole value has been read.
        Split value{};
        json::Codec<Split>::read(in, value);
        out = Box<Split>(std::move(value));
    }
    // Writing walks a nested base through Codec<Split> and keeps no depth count.
    static void write(json::Writer& w, const type& v) { json::Codec<Split>::write(w, *v); }
};

using Ids = json::List<json::U64>;

} // namespace

namespace split {

// Each descriptor is a function-local static, so it is built on the first call and then returned
// by reference. struct_variant gives the externally tagged form {"Axis": {...}} under the Split
// enum, and the fields appear in the order they are chained.
const json::RecordDesc& json_record(const Axis*) {
    static const json::RecordDesc desc = json::struct_variant("Split", "Axis")
                                             .field<&Axis::feature>("feature")
                                             .field<&Axis::threshold>("threshold")
                                             .field<&Axis::missing_goes_left>("missing_goes_left");
    return desc;
}

const json::RecordDesc& json_record(const Diagonal2D*) {
    static const json::RecordDesc desc = json::struct_variant("Split", "Diagonal2D")
                                             .field<&Diagonal2D::x_feature>("x_feature")
                                             .field<&Diagonal2D::y_feature>("y_feature")
                                             .field<&Diagonal2D::normal_x>("normal_x")
                                             .field<&Diagonal2D::normal_y>("normal_y")
                                             .field<&Diagonal2D::threshold>("threshold")
                                             .field<&Diagonal2D::missing_goes_left>("missing_goes_left");
    return desc;
}

const json::RecordDesc& json_record(const Gaussian2D*) {
    static const json::RecordDesc desc = json::struct_variant("Split", "Gaussian2D")
                                             .field<&Gaussian2D::x_feature>("x_feature")
                                             .field<&Gaussian2D::y_feature>("y_feature")
                                             .field<&Gaussian2D::center_x>("center_x")
                                             .field<&Gaussian2D::center_y>("center_y")
                                             .field<&Gaussian2D::radius>("radius")
                                             .field<&Gaussian2D::missing_goes_left>("missing_goes_left");
    return desc;
}

const json::RecordDesc& json_record(const PeriodicInterval*) {
    static const json::RecordDesc desc =
        json::struct_variant("Split", "PeriodicInterval")
            .field<&PeriodicInterval::feature>("feature")
            .field<&PeriodicInterval::period>("period")
            .field<&PeriodicInterval::start>("start")
            .field<&PeriodicInterval::end>("end")
            .field<&PeriodicInterval::missing_goes_left>("missing_goes_left");
    return desc;
}

const json::RecordDesc& json_record(const SparseSetContainsAny*) {
    static const json::RecordDesc desc =
        json::struct_variant("Split", "SparseSetContainsAny")
            .field<&SparseSetContainsAny::feature>("feature")
            .field<&SparseSetContainsAny::ids, Ids>("ids")
            .field<&SparseSetContainsAny::missing_goes_left>("missing_goes_left");
    return desc;
}

const json::RecordDesc& json_record(const SparseListContainsAny*) {
    static const json::RecordDesc desc =
        json::struct_variant("Split", "SparseListContainsAny")
            .field<&SparseListContainsAny::sparse_feature>("sparse_feature")
            .field<&SparseListContainsAny::ids, Ids>("ids")
            .field<&SparseListContainsAny::missing_goes_left>("missing_goes_left");
    return desc;
}

const json::RecordDesc& json_record(const Fuzzy*) {
    // base goes through BoxedSplit, so each nested Fuzzy base counts toward kMaxSplitNesting.
    static const json::RecordDesc desc = json::struct_variant("Split", "Fuzzy")
                                             .field<&Fuzzy::base, BoxedSplit>("base")
                                             .field<&Fuzzy::bandwidth>("bandwidth")
                                             .field<&Fuzzy::kernel>("kernel");
    return desc;
}

// Each record<N> pairs alternative N of Split with its tag name, and the Axis through Fuzzy
// records above then describe each alternative's body.
const json::EnumDesc& json_enum(const Split*) {
    static const json::EnumDesc desc = json::enumeration<Split>("Split")
                                           .record<0>("Axis")
                                           .record<1>("Diagonal2D")
                                           .record<2>("Gaussian2D")
                                           .record<3>("PeriodicInterval")
                                           .record<4>("SparseSetContainsAny")
                                           .record<5>("SparseListContainsAny")
                                           .record<6>("Fuzzy");
    return desc;
}

} // namespace split

namespace node {

// Plain leaves carry no children, so the generic record code reads them whole.
const json::RecordDesc& json_record(const Leaf*) {
    static const json::RecordDesc desc = json::struct_variant("Node", "Leaf")
                                             .field<&Leaf::value>("value")
                                             .field<&Leaf::sample_weight_sum>("sample_weight_sum")
                                             .field<&Leaf::training_loss>("training_loss");
    return desc;
}

const json::RecordDesc& json_record(const LinearLeaf*) {
    static const json::RecordDesc desc = json::struct_variant("Node", "LinearLeaf")
                                             .field<&LinearLeaf::model>("model")
                                             .field<&LinearLeaf::sample_weight_sum>("sample_weight_sum")
                                             .field<&LinearLeaf::training_loss>("training_loss");
    return desc;
}

// The chain order split, left, right, gain, sample_weight_sum is the positional order of the array
// form in read_node and the written order in write_node. left and right are the only child fields
// that those loops handle themselves.
const json::RecordDesc& json_record(const Branch*) {
    static const json::RecordDesc desc = json::struct_variant("Node", "Branch")
                                             .field<&Branch::split>("split")
                                             .field<&Branch::left, BoxedNode>("left")
                                             .field<&Branch::right, BoxedNode>("right")
                                             .field<&Branch::gain>("gain")
                                             .field<&Branch::sample_weight_sum>("sample_weight_sum");
    return desc;
}

// Branch is alternative 2 here, and kBranchIndex below repeats that number.
const json::EnumDesc& json_enum(const Node*) {
    static const json::EnumDesc desc =
        json::enumeration<Node>("Node").record<0>("Leaf").record<1>("LinearLeaf").record<2>("Branch");
    return desc;
}

} // namespace node

const json::RecordDesc& json_record(const LinearLeafModel*) {
    static const json::RecordDesc desc = json::record("LinearLeafModel")
                                             .field<&LinearLeafModel::intercept>("intercept")
                                             .field<&LinearLeafModel::coefficients>("coefficients")
                                             .field<&LinearLeafModel::features>("features");
    return desc;
}

const json::EnumDesc& json_enum(const FuzzyKernel*) {
    // alias gives a second name, which reading accepts, for the unit chained just before it
    // (Linear).
    static const json::EnumDesc desc = json::enumeration<FuzzyKernel>("FuzzyKernel")
                                           .unit(FuzzyKernel::Linear, "Linear")
                                           .alias("triangular")
                                           .unit(FuzzyKernel::Gaussian, "Gaussian")
                                           .unit(FuzzyKernel::Exponential, "Exponential")
                                           .unit(FuzzyKernel::Bisquare, "Bisquare")
                                           .unit(FuzzyKernel::Epanechnikov, "Epanechnikov")
                                           .unit(FuzzyKernel::Tricube, "Tricube");
    return desc;
}

const json::EnumDesc& json_enum(const LeafPredictorKind*) {
    static const json::EnumDesc desc = json::enumeration<LeafPredictorKind>("LeafPredictorKind")
                                           .unit(LeafPredictorKind::Constant, "Constant")
                                           .unit(LeafPredictorKind::Linear, "Linear");
    return desc;
}

// root uses NodeTree, so the tree's depth never turns into recursion when reading or writing.
const json::RecordDesc& json_record(const Tree*) {
    static const json::RecordDesc desc = json::record("Tree").field<&Tree::root, NodeTree>("root");
    return desc;
}

// ---- nodes with a loop
//
// The same text and the same reading rules as the generic enumeration and record code (externally tagged
// node, Branch members in any order or as an array), but a branch's children are read and written from an
// explicit stack, and the nesting budget is handed back for every open branch: a tree of any depth costs
// the budget of one level.

namespace {

// The Branch body therefore sits two levels deep: the enum wrapper object and the body inside it.
constexpr std::size_t kBranchIndex = 2; // the Node alternative
constexpr int kBranchLevels = 2;        // {"Branch": {...}}
// What reading or writing one member of a branch costs, in the budget's units.
constexpr std::uint64_t kMemberWork = 64;

// Child fields are found by name, so renaming left or right in the Branch record also means
// changing these strings.
bool is_child_field(const json::FieldDesc& f) {
    return f.name == "left" || f.name == "right";
}

// Any field that is not "left" picks the right child, so call this only after is_child_field has
// returned true.
template <class B> auto& child_of(B& b, const json::FieldDesc& f) {
    return f.name == "left" ? *b.left : *b.right;
}

// Stack-based reader for a node tree. Each Open entry is a branch whose body is still being read:
// the object form tracks members already met as bit i for field i, and the array form tracks the
// next position. A child that is itself a branch goes on top of the stack, so its members are
// finished before the parent's.
void read_node(json::Input& in, Node& out) {
    const json::EnumDesc& e = node::json_enum(static_cast<const Node*>(nullptr));
    const json::RecordDesc& d = node::json_record(static_cast<const node::Branch*>(nullptr));
    struct Open {
        node::Branch* branch;
        bool object;
        std::uint64_t seen; // object form: members met
        std::size_t next;   // array form: the next member
    };
    std::vector<Open> open;

    // Starts the node at the reader's position: anything but a branch is read whole; a branch is opened
    // and left on the stack.
    auto start = [&](Node& target) {
        bool has_data = false;
        // open_enum tells whether the tag carries a body, and match_variant resolves the tag
        // against Node's alternatives.
        const json::VariantDesc& v = json::match_variant(in, e, in.open_enum(has_data));
        // A bare tag such as "Leaf" has no body. Struct and newtype variants refuse this form, and
        // any other variant is just emplaced.
        if (!has_data) {
            if (v.kind == json::VariantKind::Struct)
                in.fail(json::msg::invalid_type(json::msg::found_unit_variant, "struct variant"));
            if (v.kind == json::VariantKind::Newtype)
                in.fail(json::msg::invalid_type(json::msg::found_unit_variant, "newtype variant"));
            v.emplace(&target, v.id);
            return;
        }
        // Outside text mode the body must be an object, or an array only when the mode is
        // Buffered. Text mode skips this check and leaves any mismatch to the reading below.
        if (in.mode() != json::Mode::Text) {
            json::Kind k = in.peek();
            if (k != json::Kind::Object && !(k == json::Kind::Array && in.mode() == json::Mode::Buffered))
                in.invalid_type("struct variant");
        }
        // Leaf and LinearLeaf hold no child node, so their body is read whole and the enum wrapper
        // is closed at once.
        if (v.id != kBranchIndex) {
            json::read_record(in, v.record(), v.emplace(&target, v.id));
            in.close_enum();
            return;
        }
        // For a branch only the body is opened here. Its members are read one at a time by the
        // loop below.
        auto* branch = static_cast<node::Branch*>(v.emplace(&target, v.id));
        json::Kind k = in.peek();
        if (k == json::Kind::Object)
            in.begin_object();
        else if (k == json::Kind::Array)
            in.begin_array();
        else
            in.invalid_type(d.expecting);
        // Hands back the two levels this branch just took. Because every open branch does this, a
        // tree of any depth costs the nesting budget of one level.
        in.release_nesting(kBranchLevels);
        open.push_back({branch, k == json::Kind::Object, 0, 0});
    };
    // Reads member i of the top branch; a child starts a node of its own.
    auto member = [&](std::size_t i) {
        // Reading a child can push a new Open and move the vector's elements. That is why the loop
        // drops its top reference right after calling member.
        node::Branch* branch = open.back().branch;
        const json::FieldDesc& f = d.fields[i];
        if (is_child_field(f))
            start(child_of(*branch, f));
        else
            f.read(in, branch);
    };

    start(out);
    // Each member read spends kMemberWork, which lets a very large tree be interrupted part way
    // through.
    InterruptBudget budget; // a tree from a file can hold millions of nodes
    while (!open.empty()) {
        budget.spend(kMemberWork);
        Open& top = open.back();
        if (top.object) {
            std::string_view key;
            // The levels are taken back before asking for the next key, because that call may
            // close the body. If a key follows, they are handed back again.
            in.reclaim_nesting(kBranchLevels);
            if (in.next_key(key)) {
                in.release_nesting(kBranchLevels);
                std::size_t i = 0;
                while (i < d.fields.size() && d.fields[i].name != key)
                    ++i;
                if (i == d.fields.size()) {
                    in.skip_value();
                    continue;
                }
                // A repeated key fails. For example, "left" is field 1, so its first appearance
                // sets seen to 0b10 and a second "left" finds that bit already set.
                if ((top.seen >> i) & 1) in.fail(json::msg::duplicate_field(d.fields[i].name));
                top.seen |= std::uint64_t{1} << i;
                member(i);
                continue;
            }
            // The body has closed, so every unseen field now takes its absent default or fails. An
            // object without "gain", for example, calls gain's absent hook, or fails with
            // missing_field("gain") if the field has none.
            for (std::size_t i = 0; i < d.fields.size(); ++i) {
                if ((top.seen >> i) & 1) continue;
                const json::FieldDesc& f = d.fields[i];
                if (f.absent == nullptr) in.fail(json::msg::missing_field(f.name));
                f.absent(top.branch);
            }
        } else {
            // In the array form the members are positional: element k fills field k.
            if (top.next < d.fields.size()) {
                in.reclaim_nesting(kBranchLevels);
                if (in.next_element()) {
                    in.release_nesting(kBranchLevels);
                    member(top.next++);
                    continue;
                }
                // The array ended early, so the missing fields must allow absence in arrays. A
                // three-element array, for example, reaches i = 3 (gain) and fails with
                // invalid_length unless gain allows it.
                for (std::size_t i = top.next; i < d.fields.size(); ++i) {
                    const json::FieldDesc& f = d.fields[i];
                    if (!f.absent_in_array) in.fail(json::msg::invalid_length(i, d.length_text));
                    f.absent(top.branch);
                }
            } else {
                // All five members have been read, so finish_array expects the array to end here
                // and checks it against the record's length.
                in.reclaim_nesting(kBranchLevels);
                in.finish_array(d.fields.size());
            }
        }
        // Pops the finished branch and closes its {"Branch": ...} wrapper; the next iteration then
        // continues with the parent's next member.
        open.pop_back();
        in.close_enum();
    }
}

void write_node(json::Writer& w, const Node& root) {
    const json::EnumDesc& e = node::json_enum(static_cast<const Node*>(nullptr));
    const json::RecordDesc& d = node::json_record(static_cast<const node::Branch*>(nullptr));
    // The tag is taken from the enum descriptor, so the written name always matches what reading
    // expects for alternative 2.
    std::string_view branch_name;
    for (const json::VariantDesc& v : e.variants)
        if (v.id == kBranchIndex) branch_name = v.name;
    struct Open {
        const node::Branch* branch;
        std::size_t next; // the next member to write
    };
    std::vector<Open> open;
    // Any node that is not a branch is written whole by the enum code. A branch opens its wrapper
    // and its body and is pushed, so the loop writes its members.
    auto start = [&](const Node& n) {
        const auto* branch = std::get_if<node::Branch>(&n);
        if (branch == nullptr) {
            json::write_enum(w, e, &n);
            return;
        }
        w.begin_object();
        w.key(branch_name);
        w.begin_object();
        open.push_back({branch, 0});
    };
    start(root);
    InterruptBudget budget;
    while (!open.empty()) {
        budget.spend(kMemberWork);
        Open& top = open.back();
        // Once every member is done, both objects opened in start are closed, in reverse order.
        if (top.next == d.fields.size()) {
            w.end_object();
            w.end_object();
            open.pop_back();
            continue;
        }
        const json::FieldDesc& f = d.fields[top.next++];
        const node::Branch* branch = top.branch;
        // next has already moved on, so a field that is omitted is simply skipped, along with its
        // key.
        if (f.omitted != nullptr && f.omitted(branch)) continue;
        w.key(f.name);
        // The key is written first. A child branch then opens its objects as this key's value, and
        // its members come before the parent's remaining fields.
        if (is_child_field(f))
            start(child_of(*branch, f));
        else
            f.write(w, branch);
    }
}

} // namespace

std::string to_json(const Tree& tree, json::Layout layout) {
    return json::write_text(tree, layout);
}

// nesting_budget goes to the reader. Branches hand their levels back, so only nesting inside a
// single node counts against it.
Tree tree_from_json(std::string_view text, int nesting_budget) {
    return json::read_text<Tree>(text, nesting_budget);
}

} // namespace zandrel::core
