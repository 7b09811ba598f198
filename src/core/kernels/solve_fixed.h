#pragma once
// The jittered Cholesky solve of solve.cpp at a size fixed at compile time:
// the loops unroll and the factor lives in the caller's buffer. Every entry is
// computed by the same operations in the same order as the run-time kernels
// (cholesky_lower_in_place, solve_rhs, JitteredCholesky::well_conditioned,
// JitteredCholesky::inverse_diagonal_into), so a factor, a solution, a
// conditioning answer and an inverse diagonal have the same bits. Compiled,
// as everything, without contraction: no fused multiply-adds.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "core/kernels/solve.h"

namespace kestrune::core::fixed {

// Column J of the lower Cholesky factor of the K x K block `l`, in place, as
// cholesky_lower_in_place computes it: entry (i, J) is m_iJ minus l_ik * l_Jk
// for k = 0, 1, ... in turn, then a root (the diagonal) or a division by
// l_JJ; false when the pivot is not > 0 (a NaN pivot included) or its root is
// infinite or 0.
template <std::size_t K, std::size_t J>
[[gnu::always_inline]] inline bool factor_column(double* l) {
  double* lj = l + J * K;
  double p = lj[J];
#pragma GCC unroll 16
  for (std::size_t k = 0; k < J; ++k) p -= lj[k] * lj[k];
  if (!(p > 0.0)) return false;
  const double r = std::sqrt(p);
  if (std::isinf(r) || r == 0.0) return false;
  lj[J] = r;
#pragma GCC unroll 16
  for (std::size_t i = J + 1; i < K; ++i) {
    double* li = l + i * K;
    double t = li[J];
#pragma GCC unroll 16
    for (std::size_t k = 0; k < J; ++k) t -= li[k] * lj[k];
    li[J] = t / r;
  }
  return true;
}

// L y = b in place for the K x K lower factor `l`, as solve_rhs's forward
// substitution: y_i is b_i minus l_ik * y_k for k = 0, 1, ... in turn,
// divided by l_ii.
template <std::size_t K>
[[gnu::always_inline]] inline void forward_substitute(const double* l, double* y) {
#pragma GCC unroll 16
  for (std::size_t i = 0; i < K; ++i) {
    double s = y[i];
#pragma GCC unroll 16
    for (std::size_t k = 0; k < i; ++k) s -= l[i * K + k] * y[k];
    y[i] = s / l[i * K + i];
  }
}

// L^T x = y in place for the K x K lower factor `l`, as solve_rhs's back
// substitution: x_i is y_i minus l_ki * x_k for k = i + 1, i + 2, ... in
// turn, divided by l_ii.
template <std::size_t K>
[[gnu::always_inline]] inline void back_substitute(const double* l, double* y) {
#pragma GCC unroll 16
  for (std::size_t back = 0; back < K; ++back) {
    const std::size_t i = K - 1 - back;
    double q = y[i];
#pragma GCC unroll 16
    for (std::size_t k = i + 1; k < K; ++k) q -= l[k * K + i] * y[k];
    y[i] = q / l[i * K + i];
  }
}

// solve_jittered_into, JitteredCholesky::solve_rhs on the c vectors of `b`
// (K values each, c <= C) and JitteredCholesky::well_conditioned, at once:
// `l` (K*K) takes the factor, `b` the solutions, `conditioned` the test's
// answer; false (`l` and `b` then unspecified and unchanged respectively)
// when all five attempts fail.
//
// Column j of the factor is final once its step is done, and both the
// forward substitution's row j and the conditioning test's column j read
// only such columns; so they run right behind the factorisation, each with
// its own operations in its own order, and the processor overlaps their
// chains of divisions instead of running the three one after another.
template <std::size_t K, std::size_t C>
bool factor_solve(const double* a, double* l, double* b, std::size_t c, double& jitter,
                  std::uint32_t& attempt, bool& conditioned) {
  constexpr std::size_t N = K > 0 ? K : 1;
  double diag = -0.0;
  for (std::size_t i = 0; i < K; ++i) diag += a[i * K + i];
  const double s = diag > 0.0 ? diag / static_cast<double>(K) : 1.0;
  for (std::uint32_t at = 0; at < kJitterSchedule.size(); ++at) {
    const double jit = kJitterSchedule[at] * s;
    std::copy(a, a + K * K, l);
    for (std::size_t i = 0; i < K; ++i) l[i * K + i] = a[i * K + i] + jit;
    double y[C * N];
    std::copy(b, b + c * K, y);
    // The conditioning test's row: x solves M x = 1 for L's comparison matrix.
    double x[N];
    for (std::size_t i = 0; i < K; ++i) x[i] = 1.0;
    double g = 1.0;
    bool trusted = true;
    // Column J, all its indices known at compile time; false when its pivot fails.
    auto column = [&]<std::size_t J>(std::integral_constant<std::size_t, J>) -> bool {
      if (!factor_column<K, J>(l)) return false;
      const double* lj = l + J * K;
      const double r = lj[J];
      // Forward substitution, row J: y_J minus l_Jk * y_k for k = 0, 1, ...
      // in turn, divided by l_JJ.
      for (std::size_t v = 0; v < c; ++v) {
        double* yv = y + v * K;
        double q = yv[J];
#pragma GCC unroll 16
        for (std::size_t k = 0; k < J; ++k) q -= lj[k] * yv[k];
        yv[J] = q / r;
      }
      // The conditioning test, column J.
      if (trusted) {
        const double d = lj[J];
        if (!(d > 0.0) || std::isinf(d)) {
          trusted = false;
        } else {
          x[J] = x[J] / d;
          if (std::isnan(x[J]) || x[J] > 1e150) {
            trusted = false;
          } else {
            g = std::max(g, d);
#pragma GCC unroll 16
            for (std::size_t i = J + 1; i < K; ++i) {
              const double v = std::fabs(l[i * K + J]);
              x[i] = x[i] + v * x[J];
              g = std::max(g, v);
            }
          }
        }
      }
      return true;
    };
    const bool factored = [&]<std::size_t... J>(std::index_sequence<J...>) {
      return (column(std::integral_constant<std::size_t, J>{}) && ...);
    }(std::make_index_sequence<K>());
    if (!factored) continue;
#pragma GCC unroll 16
    for (std::size_t i = 0; i < K; ++i)
#pragma GCC unroll 16
      for (std::size_t k = i + 1; k < K; ++k) l[i * K + k] = 0.0;
    for (std::size_t v = 0; v < c; ++v) back_substitute<K>(l, y + v * K);
    std::copy(y, y + c * K, b);
    if (trusted) {
      double h = 1.0;
      for (std::size_t i = 0; i < K; ++i) h = std::max(h, x[i]);
      const double nn = static_cast<double>(K);
      const double bound = nn * nn * g * h * h;
      trusted = bound <= 1e300;
    }
    conditioned = trusted;
    jitter = jit;
    attempt = at;
    return true;
  }
  return false;
}

// JitteredCholesky::inverse_diagonal_into on the K x K factor `l`: out[j]
// is the j-th entry of the solution against e_j, forward over every row
// (zeros included, as there) and back down to row j; the rows below j that
// the run-time kernel's back substitution also visits do not reach entry j.
template <std::size_t K>
void inverse_diagonal(const double* l, double* out) {
  for (std::size_t col = 0; col < K; ++col) {
    double x[K > 0 ? K : 1];
    for (std::size_t i = 0; i < K; ++i) x[i] = 0.0;
    x[col] = 1.0;
    forward_substitute<K>(l, x);
    for (std::size_t i = K; i-- > col;) {
      double s = x[i];
      for (std::size_t k = i + 1; k < K; ++k) s -= l[k * K + i] * x[k];
      x[i] = s / l[i * K + i];
    }
    out[col] = x[col];
  }
}

}  // namespace kestrune::core::fixed
