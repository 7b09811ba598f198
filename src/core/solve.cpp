/*
 * Solves symmetric systems through a lower Cholesky factor, with a jitter added to the diagonal
 * when the matrix needs one to factor. solve_jittered_into fills a JitteredCholesky, and the
 * solves, quadratic forms, inverse diagonal and log determinant then read its factor and n, so
 * they mean something only after it returned true. Matrices are row-major, and several right-hand
 * sides lie one after another, n values each. Results belong to the matrix with its jitter.
 */
#include "core/solve.h"

#include <algorithm>
#include <cmath>

#include "core/checks.h"

namespace kestrune::core {

// Reads only the lower triangle. Column j needs columns 0 to j - 1 finished, as s subtracts their
// products. For [4 2; 2 5]: l00 = 2, l10 = 2 / 2 = 1, l11 = sqrt(5 - 1) = 2. On false, m is left
// partly overwritten, so another try needs the matrix afresh.
bool cholesky_lower_in_place(std::span<double> m, std::size_t n) {
  if (m.size() < n * n) invariant_breach("cholesky: matrix shorter than n*n");
  // Row-oriented (Cholesky-Banachiewicz) on the lower triangle, sums in index order.
  for (std::size_t j = 0; j < n; ++j) {
    double* lj = &m[j * n];
    for (std::size_t i = j; i < n; ++i) {
      double* li = &m[i * n];
      double s = li[j];
      for (std::size_t k = 0; k < j; ++k) s -= li[k] * lj[k];
      if (i == j) {
        // A NaN pivot fails here too.
        if (!(s > 0.0)) return false;
        double r = std::sqrt(s);
        // An infinite s passes the test above; its root would turn the divisions below the pivot
        // into 0 or NaN.
        if (std::isinf(r) || r == 0.0) return false;
        li[j] = r;
      } else {
        li[j] = s / lj[j];
      }
    }
  }
  // The input's upper entries are still there; clearing them makes m the factor L itself.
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

// The jitter is relative to the mean of the diagonal: with 2 and 6 on it, s = 4 and each step adds
// 4 times its schedule entry. `a` must not view out.factor, which is overwritten while `a` is
// still read. On false, out.factor holds a failed attempt's remains.
bool solve_jittered_into(std::span<const double> a, std::size_t n, JitteredCholesky& out) {
  if (a.size() < n * n) invariant_breach("solve_jittered: matrix shorter than n*n");
  double diag = -0.0;
  for (std::size_t i = 0; i < n; ++i) diag += a[i * n + i];
  // A NaN or non-positive trace falls back to an absolute scale.
  const double s = diag > 0.0 ? diag / static_cast<double>(n) : 1.0;
  out.factor.resize(n * n);
  out.n = n;
  // A reused `out` may still cache the log determinant of its former factor.
  out.log_det = OnceF64();
  for (std::uint32_t attempt = 0; attempt < kJitterSchedule.size(); ++attempt) {
    const double jitter = kJitterSchedule[attempt] * s;
    // A failed attempt has overwritten the factor, so each starts from `a`, and the jitters
    // replace one another instead of adding up.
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

// Overwrites each right-hand side with its solution. With L = [2 0; 1 2] and b = (2, 5), the
// forward pass gives (1, 2) and the backward pass (0, 1).
void JitteredCholesky::solve_rhs(std::span<double> b, std::size_t c) const {
  if (b.size() != c * n) invariant_breach("solve: right-hand sides are not c*n values");
  const double* l = factor.data();
  for (std::size_t j = 0; j < c; ++j) {
    double* x = &b[j * n];
    // L y = b
    for (std::size_t i = 0; i < n; ++i) {
      double s = x[i];
      const double* li = l + i * n;
      for (std::size_t k = 0; k < i; ++k) s -= li[k] * x[k];
      x[i] = s / li[i];
    }
    // L^T x = y
    for (std::size_t i = n; i-- > 0;) {
      double s = x[i];
      // Walks down column i of L, which is row i of its transpose, so no transposed copy is
      // needed.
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

// Each form is b^T A^-1 b, found by solving A x = b in `work` and taking b . x, which leaves
// `rows` intact.
void JitteredCholesky::quad_forms_into(std::span<const double> rows, std::size_t c,
                                       std::span<double> out, std::vector<double>& work) const {
  if (rows.size() != c * n || out.size() != c)
    invariant_breach("quad_forms: rows are not c*n values");
  work.resize(n);
  for (std::size_t j = 0; j < c; ++j) {
    const double* b = &rows[j * n];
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

// Entry col of the inverse's diagonal is x[col] where A x = e_col.
std::vector<double> JitteredCholesky::inverse_diagonal(std::size_t n_cols) const {
  if (n_cols != n) invariant_breach("inverse_diagonal: size differs from the factor");
  std::vector<double> out(n);
  std::vector<double> x(n);
  const double* l = factor.data();
  for (std::size_t col = 0; col < n; ++col) {
    // Solve against e_col; entries above col of the forward solve are 0, and
    // the back substitution may stop once it reaches row col.
    std::fill(x.begin(), x.end(), 0.0);
    x[col] = 1.0;
    for (std::size_t i = 0; i < n; ++i) {
      double s = x[i];
      const double* li = l + i * n;
      for (std::size_t k = 0; k < i; ++k) s -= li[k] * x[k];
      x[i] = s / li[i];
    }
    for (std::size_t i = n; i-- > col;) {
      double s = x[i];
      for (std::size_t k = i + 1; k < n; ++k) s -= l[k * n + i] * x[k];
      x[i] = s / l[i * n + i];
    }
    out[col] = x[col];
  }
  return out;
}

// det A is the squared product of L's diagonal, hence twice the sum of logs; a diagonal of 2, 2
// gives log 16.
double JitteredCholesky::log_det_once() const {
  return log_det.get_or_compute([this] {
    double s = -0.0;
    for (std::size_t i = 0; i < n; ++i) s += std::log(factor[i * n + i]);
    return 2.0 * s;
  });
}

// Bounds the growth a solve can cause. x solves L's system with ones on the right and every
// off-diagonal term added by absolute value, so x[i] is at least the absolute row sum i of L's
// inverse. For L = [2 0; 1 2], x = (0.5, 0.75), g = 2, h = 1 and the bound is 4 * 2 = 8.
bool JitteredCholesky::well_conditioned() const {
  if (n == 0) return true;
  std::vector<double> x(n, 1.0);
  double g = 1.0;
  const double* l = factor.data();
  for (std::size_t i = 0; i < n; ++i) {
    const double d = l[i * n + i];
    if (!(d > 0.0) || std::isinf(d)) return false;
    x[i] = x[i] / d;
    // Capping x at 1e150 keeps h * h within 1e300. A NaN below the diagonal is caught here as
    // well, since std::max(g, v) would pass over it.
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
