// Times ordinary kriging with every observation as a neighbour on data written by bench_kriging.py.
// Usage: kriging_bench <observations.f64> <targets.f64> <estimates.f64 out> <range> <nugget>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <vector>

#include "core/utilities/kriging_neighbors.h"

using namespace zandrel::core;

// Opens the file at its end so tellg gives its byte size. Bytes beyond a whole number of doubles
// are dropped.
static std::vector<double> read_doubles(const char* path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    const auto bytes = static_cast<std::size_t>(in.tellg());
    std::vector<double> values(bytes / sizeof(double));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(values.data()),
            static_cast<std::streamsize>(values.size() * sizeof(double)));
    return values;
}

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: kriging_bench observations targets estimates range nugget\n");
        return 2;
    }
    const auto raw_obs = read_doubles(argv[1]);
    const auto raw_targets = read_doubles(argv[2]);
    // Three consecutive doubles form one observation, filled in field order. Leftover values that
    // don't fill a triple are ignored.
    std::vector<KrigingObservation> observations(raw_obs.size() / 3);
    for (std::size_t i = 0; i < observations.size(); ++i)
        observations[i] = {raw_obs[3 * i], raw_obs[3 * i + 1], raw_obs[3 * i + 2]};
    // Each target point takes two consecutive doubles.
    std::vector<KrigingPoint> targets(raw_targets.size() / 2);
    for (std::size_t i = 0; i < targets.size(); ++i)
        targets[i] = {raw_targets[2 * i], raw_targets[2 * i + 1]};
    // atof turns text that isn't a number into 0.
    const KrigingConfig config = variogram_config_with_defaults(std::atof(argv[4]), std::atof(argv[5]));

    // Only the prediction call is timed; reading and conversion before it, and writing after it,
    // are excluded.
    const auto start = std::chrono::steady_clock::now();
    const auto predictions = ordinary_kriging_predict_many(observations, targets, config, "cpu");
    const auto stop = std::chrono::steady_clock::now();

    // The output interleaves two doubles per target: estimate first, then variance.
    std::vector<double> out(2 * predictions.size());
    for (std::size_t i = 0; i < predictions.size(); ++i) {
        out[2 * i] = predictions[i].estimate;
        out[2 * i + 1] = predictions[i].variance;
    }
    std::ofstream(argv[3], std::ios::binary)
        .write(reinterpret_cast<const char*>(out.data()),
               static_cast<std::streamsize>(out.size() * sizeof(double)));
    std::printf("%.6f\n", std::chrono::duration<double>(stop - start).count());
    return 0;
}
