// JSON shapes of trees: externally tagged nodes and splits, one line per member in declaration order.
#include "core/tree/build_records.h"
#include "core/tree/tree.h"

#include "json/enum.h"
#include "json/record.h"

namespace zandrel::core {

namespace {

// A boxed child or base: read and written as the value it holds.
template <class T> struct Boxed {
    using type = Box<T>;
    static void read(json::Input& in, type& out) {
        T value{};
        json::Codec<T>::read(in, value);
        out = Box<T>(std::move(value));
    }
    static void write(json::Writer& w, const type& v) { json::Codec<T>::write(w, *v); }
};

using Ids = json::List<json::U64>;

} // namespace

namespace split {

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
    static const json::RecordDesc desc = json::struct_variant("Split", "Fuzzy")
                                             .field<&Fuzzy::base, Boxed<Split>>("base")
                                             .field<&Fuzzy::bandwidth>("bandwidth")
                                             .field<&Fuzzy::kernel>("kernel");
    return desc;
}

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

const json::RecordDesc& json_record(const Branch*) {
    static const json::RecordDesc desc = json::struct_variant("Node", "Branch")
                                             .field<&Branch::split>("split")
                                             .field<&Branch::left, Boxed<Node>>("left")
                                             .field<&Branch::right, Boxed<Node>>("right")
                                             .field<&Branch::gain>("gain")
                                             .field<&Branch::sample_weight_sum>("sample_weight_sum");
    return desc;
}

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

const json::RecordDesc& json_record(const Tree*) {
    static const json::RecordDesc desc = json::record("Tree").field<&Tree::root>("root");
    return desc;
}

std::string to_json(const Tree& tree, json::Layout layout) {
    return json::write_text(tree, layout);
}

Tree tree_from_json(std::string_view text, int nesting_budget) {
    return json::read_text<Tree>(text, nesting_budget);
}

} // namespace zandrel::core
