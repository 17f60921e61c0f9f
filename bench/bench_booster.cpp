// Fit and predict driver of the booster benchmarks: reads float64 train rows, targets and test rows from one
// file, fits a regressor with the given settings on the CPU, predicts the test rows through the flat
// ensemble a model holder keeps, writes the predictions next to the data and prints the two times.
#include "core/booster/fit/fit.h"
#include "core/data/matrix.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

using namespace zandrel::core;

int main(int argc, char** argv) {
    if (argc != 9) {
        std::fprintf(stderr, "usage: data out rows cols test_rows trees depth learning_rate\n");
        return 2;
    }
    const std::size_t rows = std::stoul(argv[3]), cols = std::stoul(argv[4]), test_rows = std::stoul(argv[5]);
    std::vector<double> x(rows * cols), y(rows), test(test_rows * cols);
    std::ifstream in(argv[1], std::ios::binary);
    in.read(reinterpret_cast<char*>(x.data()), static_cast<std::streamsize>(x.size() * sizeof(double)));
    in.read(reinterpret_cast<char*>(y.data()), static_cast<std::streamsize>(y.size() * sizeof(double)));
    in.read(reinterpret_cast<char*>(test.data()), static_cast<std::streamsize>(test.size() * sizeof(double)));
    if (!in) {
        std::fprintf(stderr, "short data file\n");
        return 2;
    }
    BoosterConfig config;
    config.n_estimators = std::stoul(argv[6]);
    config.max_depth = std::stoul(argv[7]);
    config.learning_rate = std::stod(argv[8]);
    const FeatureMatrix matrix = FeatureMatrix::from_flat(rows, cols, std::move(x));

    const auto t0 = std::chrono::steady_clock::now();
    const Model model = booster_fit(select_regressor_fit_backend(config, "cpu"), matrix, y, std::nullopt);
    const auto t1 = std::chrono::steady_clock::now();
    const FlatTreeEnsemble ensemble = *model.build_flat_trees();
    const auto t2 = std::chrono::steady_clock::now();
    const std::vector<double> p = predict_rows_parallel(ensemble, test_rows, cols, test);
    const auto t3 = std::chrono::steady_clock::now();

    std::ofstream(argv[2], std::ios::binary)
        .write(reinterpret_cast<const char*>(p.data()),
               static_cast<std::streamsize>(p.size() * sizeof(double)));
    std::printf("fit_s %.6f\npredict_s %.6f\n", std::chrono::duration<double>(t1 - t0).count(),
                std::chrono::duration<double>(t3 - t2).count());
    return 0;
}
