#pragma once
// The robust kinds' coefficient solve at the usual widths: the jittered
// Cholesky solve of the shared kernels (solve_jittered_into, then solve_rhs for
// one right-hand side) with the width fixed at compile time, on the stack.
// Every entry is computed by the same operations in the same order (sums with
// k ascending, then a root or one division), so the bits are the same; the
// loops unroll and nothing is copied back and forth.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <iterator>

#include "core/kernels/solve.h"
#include "core/kernels/solve_fixed.h"

namespace kestrune::core {

namespace small_spd_detail {

// Columns J, J + 1, ... N - 1 in turn, until one fails.
template <std::size_t N, std::size_t J>
[[gnu::always_inline]] inline bool factor_from(double* l) {
  if constexpr (J == N) {
    return true;
  } else {
    if (!fixed::factor_column<N, J>(l)) return false;
    return factor_from<N, J + 1>(l);
  }
}

}  // namespace small_spd_detail

// The lower Cholesky factor of the N x N block `l` in place, as
// cholesky_lower_in_place computes it (the strict upper triangle is left as it
// was: no solve reads it); false at the first pivot that is not > 0 or whose
// root is infinite or 0.
template <std::size_t N>
[[gnu::always_inline]] inline bool factor_small(double* l) {
  return small_spd_detail::factor_from<N, 0>(l);
}

// Factors the N x N matrix that `fill(l)` writes into `l` (the same values at
// every call) with the jitter schedule of solve_jittered_into, and overwrites
// `rhs` (N values) with the solution; `attempt` takes the step that factored.
// False when every step failed. The matrix is written where it is factored:
// no copy stands between the two, and a failed step writes it again.
template <std::size_t N, class Fill>
[[gnu::always_inline]] inline bool small_spd_solve_filled(Fill&& fill, double* rhs, std::uint32_t& attempt) {
  double l[N * N];
  fill(l);
  double diag = -0.0;
  for (std::size_t i = 0; i < N; ++i) diag += l[i * N + i];
  const double s = diag > 0.0 ? diag / static_cast<double>(N) : 1.0;
  for (std::uint32_t at = 0; at < kJitterSchedule.size(); ++at) {
    if (at > 0) fill(l);
    const double jitter = kJitterSchedule[at] * s;
    for (std::size_t i = 0; i < N; ++i) l[i * N + i] = l[i * N + i] + jitter;
    if (!factor_small<N>(l)) continue;
    attempt = at;
    // L y = b, then L^T x = y.
    fixed::forward_substitute<N>(l, rhs);
    fixed::back_substitute<N>(l, rhs);
    return true;
  }
  return false;
}

// The same for the N x N matrix `a`.
template <std::size_t N>
bool small_spd_solve(const double* a, double* rhs, std::uint32_t& attempt) {
  return small_spd_solve_filled<N>(
      [a](double* l) {
        for (std::size_t i = 0; i < N * N; ++i) l[i] = a[i];
      },
      rhs, attempt);
}

using SmallSolve = bool (*)(const double*, double*, std::uint32_t&);

// The fixed-width solve for n columns; none beyond 16.
inline SmallSolve small_solve_for(std::size_t n) {
  static constexpr SmallSolve fixed[] = {
      nullptr,              &small_spd_solve<1>,  &small_spd_solve<2>,  &small_spd_solve<3>,
      &small_spd_solve<4>,  &small_spd_solve<5>,  &small_spd_solve<6>,  &small_spd_solve<7>,
      &small_spd_solve<8>,  &small_spd_solve<9>,  &small_spd_solve<10>, &small_spd_solve<11>,
      &small_spd_solve<12>, &small_spd_solve<13>, &small_spd_solve<14>, &small_spd_solve<15>,
      &small_spd_solve<16>};
  return n < std::size(fixed) ? fixed[n] : nullptr;
}

// One target's system without column scaling (every scale 1, every column
// active), built on the stack and solved: the matrix over the N regressor
// columns after the `Lead` intercept column of the P x P moments (`c`, means
// `m`; without an intercept the raw second moments m_a m_b + c_ab) with
// `ridge` on its diagonal, the right side from the cross moments `cr` (and
// m_a ybar + cr_a without an intercept). The coefficients go to out[Lead ..
// Lead + N - 1]; false when the factor fails at every jitter step.
template <std::size_t N, bool Lead>
bool unscaled_solve(const double* c, const double* m, const double* cr, double ybar, double ridge,
                    double* out, std::uint32_t& attempt) {
  constexpr std::size_t P = N + (Lead ? 1 : 0);
  constexpr std::size_t o = Lead ? 1 : 0;
  double rhs[N];
  for (std::size_t i = 0; i < N; ++i) rhs[i] = Lead ? cr[o + i] : m[i] * ybar + cr[i];
  auto fill = [c, m, ridge](double* a) {
    for (std::size_t i = 0; i < N; ++i) {
      for (std::size_t j = 0; j < N; ++j)
        a[i * N + j] = Lead ? c[(o + i) * P + o + j] : m[i] * m[j] + c[i * P + j];
      a[i * N + i] += ridge;
    }
  };
  if (!small_spd_solve_filled<N>(fill, rhs, attempt)) return false;
  for (std::size_t i = 0; i < N; ++i) out[o + i] = rhs[i];
  return true;
}

using UnscaledSolve = bool (*)(const double*, const double*, const double*, double, double, double*,
                               std::uint32_t&);

// The unscaled solve for n regressor columns after the intercept (`lead`) or
// without one; none beyond 16.
inline UnscaledSolve unscaled_solve_for(std::size_t n, bool lead) {
  static constexpr UnscaledSolve with[] = {
      nullptr,                      &unscaled_solve<1, true>,  &unscaled_solve<2, true>,
      &unscaled_solve<3, true>,     &unscaled_solve<4, true>,  &unscaled_solve<5, true>,
      &unscaled_solve<6, true>,     &unscaled_solve<7, true>,  &unscaled_solve<8, true>,
      &unscaled_solve<9, true>,     &unscaled_solve<10, true>, &unscaled_solve<11, true>,
      &unscaled_solve<12, true>,    &unscaled_solve<13, true>, &unscaled_solve<14, true>,
      &unscaled_solve<15, true>,    &unscaled_solve<16, true>};
  static constexpr UnscaledSolve without[] = {
      nullptr,                      &unscaled_solve<1, false>,  &unscaled_solve<2, false>,
      &unscaled_solve<3, false>,    &unscaled_solve<4, false>,  &unscaled_solve<5, false>,
      &unscaled_solve<6, false>,    &unscaled_solve<7, false>,  &unscaled_solve<8, false>,
      &unscaled_solve<9, false>,    &unscaled_solve<10, false>, &unscaled_solve<11, false>,
      &unscaled_solve<12, false>,   &unscaled_solve<13, false>, &unscaled_solve<14, false>,
      &unscaled_solve<15, false>,   &unscaled_solve<16, false>};
  if (n >= std::size(with)) return nullptr;
  return lead ? with[n] : without[n];
}

}  // namespace kestrune::core
