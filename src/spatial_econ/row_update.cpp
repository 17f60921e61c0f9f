// Built with vectorisation on (see CMakeLists.txt), with an AVX2 clone chosen at load time where the
// processor has it. AVX2 carries no fused multiply-add, so the clones agree bit for bit.
#include "spatial_econ/row_update.h"

namespace zandrel::econ {

__attribute__((target_clones("avx2", "default"))) void subtract_scaled_row(double* __restrict row,
                                                                           const double* __restrict top, double f,
                                                                           std::size_t count) noexcept {
    for (std::size_t k = 0; k < count; ++k)
        row[k] -= top[k] * f;
}

} // namespace zandrel::econ
