// Histogram split search in isolation: node histograms accumulated over row sets of several sizes and the
// per-feature threshold scan of one histogram, on uniform columns (friedman1-like), one thread. Prints the
// best of many runs as nanoseconds per row and feature (accumulation) and per bin (scan), the figures to
// compare when changing either loop.
#include "core/booster/fit/fit_context.h"
#include "core/data/matrix.h"
#include "core/tree/builder/histogram.h"

#include <tbb/task_arena.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

using namespace zandrel::core;

namespace {

// Returns the smallest wall time across the runs. With runs of zero or fewer, it returns the 1e30
// starting value.
template <typename F> double best_seconds(int runs, F&& f) {
    double best = 1e30;
    for (int i = 0; i < runs; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        f();
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    return best;
}

} // namespace

int main(int argc, char** argv) {
    const std::size_t rows = argc > 1 ? std::stoul(argv[1]) : 100000;
    const std::size_t cols = argc > 2 ? std::stoul(argv[2]) : 50;
    // Arguments, in order: row count, column count and thread count. Defaults apply when trailing
    // arguments are absent.
    const int threads = argc > 3 ? std::stoi(argv[3]) : 1;
    std::mt19937_64 rng(1);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::normal_distribution<double> noise;
    std::vector<double> x(rows * cols), y(rows), w(rows, 1.0);
    for (double& v : x)
        v = unit(rng);
    for (std::size_t r = 0; r < rows; ++r)
        y[r] = 10.0 * x[r * cols] + 5.0 * x[r * cols + 1] + noise(rng);
    const FeatureMatrix matrix = FeatureMatrix::from_flat(rows, cols, std::move(x));
    // Work inside execute runs on this arena, so TBB parallelism there is limited to the requested
    // thread count.
    tbb::task_arena arena(threads);
    arena.execute([&] {
        for (std::uint64_t bins : {64u, 255u, 512u}) {
            const std::vector<SplitterKind> splitters = {SplitterKind::axis_histogram(bins)};
            // The bin count belongs to the splitter, so the context is rebuilt for each bin
            // setting.
            const FitContext context = FitContext::build(matrix, splitters);
            std::printf("%llu bins\n", static_cast<unsigned long long>(bins));
            // One slot per bin and feature: for example 255 bins and 50 columns make 12750 slots.
            Histogram histogram(bins * cols);
            for (std::size_t share : {1u, 4u, 32u, 256u}) {
                std::vector<std::size_t> node;
                // Each row is kept with chance about 1/share, so share 1 keeps every row. rng
                // continues its sequence from the data draws.
                for (std::size_t r = 0; r < rows; ++r)
                    if (rng() % share == 0) node.push_back(r);
                const int runs = share == 1 ? 9 : 40;
                const double accumulate = best_seconds(runs, [&] {
                    // The histogram is cleared inside the timed lambda, so each run accumulates
                    // from zero, and the clearing is counted in the time.
                    std::fill(histogram.begin(), histogram.end(), NodeStats{});
                    build_node_histogram(context, node, bins, y, w, histogram);
                });
                HistogramSearch search;
                search.bins = bins;
                search.min_samples_leaf = 20;
                // The scan reads the histogram left by the last accumulation run of this node
                // size.
                const double scan =
                    best_seconds(runs, [&] { score_histogram_features(context, histogram, search); });
                // Worked example: 100000 rows by 50 columns, accumulated in 0.05 s, gives 0.05e9 /
                // 5e6 = 10 ns per row and feature.
                std::printf(
                    "  %7zu node rows: accumulate %.2f ns per row and feature, scan %.2f ns per bin\n",
                    node.size(), accumulate * 1e9 / static_cast<double>(node.size() * cols),
                    scan * 1e9 / static_cast<double>(bins * cols));
            }
        }
    });
    return 0;
}
