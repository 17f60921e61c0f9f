/*
 * Records a reverse-mode differentiation tape: every operation appends one node holding its op
 * code, up to two operand indices and its forward value, and returns that node's index as its
 * NodeId. Unless the tape is graph-only, values are computed as nodes are appended, and the
 * composite helpers (dense layers, softmax, layer norm, attention summaries) are built only from
 * the primitive operations. backward sweeps the nodes from last to first, passing adjoints to
 * operands and summing parameter adjoints by slot. This order works because an operand is recorded
 * before any node that uses it.
 */
#include "geo_st/transformer/forward/tape.h"

#include "base/interrupt.h"
#include "core/utilities/mix64.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

namespace zandrel::st {

namespace {

// Divisors and square-root arguments below this are raised to it in the forward values and again
// in backward, so derivatives are taken at the values actually used.
constexpr double kDivisorFloor = 1e-12;

// Every tape fault is a std::logic_error whose message starts with "tape: ".
[[noreturn]] void tape_fault(const std::string& what) {
    throw std::logic_error("tape: " + what);
}

std::uint64_t checked(std::uint64_t index, std::uint64_t size) {
    if (index >= size)
        tape_fault("index " + std::to_string(index) + " outside a list of " + std::to_string(size));
    return index;
}

// The larger value; a NaN operand gives way to the other, and a stays when both are NaN.
double larger(double a, double b) {
    // Example: larger(NaN, 2) and larger(2, NaN) are both 2, and larger(NaN, 1e-12) is 1e-12, so a
    // NaN divisor becomes the floor.
    if (std::isnan(a)) return std::isnan(b) ? a : b;
    if (std::isnan(b)) return a;
    return a >= b ? a : b;
}

// Converts the rate to steps of 1/10000, rounded, so 0.1 gives 1000. Zero, negative and NaN rates
// give 0, and a scaled rate of 2^64 or more gives the largest threshold.
std::uint64_t dropout_threshold(double rate) {
    const double scaled = std::round(rate * 10000.0);
    if (!(scaled > 0.0)) return 0;
    if (scaled >= 0x1p64) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(scaled);
}

} // namespace

// Keeps a unit when its hash residue mod 10000 reaches the threshold. Rate 0.1 keeps residues 1000
// .. 9999, about 90%, and any rate of 1 or more keeps nothing. The same seed and counter always
// give the same decision.
bool dropout_keeps(std::uint64_t seed, std::uint64_t counter, double rate) {
    return core::xorshift_counter_hash(seed, counter) % 10000 >= dropout_threshold(rate);
}

// Bounds-checked read of a node's forward value; it faults on an index past the tape.
double Tape::value(NodeId node) const {
    return nodes_[checked(node, nodes_.size())].value;
}

// Doubles the capacity, moving the nodes across a slice at a time: a tape of gigabytes takes seconds to move
// (and to fault its new pages in), so it looks for Ctrl-C between slices.
void Tape::grow() {
    std::vector<TapeNode> next;
    // An empty tape starts at room for 1024 nodes. append calls grow only when the tape is full,
    // so push_back never reallocates by itself.
    next.reserve(std::max<std::size_t>(2 * nodes_.capacity(), 1024));
    for (std::size_t at = 0; at < nodes_.size(); at += kInterruptWork) {
        if (at != 0) check_interrupt();
        const std::size_t end = std::min<std::size_t>(nodes_.size(), at + kInterruptWork);
        next.insert(next.end(), nodes_.begin() + static_cast<std::ptrdiff_t>(at),
                    nodes_.begin() + static_cast<std::ptrdiff_t>(end));
    }
    nodes_.swap(next);
}

NodeId Tape::append(TapeOp op, std::uint64_t a, std::uint64_t b, double value) {
    // One window's tape can hold tens of millions of operations: it looks every 65,536 of them.
    if ((nodes_.size() & 0xFFFF) == 0xFFFF) check_interrupt();
    if (nodes_.size() == nodes_.capacity()) grow();
    nodes_.push_back(TapeNode{static_cast<std::uint64_t>(op), a, b, value});
    // The new node's index is its NodeId, so ids rise in recording order.
    return nodes_.size() - 1;
}

NodeId Tape::constant(double value) {
    return append(TapeOp::Constant, 0, 0, value);
}

// The first operand slot holds the parameter index, which backward uses as the gradient slot.
NodeId Tape::parameter(std::uint64_t index, double value) {
    return append(TapeOp::Parameter, index, 0, value);
}

// Value i becomes parameter slot offset + i, one node each.
NodeList Tape::parameters(std::span<const double> values, std::uint64_t offset) {
    NodeList out(values.size());
    for (std::size_t i = 0; i < values.size(); ++i)
        out[i] = parameter(offset + i, values[i]);
    return out;
}

NodeList Tape::constants(std::span<const double> values) {
    NodeList out(values.size());
    for (std::size_t i = 0; i < values.size(); ++i)
        out[i] = constant(values[i]);
    return out;
}

RowList Tape::constants(const std::vector<std::vector<double>>& rows) {
    RowList out(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i)
        out[i] = constants(rows[i]);
    return out;
}

NodeList Tape::constants_f32(std::span<const float> values) {
    NodeList out(values.size());
    for (std::size_t i = 0; i < values.size(); ++i)
        out[i] = constant(static_cast<double>(values[i]));
    return out;
}

// Takes entry j of each row, index checked, as a list of float-to-double constants.
RowList Tape::constants_f32(const std::vector<std::vector<std::vector<float>>>& rows, std::uint64_t j) {
    RowList out(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i)
        out[i] = constants_f32(rows[i][checked(j, rows[i].size())]);
    return out;
}

NodeId Tape::unary(TapeOp op, NodeId a) {
    // A graph-only tape records structure with value 0 and reads no operand values.
    if (graph_only_) return append(op, a, 0, 0.0);
    const double x = nodes_[checked(a, nodes_.size())].value;
    double y = 0.0;
    switch (op) {
    case TapeOp::Tanh:
        y = std::tanh(x);
        break;
    case TapeOp::Exp:
        y = std::exp(x);
        break;
    case TapeOp::Sqrt:
        // Arguments below 1e-12, negatives included, are raised to it, so sqrt(-4) gives 1e-6.
        y = std::sqrt(larger(x, kDivisorFloor));
        break;
    case TapeOp::Sin:
        y = std::sin(x);
        break;
    case TapeOp::Sigmoid:
        // For large negative x, exp(-x) overflows to infinity and the result is 0 rather than NaN.
        y = 1.0 / (std::exp(-x) + 1.0);
        break;
    default:
        y = x;
        break; // stop-gradient copy
    }
    return append(op, a, 0, y);
}

NodeId Tape::binary(TapeOp op, NodeId a, NodeId b) {
    if (graph_only_) return append(op, a, b, 0.0);
    const double x = nodes_[checked(a, nodes_.size())].value;
    const double y = nodes_[checked(b, nodes_.size())].value;
    double v = 0.0;
    switch (op) {
    case TapeOp::Add:
        v = x + y;
        break;
    case TapeOp::Mul:
        v = x * y;
        break;
    case TapeOp::Div:
        // Any divisor below 1e-12, zero, negative or NaN, is replaced by 1e-12.
        v = x / larger(y, kDivisorFloor);
        break;
    default:
        // Max is the default branch; a NaN operand gives way to the other one.
        v = larger(x, y);
        break; // max
    }
    return append(op, a, b, v);
}

NodeId Tape::add(NodeId a, NodeId b) {
    return binary(TapeOp::Add, a, b);
}
NodeId Tape::mul(NodeId a, NodeId b) {
    return binary(TapeOp::Mul, a, b);
}
NodeId Tape::div(NodeId a, NodeId b) {
    return binary(TapeOp::Div, a, b);
}
NodeId Tape::max(NodeId a, NodeId b) {
    return binary(TapeOp::Max, a, b);
}
NodeId Tape::tanh(NodeId a) {
    return unary(TapeOp::Tanh, a);
}
NodeId Tape::exp(NodeId a) {
    return unary(TapeOp::Exp, a);
}
NodeId Tape::sqrt(NodeId a) {
    return unary(TapeOp::Sqrt, a);
}
NodeId Tape::sin(NodeId a) {
    return unary(TapeOp::Sin, a);
}
NodeId Tape::sigmoid(NodeId a) {
    return unary(TapeOp::Sigmoid, a);
}
NodeId Tape::stop_gradient(NodeId a) {
    return unary(TapeOp::StopGradient, a);
}

// mul(a, constant -1): the constant first, then the product.
NodeId Tape::minus_one_times(NodeId a) {
    const NodeId minus_one = constant(-1.0);
    return mul(a, minus_one);
}

NodeId Tape::dot(std::span<const NodeId> a, std::span<const NodeId> b) {
    // Pairs run to the shorter length; with either side empty the result is the constant 0.
    NodeId acc = constant(0.0);
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i)
        acc = add(acc, mul(a[i], b[i]));
    return acc;
}

// Computes out[i - start] = r[base + k·s + i] + Σ_{j < taps} r[base + j·s + i] · x[j]: k weight
// rows of stride s, then a bias row. Example: base 10, k 2, s 3, i 1 reads the bias at 17 and
// weights at 11 and 14.
NodeList Tape::dilated_conv1d(std::span<const NodeId> r, std::uint64_t base, std::uint64_t k, std::uint64_t s,
                              std::span<const NodeId> x, std::uint64_t start, std::uint64_t end) {
    if (start > end) tape_fault("slice start beyond its end");
    // A shorter input uses fewer weight rows, and a longer one has its surplus ignored.
    const std::uint64_t taps = std::min<std::uint64_t>(k, x.size());
    // base + k*s + i must not wrap before it is checked against r.
    const auto position = [&](std::uint64_t row, std::uint64_t i) {
        const unsigned __int128 p = static_cast<unsigned __int128>(row) * s + base + i;
        if (p >= r.size()) tape_fault("convolution index outside the node list");
        return r[static_cast<std::size_t>(p)];
    };
    NodeList out(end - start);
    for (std::uint64_t i = start; i < end; ++i) {
        NodeId acc = position(k, i);
        for (std::uint64_t j = 0; j < taps; ++j)
            acc = add(acc, mul(position(j, i), x[j]));
        out[i - start] = acc;
    }
    return out;
}

NodeList Tape::l2_normalize(std::span<const NodeId> x) {
    // The 1e-12 under the root keeps a zero vector at zero: each entry becomes 0 / 1e-6.
    NodeId s = constant(1e-12);
    for (NodeId xi : x)
        s = add(s, mul(xi, xi));
    const NodeId norm = sqrt(s);
    NodeList out(x.size());
    for (std::size_t i = 0; i < x.size(); ++i)
        out[i] = div(x[i], norm);
    return out;
}

NodeList Tape::softmax(std::span<const NodeId> logits) {
    if (logits.empty()) tape_fault("softmax requires at least one logit");
    NodeId m = logits[0];
    for (std::size_t i = 1; i < logits.size(); ++i)
        m = max(m, logits[i]);
    const NodeId minus_one = constant(-1.0);
    // Shifting by the held maximum keeps every exponent at most 0, so exp cannot overflow. A shift
    // leaves the softmax unchanged, and the stop-gradient keeps backward out of the Max chain.
    const NodeId held = stop_gradient(m);
    const NodeId shift = mul(minus_one, held);
    NodeList e(logits.size());
    for (std::size_t i = 0; i < logits.size(); ++i)
        e[i] = exp(add(logits[i], shift));
    NodeId z = constant(0.0);
    for (NodeId ei : e)
        z = add(z, ei);
    NodeList out(e.size());
    for (std::size_t i = 0; i < e.size(); ++i)
        out[i] = div(e[i], z);
    return out;
}

// Centres x on its mean and divides by the population standard deviation (dividing by n, with 1e-5
// under the root). It then applies scales gains[offset .. offset + n - 1] and biases gains[offset
// + n .. offset + 2n - 1], each index checked.
NodeList Tape::layer_norm(std::span<const NodeId> gains, std::uint64_t offset, std::span<const NodeId> x) {
    const std::uint64_t n = x.size();
    const NodeId k = constant(1.0 / static_cast<double>(n));
    NodeId mean = constant(0.0);
    for (NodeId xi : x)
        mean = add(mean, mul(xi, k));
    NodeId variance = constant(0.0);
    for (NodeId xi : x) {
        const NodeId d = add(xi, minus_one_times(mean));
        variance = add(variance, mul(mul(d, d), k));
    }
    const NodeId sigma = sqrt(add(variance, constant(1e-5)));
    NodeList out(n);
    for (std::uint64_t j = 0; j < n; ++j) {
        const NodeId centred = add(x[j], minus_one_times(mean));
        const NodeId scaled = mul(div(centred, sigma), gains[checked(offset + j, gains.size())]);
        out[j] = add(scaled, gains[checked(offset + n + j, gains.size())]);
    }
    return out;
}

// Takes x by value and maxes each entry against a fresh zero constant; by larger, a NaN entry
// becomes 0.
NodeList Tape::relu(NodeList x) {
    for (NodeId& xi : x)
        xi = max(xi, constant(0.0));
    return x;
}

// Outside training, x comes back with nothing recorded. A dropped unit becomes a new constant 0,
// and a kept one is scaled by 1 / (1 - rate), which is 1.25 at rate 0.2.
NodeId Tape::dropout(NodeId x, std::uint64_t seed, std::uint64_t counter, bool training, double rate) {
    if (!training) return x;
    if (!dropout_keeps(seed, counter, rate)) return constant(0.0);
    return mul(x, constant(1.0 / (1.0 - rate)));
}

// Adds row[column] / count to acc for each row; count comes from the caller, not from rows.size().
NodeId Tape::column_mean(NodeId acc, const RowList& rows, std::uint64_t column, double count) {
    for (const NodeList& row : rows) {
        const NodeId share = constant(1.0 / count);
        acc = add(acc, mul(row[checked(column, row.size())], share));
    }
    return acc;
}

// Adds (row[column] - mean)² / count per row onto acc, with the same caller-given count.
NodeId Tape::column_variance(NodeId acc, const RowList& rows, std::uint64_t column, NodeId mean,
                             double count) {
    for (const NodeList& row : rows) {
        const NodeId d = add(row[checked(column, row.size())], minus_one_times(mean));
        const NodeId square = mul(d, d);
        acc = add(acc, mul(square, constant(1.0 / count)));
    }
    return acc;
}

// Builds the summaries normalized_linear_attention reads, with k̂ the normalised keys: rows,
// sums[q] = Σ_r k̂_r[q] and products[q][i] = Σ_r k̂_r[q] v_r[i]. The width d is the first key's,
// values pair with keys up to the shorter list, and no keys give d = 0 with empty summaries.
NormalizedDotScores Tape::normalized_dot_scores(const RowList& keys, const RowList& values) {
    RowList normalized(keys.size());
    for (std::size_t r = 0; r < keys.size(); ++r)
        normalized[r] = l2_normalize(keys[r]);
    const std::uint64_t d = normalized.empty() ? 0 : normalized[0].size();
    NormalizedDotScores out;
    out.rows = keys.size();
    out.sums.resize(d);
    for (std::uint64_t q = 0; q < d; ++q) {
        NodeId acc = constant(0.0);
        for (const NodeList& row : normalized)
            acc = add(acc, row[checked(q, row.size())]);
        out.sums[q] = acc;
    }
    const std::size_t pairs = std::min(keys.size(), values.size());
    out.products.assign(d, NodeList(d));
    for (std::uint64_t q = 0; q < d; ++q)
        for (std::uint64_t i = 0; i < d; ++i) {
            NodeId acc = constant(0.0);
            for (std::size_t r = 0; r < pairs; ++r)
                acc = add(acc, mul(normalized[r][checked(q, normalized[r].size())],
                                   values[r][checked(i, values[r].size())]));
            out.products[q][i] = acc;
        }
    return out;
}

NodeList Tape::stop_gradient_all(std::span<const NodeId> x) {
    NodeList out(x.size());
    for (std::size_t i = 0; i < x.size(); ++i)
        out[i] = stop_gradient(x[i]);
    return out;
}

NodeList Tape::relu_all(std::span<const NodeId> x) {
    NodeList out(x.begin(), x.end());
    relu_all_in_place(out);
    return out;
}

void Tape::relu_all_in_place(NodeList& x) {
    for (NodeId& xi : x) {
        const NodeId zero = constant(0.0);
        xi = max(xi, zero);
    }
}

NodeList Tape::add_elementwise(std::span<const NodeId> a, std::span<const NodeId> b) {
    // Entries pair up to the shorter of the two lengths.
    NodeList out(std::min(a.size(), b.size()));
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = add(a[i], b[i]);
    return out;
}

// Adds rows lo .. hi - 1 of both lists pairwise, each index checked.
RowList Tape::add_rows(const RowList& a, const RowList& b, std::uint64_t lo, std::uint64_t hi) {
    if (lo > hi) tape_fault("row range start beyond its end");
    RowList out(hi - lo);
    for (std::uint64_t i = lo; i < hi; ++i)
        out[i - lo] = add_elementwise(a[checked(i, a.size())], b[checked(i, b.size())]);
    return out;
}

RowList Tape::add_selected_rows(const std::vector<RowList>& a, const std::vector<RowList>& b, std::uint64_t j,
                                std::uint64_t lo, std::uint64_t hi) {
    return add_rows(a[checked(j, a.size())], b[checked(j, b.size())], lo, hi);
}

// Passes each row through dilated_conv1d with k = s = w, i.e. a w × w matrix plus bias from a
// block of w × (w + 1) entries at o.
RowList Tape::dense_rows(std::span<const NodeId> p, std::uint64_t o, std::uint64_t w, const RowList& rows) {
    RowList out(rows.size());
    for (std::size_t r = 0; r < rows.size(); ++r)
        out[r] = dilated_conv1d(p, o, w, w, rows[r], 0, w);
    return out;
}

// Unlike the other ranges here, hi is inclusive: the result holds hi - lo + 1 rows, and lo > hi
// gives none.
RowList Tape::dense_window_rows(std::span<const NodeId> p, std::uint64_t o, std::uint64_t w,
                                const std::vector<RowList>& r, std::uint64_t j, std::uint64_t lo,
                                std::uint64_t hi) {
    if (lo > hi) return {};
    RowList out(hi - lo + 1);
    for (std::uint64_t i = lo; i <= hi; ++i) {
        const RowList& rows = r[checked(i, r.size())];
        out[i - lo] = dilated_conv1d(p, o, w, w, rows[checked(j, rows.size())], 0, w);
    }
    return out;
}

// Output row i reads weights p[o + i(n + 1)] .. p[o + i(n + 1) + n - 1] and its bias at p[o + i(n
// + 1) + n] against the first n entries of x[s]. Example: n = 2, o = 0: row 1 uses entries 3 and
// 4, with the bias at 5.
NodeList Tape::dense_row_major(std::span<const NodeId> p, std::uint64_t o, std::uint64_t n, const RowList& x,
                               std::uint64_t s, std::uint64_t start, std::uint64_t end) {
    if (start > end) tape_fault("slice start beyond its end");
    const NodeList& in = x[checked(s, x.size())];
    if (in.size() < n) tape_fault("row-major layer input shorter than its width");
    // o + i * (n + 1) + n must not wrap before it is checked against p.
    const auto at = [&](std::uint64_t i, std::uint64_t k) {
        const unsigned __int128 q =
            static_cast<unsigned __int128>(i) * (static_cast<unsigned __int128>(n) + 1) + o + k;
        if (q >= p.size()) tape_fault("row-major layer index outside the node list");
        return p[static_cast<std::size_t>(q)];
    };
    NodeList out(end - start);
    for (std::uint64_t i = start; i < end; ++i) {
        NodeId acc = at(i, n);
        for (std::uint64_t k = 0; k < n; ++k)
            acc = add(acc, mul(at(i, k), in[k]));
        out[i - start] = acc;
    }
    return out;
}

namespace {

std::span<const NodeId> slice_of(std::span<const NodeId> row, std::uint64_t lo, std::uint64_t hi) {
    if (lo > hi) tape_fault("slice start beyond its end");
    if (hi > row.size()) tape_fault("slice end beyond its row");
    return row.subspan(lo, hi - lo);
}

} // namespace

NodeList Tape::slice_dot_scores(std::span<const NodeId> q, std::uint64_t lo, std::uint64_t hi,
                                const RowList& keys) {
    const auto query = slice_of(q, lo, hi);
    NodeList out(keys.size());
    for (std::size_t r = 0; r < keys.size(); ++r)
        out[r] = dot(query, slice_of(keys[r], lo, hi));
    return out;
}

NodeList Tape::biased_slice_dot_scores(std::span<const NodeId> q, std::uint64_t lo, std::uint64_t hi,
                                       const std::vector<BiasedKey>& records) {
    const auto query = slice_of(q, lo, hi);
    NodeList out(records.size());
    for (std::size_t r = 0; r < records.size(); ++r) {
        const NodeId score = dot(query, slice_of(records[r].key, lo, hi));
        out[r] = add(score, records[r].bias);
    }
    return out;
}

// The hop count from u to j, capped at cap, picks the bias p[base + step]. The check below tests
// base + step against the list size without forming a sum that could wrap.
NodeList Tape::distance_biased_dot_scores(std::span<const NodeId> q, std::uint64_t lo, std::uint64_t hi,
                                          const RowList& keys,
                                          const std::vector<std::vector<std::uint64_t>>& dist,
                                          std::uint64_t u, std::uint64_t cap, std::span<const NodeId> p,
                                          std::uint64_t base, std::uint64_t start, std::uint64_t end) {
    if (start > end) tape_fault("slice start beyond its end");
    const auto query = slice_of(q, lo, hi);
    const std::vector<std::uint64_t>& row = dist[checked(u, dist.size())];
    NodeList out(end - start);
    for (std::uint64_t j = start; j < end; ++j) {
        const NodeId score = dot(query, slice_of(keys[checked(j, keys.size())], lo, hi));
        const std::uint64_t step = std::min(row[checked(j, row.size())], cap);
        if (step > p.size() || base >= p.size() - step) tape_fault("distance bias outside the node list");
        out[j - start] = add(score, p[base + step]);
    }
    return out;
}

// Computes out[i - start] = Σ_k w[k] · rows[k][i] over as many terms as the shorter of w and rows.
NodeList Tape::weighted_sum_rows(std::span<const NodeId> w, const RowList& rows, std::uint64_t start,
                                 std::uint64_t end) {
    if (start > end) tape_fault("slice start beyond its end");
    const std::size_t terms = std::min(w.size(), rows.size());
    NodeList out(end - start);
    for (std::uint64_t i = start; i < end; ++i) {
        NodeId acc = constant(0.0);
        for (std::size_t k = 0; k < terms; ++k)
            acc = add(acc, mul(w[k], rows[k][checked(i, rows[k].size())]));
        out[i - start] = acc;
    }
    return out;
}

// Head h's summaries cover its head_slice columns of a and b.
std::vector<NormalizedDotScores> Tape::head_normalized_scores(std::uint64_t d, std::uint64_t heads,
                                                              const RowList& a, const RowList& b,
                                                              std::uint64_t start, std::uint64_t end) {
    if (start > end) tape_fault("slice start beyond its end");
    std::vector<NormalizedDotScores> out(end - start);
    for (std::uint64_t h = start; h < end; ++h) {
        const auto [lo, hi] = head_slice(h, d, heads);
        out[h - start] = normalized_dot_scores(slice_rows(a, lo, hi), slice_rows(b, lo, hi));
    }
    return out;
}

// Constants (t + 1) / steps, so with steps 4, t = 3 gives 1.0.
NodeList Tape::position_fractions(std::uint64_t start, std::uint64_t end, std::uint64_t steps) {
    if (start > end) tape_fault("slice start beyond its end");
    NodeList out(end - start);
    for (std::uint64_t t = start; t < end; ++t)
        out[t - start] = constant(static_cast<double>(t + 1) / static_cast<double>(steps));
    return out;
}

// Sines at s = t + 1 + origin over two periods, each raised to at least 1; a period of 1 puts
// every s at a whole multiple of 2π.
std::vector<NodePair> Tape::periodic_sine_pairs(std::uint64_t origin, std::uint64_t first_period,
                                                std::uint64_t second_period, std::uint64_t start,
                                                std::uint64_t end) {
    if (start > end) tape_fault("slice start beyond its end");
    constexpr double kTwoPi = 6.283185307179586;
    const double p1 = static_cast<double>(std::max<std::uint64_t>(first_period, 1));
    const double p2 = static_cast<double>(std::max<std::uint64_t>(second_period, 1));
    std::vector<NodePair> out(end - start);
    for (std::uint64_t t = start; t < end; ++t) {
        const double s = static_cast<double>(t + 1 + origin);
        const NodeId first = constant(std::sin(s * kTwoPi / p1));
        const NodeId second = constant(std::sin(s * kTwoPi / p2));
        out[t - start] = {first, second};
    }
    return out;
}

// Divides each degree by the node count, taken as at least 1.
std::vector<NodePair> Tape::degree_feature_pairs(std::span<const double> in_degrees,
                                                 std::span<const double> out_degrees, std::uint64_t nodes,
                                                 std::uint64_t start, std::uint64_t end) {
    if (start > end) tape_fault("slice start beyond its end");
    const double scale = static_cast<double>(std::max<std::uint64_t>(nodes, 1));
    std::vector<NodePair> out(end - start);
    for (std::uint64_t i = start; i < end; ++i) {
        const NodeId in = constant(in_degrees[checked(i, in_degrees.size())] / scale);
        const NodeId out_node = constant(out_degrees[checked(i, out_degrees.size())] / scale);
        out[i - start] = {in, out_node};
    }
    return out;
}

// Seeds the output's adjoint with 1 and visits each node last to first, adding its adjoint times
// the local derivative to its operands. Constants and stop-gradient copies pass nothing on, which
// is how stop_gradient cuts a path.
std::vector<double> Tape::backward(NodeId output, std::uint64_t parameter_count) const {
    if (graph_only_) tape_fault("a graph-only tape holds no values to sweep");
    checked(output, nodes_.size());
    std::vector<double> adjoint;
    adjoint.reserve(nodes_.size());
    for (std::size_t at = 0; at < nodes_.size(); at += kInterruptWork) {
        if (at != 0) check_interrupt(); // gigabytes of zeros take a while to fault in
        adjoint.resize(std::min<std::size_t>(nodes_.size(), at + kInterruptWork), 0.0);
    }
    std::vector<double> gradient(parameter_count, 0.0);
    adjoint[output] = 1.0;
    for (std::size_t i = nodes_.size(); i-- > 0;) {
        if ((i & 0xFFFF) == 0xFFFF) check_interrupt();
        const TapeNode& node = nodes_[i];
        const double c = adjoint[i];
        switch (static_cast<TapeOp>(node.op)) {
        case TapeOp::Constant:
        case TapeOp::StopGradient:
            break;
        case TapeOp::Parameter:
            // Every recorded use of a slot adds here, so a parameter read several times sums its
            // contributions; the slot must lie below parameter_count.
            gradient[checked(node.a, parameter_count)] += c;
            break;
        case TapeOp::Add:
            adjoint[node.a] += c;
            adjoint[node.b] += c;
            break;
        case TapeOp::Mul:
            adjoint[node.a] += c * nodes_[node.b].value;
            adjoint[node.b] += c * nodes_[node.a].value;
            break;
        case TapeOp::Div: {
            // Uses the floored divisor, matching the forward value.
            const double d = larger(nodes_[node.b].value, kDivisorFloor);
            adjoint[node.a] += c / d;
            adjoint[node.b] -= c * nodes_[node.a].value / (d * d);
            break;
        }
        case TapeOp::Tanh:
            adjoint[node.a] += c * (1.0 - node.value * node.value);
            break;
        case TapeOp::Exp:
            adjoint[node.a] += c * node.value;
            break;
        case TapeOp::Sqrt:
            // The derivative 1 / (2√x) uses the recorded root, again floored.
            adjoint[node.a] += c / (2.0 * larger(node.value, kDivisorFloor));
            break;
        case TapeOp::Sin:
            adjoint[node.a] += c * std::cos(nodes_[node.a].value);
            break;
        case TapeOp::Sigmoid:
            adjoint[node.a] += (c * node.value) * (1.0 - node.value);
            break;
        case TapeOp::Max:
            // A tie sends the whole adjoint to a; only one operand ever receives it.
            if (nodes_[node.a].value >= nodes_[node.b].value)
                adjoint[node.a] += c;
            else
                adjoint[node.b] += c;
            break;
        default:
            tape_fault("unknown op code " + std::to_string(node.op));
        }
    }
    return gradient;
}

// Copies columns lo .. hi - 1 of every row; a row shorter than hi faults.
RowList slice_rows(const RowList& rows, std::uint64_t lo, std::uint64_t hi) {
    if (lo > hi) tape_fault("slice start beyond its end");
    RowList out(rows.size());
    for (std::size_t r = 0; r < rows.size(); ++r) {
        if (hi > rows[r].size()) tape_fault("slice end beyond its row");
        out[r].assign(rows[r].begin() + static_cast<std::ptrdiff_t>(lo),
                      rows[r].begin() + static_cast<std::ptrdiff_t>(hi));
    }
    return out;
}

RowList select_row_entries(const std::vector<RowList>& rows, std::uint64_t j) {
    RowList out(rows.size());
    for (std::size_t r = 0; r < rows.size(); ++r)
        out[r] = rows[r][checked(j, rows[r].size())];
    return out;
}

// Head a's columns are floor(a·d / heads) .. floor((a + 1)·d / heads) - 1, so the heads partition
// [0, d) with widths differing by at most 1. Example: d = 10 over 3 heads gives [0, 3), [3, 6),
// [6, 10).
std::array<std::uint64_t, 2> head_slice(std::uint64_t a, std::uint64_t d, std::uint64_t heads) {
    if (heads == 0) tape_fault("attention with zero heads");
    // a * d cannot wrap for the widths a parameter vector can hold; 128 bits keep the formula exact anyway.
    const auto bound = [&](std::uint64_t k) {
        return static_cast<std::uint64_t>(static_cast<unsigned __int128>(k) * d / heads);
    };
    return {bound(a), bound(a + 1)};
}

// Node i's out-degree is offsets[i + 1] - offsets[i], with both offsets checked.
std::vector<double> out_degrees(std::span<const std::uint64_t> offsets, std::uint64_t start,
                                std::uint64_t end) {
    if (start > end) tape_fault("slice start beyond its end");
    std::vector<double> out(end - start);
    for (std::uint64_t i = start; i < end; ++i) {
        const std::uint64_t lo = offsets[checked(i, offsets.size())];
        const std::uint64_t hi = offsets[checked(i + 1, offsets.size())];
        out[i - start] = static_cast<double>(hi - lo);
    }
    return out;
}

} // namespace zandrel::st
