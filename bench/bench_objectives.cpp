// Fit and predict driver of the classifier and ranker benchmarks: reads float64 train rows, targets, test
// rows (and, for the ranker, uint64 query group sizes) from one file, fits on the CPU with histogram splits,
// writes the test predictions (probabilities of class 1, or ranking scores) next to the data and prints the
// times.
#include "core/booster/fit/classifier_fit.h"
#include "core/booster/fit/ranker_fit.h"
#include "core/data/matrix.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

using namespace zandrel::core;

// Reads exactly v.size() elements as raw bytes and reports the stream state afterwards. A short
// file makes it false, and an empty vector reads nothing and passes.
template <class T> bool read_into(std::ifstream& in, std::vector<T>& v) {
    in.read(reinterpret_cast<char*>(v.data()), static_cast<std::streamsize>(v.size() * sizeof(T)));
    return static_cast<bool>(in);
}

int main(int argc, char** argv) {
    if (argc != 11) {
        std::fprintf(
            stderr,
            "usage: binary|lambdarank data out rows cols test_rows groups trees depth learning_rate\n");
        return 2;
    }
    const std::string mode = argv[1];
    const std::size_t rows = std::stoul(argv[4]), cols = std::stoul(argv[5]), test_rows = std::stoul(argv[6]);
    // Group sizes are read in both modes, but only the ranker uses them, so a binary run can pass
    // 0 groups.
    const std::size_t groups = std::stoul(argv[7]);
    std::vector<double> x(rows * cols), y(rows), test(test_rows * cols);
    std::vector<std::uint64_t> sizes(groups);
    std::ifstream in(argv[2], std::ios::binary);
    // The sections are read in file order: training rows, targets, test rows, then group sizes.
    // The || chain stops at the first short read.
    if (!read_into(in, x) || !read_into(in, y) || !read_into(in, test) || !read_into(in, sizes)) {
        std::fprintf(stderr, "short data file\n");
        return 2;
    }
    const std::uint64_t trees = std::stoul(argv[8]), depth = std::stoul(argv[9]);
    const double rate = std::stod(argv[10]);
    // Both objectives use the same single splitter: axis histograms with 255 bins.
    const std::vector<SplitterKind> splitters = {SplitterKind::axis_histogram(255)};
    // x and test are moved into the matrices and must not be read afterwards.
    const FeatureMatrix matrix = FeatureMatrix::from_flat(rows, cols, std::move(x));
    const FeatureMatrix test_matrix = FeatureMatrix::from_flat(test_rows, cols, std::move(test));

    std::vector<double> out;
    double fit_s = 0.0, predict_s = 0.0;
    // Any mode text other than "binary" takes the ranker branch.
    if (mode == "binary") {
        ClassifierConfig c;
        c.n_estimators = trees;
        c.learning_rate = rate;
        c.max_depth = depth;
        c.min_samples_leaf = 20;
        c.linear_lambda_l2 = 1.0;
        c.splitters = splitters;
        c.objective = ClassificationObjective::BinaryLogLoss;
        c.class_count = 2;
        const auto t0 = std::chrono::steady_clock::now();
        const ClassifierModel model =
            fit_classifier(select_classifier_fit_backend(c, "cpu"), matrix, y, std::nullopt);
        const auto t1 = std::chrono::steady_clock::now();
        // Probabilities come two per row, in class order, so class 1 of test row i is at 2i+1. Row
        // 3, for example, reads p[7].
        const std::vector<double> p = model.predict_proba(test_matrix);
        const auto t2 = std::chrono::steady_clock::now();
        for (std::size_t i = 0; i < test_rows; ++i)
            out.push_back(p[2 * i + 1]);
        // Fit time runs from t0 to t1, and predict time runs from t1 to t2, which includes the
        // predict_proba call but not the copy loop.
        fit_s = std::chrono::duration<double>(t1 - t0).count();
        predict_s = std::chrono::duration<double>(t2 - t1).count();
    } else {
        RankerConfig c;
        c.n_estimators = trees;
        c.learning_rate = rate;
        c.max_depth = depth;
        c.min_samples_leaf = 20;
        c.linear_lambda_l2 = 1.0;
        c.splitters = splitters;
        c.objective = RankingObjective::LambdaRank;
        const auto t0 = std::chrono::steady_clock::now();
        const RankerModel model =
            fit_ranker(select_ranker_fit_backend(c, "cpu"), matrix, y, sizes, std::nullopt);
        const auto t1 = std::chrono::steady_clock::now();
        // The ranker gives one score per test row, so out takes it directly without any index
        // arithmetic.
        out = model.predict(test_matrix);
        const auto t2 = std::chrono::steady_clock::now();
        fit_s = std::chrono::duration<double>(t1 - t0).count();
        predict_s = std::chrono::duration<double>(t2 - t1).count();
    }
    // The output is raw float64 with no header: test_rows values in both modes.
    std::ofstream(argv[3], std::ios::binary)
        .write(reinterpret_cast<const char*>(out.data()),
               static_cast<std::streamsize>(out.size() * sizeof(double)));
    std::printf("fit_s %.6f\npredict_s %.6f\n", fit_s, predict_s);
    return 0;
}
