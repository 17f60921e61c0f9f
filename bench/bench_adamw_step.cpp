// Times 100 plain-mode graph transformer Adam steps on the CPU in 64-bit floats.
// Usage: bench_adamw_step data.f64 result.f64 -- data holds the parameters then the gradient (equal lengths,
// raw float64); the same gradient is applied at every step. Writes the final parameters to result.f64 and
// prints the best time of five runs in milliseconds. bench_adamw_step.py builds this and compares with PyTorch.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

#include "geo_st/transformer/training/graph_transformer_optimizer.h"

using namespace zandrel::st;

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    std::ifstream in(argv[1], std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t n = bytes.size() / sizeof(double) / 2;
    std::vector<double> initial(n), gradient(n);
    std::copy_n(reinterpret_cast<const double*>(bytes.data()), n, initial.data());
    std::copy_n(reinterpret_cast<const double*>(bytes.data()) + n, n, gradient.data());
    const ComputeBackendSelection cpu{"cpu", "cpu", {"cpu"}};
    double best = 1e300;
    TrainableGraphTransformerState state;
    for (int run = 0; run < 5; ++run) {
        state = TrainableGraphTransformerState{};
        state.parameters = initial;
        state.first_moment.assign(n, 0.0);
        state.second_moment.assign(n, 0.0);
        const auto start = std::chrono::steady_clock::now();
        for (int step = 0; step < 100; ++step)
            apply_optimizer_step(state, gradient, cpu, 0.001, 0.01);
        const std::chrono::duration<double, std::milli> elapsed = std::chrono::steady_clock::now() - start;
        best = std::min(best, elapsed.count());
    }
    std::ofstream out(argv[2], std::ios::binary);
    out.write(reinterpret_cast<const char*>(state.parameters.data()),
              static_cast<std::streamsize>(n * sizeof(double)));
    std::printf("%.3f\n", best);
    return 0;
}
