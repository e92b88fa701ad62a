// Geometric step-growth law of the layer march.
//
// Inputs:
//   n_layers        N, the number of layers, as a double (exact for every
//                   count the march can hold; the law only needs it as a real)
//   total_distance  L, the distance to march
//   d0              the first step
// Output:
//   the ratio r > 0 with d0 * (1 + r + ... + r^(N-1)) = L, found by bracketing
//   and 120 bisection steps (r = 1.0 exactly when L / d0 is close to N).
//
// `check_march_reals` makes the four range checks on the real arguments (the
// integer checks come before it, on the host's integers), in their order.
// `python_pow` is a real raised to a real with the host's float power rules:
// a finite base and exponent whose power leaves the double range raise
// OverflowError instead of giving infinity; underflow gives 0.
#pragma once

#include <cstdint>

namespace vx::volume_mesh {

// close(a, b; rel, abs): both finite and |a - b| <= abs + rel * |b|, or a == b.
bool is_close(double a, double b, double rel = 1e-5, double abs = 1e-8);

double python_pow(double base, double exponent);

void check_march_reals(double non_orth_tol, double d0, double total_distance);

double solve_growth_ratio(double n_layers, double total_distance, double d0);

// March distance of layer k (1-based): d0 * r^(k-1), power first.
double layer_step(double first_step, double ratio, std::int64_t layer);

}  // namespace vx::volume_mesh
