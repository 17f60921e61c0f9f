#include "neural/forecasting/symmetric_solve.h"

#include <cmath>
#include <cstdint>
#include <limits>

#include "base/interrupt.h"
#include "neural/error.h"

namespace zandrel::neural {

std::vector<double> solve_symmetric(std::span<double> a, std::vector<double> b) {
    const std::size_t k = b.size();
    if (k != 0 && a.size() / k < k) throw invalid_argument("linear system must be square");
    const double tolerance = static_cast<double>(k) * std::numeric_limits<double>::epsilon();
    std::vector<double> d(k, 0.0);
    std::vector<char> dropped(k, 0);
    InterruptBudget budget;
    // Row i of the lower triangle first takes u_ij = L_ij d_j, then L_ij. Dropped columns are skipped in
    // every sum and leave zeros below them, which is solving without them.
    for (std::size_t i = 0; i < k; ++i) {
        budget.spend(i + 1);
        double* row = a.data() + i * k;
        for (std::size_t j = 0; j < i; ++j) {
            budget.spend(j + 1);
            const double* above = a.data() + j * k;
            double u = row[j];
            for (std::size_t m = 0; m < j; ++m)
                if (!dropped[m]) u -= row[m] * above[m];
            row[j] = u;
        }
        double pivot = row[i];
        for (std::size_t j = 0; j < i; ++j) {
            if (dropped[j]) {
                row[j] = 0.0;
                continue;
            }
            const double l = row[j] / d[j];
            pivot -= row[j] * l;
            row[j] = l;
        }
        d[i] = pivot;
        dropped[i] = !(std::isfinite(pivot) && pivot > 0.0 && pivot > tolerance * row[i]);
    }
    // L z = b, then D L' w = z.
    for (std::size_t i = 0; i < k; ++i) {
        budget.spend(i + 1);
        const double* row = a.data() + i * k;
        for (std::size_t m = 0; m < i; ++m)
            if (!dropped[m]) b[i] -= row[m] * b[m];
    }
    for (std::size_t i = k; i-- > 0;) {
        budget.spend(k - i);
        if (dropped[i]) {
            b[i] = 0.0;
            continue;
        }
        double w = b[i] / d[i];
        for (std::size_t m = i + 1; m < k; ++m)
            if (!dropped[m]) w -= a[m * k + i] * b[m];
        b[i] = w;
    }
    return b;
}

} // namespace zandrel::neural
