/*
 * Checks the market model's configuration rules and its text forms. Config edits go through
 * `MarketStructureForecaster::make`, whose error text shows which rule fired: the backend first,
 * then the numeric fields, then the quantile levels. The JSON writer is checked byte for byte
 * against two fixed artifacts: `kFreshArtifact` for an unfitted default model and
 * `kFittedArtifact` for a filled one. The reader is shown to take both an object form, with keys
 * in any order and some defaulted, and a positional array form. Parse failures come back as
 * serialization errors with line and column; lists whose lengths disagree with lanes, steps,
 * calendar width or embeddings are refused after parsing with a frame error. File save and load
 * are checked for the exact stored bytes and for how failures are classified.
 */
#include "geo_st/market/market_model.h"

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>

#include "../support.h"

namespace zandrel::st {
namespace {

using testing::error_text;

// The text `error_text` yields when the call throws nothing; it marks an accepted configuration.
const std::string kNone = "<no SpatioTemporalError>";
const std::string kConfig = "invalid graph temporal frame: invalid market structure configuration";
const std::string kLevels =
    "invalid graph temporal frame: quantile levels must be strictly increasing values in (0, 1)";
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Applies one edit to a default config and returns the text of the error that `make` raises.
std::string make_error(const std::function<void(MarketStructureConfig&)>& edit) {
    MarketStructureConfig config;
    edit(config);
    return error_text([&] { MarketStructureForecaster::make(config); });
}

TEST(MarketStructureConfig, ChecksTheBackendThenTheNumericRulesThenTheLevels) {
    struct Case {
        const char* name;
        std::function<void(MarketStructureConfig&)> edit;
        std::string expected;
    };
    // The cases fix these ranges. `top_k` must be 1 to 8. `neural_epochs` may be 0, but
    // `head_epochs` and the hidden width may not. The learning rate must be positive and finite,
    // so -0.0 is refused. Graph plus local strength may reach exactly 1, and local may be -0.0.
    // The correlation floor may be negative but not NaN, and `shift_zscore` 0 is refused. Levels
    // must be nonempty, strictly increasing and inside (0, 1).
    const Case cases[] = {
        {"defaults", [](auto&) {}, kNone},
        {"top_k 8", [](auto& c) { c.top_k = 8; }, kNone},
        {"top_k 1", [](auto& c) { c.top_k = 1; }, kNone},
        {"top_k 0", [](auto& c) { c.top_k = 0; }, kConfig},
        {"top_k 9", [](auto& c) { c.top_k = 9; }, kConfig},
        {"hidden 0", [](auto& c) { c.neural_hidden_dim = 0; }, kConfig},
        {"neural epochs 0", [](auto& c) { c.neural_epochs = 0; }, kNone},
        {"head epochs 0", [](auto& c) { c.head_epochs = 0; }, kConfig},
        {"learning rate 0", [](auto& c) { c.head_learning_rate = 0.0; }, kConfig},
        {"learning rate -0.0", [](auto& c) { c.head_learning_rate = -0.0; }, kConfig},
        {"learning rate inf", [](auto& c) { c.head_learning_rate = INFINITY; }, kConfig},
        {"huber NaN", [](auto& c) { c.huber_delta = kNaN; }, kConfig},
        {"sum exactly 1", [](auto& c) { c.graph_strength = 0.55, c.local_strength = 0.45; }, kNone},
        {"sum above 1", [](auto& c) { c.graph_strength = 0.6, c.local_strength = 0.45; }, kConfig},
        {"0.65 + 0.35", [](auto& c) { c.graph_strength = 0.65, c.local_strength = 0.35; }, kNone},
        {"graph strength negative", [](auto& c) { c.graph_strength = -0.1; }, kConfig},
        {"local strength -0.0", [](auto& c) { c.local_strength = -0.0; }, kNone},
        {"local strength -0.01", [](auto& c) { c.local_strength = -0.01; }, kConfig},
        {"correlation floor -3", [](auto& c) { c.correlation_floor = -3.0; }, kNone},
        {"correlation floor NaN", [](auto& c) { c.correlation_floor = kNaN; }, kConfig},
        {"shift zscore 0", [](auto& c) { c.shift_zscore = 0.0; }, kConfig},
        {"levels [0.05]", [](auto& c) { c.quantile_levels = {0.05}; }, kNone},
        {"levels empty", [](auto& c) { c.quantile_levels = {}; }, kLevels},
        {"levels repeat",
         [](auto& c) {
             // Equal levels fail the strict increase, just as falling ones do.
             c.quantile_levels = {0.5, 0.5};
         },
         kLevels},
        {"levels fall",
         [](auto& c) {
             c.quantile_levels = {0.9, 0.1};
         },
         kLevels},
        {"level 0",
         [](auto& c) {
             c.quantile_levels = {0.0, 0.5};
         },
         kLevels},
        {"level 1",
         [](auto& c) {
             c.quantile_levels = {0.5, 1.0};
         },
         kLevels},
        {"level NaN", [](auto& c) { c.quantile_levels = {kNaN}; }, kLevels},
        {"numeric before levels",
         [](auto& c) {
             // Both rules are broken; the generic config message shows that numeric checks run
             // before the levels.
             c.top_k = 0;
             c.quantile_levels = {};
         },
         kConfig},
        {"backend before numeric",
         [](auto& c) {
             // The backend error wins over `top_k` 0. Only its prefix is fixed, so the case
             // carries a marker instead of a full message.
             c.backend = "no-such-device";
             c.top_k = 0;
         },
         "<backend>"},
    };
    for (const Case& c : cases) {
        const std::string error = make_error(c.edit);
        // A backend failure is matched by prefix at position 0, since the text after it is not
        // fixed here.
        if (c.expected == "<backend>")
            EXPECT_EQ(error.rfind("invalid graph temporal frame: invalid market accelerator backend: ", 0),
                      0u)
                << error;
        else
            EXPECT_EQ(error, c.expected) << c.name;
    }
}

// "CPU" is stored as "cpu". "auto" is replaced by a concrete name, the same one
// `select_market_backend` returns for "auto".
TEST(MarketStructureConfig, StoresTheSelectedBackendName) {
    MarketStructureConfig config;
    config.backend = "CPU";
    EXPECT_EQ(MarketStructureForecaster::make(config).config.backend, "cpu");
    config.backend = "auto";
    const std::string selected = MarketStructureForecaster::make(config).config.backend;
    EXPECT_NE(selected, "auto");
    EXPECT_EQ(select_market_backend("auto"), selected);
}

TEST(MarketStructureConfig, TextFormIsCompactInFieldOrderAndReadsWithoutValidation) {
    MarketStructureConfig config;
    // `top_k` 0 would fail `make`, yet it is written and read back unchanged.
    config.top_k = 0; // reading and writing never validate
    config.quantile_levels = {0.25};
    config.calibrate_intervals = false;
    const std::string text = market_structure_config_to_json(config);
    // No whitespace, fields in declaration order, and whole doubles keep their ".0" (1.0, 2.0).
    EXPECT_EQ(
        text,
        R"({"backend":"cpu","top_k":0,"neural_hidden_dim":16,"neural_epochs":20,"head_epochs":80,)"
        R"("head_learning_rate":0.02,"huber_delta":1.0,"quantile_levels":[0.25],"graph_strength":0.55,)"
        R"("local_strength":0.35,"correlation_floor":0.1,"shift_zscore":2.0,"calibrate_intervals":false})");
    // Reading the text and writing it again gives the same bytes.
    EXPECT_EQ(market_structure_config_to_json(market_structure_config_from_json(text)), text);
    // The positional form lists the 13 values in field order. The integers 1 and 2 are accepted
    // for double fields, and "metal" is kept because reading does not validate.
    const std::string array = R"(["metal", 0, 16, 20, 80, 0.02, 1, [0.25], 0.55, 0.35, 0.1, 2, false])";
    const MarketStructureConfig from_array = market_structure_config_from_json(array);
    EXPECT_EQ(from_array.backend, "metal");
    EXPECT_EQ(from_array.huber_delta, 1.0);
    EXPECT_EQ(error_text([] { market_structure_config_from_json(R"(["cpu", 8, 16])"); }),
              "serialization error: invalid length 3, expected struct MarketStructureConfig with 13 elements "
              "at line 1 "
              "column 14"); // just past the closing bracket
    // The column, 18, is the closing brace, where the reader learns that `top_k` never came.
    EXPECT_EQ(error_text([] { market_structure_config_from_json(R"({"backend": "cpu"})"); }),
              "serialization error: missing field `top_k` at line 1 column 18");
}

// A default model writes its config, empty lists, a multiplier of 1.0, an empty frequency, and
// null for `last_mix`, `joint_heads` and `expert_shift_calibration`.
const std::string kFreshArtifact =
    R"({"config":{"backend":"cpu","top_k":8,"neural_hidden_dim":16,"neural_epochs":20,"head_epochs":80,)"
    R"("head_learning_rate":0.02,"huber_delta":1.0,"quantile_levels":[0.1,0.5,0.9],"graph_strength":0.55,)"
    R"("local_strength":0.35,"correlation_floor":0.1,"shift_zscore":2.0,"calibrate_intervals":true},)"
    R"("lane_ids":[],"origin_ids":[],"destination_ids":[],"coordinates":[],"hierarchy_groups":[],)"
    R"("timestamps":[],"frequency":"","relationships":[],"target_names":[],"primary_means":[],)"
    R"("secondary_means":[],"primary_scales":[],"primary_interval_radii":[],)"
    R"("interval_calibration_multiplier":1.0,"secondary_scales":[],"weekly_primary":[],"weekly_secondary":[],)"
    R"("primary_calendar_weights":[],"secondary_calendar_weights":[],"primary_history":[],)"
    R"("primary_observed":[],"secondary_history":[],"calendar_width":0,"last_calendar":[],)"
    R"("mix_coefficients":[],"cross_target_couplings":[],"last_mix":null,"neural_embeddings":[],)"
    R"("joint_heads":null,"expert_shift_calibration":null,"expert_labels":[]})";

// A model from the default config reports not fitted, and its artifact reads back to the same
// text.
TEST(MarketStructureArtifact, AFreshModelWritesItsEmptyStateAndReadsBack) {
    const MarketStructureForecaster model = MarketStructureForecaster::make({});
    EXPECT_FALSE(model.fitted());
    const std::string text = market_structure_to_json(model);
    EXPECT_EQ(text, kFreshArtifact);
    EXPECT_EQ(market_structure_to_json(market_structure_from_json(text)), text);
}

// Two lanes, three steps, one calendar feature, two-wide embeddings, one quantile level: heads of 6 + 1 + 2.
const std::string kFittedArtifact =
    R"({"config":{"backend":"cpu","top_k":2,"neural_hidden_dim":2,"neural_epochs":3,"head_epochs":5,)"
    R"("head_learning_rate":0.5,"huber_delta":0.75,"quantile_levels":[0.5],"graph_strength":0.25,)"
    R"("local_strength":0.125,"correlation_floor":-0.5,"shift_zscore":1.5,"calibrate_intervals":false},)"
    R"("lane_ids":["a","b \"q\"\n"],"origin_ids":["x","y"],"destination_ids":["y","x"],)"
    R"("coordinates":[[0.0,1.5,-2.0,3.0],[1e-7,2.0,3.0,4.0]],"hierarchy_groups":[[],["g","h"]],)"
    R"("timestamps":[-1,0,5],"frequency":"weekly",)"
    R"("relationships":[[{"source_lane_id":"a","target_lane_id":"b \"q\"\n","weight":1.0,)"
    R"("periodic_weights":[0.1,0.2,0.3,0.4,0.5,0.6,0.7],"kinds":["shared_origin","reverse_lane","expert"]}],[]],)"
    R"("target_names":["rate","volume"],"primary_means":[0.5,1.25],"secondary_means":[2.0,3.0],)"
    R"("primary_scales":[1e-6,0.3],"primary_interval_radii":[0.2,0.4],)"
    R"("interval_calibration_multiplier":1.3333333333333333,"secondary_scales":[0.5,0.25],)"
    R"("weekly_primary":[[0.0,0.1],[0.0,0.1],[0.0,0.1],[0.0,0.1],[0.0,0.1],[0.0,0.1],[0.0,-0.1]],)"
    R"("weekly_secondary":[[1.0,0.0],[1.0,0.0],[1.0,0.0],[1.0,0.0],[1.0,0.0],[1.0,0.0],[1.0,0.0]],)"
    R"("primary_calendar_weights":[0.25],"secondary_calendar_weights":[-0.25],)"
    R"("primary_history":[[0.0,0.6931471805599453],[1.0,0.0],[2.0,3.0]],)"
    R"("primary_observed":[[false,true],[true,false],[true,true]],)"
    R"("secondary_history":[[0.0,1.0],[2.0,3.0],[4.0,5.0]],"calendar_width":1,"last_calendar":[7.0],)"
    R"("mix_coefficients":[0.0,0.5],"cross_target_couplings":[0.1,-0.2],"last_mix":[3.0,4.0],)"
    R"("neural_embeddings":[[0.1,-0.25],[3.4028235e+38,1e-45]],)"
    R"("joint_heads":{"primary_huber":[1.0,2.0,3.0,4.0,5.0,6.0,7.0,8.0,9.0],)"
    R"("secondary_huber":[0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,-1.0],)"
    R"("primary_quantiles":[[1.0,1.0,1.0,1.0,1.0,1.0,1.0,1.0,1.0]],)"
    R"("secondary_quantiles":[[2.0,2.0,2.0,2.0,2.0,2.0,2.0,2.0,2.0]]},)"
    R"("expert_shift_calibration":{"market":[1.0,2.0,3.0],"local_or_mix":null,"no_shift":[-1.0,0.0,0.5]},)"
    R"("expert_labels":[{"lane_id":"a","timestamp":0,"shift":"local_or_mix","version":"v1"}]})";

TEST(MarketStructureArtifact, AFittedArtifactReadsAndWritesBackByteForByte) {
    const MarketStructureForecaster model = market_structure_from_json(kFittedArtifact);
    EXPECT_TRUE(model.fitted());
    // Quotes and a newline inside a lane id are unescaped when read and escaped again when
    // written.
    EXPECT_EQ(model.lane_ids[1], "b \"q\"\n");
    EXPECT_EQ(model.timestamps[0], -1);
    // 1e-7 keeps its exponent form when written back.
    EXPECT_EQ(model.coordinates[1][0], 1e-7);
    EXPECT_EQ(model.relationships[0][0].kinds[1], RelationshipKind::ReverseLane);
    // Embeddings hold floats: 3.4028235e+38 is the float maximum and 1e-45 reads as the smallest
    // denormal float.
    EXPECT_EQ(model.neural_embeddings[1][1], std::numeric_limits<float>::denorm_min());
    // A null kind inside the shift calibration reads as an empty optional, while "market" and
    // "no_shift" hold three values each.
    EXPECT_FALSE(model.expert_shift_calibration->local_or_mix);
    EXPECT_FALSE(model.config.calibrate_intervals);
    EXPECT_EQ(model.expert_labels[0].shift, MarketShift::LocalOrMix);
    EXPECT_EQ(market_structure_to_json(model), kFittedArtifact);

    // The same record as an array of its 32 values, with whitespace: the object text with each key dropped.
    std::string array_form =
        R"( [ {"backend":"cpu","top_k":2,"neural_hidden_dim":2,"neural_epochs":3,)"
        R"("head_epochs":5,"head_learning_rate":0.5,"huber_delta":0.75,"quantile_levels":[0.5],)"
        R"("graph_strength":0.25,"local_strength":0.125,"correlation_floor":-0.5,)"
        R"("shift_zscore":1.5,"calibrate_intervals":false})";
    const std::string object_text = kFittedArtifact;
    // Everything after the config object: "lane_ids":[...] ... replaced key by key with values.
    std::size_t at = object_text.find(R"(,"lane_ids":)");
    // Cuts from `,"lane_ids":` to just before the artifact's final closing brace, so `rest` holds
    // the 31 remaining members.
    std::string rest = object_text.substr(at, object_text.size() - at - 1);
    // Keys are taken in artifact order, so each `find` hits that member's own key before any later
    // text could match.
    for (const char* key : {"lane_ids",
                            "origin_ids",
                            "destination_ids",
                            "coordinates",
                            "hierarchy_groups",
                            "timestamps",
                            "frequency",
                            "relationships",
                            "target_names",
                            "primary_means",
                            "secondary_means",
                            "primary_scales",
                            "primary_interval_radii",
                            "interval_calibration_multiplier",
                            "secondary_scales",
                            "weekly_primary",
                            "weekly_secondary",
                            "primary_calendar_weights",
                            "secondary_calendar_weights",
                            "primary_history",
                            "primary_observed",
                            "secondary_history",
                            "calendar_width",
                            "last_calendar",
                            "mix_coefficients",
                            "cross_target_couplings",
                            "last_mix",
                            "neural_embeddings",
                            "joint_heads",
                            "expert_shift_calibration",
                            "expert_labels"}) {
        const std::string needle = ",\"" + std::string(key) + "\":";
        const std::size_t pos = rest.find(needle);
        ASSERT_NE(pos, std::string::npos) << key;
        // Each `,"key":` becomes whitespace around a comma, leaving just the values after the
        // config object.
        rest.replace(pos, needle.size(), " ,\n ");
    }
    // Whitespace before and after the closing bracket is accepted, and the result writes back as
    // the object form.
    EXPECT_EQ(market_structure_to_json(market_structure_from_json(array_form + rest + " ] \n")),
              kFittedArtifact);
    // One value past the 32 is refused as trailing characters.
    EXPECT_EQ(error_text([&] {
                  market_structure_from_json(array_form + rest + ", 1]");
              }).rfind("serialization error: trailing characters at line ", 0),
              0u);
}

// The artifact lists keys in reverse, includes a nested unknown key that is skipped, and leaves
// out `origin_ids`, `destination_ids`, `coordinates`, `last_mix`, `joint_heads`,
// `expert_shift_calibration` and the config's `backend`. Written back, it equals the fresh
// artifact, so each of these takes its default.
TEST(MarketStructureArtifact, ObjectFormTakesKeysInAnyOrderWithDefaultsForSixFields) {
    // Keys reversed, an unknown key, and the six defaulted keys left out.
    std::string text =
        R"({"expert_labels":[],"extra":{"deep":[1,[2,{"x":null}]]},"neural_embeddings":[],)"
        R"("cross_target_couplings":[],"mix_coefficients":[],"last_calendar":[],"calendar_width":0,)"
        R"("secondary_history":[],"primary_observed":[],"primary_history":[],)"
        R"("secondary_calendar_weights":[],"primary_calendar_weights":[],"weekly_secondary":[],)"
        R"("weekly_primary":[],"secondary_scales":[],"interval_calibration_multiplier":1,)"
        R"("primary_interval_radii":[],"primary_scales":[],"secondary_means":[],"primary_means":[],)"
        R"("target_names":[],"relationships":[],"frequency":"","timestamps":[],"hierarchy_groups":[],)"
        R"("lane_ids":[],"config":{"top_k":8,"neural_hidden_dim":16,"neural_epochs":20,)"
        R"("head_epochs":80,"head_learning_rate":0.02,"huber_delta":1,"quantile_levels":[0.1,0.5,0.9],)"
        R"("graph_strength":0.55,"local_strength":0.35,"correlation_floor":0.1,"shift_zscore":2,)"
        R"("calibrate_intervals":true}} )";
    EXPECT_EQ(market_structure_to_json(market_structure_from_json(text)), kFreshArtifact);
}

TEST(MarketStructureArtifact, ReadingFailuresAreSerializationErrorsWithPositions) {
    auto error = [](std::string_view text) { return error_text([&] { market_structure_from_json(text); }); };
    // Column 2 is the closing brace of "{}", where `config` is found missing.
    EXPECT_EQ(error("{}"), "serialization error: missing field `config` at line 1 column 2");
    EXPECT_EQ(error(""), "serialization error: EOF while parsing a value at line 1 column 0");
    EXPECT_EQ(
        error("7"),
        "serialization error: invalid type: integer `7`, expected struct MarketStructureForecaster at line 1 "
        "column 1");
    EXPECT_EQ(
        error(
            R"([{"top_k":8,"neural_hidden_dim":16,"neural_epochs":20,"head_epochs":80,"head_learning_rate":1,)"
            R"("huber_delta":1,"quantile_levels":[],"graph_strength":0,"local_strength":0,)"
            R"("correlation_floor":0,"shift_zscore":1,"calibrate_intervals":true}, []])"),
        "serialization error: invalid length 5, expected struct MarketStructureForecaster with 32 elements "
        "at line 1 column 240");
    // The space sits at column size+1 and the "x" at size+2, which is where the error points.
    EXPECT_EQ(error(kFreshArtifact + " x"), "serialization error: trailing characters at line 1 column " +
                                                std::to_string(kFreshArtifact.size() + 2));
    // Trailing whitespace, including a newline and a tab, is accepted.
    EXPECT_EQ(error(kFreshArtifact + " \n\t"), kNone);

    struct Edit {
        std::string from, to, expected;
    };
    // Each edit replaces the first match in the fresh artifact. A coordinate needs exactly four
    // numbers: three is a length error, while a fifth is reported as trailing characters. Shift
    // variants are lowercase snake case, and a label may be given as a four-value array.
    const Edit edits[] = {
        {R"("frequency":"")", R"("frequency":"","frequency":"")", "duplicate field `frequency`"},
        {R"("top_k":8,)", "", "missing field `top_k`"},
        {R"("timestamps":[])", R"("timestamps":[1.5])", "invalid type: floating point `1.5`, expected i64"},
        {R"("timestamps":[])", R"("timestamps":[9223372036854775808])",
         "invalid value: integer `9223372036854775808`, expected i64"},
        {R"("calendar_width":0)", R"("calendar_width":-1)", "invalid value: integer `-1`, expected usize"},
        {R"("coordinates":[])", R"("coordinates":[[1,2,3]])",
         "invalid length 3, expected an array of length 4"},
        {R"("coordinates":[])", R"("coordinates":[[1,2,3,4,5]])", "trailing characters"},
        {R"("coordinates":[])", R"("coordinates":[7])",
         "invalid type: integer `7`, expected an array of length 4"},
        {R"("primary_observed":[])", R"("primary_observed":[[1]])",
         "invalid type: integer `1`, expected a boolean"},
        {R"("frequency":"")", R"("frequency":null)", "invalid type: null, expected a string"},
        {R"("lane_ids":[])", R"("lane_ids":{})", "invalid type: map, expected a sequence"},
        {R"("joint_heads":null)", R"("joint_heads":"x")",
         "invalid type: string \"x\", expected struct JointMarketHeads"},
        {R"("expert_labels":[])", R"("expert_labels":[["a",1,"Market","v"]])",
         "unknown variant `Market`, expected one of `market`, `local_or_mix`, `no_shift`"},
    };
    // Only the prefix up to "column " is compared, since the column depends on the edit.
    for (const Edit& e : edits) {
        std::string text = kFreshArtifact;
        const std::size_t at = text.find(e.from);
        ASSERT_NE(at, std::string::npos) << e.from;
        text.replace(at, e.from.size(), e.to);
        const std::string message = error(text);
        EXPECT_EQ(message.rfind("serialization error: " + e.expected + " at line 1 column ", 0), 0u)
            << message;
    }
}

TEST(MarketStructureArtifact, OptionalMembersMayBeNullOrLeftOutInTheObjectForm) {
    std::string text = kFreshArtifact;
    const std::string nulls =
        R"("last_mix":null,"neural_embeddings":[],"joint_heads":null,"expert_shift_calibration":null,)";
    // Drops `last_mix`, `joint_heads` and `expert_shift_calibration`. Written back, they reappear
    // as null, which equals the fresh artifact.
    text.replace(text.find(nulls), nulls.size(), R"("neural_embeddings":[],)");
    const MarketStructureForecaster model = market_structure_from_json(text);
    EXPECT_FALSE(model.last_mix || model.joint_heads || model.expert_shift_calibration);
    EXPECT_EQ(market_structure_to_json(model), kFreshArtifact);
}

// These checks run after parsing, and their errors are frame errors rather than serialization
// errors. Per-lane lists must have one entry per lane, histories one row per stamp, and weekly
// tables 7 rows. Calendar weights and `last_calendar` must match `calendar_width`. Each Huber head
// needs 6 + calendar width + embedding width values, 9 here, and there is one quantile head per
// level.
TEST(MarketStructureArtifact, ListsThatDisagreeWithTheLanesStepsOrCalendarAreRefused) {
    struct Edit {
        std::string from, to, expected;
    };
    const Edit edits[] = {
        {R"("origin_ids":["x","y"],)", "", "`origin_ids` has 0 entries, expected 2"},
        {R"("primary_means":[0.5,1.25])", R"("primary_means":[0.5])",
         "`primary_means` has 1 entries, expected 2"},
        {R"("relationships":[[)", R"("relationships":[[],[)", "`relationships` has 3 entries, expected 2"},
        {R"("primary_history":[[0.0,0.6931471805599453],)", R"("primary_history":[)",
         "`primary_history` has 2 entries, expected 3"},
        {R"([true,false])", R"([true])", "`primary_observed[1]` has 1 entries, expected 2"},
        {R"("weekly_secondary":[[1.0,0.0],)", R"("weekly_secondary":[)",
         "`weekly_secondary` has 6 entries, expected 7"},
        {R"("calendar_width":1)", R"("calendar_width":2)",
         "`primary_calendar_weights` has 1 entries, expected 2"},
        {R"("last_calendar":[7.0])", R"("last_calendar":[])", "`last_calendar` has 0 entries, expected 1"},
        {R"("last_mix":[3.0,4.0])", R"("last_mix":[3.0])", "`last_mix` has 1 entries, expected 2"},
        {R"([3.4028235e+38,1e-45])", R"([3.4028235e+38])",
         "`neural_embeddings[1]` has 1 entries, expected 2"},
        {R"("primary_huber":[1.0,)", R"("primary_huber":[)",
         "`joint_heads.primary_huber` has 8 entries, expected 9"},
        {R"("quantile_levels":[0.5])", R"("quantile_levels":[0.25,0.5])",
         "`joint_heads.primary_quantiles` has 1 entries, expected 2"},
    };
    for (const Edit& e : edits) {
        std::string text = kFittedArtifact;
        const std::size_t at = text.find(e.from);
        ASSERT_NE(at, std::string::npos) << e.from;
        text.replace(at, e.from.size(), e.to);
        EXPECT_EQ(error_text([&] { market_structure_from_json(text); }),
                  "invalid graph temporal frame: market model field " + e.expected);
    }
    // Without embeddings, the heads cover 6 + F features.
    std::string plain = kFittedArtifact;
    // 35 is the length of the embedding text being replaced; with no embeddings, the heads must
    // have 6 + 1 = 7 values.
    plain.replace(plain.find(R"([[0.1,-0.25],[3.4028235e+38,1e-45]])"), 35, "[]");
    EXPECT_EQ(error_text([&] { market_structure_from_json(plain); }),
              "invalid graph temporal frame: market model field `joint_heads.primary_huber` has 9 entries, "
              "expected 7");
}

// Infinity cannot be written as a JSON number. It is written as null and comes back as NaN, so it
// does not survive a round trip.
TEST(MarketStructureArtifact, ANonFiniteNumberIsWrittenAsNullAndReadsAsNaN) {
    MarketStructureForecaster model = MarketStructureForecaster::make({});
    model.interval_calibration_multiplier = std::numeric_limits<double>::infinity();
    const std::string text = market_structure_to_json(model);
    EXPECT_NE(text.find(R"("interval_calibration_multiplier":null)"), std::string::npos);
    EXPECT_TRUE(std::isnan(market_structure_from_json(text).interval_calibration_multiplier));
}

class MarketStructureFiles : public ::testing::Test {
protected:
    // The random seed and the test name keep each test's directory apart; `TearDown` removes it.
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() /
               ("market_files_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::filesystem::path dir_;
};

TEST_F(MarketStructureFiles, HoldExactlyTheArtifactTextAndLoadBack) {
    const std::string path = (dir_ / "model.json").string();
    const MarketStructureForecaster model = market_structure_from_json(kFittedArtifact);
    // The file must hold exactly the same bytes that `market_structure_to_json` produces.
    save_market_structure_file(model, path);
    std::ifstream in(path, std::ios::binary);
    const std::string stored((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(stored, kFittedArtifact);
    EXPECT_EQ(market_structure_to_json(load_market_structure_file(path)), kFittedArtifact);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), {}), 1); // no temporary left behind
}

TEST_F(MarketStructureFiles, FailuresAreIoOrSerializationErrors) {
    // A missing file is reported as an io error carrying the operating system's message.
    EXPECT_EQ(error_text([&] { load_market_structure_file((dir_ / "missing.json").string()); }),
              "io error: No such file or directory (os error 2)");
    // Saving to a path that is a directory fails with the Io kind.
    EXPECT_EQ(testing::error_kind(
                  [&] { save_market_structure_file(MarketStructureForecaster::make({}), dir_.string()); }),
              SpatioTemporalErrorKind::Io);
    const std::string bad = (dir_ / "bad.json").string();
    // The temporary stream writes and closes at the end of the statement, leaving truncated JSON
    // that reads as a serialization error.
    std::ofstream(bad) << "{\"config\": 1";
    EXPECT_EQ(error_text([&] { load_market_structure_file(bad); }).rfind("serialization error: ", 0), 0u);
    // Bytes that are not valid UTF-8 are classed as Io, not as serialization.
    std::ofstream(bad, std::ios::binary) << "\xff\xfe";
    EXPECT_EQ(testing::error_kind([&] { load_market_structure_file(bad); }), SpatioTemporalErrorKind::Io);
}

} // namespace
} // namespace zandrel::st
