// Times dense_layer of 100k x 64 rows by a 64 x 64 layer on "metal" (the software device), on "cpu" and, when
// a WebGPU device is found (ZANDREL_WGPU_NATIVE_LIBRARY names its library), on "webgpu".
// Usage: bench_dense_layer [data.f32]  -- the file holds x (100000 x 64), w (64 x 64) and b (64) as raw
// float32; without it the data are drawn here. bench_dense_layer.py builds this, writes the data and compares
// with NumPy.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "accelerator/kernels.h"

using namespace zandrel::accelerator;

int main(int argc, char** argv) {
    const size_t rows = 100000, width = 64, outs = 64;
    std::vector<float> x(rows * width), w(width * outs), b(outs);
    if (argc > 1) {
        std::FILE* file = std::fopen(argv[1], "rb");
        if (file == nullptr || std::fread(x.data(), 4, x.size(), file) != x.size() ||
            std::fread(w.data(), 4, w.size(), file) != w.size() ||
            std::fread(b.data(), 4, b.size(), file) != b.size()) {
            std::fprintf(stderr, "cannot read %s\n", argv[1]);
            return 1;
        }
        std::fclose(file);
    } else {
        std::mt19937 rng(1);
        std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
        for (float& v : x)
            v = dist(rng);
        for (float& v : w)
            v = dist(rng);
        for (float& v : b)
            v = dist(rng);
    }
    const auto features = RowSet<float>::rectangular(x, rows, width);
    for (const char* name : {"metal", "cpu", "webgpu"}) {
        const std::vector<std::string> available = available_backends();
        if (std::find(available.begin(), available.end(), name) == available.end()) continue;
        const BackendSelection selection = select_backend(name);
        double best = 1e30;
        for (int repeat = 0; repeat < 25; ++repeat) {
            const auto start = std::chrono::steady_clock::now();
            const std::vector<float> out = dense_layer(selection, features, w, b);
            const double ms =
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
            best = std::min(best, ms);
        }
        std::printf("%s %.3f\n", name, best);
    }
    return 0;
}
