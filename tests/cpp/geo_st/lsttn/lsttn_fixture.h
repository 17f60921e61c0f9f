// Small states, models, frames and folders for the sharded-training tests.
#pragma once

#include "geo_st/frame/graph_temporal_frame.h"
#include "geo_st/transformer/model/graph_transformer_model.h"
#include "geo_st/transformer/model/graph_transformer_state.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

namespace zandrel::st::testing {

// Every dimension 1, context 2, one horizon; distinct values everywhere so slices are recognisable.
inline TrainableGraphTransformerState lsttn_state(std::uint64_t nodes = 2) {
    TrainableGraphTransformerState s;
    s.nodes = nodes;
    s.hidden = 1;
    s.attention_heads = 1;
    s.periodicity = 24;
    s.recent_window = 1;
    s.context_window = 2;
    s.horizons = 1;
    s.experts = 1;
    s.graph_order = 1;
    // The three vectors are sized from the layout of the fields set above, so those must come
    // first. Entry i holds 0.5+i, −0.25i and 0.125(i+1); for example, i = 2 gives 2.5, −0.5 and
    // 0.375, so any slice shows where it came from.
    const std::uint64_t count = s.layout().parameter_count();
    for (std::uint64_t i = 0; i < count; ++i) {
        s.parameters.push_back(0.5 + static_cast<double>(i));
        s.first_moment.push_back(-0.25 * static_cast<double>(i));
        s.second_moment.push_back(0.125 * static_cast<double>(i + 1));
    }
    s.steps = 9;
    s.shared_steps = 4;
    s.local_steps = 5;
    s.architecture_fingerprint = 18446744073709551615ULL;
    s.backbone_fingerprint = 9223372036854775809ULL;
    s.shard_data_fingerprint = 1;
    s.warm_start_policy_fingerprint = 2;
    s.target_scale = 2.5;
    s.normalized_zero = -0.4;
    return s;
}

// A configuration matching lsttn_state's dimensions.
inline PaperGraphTransformerConfig lsttn_config() {
    PaperGraphTransformerConfig c;
    c.profile = PaperGraphTransformerProfile::LongShortFusion;
    c.lookback = 2;
    c.hidden_size = 1;
    c.attention_heads = 1;
    c.graph_order = 1;
    c.experts = 1;
    c.periodicity = 24;
    c.recent_window = 1;
    c.epochs = 2;
    return c;
}

// A fitted model of `nodes` nodes around lsttn_state, passing the artifact check.
inline PaperGraphTransformerForecaster lsttn_model(std::uint64_t nodes = 2) {
    PaperGraphTransformerForecaster m;
    m.config = lsttn_config();
    for (std::uint64_t n = 0; n < nodes; ++n)
        m.node_ids.push_back("node" + std::to_string(n));
    m.frequency = "hourly";
    // Three history rows of 0.25. node_ids, history columns, owner_mask and the state are all
    // sized from the same `nodes`.
    m.history = std::vector<std::vector<double>>(3, std::vector<double>(nodes, 0.25));
    m.owner_mask = std::vector<bool>(nodes, true);
    m.trainable_state = lsttn_state(nodes);
    m.horizon = 1;
    m.target_mean = 3.0;
    m.target_scale = 2.0;
    return m;
}

// Two nodes, five hourly steps, one edge each way; the targets start at `first`.
inline GraphTemporalFrame lsttn_frame(double first = 1.0) {
    GraphTemporalFrame f;
    f.node_ids = {"a", "b"};
    f.timestamps = {0, 3600, 7200, 10800, 14400};
    for (int t = 0; t < 5; ++t)
        f.target.push_back({first + t, first + 2.0 * t});
    // Row 0 spans indices[0..1), an edge to node 1; row 1 spans [1..2), an edge to node 0.
    f.adjacency.indptr = {0, 1, 2};
    f.adjacency.indices = {1, 0};
    f.adjacency.data = {1.0, 1.0};
    f.horizon = 1;
    f.frequency = "hourly";
    return f;
}

// A fresh folder under the temporary directory, removed with the object.
class TempFolder {
public:
    explicit TempFolder(const std::string& tag) {
        path_ = std::filesystem::temp_directory_path() /
                ("zandrel-" + tag + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
        // Clears anything left under the same name by an earlier process with a reused id.
        std::filesystem::remove_all(path_);
        std::filesystem::create_directories(path_);
    }
    ~TempFolder() {
        // The error_code overload keeps the destructor from throwing if removal fails.
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    // Copying is removed so only one object deletes the folder.
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    // Only joins the name onto the folder; nothing is created.
    std::string operator/(const std::string& name) const { return (path_ / name).string(); }
    // Every entry below the folder, relative, sorted.
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        // Both files and subfolders are listed, and sorting makes the order independent of the
        // iteration order.
        for (const auto& entry : std::filesystem::recursive_directory_iterator(path_))
            names.push_back(std::filesystem::relative(entry.path(), path_).string());
        std::sort(names.begin(), names.end());
        return names;
    }

private:
    static int& counter() {
        static int n = 0;
        return n;
    }
    std::filesystem::path path_;
};

inline std::string file_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

inline void put_file(const std::string& path, const std::string& text) {
    // The temporary stream truncates any earlier content and is flushed and closed at the end of
    // the statement.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

} // namespace zandrel::st::testing
