#include "core/data/matrix.h"
#include "core/tree/builder/node_orders.h"

#include <gtest/gtest.h>
#include <tbb/parallel_invoke.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <random>

namespace zandrel::core {
namespace {

using V = std::vector<double>;
using Rows = std::vector<std::size_t>;
using Tag = SplitterKind::Tag;

FitContext context_for(const FeatureMatrix& m, Tag tag) {
    const std::vector<SplitterKind> s = {SplitterKind::of(tag)};
    return FitContext::build(m, s);
}

// The node's rows of column j by value (-0 before +0), then row, worked out directly.
std::vector<std::uint32_t> expected_order(const FeatureMatrix& m, std::size_t j, const Rows& rows) {
    std::vector<std::uint32_t> out;
    for (std::size_t r : rows)
        out.push_back(static_cast<std::uint32_t>(r));
    std::sort(out.begin(), out.end(), [&](std::uint32_t a, std::uint32_t b) {
        const double va = m.at(a, j), vb = m.at(b, j);
        if (va != vb) return va < vb;
        if (std::signbit(va) != std::signbit(vb)) return std::signbit(va);
        return a < b;
    });
    return out;
}

// Columns: heavy ties; ties with -0 and +0 among them; distinct values; one constant. (Dense matrices hold
// finite values only.)
FeatureMatrix tied_matrix(std::size_t n) {
    std::mt19937_64 rng(11);
    std::uniform_real_distribution<double> u(0, 1);
    V x(n * 4);
    for (std::size_t i = 0; i < n; ++i) {
        x[i * 4] = static_cast<double>((i * 13) % 7);
        x[i * 4 + 1] = i % 6 == 1 ? (i % 4 == 1 ? -0.0 : 0.0) : static_cast<double>((i * 5) % 4) - 1;
        x[i * 4 + 2] = u(rng);
        x[i * 4 + 3] = 2.5;
    }
    return FeatureMatrix::from_flat(n, 4, x);
}

// Checks the node's views (ids, and values to the bit), splits the node by a per-depth rule with the left rows
// listed in an arbitrary order, and recurses, siblings side by side.
void check_subtree(NodeOrders& orders, const FeatureMatrix& m, const Rows& rows, const NodeSegments& seg,
                   std::size_t depth) {
    for (std::size_t j = 0; j < m.cols(); ++j) {
        const auto view = orders.view(j, seg);
        EXPECT_EQ(std::vector<std::uint32_t>(view.begin(), view.end()), expected_order(m, j, rows))
            << "column " << j << " depth " << depth << " rows " << rows.size();
        const auto values = orders.values(j, seg);
        ASSERT_EQ(values.size(), view.size());
        for (std::size_t i = 0; i < view.size(); ++i)
            ASSERT_EQ(std::bit_cast<std::uint64_t>(values[i]), std::bit_cast<std::uint64_t>(m.at(view[i], j)));
    }
    if (depth == 5 || rows.size() < 2) return;
    Rows left, right;
    for (std::size_t r : rows)
        (((r * 2654435761u) >> depth) % 3 == 0 ? left : right).push_back(r);
    std::reverse(left.begin(), left.end());
    const auto [ls, rs] = orders.split(seg, left, right);
    tbb::parallel_invoke([&] { check_subtree(orders, m, left, ls, depth + 1); },
                         [&] { check_subtree(orders, m, right, rs, depth + 1); });
}

TEST(NodeOrders, SplitSegmentsHoldTheFitOrderRestrictedToEachNode) {
    const std::size_t n = 500;
    const FeatureMatrix m = tied_matrix(n);
    const FitContext ctx = context_for(m, Tag::Axis);
    for (int threads : {1, 4}) {
        tbb::task_arena arena(threads);
        arena.execute([&] {
            auto orders = NodeOrders::make(ctx, m);
            ASSERT_TRUE(orders);
            Rows all(n);
            for (std::size_t i = 0; i < n; ++i)
                all[i] = i;
            check_subtree(*orders, m, all, orders->root(), 0);
        });
    }
}

TEST(NodeOrders, AbsentWithoutSortedRows) {
    const FeatureMatrix m = tied_matrix(50);
    EXPECT_FALSE(NodeOrders::make(context_for(m, Tag::AxisHistogram), m));
    // A context built for another matrix does not index this one.
    const FeatureMatrix other = tied_matrix(60);
    EXPECT_FALSE(NodeOrders::make(context_for(other, Tag::Axis), m));
}

} // namespace
} // namespace zandrel::core
