// A small dense symmetric solver for the closed-form coefficient fits, whose systems are positive definite
// by their ridge.
#pragma once

#include <span>
#include <vector>

namespace zandrel::neural {

// Solves A w = b for the symmetric k x k matrix A (k = b.size()) whose lower triangle is held row-major in
// `a` (k * k values; the upper triangle is not read). `a` is overwritten by the factorisation.
//
// Square-root-free Cholesky (A = L D L'), so a diagonal system gives exactly b_i / a_ii and one feature the
// plain ratio. A pivot that rounding leaves at or below k * eps of its diagonal (or not finite) marks a
// column that is a combination of earlier ones: it is dropped and its coefficient is 0. Looks for Ctrl-C
// as the factorisation goes.
std::vector<double> solve_symmetric(std::span<double> a, std::vector<double> b);

} // namespace zandrel::neural
