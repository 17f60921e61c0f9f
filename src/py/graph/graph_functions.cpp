// Each function converts its arguments with the lock held, runs one operation without it and converts the
// result back.
#include "py/graph/graph_functions.h"

#include "neural/graph/graph_features.h"
#include "py/frame/interrupt.h"
#include "py/neural/neural_support.h"

namespace zandrel::py {

namespace {

using neural::TextTriple;

// Converts argument i, a sequence of three-item sequences, into TextTriples; each item must give
// exactly three entries to fixed_tuple_items, and each entry is converted with to_str.
std::vector<TextTriple> text_triples_arg(const Call& c, std::size_t i) {
    return c.convert(i, [](PyObject* sequence) {
        std::vector<TextTriple> triples;
        // The reserve uses the size checked_sequence_size reports, so the vector grows once for
        // the whole sequence.
        triples.reserve(static_cast<std::size_t>(checked_sequence_size(sequence)));
        for_each_item(sequence, [&](PyObject* item) {
            PyObject* const* t = fixed_tuple_items(item, 3);
            triples.push_back({to_str(t[0]), to_str(t[1]), to_str(t[2])});
        });
        return triples;
    });
}

// Creates the list at full length, then fills each slot; PyList_SET_ITEM takes over the reference
// released from to_py.
Ref str_list_result(const std::vector<std::string>& texts) {
    Ref list = Ref::steal(check(PyList_New(static_cast<Py_ssize_t>(texts.size()))));
    OutputBudget budget; // built with the lock held
    for (std::size_t k = 0; k < texts.size(); ++k) {
        // Each string is charged at its byte length plus one before conversion, so a run of empty
        // strings still spends budget.
        budget.spend(texts[k].size() + 1);
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(k), to_py(std::string_view(texts[k])).release());
    }
    return list;
}

// Packs two results into a 2-tuple; PyTuple_SET_ITEM takes over each released reference, leaving
// first and second empty.
Ref pair_result(Ref first, Ref second) {
    Ref pair = Ref::steal(check(PyTuple_New(2)));
    PyTuple_SET_ITEM(pair.get(), 0, first.release());
    PyTuple_SET_ITEM(pair.get(), 1, second.release());
    return pair;
}

// Arguments are converted in signature order with the lock held; an omitted prefix becomes "graph"
// and omitted requested features become an empty list.
Ref compute_directional_features(Call& c) {
    std::uint64_t node_count = c.u64(0);
    auto edges = edge_pairs_arg(c, 1);
    neural::FloatRows embeddings = float_rows_arg(c, 2);
    auto weights = opt_float_list_arg(c, 3);
    auto timestamps = opt_float_list_arg(c, 4);
    std::string prefix = c.str_or(5, "graph");
    std::vector<std::string> requested = c.given(6) ? c.strs(6) : std::vector<std::string>{};
    std::optional<std::string> backend = c.opt_str(7);
    // run_neural receives the converted values by move and hands them to the lambda; node_count is
    // captured by reference.
    neural::DirectionalFeatures features = run_neural(
        [&](const auto& e, const auto& rows, const auto& w, const auto& t, const auto& p, const auto& r,
            const auto& b) {
            return neural::compute_directional_features(node_count, e, rows, w, t, p, r, b);
        },
        std::move(edges), std::move(embeddings), std::move(weights), std::move(timestamps), std::move(prefix),
        std::move(requested), std::move(backend));
    // Returns (rows, names): the feature rows first, then one name per feature.
    return pair_result(float_rows_result(features.rows), str_list_result(features.names));
}

// Returns None when the metapath passes; a failure surfaces through py_err_from_neural_error.
Ref validate_directed_metapath(Call& c) {
    std::vector<std::string> steps = c.strs(0);
    std::vector<TextTriple> edge_types = text_triples_arg(c, 1);
    run_neural([](const auto& s, const auto& e) { neural::validate_directed_metapath(s, e); },
               std::move(steps), std::move(edge_types));
    return none();
}

Ref materialize_source_target_pair_nodes(Call& c) {
    std::vector<TextTriple> edges = text_triples_arg(c, 0);
    std::string to_pair = c.str_or(1, "source_to_pair");
    std::string to_target = c.str_or(2, "pair_to_target");
    std::string prefix = c.str_or(3, "od_pair");
    // include is a plain bool, so the lambda captures it by value while the strings travel through
    // run_neural.
    const bool include = c.boolean_or(4, true);
    neural::PairNodeGraph graph = run_neural(
        [include](const auto& e, const auto& a, const auto& b, const auto& p) {
            return neural::materialize_source_target_pair_nodes(e, a, b, p, include);
        },
        std::move(edges), std::move(to_pair), std::move(to_target), std::move(prefix));
    // The edges come back as a list of 3-tuples of str, built at full length and filled in place.
    Ref list = Ref::steal(check(PyList_New(static_cast<Py_ssize_t>(graph.edges.size()))));
    OutputBudget budget;
    for (std::size_t k = 0; k < graph.edges.size(); ++k) {
        const TextTriple& edge = graph.edges[k];
        // Charges the three strings' lengths plus four; an edge of "a", "bc" and "" costs 1 + 2 +
        // 0 + 4 = 7.
        budget.spend(edge[0].size() + edge[1].size() + edge[2].size() + 4);
        Ref triple = Ref::steal(check(PyTuple_New(3)));
        for (Py_ssize_t j = 0; j < 3; ++j)
            PyTuple_SET_ITEM(triple.get(), j,
                             to_py(std::string_view(edge[static_cast<std::size_t>(j)])).release());
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(k), triple.release());
    }
    // Returns (edges, pair_nodes): the edge list first, then the names of the pair nodes.
    return pair_result(std::move(list), str_list_result(graph.pair_nodes));
}

} // namespace

const Entry graph_compute_directional_features_entry =
    def<"graph_compute_directional_features(node_count, edges, embeddings, edge_weights=None, "
        "edge_timestamps=None, feature_prefix=\"graph\", requested_features=None, backend=None)",
        compute_directional_features, py_err_from_neural_error>();
const Entry graph_validate_directed_metapath_entry =
    def<"graph_validate_directed_metapath(steps, edge_types)", validate_directed_metapath,
        py_err_from_neural_error>();
const Entry graph_materialize_source_target_pair_nodes_entry = def<
    "graph_materialize_source_target_pair_nodes(edges, source_to_pair_relation=\"source_to_pair\", "
    "pair_to_target_relation=\"pair_to_target\", pair_node_prefix=\"od_pair\", include_original_edges=True)",
    materialize_source_target_pair_nodes, py_err_from_neural_error>();

} // namespace zandrel::py
