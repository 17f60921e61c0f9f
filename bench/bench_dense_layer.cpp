// Times dense_layer of 100k x 64 rows by a 64 x 64 layer on "metal" (the software device) and on "cpu".
// Build: see bench_dense_layer.py, which also times NumPy's float32 matmul on the same shape and prints the ratio.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <vector>

#include "accelerator/kernels.h"

using namespace zandrel::accelerator;

int main() {
    const size_t rows = 100000, width = 64, outs = 64;
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> x(rows * width), w(width * outs), b(outs);
    for (float& v : x) v = dist(rng);
    for (float& v : w) v = dist(rng);
    for (float& v : b) v = dist(rng);
    const auto features = RowSet<float>::rectangular(x, rows, width);
    for (const char* name : {"metal", "cpu"}) {
        const BackendSelection selection = select_backend(name);
        double best = 1e30;
        float sink = 0.0f;
        for (int repeat = 0; repeat < 15; ++repeat) {
            const auto start = std::chrono::steady_clock::now();
            const std::vector<float> out = dense_layer(selection, features, w, b);
            const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
            best = std::min(best, ms);
            sink += out[repeat];
        }
        std::printf("%s %.3f ms (checksum %g)\n", name, best, static_cast<double>(sink));
    }
    return 0;
}
