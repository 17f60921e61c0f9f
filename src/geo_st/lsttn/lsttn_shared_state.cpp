/*
 * Moves the five shared parameter groups of a trainable state between shards. from_trainable_state
 * cuts each group's range out of the parameters and both Adam moments into a named segment, and
 * to_json writes the result as compact text whose key order comes from the record descriptions
 * below. Shards return rounds that carry that state, the fingerprint of the base text they started
 * from and an objective weight. reduce_shard_rounds checks the rounds against one another,
 * averages them into the next shared state's text, and apply_shared_state writes a shared state
 * back into a shard's state after checking that it fits.
 */
#include "geo_st/lsttn/lsttn_shared_state.h"

#include "base/checked_sort.h"
#include "base/interrupt.h"
#include "geo_st/frame/error.h"
#include "geo_st/transformer/model/fingerprint.h"
#include "geo_st/transformer/model/graph_transformer_json.h"
#include "json/record.h"

#include <algorithm>
#include <cmath>

namespace zandrel::st {

namespace {

constexpr std::string_view kIncompatibleArchitecture =
    "shared LSTTN state is incompatible with the shard architecture";
constexpr std::string_view kInvalidSegmentCount = "shared LSTTN state has an invalid segment count";
constexpr std::string_view kNoRounds = "LSTTN shared round reduction requires at least one round";
constexpr std::string_view kNoFrozenBase = "LSTTN shared rounds do not share a valid frozen base";
constexpr std::string_view kDuplicateShards = "LSTTN shared round contains duplicate shard identities";
constexpr std::string_view kRoundsIncompatible = "LSTTN shared rounds are architecturally incompatible";
constexpr std::string_view kWarmStartMismatch =
    "LSTTN warm start rejects an objective or node-policy mismatch";

std::string segment_incompatible(std::string_view group) {
    return "shared LSTTN segment " + std::string(group) + " is incompatible";
}

// The eight dimensions only; version and both fingerprints are compared by the caller.
bool same_dimensions(const LsttnSharedState& a, const LsttnSharedState& b) {
    return a.hidden == b.hidden && a.attention_heads == b.attention_heads && a.periodicity == b.periodicity &&
           a.recent_window == b.recent_window && a.context_window == b.context_window &&
           a.horizons == b.horizons && a.experts == b.experts && a.graph_order == b.graph_order;
}

// Shape only: names and the three list lengths, never the values.
bool same_segment_shape(const LsttnSharedSegment& a, const LsttnSharedSegment& b) {
    return a.name == b.name && a.parameters.size() == b.parameters.size() &&
           a.first_moment.size() == b.first_moment.size() && a.second_moment.size() == b.second_moment.size();
}

// Whether a round's shared state can be merged value by value into the base's. Stricter than comparing
// segment counts: a segment shorter than the base's would otherwise be read past its end.
bool mergeable(const LsttnSharedState& base, const LsttnSharedState& other) {
    // The segment count is compared before the loop, so indexing other.segments[s] stays inside
    // the vector.
    if (other.version != base.version || other.architecture_fingerprint != base.architecture_fingerprint ||
        other.backbone_fingerprint != base.backbone_fingerprint || !same_dimensions(base, other) ||
        other.segments.size() != base.segments.size())
        return false;
    for (std::size_t s = 0; s < base.segments.size(); ++s)
        if (!same_segment_shape(base.segments[s], other.segments[s])) return false;
    return true;
}

// Copies the half-open range [start, end): a group with start 4 and end 10 gives six values.
std::vector<double> slice(const std::vector<double>& values, const ParameterGroup& group) {
    // The layout check before every caller keeps the range inside the vector; a fault here is internal.
    return std::vector<double>(values.begin() + static_cast<std::ptrdiff_t>(group.start),
                               values.begin() + static_cast<std::ptrdiff_t>(group.end));
}

// The target must already hold values.size() slots from start; apply_shared_state checks each
// segment's lengths against its group before calling this.
void copy_into(std::vector<double>& target, const std::vector<double>& values, std::uint64_t start) {
    std::copy(values.begin(), values.end(), target.begin() + static_cast<std::ptrdiff_t>(start));
}

} // namespace

const json::RecordDesc& json_record(const LsttnSharedSegment*) {
    using S = LsttnSharedSegment;
    // Field order here is the key order of the compact text, and that text is what gets hashed, so
    // reordering fields changes every shared-state hash.
    static const json::RecordDesc desc = json::record("LsttnSharedSegment")
                                             .field<&S::name>("name")
                                             .field<&S::parameters>("parameters")
                                             .field<&S::first_moment>("first_moment")
                                             .field<&S::second_moment>("second_moment");
    return desc;
}

const json::RecordDesc& json_record(const LsttnSharedState*) {
    using S = LsttnSharedState;
    // steps holds the state's shared_steps, not its total step count.
    static const json::RecordDesc desc =
        json::record("LsttnSharedState")
            .field<&S::version>("version")
            .field<&S::architecture_fingerprint, json::U64>("architecture_fingerprint")
            .field<&S::backbone_fingerprint, json::U64>("backbone_fingerprint")
            .field<&S::hidden>("hidden")
            .field<&S::attention_heads>("attention_heads")
            .field<&S::periodicity>("periodicity")
            .field<&S::recent_window>("recent_window")
            .field<&S::context_window>("context_window")
            .field<&S::horizons>("horizons")
            .field<&S::experts>("experts")
            .field<&S::graph_order>("graph_order")
            .field<&S::steps, json::U64>("steps")
            .field<&S::target_mean>("target_mean")
            .field<&S::target_scale>("target_scale")
            .field<&S::segments>("segments");
    return desc;
}

const json::RecordDesc& json_record(const LsttnSharedRound*) {
    using R = LsttnSharedRound;
    // base_shared_hash ties the round to the shared-state text it started from;
    // reduce_shard_rounds rejects rounds whose hash differs from the expected one.
    static const json::RecordDesc desc = json::record("LsttnSharedRound")
                                             .field<&R::version>("version")
                                             .field<&R::shard_id>("shard_id")
                                             .field<&R::objective_weight>("objective_weight")
                                             .field<&R::base_shared_hash, json::U64>("base_shared_hash")
                                             .field<&R::shared>("shared");
    return desc;
}

LsttnSharedState LsttnSharedState::from_trainable_state(const TrainableGraphTransformerState& state,
                                                        double target_mean, double target_scale) {
    // The layout check comes first so that slice in shared_segments never reads past a vector's
    // end.
    check_trainable_state_layout(state);
    const std::array<ParameterGroup, 5> groups = state.parameter_groups();
    LsttnSharedState shared;
    shared.version = kLsttnSharedStateVersion;
    shared.architecture_fingerprint = state.architecture_fingerprint;
    shared.backbone_fingerprint = state.backbone_fingerprint;
    shared.hidden = state.hidden;
    shared.attention_heads = state.attention_heads;
    shared.periodicity = state.periodicity;
    shared.recent_window = state.recent_window;
    shared.context_window = state.context_window;
    shared.horizons = state.horizons;
    shared.experts = state.experts;
    shared.graph_order = state.graph_order;
    shared.steps = state.shared_steps;
    shared.target_mean = target_mean;
    shared.target_scale = target_scale;
    shared.segments = shared_segments(groups, state);
    return shared;
}

std::string LsttnSharedState::to_json() const {
    return json::write_text(*this, json::Layout::Compact);
}

std::string LsttnSharedRound::to_json() const {
    return json::write_text(*this, json::Layout::Compact);
}

LsttnSharedState parse_lsttn_shared_state(std::string_view text) {
    // with_spatio_temporal_errors turns a reading failure into Serde carrying the reader's text.
    return with_spatio_temporal_errors([&] { return json::read_text<LsttnSharedState>(text); });
}

LsttnSharedRound parse_lsttn_shared_round(std::string_view text) {
    return with_spatio_temporal_errors([&] { return json::read_text<LsttnSharedRound>(text); });
}

std::uint64_t compute_shared_state_hash(const LsttnSharedState& state) {
    // Hashes the same compact text that to_json writes, so a file written from this state hashes
    // to the fingerprint of its bytes.
    return compute_shared_state_hash(state.to_json());
}

std::vector<LsttnSharedSegment> shared_segments(std::span<const ParameterGroup> groups,
                                                const TrainableGraphTransformerState& state) {
    std::vector<LsttnSharedSegment> segments;
    segments.reserve(groups.size());
    for (const ParameterGroup& group : groups)
        segments.push_back({std::string(group.name), slice(state.parameters, group),
                            slice(state.first_moment, group), slice(state.second_moment, group)});
    return segments;
}

std::vector<double> concatenate_ranges(std::span<const ParameterRange> ranges,
                                       std::span<const double> values) {
    std::vector<double> joined;
    // Ranges are used as given, in order, with no sorting or merging: {0,2} then {5,7} gives
    // values 0, 1, 5 and 6.
    for (const auto& [start, end] : ranges)
        joined.insert(joined.end(), values.begin() + static_cast<std::ptrdiff_t>(start),
                      values.begin() + static_cast<std::ptrdiff_t>(end));
    return joined;
}

void apply_shared_state(TrainableGraphTransformerState& state, const LsttnSharedState& shared) {
    // Version, fingerprints and dimensions are all checked before any segment is looked at, so an
    // architecture mismatch always reports kIncompatibleArchitecture.
    if (shared.version != kLsttnSharedStateVersion ||
        shared.architecture_fingerprint != state.architecture_fingerprint ||
        shared.backbone_fingerprint != state.backbone_fingerprint || shared.hidden != state.hidden ||
        shared.attention_heads != state.attention_heads || shared.periodicity != state.periodicity ||
        shared.recent_window != state.recent_window || shared.context_window != state.context_window ||
        shared.horizons != state.horizons || shared.experts != state.experts ||
        shared.graph_order != state.graph_order)
        throw SpatioTemporalError::invalid_frame(kIncompatibleArchitecture);
    const std::array<ParameterGroup, 5> groups = state.parameter_groups();
    // The count is checked before the layout check, so a wrong count is reported even when the
    // state's vectors are also malformed.
    if (shared.segments.size() != groups.size())
        throw SpatioTemporalError::invalid_frame(kInvalidSegmentCount);
    check_trainable_state_layout(state);

    // Built aside and swapped in, so a segment that fails leaves the state as it was.
    TrainableGraphTransformerState merged = state;
    for (std::size_t g = 0; g < groups.size(); ++g) {
        const ParameterGroup& group = groups[g];
        const LsttnSharedSegment& segment = shared.segments[g];
        // For example, start 8 and end 20 require twelve values in each of the segment's three
        // lists.
        const std::uint64_t length = group.end - group.start;
        if (segment.name != group.name || segment.parameters.size() != length ||
            segment.first_moment.size() != length || segment.second_moment.size() != length)
            throw SpatioTemporalError::invalid_frame(segment_incompatible(group.name));
        copy_into(merged.parameters, segment.parameters, group.start);
        copy_into(merged.first_moment, segment.first_moment, group.start);
        copy_into(merged.second_moment, segment.second_moment, group.start);
    }
    // shared_steps is replaced outright, while steps never goes down: steps 5, shared 7 and local
    // 3 give 7.
    merged.shared_steps = shared.steps;
    merged.steps = std::max({merged.steps, shared.steps, merged.local_steps});
    // The state is replaced only after every segment has passed, so a throw from the loop leaves
    // the caller's state untouched.
    state = std::move(merged);
}

std::vector<LsttnSharedRound> parse_shared_rounds(std::span<const std::string> texts) {
    std::vector<LsttnSharedRound> rounds;
    rounds.reserve(texts.size());
    for (const std::string& text : texts) {
        // Checked before each parse, so a long list of rounds can be interrupted between texts.
        check_interrupt();
        rounds.push_back(parse_lsttn_shared_round(text));
    }
    return rounds;
}

std::string reduce_shard_rounds(std::span<const std::string> round_texts, std::uint64_t expected_base_hash) {
    // An empty list is rejected here, which lets the code below use rounds.front().
    if (round_texts.empty()) throw SpatioTemporalError::invalid_frame(kNoRounds);
    std::vector<LsttnSharedRound> rounds = parse_shared_rounds(round_texts);
    // Every round is checked before any sorting or merging, and each failure gives the same
    // kNoFrozenBase message.
    for (const LsttnSharedRound& round : rounds)
        if (round.version != kLsttnSharedRoundVersion || round.base_shared_hash != expected_base_hash ||
            !std::isfinite(round.objective_weight) || !(round.objective_weight > 0.0))
            throw SpatioTemporalError::invalid_frame(kNoFrozenBase);

    // Byte order of the ids, so any input order gives the same sums in the same order.
    checked_stable_sort(rounds, [](const LsttnSharedRound& a, const LsttnSharedRound& b) {
        // The sort is stable and compares ids byte by byte, so equal ids end up next to each other
        // and the neighbour check below finds any duplicate.
        return a.shard_id < b.shard_id;
    });
    for (std::size_t r = 1; r < rounds.size(); ++r)
        if (rounds[r].shard_id == rounds[r - 1].shard_id)
            throw SpatioTemporalError::invalid_frame(kDuplicateShards);

    // The round with the smallest id is the base: its version, fingerprints, dimensions, steps and
    // normalisation pass unchanged into the result.
    const LsttnSharedState& base = rounds.front().shared;
    for (std::size_t r = 1; r < rounds.size(); ++r)
        if (!mergeable(base, rounds[r].shared)) throw SpatioTemporalError::invalid_frame(kRoundsIncompatible);

    // Each weight was checked to be finite and positive, so the total is greater than zero.
    double total = 0.0;
    for (const LsttnSharedRound& round : rounds)
        total += round.objective_weight;

    LsttnSharedState merged = base;
    // Each value reads every round: many rounds make even a short segment long work.
    InterruptBudget budget;
    // Divides each term by the total before summing instead of dividing once at the end. Weights 1
    // and 3 with values 2 and 6 give a total of 4, terms 0.5 and 4.5, and a mean of 5.
    const auto average = [&](std::size_t s, std::vector<double> LsttnSharedSegment::*list) {
        std::vector<double>& out = merged.segments[s].*list;
        for (std::size_t i = 0; i < out.size(); ++i) {
            // Charged once per output value at the round count, matching the reads in the inner
            // loop.
            budget.spend(rounds.size());
            double sum = 0.0;
            for (std::size_t r = 0; r < rounds.size(); ++r) {
                const double value = (rounds[r].shared.segments[s].*list)[i];
                const double term = (value * rounds[r].objective_weight) / total;
                // The first term is taken as it is instead of being added to 0.0, so a round-0
                // value of -0.0 keeps its sign.
                sum = r == 0 ? term : sum + term;
            }
            out[i] = sum;
        }
    };
    // All three lists of every segment are averaged, so the moments are reduced by the same
    // weights as the parameters.
    for (std::size_t s = 0; s < merged.segments.size(); ++s) {
        average(s, &LsttnSharedSegment::parameters);
        average(s, &LsttnSharedSegment::first_moment);
        average(s, &LsttnSharedSegment::second_moment);
    }
    return merged.to_json();
}

void prepare_shard_warm_start(PaperGraphTransformerForecaster& model, std::string_view identity_json) {
    // The identity is parsed and its policy computed before the model is checked, so bad identity
    // text fails before not_fit.
    const LsttnShardIdentity identity = parse_lsttn_shard_identity(identity_json);
    const std::uint64_t policy = compute_warm_start_policy_fingerprint(identity);
    if (!model.trainable_state) throw SpatioTemporalError::not_fit();
    const TrainableGraphTransformerState& state = *model.trainable_state;
    // A stored fingerprint of zero is always rejected, even when the computed policy is also zero.
    if (state.warm_start_policy_fingerprint == 0 || state.warm_start_policy_fingerprint != policy)
        throw SpatioTemporalError::invalid_frame(kWarmStartMismatch);

    // The changes are made on a copy and moved in at the end; the parameters are kept, and only
    // the moments, counters and normalisation fields are reset.
    TrainableGraphTransformerState reset = state;
    std::fill(reset.first_moment.begin(), reset.first_moment.end(), 0.0);
    std::fill(reset.second_moment.begin(), reset.second_moment.end(), 0.0);
    reset.shard_data_fingerprint = 0;
    reset.steps = 0;
    reset.shared_steps = 0;
    reset.local_steps = 0;
    reset.target_scale = 1.0;
    reset.normalized_zero = 0.0;
    model.trainable_state = std::move(reset);
}

} // namespace zandrel::st
