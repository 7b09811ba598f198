#include "core/kernels/solve.h"

#include <algorithm>
#include <cmath>

#include "core/kernels/basics.h"
#include "core/kernels/lanes2.h"

namespace kestrune::core {

namespace {

using lanes2::V2;
using lanes2::load2;
using lanes2::store2;

}  // namespace

bool cholesky_lower_in_place(std::span<double> m, std::size_t n) {
  if (m.size() < n * n) invariant_breach("cholesky: matrix shorter than n*n");
  // Column by column; entry (i, j) is a_ij minus l_ik * l_jk for k = 0, 1, ...
  // in turn, then a root (diagonal) or a division by l_jj. Four rows of a
  // column go together: their chains are independent, so they overlap
  // instead of each waiting on its own previous subtraction.
  double* base = m.data();
  for (std::size_t j = 0; j < n; ++j) {
    const double* lj = base + j * n;
    std::size_t i = j;
    bool pivot_done = false;
    for (; i + 4 <= n; i += 4) {
      double* l0 = base + i * n;
      double* l1 = l0 + n;
      double* l2 = l1 + n;
      double* l3 = l2 + n;
      double s0 = l0[j], s1 = l1[j], s2 = l2[j], s3 = l3[j];
      for (std::size_t k = 0; k < j; ++k) {
        const double f = lj[k];
        s0 -= l0[k] * f;
        s1 -= l1[k] * f;
        s2 -= l2[k] * f;
        s3 -= l3[k] * f;
      }
      if (!pivot_done) {
        // Row j leads the first group; nothing is written if it fails.
        if (!(s0 > 0.0)) return false;
        const double r = std::sqrt(s0);
        if (std::isinf(r) || r == 0.0) return false;
        l0[j] = r;
        pivot_done = true;
      } else {
        l0[j] = s0 / lj[j];
      }
      l1[j] = s1 / lj[j];
      l2[j] = s2 / lj[j];
      l3[j] = s3 / lj[j];
    }
    for (; i < n; ++i) {
      double* li = base + i * n;
      double s = li[j];
      for (std::size_t k = 0; k < j; ++k) s -= li[k] * lj[k];
      if (i == j) {
        // A NaN pivot fails here too.
        if (!(s > 0.0)) return false;
        const double r = std::sqrt(s);
        if (std::isinf(r) || r == 0.0) return false;
        li[j] = r;
      } else {
        li[j] = s / lj[j];
      }
    }
  }
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t k = i + 1; k < n; ++k) m[i * n + k] = 0.0;
  return true;
}

std::optional<std::vector<double>> cholesky_lower(std::span<const double> a, std::size_t n) {
  if (a.size() < n * n) invariant_breach("cholesky: matrix shorter than n*n");
  std::vector<double> m(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(n * n));
  if (!cholesky_lower_in_place(m, n)) return std::nullopt;
  return m;
}

bool solve_jittered_into(std::span<const double> a, std::size_t n, JitteredCholesky& out) {
  if (a.size() < n * n) invariant_breach("solve_jittered: matrix shorter than n*n");
  double diag = -0.0;
  for (std::size_t i = 0; i < n; ++i) diag += a[i * n + i];
  // A NaN or non-positive trace falls back to an absolute scale.
  const double s = diag > 0.0 ? diag / static_cast<double>(n) : 1.0;
  out.factor.resize(n * n);
  out.n = n;
  out.log_det = OnceF64();
  for (std::uint32_t attempt = 0; attempt < kJitterSchedule.size(); ++attempt) {
    const double jitter = kJitterSchedule[attempt] * s;
    std::copy(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(n * n), out.factor.begin());
    for (std::size_t i = 0; i < n; ++i) out.factor[i * n + i] = a[i * n + i] + jitter;
    if (cholesky_lower_in_place(out.factor, n)) {
      out.jitter = jitter;
      out.attempt = attempt;
      return true;
    }
  }
  return false;
}

std::optional<JitteredCholesky> solve_jittered(std::span<const double> a, std::size_t n) {
  JitteredCholesky f;
  if (!solve_jittered_into(a, n, f)) return std::nullopt;
  return f;
}

namespace {

// L y = b in place. Each y_i is b_i minus l_ik * y_k for k = 0, 1, ... in
// turn, then divided by l_ii. Four rows go together: their chains over the
// already known y_k are independent, so they overlap instead of waiting on
// one another; the small triangle among the four then runs in order.
void forward_solve(const double* l, std::size_t n, double* x) {
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const double* l0 = l + i * n;
    const double* l1 = l0 + n;
    const double* l2 = l1 + n;
    const double* l3 = l2 + n;
    double s0 = x[i], s1 = x[i + 1], s2 = x[i + 2], s3 = x[i + 3];
    for (std::size_t k = 0; k < i; ++k) {
      const double xk = x[k];
      s0 -= l0[k] * xk;
      s1 -= l1[k] * xk;
      s2 -= l2[k] * xk;
      s3 -= l3[k] * xk;
    }
    const double x0 = s0 / l0[i];
    s1 -= l1[i] * x0;
    s2 -= l2[i] * x0;
    s3 -= l3[i] * x0;
    const double x1 = s1 / l1[i + 1];
    s2 -= l2[i + 1] * x1;
    s3 -= l3[i + 1] * x1;
    const double x2 = s2 / l2[i + 2];
    s3 -= l3[i + 2] * x2;
    x[i] = x0;
    x[i + 1] = x1;
    x[i + 2] = x2;
    x[i + 3] = s3 / l3[i + 3];
  }
  for (; i < n; ++i) {
    double s = x[i];
    const double* li = l + i * n;
    for (std::size_t k = 0; k < i; ++k) s -= li[k] * x[k];
    x[i] = s / li[i];
  }
}

}  // namespace

void JitteredCholesky::solve_rhs(std::span<double> b, std::size_t c) const {
  if (b.size() != c * n) invariant_breach("solve: right-hand sides are not c*n values");
  const double* l = factor.data();
  for (std::size_t j = 0; j < c; ++j) {
    double* x = b.data() + j * n;  // not &b[..]: a system may have no columns
    forward_solve(l, n, x);
    // L^T x = y
    for (std::size_t i = n; i-- > 0;) {
      double s = x[i];
      for (std::size_t k = i + 1; k < n; ++k) s -= l[k * n + i] * x[k];
      x[i] = s / l[i * n + i];
    }
  }
}

std::vector<double> JitteredCholesky::solve_matrix(std::span<const double> b,
                                                   std::size_t c) const {
  std::vector<double> x(b.begin(), b.end());
  solve_rhs(x, c);
  return x;
}

std::vector<double> JitteredCholesky::solve_in_place(std::vector<double> b, std::size_t c) const {
  solve_rhs(b, c);
  return b;
}

void JitteredCholesky::quad_forms_into(std::span<const double> rows, std::size_t c,
                                       std::span<double> out, std::vector<double>& work) const {
  if (rows.size() != c * n || out.size() != c)
    invariant_breach("quad_forms: rows are not c*n values");
  work.resize(n);
  for (std::size_t j = 0; j < c; ++j) {
    const double* b = rows.data() + j * n;
    std::copy(b, b + n, work.begin());
    solve_rhs(work, 1);
    double q = -0.0;
    for (std::size_t k = 0; k < n; ++k) q += b[k] * work[k];
    // Rounding may leave a tiny negative form; NaN stays visible.
    out[j] = q < 0.0 ? 0.0 : q + 0.0;
  }
}

std::vector<double> JitteredCholesky::quad_forms(std::span<const double> rows, std::size_t n_cols,
                                                 std::size_t c) const {
  if (n_cols != n) invariant_breach("quad_forms: row length differs from the factor");
  std::vector<double> out(c);
  std::vector<double> work;
  quad_forms_into(rows, c, out, work);
  return out;
}

std::vector<double> JitteredCholesky::inverse_diagonal(std::size_t n_cols) const {
  if (n_cols != n) invariant_breach("inverse_diagonal: size differs from the factor");
  std::vector<double> out(n);
  std::vector<double> work;
  inverse_diagonal_into(out, work);
  return out;
}

void JitteredCholesky::inverse_diagonal_into(std::span<double> out, std::vector<double>& work) const {
  if (out.size() != n) invariant_breach("inverse_diagonal: size differs from the factor");
  // Solves against e_col for four columns at once, one lane each: x holds
  // row i of the four solutions at 4*i .. 4*i + 3. Each lane does exactly the
  // work of its own solve; a lane whose column lies past the end repeats the
  // last column and is not read.
  work.resize(4 * n);
  std::vector<double>& x = work;
  const double* l = factor.data();
  for (std::size_t c0 = 0; c0 < n; c0 += 4) {
    std::fill(x.begin(), x.end(), 0.0);
    for (std::size_t q = 0; q < 4; ++q) x[4 * std::min(c0 + q, n - 1) + q] = 1.0;
    double* xp = x.data();
    for (std::size_t i = 0; i < n; ++i) {
      const double* li = l + i * n;
      V2 s0 = load2(xp + 4 * i), s1 = load2(xp + 4 * i + 2);
      for (std::size_t k = 0; k < i; ++k) {
        const V2 f = {li[k], li[k]};
        s0 -= f * load2(xp + 4 * k);
        s1 -= f * load2(xp + 4 * k + 2);
      }
      const V2 d = {li[i], li[i]};
      store2(xp + 4 * i, s0 / d);
      store2(xp + 4 * i + 2, s1 / d);
    }
    // Back substitution down to the block's first column: rows before a lane's
    // own column are reached after its value is final and cannot change it.
    for (std::size_t i = n; i-- > c0;) {
      V2 s0 = load2(xp + 4 * i), s1 = load2(xp + 4 * i + 2);
      for (std::size_t k = i + 1; k < n; ++k) {
        const double lki = l[k * n + i];
        const V2 f = {lki, lki};
        s0 -= f * load2(xp + 4 * k);
        s1 -= f * load2(xp + 4 * k + 2);
      }
      const V2 d = {l[i * n + i], l[i * n + i]};
      store2(xp + 4 * i, s0 / d);
      store2(xp + 4 * i + 2, s1 / d);
    }
    for (std::size_t q = 0; q < 4 && c0 + q < n; ++q) out[c0 + q] = x[4 * (c0 + q) + q];
  }
}

double JitteredCholesky::log_det_once() const {
  return log_det.get_or_compute([this] {
    double s = -0.0;
    for (std::size_t i = 0; i < n; ++i) s += std::log(factor[i * n + i]);
    return 2.0 * s;
  });
}

bool JitteredCholesky::well_conditioned() const {
  std::vector<double> work;
  return well_conditioned(work);
}

bool JitteredCholesky::well_conditioned(std::vector<double>& work) const {
  if (n == 0) return true;
  work.assign(n, 1.0);
  std::vector<double>& x = work;
  double g = 1.0;
  const double* l = factor.data();
  for (std::size_t i = 0; i < n; ++i) {
    const double d = l[i * n + i];
    if (!(d > 0.0) || std::isinf(d)) return false;
    x[i] = x[i] / d;
    if (std::isnan(x[i]) || x[i] > 1e150) return false;
    g = std::max(g, d);
    for (std::size_t r = i + 1; r < n; ++r) {
      const double v = std::fabs(l[r * n + i]);
      x[r] = x[r] + v * x[i];
      g = std::max(g, v);
    }
  }
  double h = 1.0;
  for (double v : x) h = std::max(h, v);
  const double nn = static_cast<double>(n);
  const double bound = nn * nn * g * h * h;
  return bound <= 1e300;
}

std::optional<QuadFormsJittered> quad_forms_jittered(std::span<const double> a, std::size_t n,
                                                     std::span<const double> rows,
                                                     std::size_t c) {
  auto f = solve_jittered(a, n);
  if (!f) return std::nullopt;
  QuadFormsJittered out;
  out.forms = f->quad_forms(rows, n, c);
  out.log_det = f->log_det_once();
  out.attempt = f->attempt;
  return out;
}

std::optional<SpdSolveJittered> solve_spd_jittered(std::span<const double> a, std::size_t n,
                                                   std::span<const double> b, std::size_t c) {
  auto f = solve_jittered(a, n);
  if (!f) return std::nullopt;
  if (b.size() != c * n) invariant_breach("solve_spd_jittered: right-hand sides are not c*n values");
  SpdSolveJittered out;
  out.x = f->solve_in_place(std::vector<double>(b.begin(), b.end()), c);
  out.attempt = f->attempt;
  return out;
}

}  // namespace kestrune::core
