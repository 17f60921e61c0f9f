/*
 * Checks at compile time that Sig reads a Python-style signature text. It must find the receiver
 * marker ($self, $cls or none), the parameter count without the receiver, and how many parameters
 * have no default.
 */
#include "py/frame/signature.h"

#include <gtest/gtest.h>

#include <string_view>

namespace zandrel::py {
namespace {

// Signatures are read at compile time; these hold or the test does not build.
constexpr Sig<sizeof("fit($self, x, y, sample_weight=None)")> kFit{"fit($self, x, y, sample_weight=None)"};
static_assert(kFit.receiver == Receiver::Self && kFit.n_params == 3 && kFit.n_required == 2);
constexpr Sig<sizeof("load($cls, path)")> kLoad{"load($cls, path)"};
static_assert(kLoad.receiver == Receiver::Cls && kLoad.n_params == 1 && kLoad.n_required == 1);
constexpr Sig<sizeof("model_manifest_json()")> kNone{"model_manifest_json()"};
static_assert(kNone.receiver == Receiver::None && kNone.n_params == 0);
// The comma and quotes inside a quoted default, an exponent and a negative number must not split
// parameters: five in all, and only a is required.
constexpr Sig<sizeof("f(a, label=\"x, y\", z=1.0e-6, w=-3, flag=True)")> kDefaults{
    "f(a, label=\"x, y\", z=1.0e-6, w=-3, flag=True)"};
static_assert(kDefaults.n_params == 5 && kDefaults.n_required == 1);

TEST(Signature, KeepsTheTextForTheDocumentation) {
    // The original text is kept verbatim.
    EXPECT_EQ(std::string_view(kFit.text), "fit($self, x, y, sample_weight=None)");
    EXPECT_EQ(std::string_view(kDefaults.text), "f(a, label=\"x, y\", z=1.0e-6, w=-3, flag=True)");
}

} // namespace
} // namespace zandrel::py
