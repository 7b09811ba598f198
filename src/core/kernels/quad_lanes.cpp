#include "core/kernels/quad_lanes.h"

#include <algorithm>
#include <cmath>

#include "core/kernels/basics.h"
#include "core/kernels/lanes2.h"

namespace kestrune::core {

namespace {

constexpr std::size_t kL = kQuadLanes;

// Each lane is its own system: the arithmetic per system is the scalar one.
using lanes2::V2;
using lanes2::load2;
using lanes2::store2;

// The two layouts, as pairs of lanes: fac(h, i, k) is entry (i, k) of the
// factors of lanes 2h and 2h + 1, rhs(h, i) entry i of their vectors.
struct Interleaved {
  const double* l;
  const double* d;
  std::size_t n;
  V2 fac(std::size_t h, std::size_t i, std::size_t k) const { return load2(l + (i * n + k) * kL + 2 * h); }
  V2 rhs(std::size_t h, std::size_t i) const { return load2(d + i * kL + 2 * h); }
};

struct Pointers {
  const double* l[kL];
  const double* b[kL];
  std::size_t n;
  V2 fac(std::size_t h, std::size_t i, std::size_t k) const {
    const std::size_t e = i * n + k;
    return V2{l[2 * h][e], l[2 * h + 1][e]};
  }
  V2 rhs(std::size_t h, std::size_t i) const { return V2{b[2 * h][i], b[2 * h + 1][i]}; }
};

// The forms of H pairs of lanes (H = 1 or 2), each lane by the steps of
// quad_forms_into: L y = b, y_i being b_i minus l_ik y_k for k = 0, 1, ... in
// turn, then divided by l_ii; L' x = y from the last row up, x_i being y_i
// minus l_ki x_k for k = i+1, ... in turn, then divided by l_ii; then the sum
// of b_k x_k from -0.0. y holds row i of the solutions at 2H * i. The value
// just solved enters the next entry from a register: it is the last term
// subtracted going forward and the first going back.
template <std::size_t H, class Layout>
void forms_of(const Layout& s, std::size_t n, double* y, double* out) {
  static_assert(H == 1 || H == 2);
  constexpr std::size_t S = 2 * H;
  constexpr bool two = H == 2;
  V2 p0 = {0.0, 0.0}, p1 = {0.0, 0.0};
  for (std::size_t i = 0; i < n; ++i) {
    V2 s0 = s.rhs(0, i), s1 = {0.0, 0.0};
    if constexpr (two) s1 = s.rhs(1, i);
    if (i > 0) {
      for (std::size_t k = 0; k + 1 < i; ++k) {
        s0 -= s.fac(0, i, k) * load2(y + k * S);
        if constexpr (two) s1 -= s.fac(1, i, k) * load2(y + k * S + 2);
      }
      s0 -= s.fac(0, i, i - 1) * p0;
      if constexpr (two) s1 -= s.fac(1, i, i - 1) * p1;
    }
    p0 = s0 / s.fac(0, i, i);
    store2(y + i * S, p0);
    if constexpr (two) {
      p1 = s1 / s.fac(1, i, i);
      store2(y + i * S + 2, p1);
    }
  }
  for (std::size_t i = n; i-- > 0;) {
    V2 s0 = load2(y + i * S), s1 = {0.0, 0.0};
    if constexpr (two) s1 = load2(y + i * S + 2);
    if (i + 1 < n) {
      s0 -= s.fac(0, i + 1, i) * p0;
      if constexpr (two) s1 -= s.fac(1, i + 1, i) * p1;
      for (std::size_t k = i + 2; k < n; ++k) {
        s0 -= s.fac(0, k, i) * load2(y + k * S);
        if constexpr (two) s1 -= s.fac(1, k, i) * load2(y + k * S + 2);
      }
    }
    p0 = s0 / s.fac(0, i, i);
    store2(y + i * S, p0);
    if constexpr (two) {
      p1 = s1 / s.fac(1, i, i);
      store2(y + i * S + 2, p1);
    }
  }
  V2 q0 = {-0.0, -0.0}, q1 = {-0.0, -0.0};
  for (std::size_t k = 0; k < n; ++k) {
    q0 += s.rhs(0, k) * load2(y + k * S);
    if constexpr (two) q1 += s.rhs(1, k) * load2(y + k * S + 2);
  }
  store2(out, q0);
  if constexpr (two) store2(out + 2, q1);
  // Rounding may leave a tiny negative form; NaN stays visible.
  for (std::size_t q = 0; q < S; ++q) out[q] = out[q] < 0.0 ? 0.0 : out[q] + 0.0;
}

// The forms of two rows a and b against the same interleaved factors, H
// pairs of lanes each: every lane of each row takes exactly the steps of
// forms_of, in the same order; the rows share the factor loads and overlap
// their chains of divisions, which one row alone leaves waiting. (Written out
// by hand: arrays of accumulators end up on the stack.)
template <std::size_t H>
void forms_of_two_rows(const double* l, const double* da, const double* db, std::size_t n, double* ya,
                       double* yb, double* out_a, double* out_b) {
  static_assert(H == 1 || H == 2);
  constexpr std::size_t S = 2 * H;
  constexpr bool two = H == 2;
  auto fac = [&](std::size_t h, std::size_t i, std::size_t k) { return load2(l + (i * n + k) * kL + 2 * h); };
  V2 pa0 = {0.0, 0.0}, pa1 = {0.0, 0.0}, pb0 = {0.0, 0.0}, pb1 = {0.0, 0.0};
  // Entry i of both rows' solutions: the sums divided by l_ii, kept for the
  // next entry and stored.
  auto solved = [&](std::size_t i, V2 sa0, V2 sb0, V2 sa1, V2 sb1) {
    const V2 g0 = fac(0, i, i);
    pa0 = sa0 / g0;
    pb0 = sb0 / g0;
    store2(ya + i * S, pa0);
    store2(yb + i * S, pb0);
    if constexpr (two) {
      const V2 g1 = fac(1, i, i);
      pa1 = sa1 / g1;
      pb1 = sb1 / g1;
      store2(ya + i * S + 2, pa1);
      store2(yb + i * S + 2, pb1);
    }
  };
  for (std::size_t i = 0; i < n; ++i) {
    V2 sa0 = load2(da + i * kL), sb0 = load2(db + i * kL), sa1 = {0.0, 0.0}, sb1 = {0.0, 0.0};
    if constexpr (two) {
      sa1 = load2(da + i * kL + 2);
      sb1 = load2(db + i * kL + 2);
    }
    if (i > 0) {
      for (std::size_t k = 0; k + 1 < i; ++k) {
        const V2 f0 = fac(0, i, k);
        sa0 -= f0 * load2(ya + k * S);
        sb0 -= f0 * load2(yb + k * S);
        if constexpr (two) {
          const V2 f1 = fac(1, i, k);
          sa1 -= f1 * load2(ya + k * S + 2);
          sb1 -= f1 * load2(yb + k * S + 2);
        }
      }
      const V2 f0 = fac(0, i, i - 1);
      sa0 -= f0 * pa0;
      sb0 -= f0 * pb0;
      if constexpr (two) {
        const V2 f1 = fac(1, i, i - 1);
        sa1 -= f1 * pa1;
        sb1 -= f1 * pb1;
      }
    }
    solved(i, sa0, sb0, sa1, sb1);
  }
  for (std::size_t i = n; i-- > 0;) {
    V2 sa0 = load2(ya + i * S), sb0 = load2(yb + i * S), sa1 = {0.0, 0.0}, sb1 = {0.0, 0.0};
    if constexpr (two) {
      sa1 = load2(ya + i * S + 2);
      sb1 = load2(yb + i * S + 2);
    }
    if (i + 1 < n) {
      const V2 f0 = fac(0, i + 1, i);
      sa0 -= f0 * pa0;
      sb0 -= f0 * pb0;
      if constexpr (two) {
        const V2 f1 = fac(1, i + 1, i);
        sa1 -= f1 * pa1;
        sb1 -= f1 * pb1;
      }
      for (std::size_t k = i + 2; k < n; ++k) {
        const V2 e0 = fac(0, k, i);
        sa0 -= e0 * load2(ya + k * S);
        sb0 -= e0 * load2(yb + k * S);
        if constexpr (two) {
          const V2 e1 = fac(1, k, i);
          sa1 -= e1 * load2(ya + k * S + 2);
          sb1 -= e1 * load2(yb + k * S + 2);
        }
      }
    }
    solved(i, sa0, sb0, sa1, sb1);
  }
  V2 qa0 = {-0.0, -0.0}, qa1 = {-0.0, -0.0}, qb0 = {-0.0, -0.0}, qb1 = {-0.0, -0.0};
  for (std::size_t k = 0; k < n; ++k) {
    qa0 += load2(da + k * kL) * load2(ya + k * S);
    qb0 += load2(db + k * kL) * load2(yb + k * S);
    if constexpr (two) {
      qa1 += load2(da + k * kL + 2) * load2(ya + k * S + 2);
      qb1 += load2(db + k * kL + 2) * load2(yb + k * S + 2);
    }
  }
  store2(out_a, qa0);
  store2(out_b, qb0);
  if constexpr (two) {
    store2(out_a + 2, qa1);
    store2(out_b + 2, qb1);
  }
  // Rounding may leave a tiny negative form; NaN stays visible.
  for (std::size_t q = 0; q < S; ++q) {
    out_a[q] = out_a[q] < 0.0 ? 0.0 : out_a[q] + 0.0;
    out_b[q] = out_b[q] < 0.0 ? 0.0 : out_b[q] + 0.0;
  }
}

// The root of a pivot as cholesky_lower_in_place takes it; a failed one
// marks its lane and gives 1.
inline double pivot_root(double v, bool& bad) {
  // A NaN pivot fails here too.
  const double r = v > 0.0 ? std::sqrt(v) : 0.0;
  if (std::isinf(r) || r == 0.0) {
    bad = true;
    return 1.0;
  }
  return r;
}

}  // namespace

void cholesky_lanes(double* m, std::size_t n, bool bad[kQuadLanes]) {
  for (std::size_t q = 0; q < kL; ++q) bad[q] = false;
  // l_(j, j-1), found in the previous column: the last term of every entry
  // of this one, taken from a register.
  V2 r0 = {0.0, 0.0}, r1 = {0.0, 0.0};
  for (std::size_t j = 0; j < n; ++j) {
    const double* lj = m + j * n * kL;
    V2 p0 = {1.0, 1.0}, p1 = {1.0, 1.0};  // the column's pivots
    V2 next0 = {0.0, 0.0}, next1 = {0.0, 0.0};
    for (std::size_t i = j; i < n; ++i) {
      double* li = m + i * n * kL;
      V2 s0 = load2(li + j * kL), s1 = load2(li + j * kL + 2);
      if (j > 0) {
        for (std::size_t k = 0; k + 1 < j; ++k) {
          s0 -= load2(li + k * kL) * load2(lj + k * kL);
          s1 -= load2(li + k * kL + 2) * load2(lj + k * kL + 2);
        }
        s0 -= load2(li + (j - 1) * kL) * r0;
        s1 -= load2(li + (j - 1) * kL + 2) * r1;
      }
      if (i == j) {
        p0 = V2{pivot_root(s0[0], bad[0]), pivot_root(s0[1], bad[1])};
        p1 = V2{pivot_root(s1[0], bad[2]), pivot_root(s1[1], bad[3])};
        store2(li + j * kL, p0);
        store2(li + j * kL + 2, p1);
      } else {
        const V2 v0 = s0 / p0, v1 = s1 / p1;
        if (i == j + 1) {
          next0 = v0;
          next1 = v1;
        }
        store2(li + j * kL, v0);
        store2(li + j * kL + 2, v1);
      }
    }
    r0 = next0;
    r1 = next1;
  }
}

void quad_forms_lanes(const double* l, const double* d, std::size_t n, std::size_t lanes, double* y,
                      double* out) {
  const Interleaved s{l, d, n};
  if (lanes <= 2)
    forms_of<1>(s, n, y, out);
  else
    forms_of<2>(s, n, y, out);
}

void quad_forms_lanes_rows2(const double* l, const double* d0, const double* d1, std::size_t n,
                            std::size_t lanes, double* y, double* out0, double* out1) {
  if (lanes <= 2)
    forms_of_two_rows<1>(l, d0, d1, n, y, y + n * kL, out0, out1);
  else
    forms_of_two_rows<2>(l, d0, d1, n, y, y + n * kL, out0, out1);
}

void quad_forms_side_by_side(std::span<const JitteredCholesky* const> facs, std::span<const double> rows,
                             std::span<double> out, std::vector<double>& work) {
  const std::size_t c = facs.size();
  if (c == 0) return;
  const std::size_t n = facs[0]->n;
  if (rows.size() != c * n || out.size() != c) invariant_breach("quad_forms: rows are not c*n values");
  for (const JitteredCholesky* f : facs)
    if (f->n != n || f->factor.size() != n * n) invariant_breach("quad_forms: factors of different sizes");
  work.resize(kL * n);
  for (std::size_t j0 = 0; j0 < c; j0 += kL) {
    const std::size_t m = std::min(kL, c - j0);
    // A lane past the last system repeats it; its form is not kept.
    Pointers s{};
    s.n = n;
    for (std::size_t u = 0; u < kL; ++u) {
      const std::size_t j = j0 + std::min(u, m - 1);
      s.l[u] = facs[j]->factor.data();
      s.b[u] = rows.data() + j * n;
    }
    double o[kL];
    if (m <= 2)
      forms_of<1>(s, n, work.data(), o);
    else
      forms_of<2>(s, n, work.data(), o);
    std::copy(o, o + m, out.data() + j0);
  }
}

}  // namespace kestrune::core
