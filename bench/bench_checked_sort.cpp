// The checked stable sort beside std::stable_sort on the inputs the library sorts: residual doubles in total
// order, row indices by coordinates, few distinct keys, and input already (or reversed) in order. Prints the
// median of interleaved runs of each and their ratio.
//   cmake --build build --target bench_checked_sort && build/bench_checked_sort [n]
#include "base/checked_sort.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <numeric>
#include <random>
#include <string>
#include <vector>

namespace {

// Reinterprets the double's bits as a signed integer. For a negative value the sign bit gives an
// all-ones mask, which is shifted down to 0x7FF…F, so the XOR flips every bit but the sign.
// Negatives then order in reverse magnitude below all positives, and -0.0 sorts just before +0.0.
std::int64_t total_order_key(double x) {
    const auto bits = std::bit_cast<std::int64_t>(x);
    return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}

// Each run times the plain sort and then the checked sort back to back, so drift over time affects
// both sides alike.
template <class T, class Less> void compare(const char* name, const std::vector<T>& input, Less less) {
    std::vector<double> plain, checked;
    for (int run = 0; run < 5; ++run) {
        for (const bool use_checked : {false, true}) {
            // The copy is made before the clock starts, so only the sort is timed and every run
            // starts from the same unsorted input.
            std::vector<T> v = input;
            const auto start = std::chrono::steady_clock::now();
            if (use_checked)
                zandrel::checked_stable_sort(v, less);
            else
                std::stable_sort(v.begin(), v.end(), less);
            const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            (use_checked ? checked : plain).push_back(s);
        }
    }
    // Each list holds five timings, so after sorting, index 2 is the median.
    std::sort(plain.begin(), plain.end());
    std::sort(checked.begin(), checked.end());
    std::printf("%-34s std %8.3f s   checked %8.3f s   ratio %.3f\n", name, plain[2], checked[2],
                checked[2] / plain[2]);
}

} // namespace

int main(int argc, char** argv) {
    const std::size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 20'000'000;
    std::mt19937_64 gen(7);
    std::normal_distribution<double> normal;
    std::vector<double> residuals(n);
    for (double& r : residuals)
        r = std::abs(normal(gen));
    const auto total_less = [](double a, double b) { return total_order_key(a) < total_order_key(b); };
    compare("residuals, random", residuals, total_less);
    std::vector<double> sorted = residuals;
    // Presorting with operator< gives input that is already ordered under total_less, because no
    // value here is negative or NaN.
    std::sort(sorted.begin(), sorted.end());
    compare("residuals, sorted", sorted, total_less);
    std::vector<double> reversed(sorted.rbegin(), sorted.rend());
    compare("residuals, reversed", reversed, total_less);

    std::vector<double> x(n), y(n);
    std::uniform_int_distribution<int> grid(0, 999);
    for (std::size_t i = 0; i < n; ++i) {
        // x takes only 1000 distinct values (0.0 to 499.5 in steps of 0.5), so ties on x are
        // common and the comparator often falls through to y.
        x[i] = grid(gen) * 0.5;
        y[i] = normal(gen);
    }
    std::vector<std::uint64_t> order(n);
    // The indices are sorted rather than the coordinates. The comparator looks up x and y through
    // them.
    std::iota(order.begin(), order.end(), 0);
    compare("row order by (x, y), x on a grid", order, [&](std::uint64_t a, std::uint64_t b) {
        const std::int64_t xa = total_order_key(x[a]), xb = total_order_key(x[b]);
        if (xa != xb) return xa < xb;
        return total_order_key(y[a]) < total_order_key(y[b]);
    });

    std::vector<std::pair<int, std::uint32_t>> ties(n);
    std::uniform_int_distribution<int> few(0, 15);
    for (std::size_t i = 0; i < n; ++i)
        ties[i] = {few(gen), static_cast<std::uint32_t>(i)};
    compare("pairs with 16 distinct keys", ties, [](const auto& a, const auto& b) { return a.first < b.first; });

    std::vector<std::string> texts(n / 10);
    // Only 100000 suffixes are possible, so once n / 10 exceeds that, duplicate strings are
    // certain.
    for (std::size_t i = 0; i < texts.size(); ++i)
        texts[i] = "series-" + std::to_string(gen() % 100'000);
    compare("texts (n / 10)", texts, std::less<std::string>{});
}
