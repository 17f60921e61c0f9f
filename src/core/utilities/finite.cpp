#include "core/utilities/finite.h"

#include <cstdint>
#include <cstring>

namespace zandrel::core {

namespace {

constexpr std::uint64_t kExponent = 0x7ff0000000000000ull;
constexpr std::uint64_t kExponentStep = 0x0010000000000000ull;

// Adding one exponent step to the masked exponent carries into the sign bit exactly when the exponent is all
// ones (an infinity or a NaN). Only integer operations, on two-lane vectors that every x86-64 processor has.
using Lanes = std::uint64_t __attribute__((vector_size(16)));

bool chunk_finite(const double* values) noexcept {
    const Lanes exponent = {kExponent, kExponent}, step = {kExponentStep, kExponentStep};
    Lanes carry[4] = {};
    for (int i = 0; i < 256; i += 8)
        for (int k = 0; k < 4; ++k) {
            Lanes bits;
            std::memcpy(&bits, values + i + 2 * k, sizeof bits);
            carry[k] |= (bits & exponent) + step;
        }
    const Lanes all = carry[0] | carry[1] | carry[2] | carry[3];
    return ((all[0] | all[1]) >> 63) == 0;
}

} // namespace

bool all_finite(std::span<const double> values) noexcept {
    std::size_t i = 0;
    for (; i + 256 <= values.size(); i += 256)
        if (!chunk_finite(values.data() + i)) return false;
    std::uint64_t carry = 0;
    for (; i < values.size(); ++i) {
        std::uint64_t bits;
        std::memcpy(&bits, values.data() + i, sizeof bits);
        carry |= (bits & kExponent) + kExponentStep;
    }
    return (carry >> 63) == 0;
}

} // namespace zandrel::core
