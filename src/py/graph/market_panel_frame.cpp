// MarketPanelFrame's constructor and getters. Everything runs on the calling thread with the interpreter lock
// held: the arguments are converted and copied in signature order, then the coordinate rows, the expert texts
// and the frame are checked, in that order.
#include "py/graph/market_panel_frame.h"

#include "py/frame/convert.h"
#include "py/graph/spatio_temporal_error.h"
#include "json/error.h"

#include <optional>

namespace zandrel::py {
namespace {

using Self = MarketPanelFrameObject;
using Rows = st::MarketPanelFrame::Rows;

// Converts each item of the outer sequence with to_strs, keeping the outer order.
std::vector<std::vector<std::string>> to_str_lists(PyObject* object) {
    std::vector<std::vector<std::string>> lists;
    lists.reserve(static_cast<std::size_t>(checked_sequence_size(object)));
    for_each_item(object, [&](PyObject* item) { lists.push_back(to_strs(item)); });
    return lists;
}

// Converts each item into a matrix of doubles with to_f64_rows, one matrix per item.
std::vector<Rows> to_row_lists(PyObject* object) {
    std::vector<Rows> lists;
    lists.reserve(static_cast<std::size_t>(checked_sequence_size(object)));
    for_each_item(object, [&](PyObject* item) { lists.push_back(to_f64_rows(item)); });
    return lists;
}

// Every row must hold exactly four numbers, or a ValueError is raised; [1, 2, 3, 4] becomes origin
// (1, 2) and destination (3, 4).
std::vector<std::array<double, 4>> coordinate_rows(const Rows& rows) {
    std::vector<std::array<double, 4>> coordinates;
    coordinates.reserve(rows.size());
    for (const std::vector<double>& row : rows) {
        if (row.size() != 4)
            throw value_error(
                "each coordinate row must contain origin_x, origin_y, destination_x, destination_y");
        coordinates.push_back({row[0], row[1], row[2], row[3]});
    }
    return coordinates;
}

// The expert texts are read before the frame exists; their failures carry the reader's position.
template <class F> auto read_expert_text(std::string_view prefix, F&& read) -> decltype(read()) {
    try {
        return read();
    } catch (const json::ReadError& error) {
        throw value_error(std::string(prefix) + error.message());
    }
}

// Positions 0 to 14 follow the signature; arguments are converted in that order before any checks
// run.
Ref market_panel_frame_new(Call& c) {
    std::vector<std::string> lane_ids = c.strs(0);
    std::vector<std::int64_t> timestamps = c.convert(1, to_i64s);
    std::vector<std::string> target_names = c.strs(2);
    Rows primary = c.f64_rows(3);
    Rows secondary = c.f64_rows(4);
    std::vector<std::string> origin_ids = c.strs(5);
    std::vector<std::string> destination_ids = c.strs(6);
    const Rows coordinate_values = c.f64_rows(7);
    Rows calendar = c.f64_rows(8);
    std::optional<std::vector<std::vector<std::string>>> hierarchy_groups;
    if (c.given(9)) hierarchy_groups = c.convert(9, to_str_lists);
    std::optional<std::vector<Rows>> mix;
    if (c.given(10)) mix = c.convert(10, to_row_lists);
    // An omitted priors or labels argument is read as an empty JSON array.
    const std::string priors_text = c.str_or(11, "[]");
    const std::string labels_text = c.str_or(12, "[]");
    // horizon defaults to 1 and frequency to "daily" here, matching the signature text.
    const std::uint64_t horizon = c.u64_or(13, 1);
    std::string frequency = c.str_or(14, "daily");

    // The coordinates are checked first, then the priors, then the labels, so a bad coordinate row
    // is reported before bad expert JSON.
    std::vector<std::array<double, 4>> coordinates = coordinate_rows(coordinate_values);
    std::vector<st::ExpertRelationshipPrior> priors = read_expert_text(
        "invalid expert priors JSON: ", [&] { return st::expert_priors_from_json(priors_text); });
    std::vector<st::ExpertEventLabel> labels = read_expert_text(
        "invalid expert labels JSON: ", [&] { return st::expert_labels_from_json(labels_text); });
    // When hierarchy_groups is omitted, it becomes one empty group list per coordinate row, so
    // three coordinate rows give three empty lists.
    if (!hierarchy_groups) hierarchy_groups.emplace(coordinates.size());

    // All parts are moved into make, so none of these locals is read afterwards.
    st::MarketPanelFrame frame = st::MarketPanelFrame::make(
        std::move(lane_ids), std::move(timestamps), std::move(target_names), std::move(primary),
        std::move(secondary), std::move(origin_ids), std::move(destination_ids), std::move(*hierarchy_groups),
        std::move(coordinates), std::move(calendar), std::move(mix), std::move(priors), std::move(labels),
        horizon, std::move(frequency));
    // The new object is created with c.type().
    return new_object<Self>(c.type(), Self{std::move(frame)});
}

// Returns the lane ids stored in the frame, converted to Python values.
Ref lane_ids(Call& c) {
    return to_py(self_ref<Self>(c)->frame.lane_ids);
}

Ref target_names(Call& c) {
    return to_py(self_ref<Self>(c)->frame.target_names);
}

const Entry market_panel_frame_constructor = constructor<
    "MarketPanelFrame(lane_ids, timestamps, target_names, primary, secondary, origin_ids, "
    "destination_ids, coordinates, calendar, hierarchy_groups=None, mix=None, expert_priors_json=\"[]\", "
    "expert_labels_json=\"[]\", horizon=1, frequency=\"daily\")",
    market_panel_frame_new, py_err_from_spatio_temporal_error>();

const Entry market_panel_frame_entries[] = {
    readonly<"lane_ids", lane_ids>(),
    readonly<"target_names", target_names>(),
};

} // namespace

const ClassDef MarketPanelFrameObject::python{"MarketPanelFrame", &market_panel_frame_constructor,
                                              market_panel_frame_entries};

} // namespace zandrel::py
