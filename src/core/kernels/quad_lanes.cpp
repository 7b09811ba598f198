#include "core/kernels/quad_lanes.h"

#include <algorithm>

#include "core/kernels/basics.h"

namespace kestrune::core {

namespace {
constexpr std::size_t kLanes = 4;

// L systems side by side (L <= kLanes): x holds row i of their solutions at
// kLanes*i .. kLanes*i + L-1.
template <std::size_t L>
void forms_of(const double* const* l, const double* const* b, std::size_t n, double* x, double* out) {
  // L y = b: y_i is b_i minus l_ik y_k for k = 0, 1, ... in turn, then divided by l_ii.
  for (std::size_t i = 0; i < n; ++i) {
    double s[L];
    for (std::size_t u = 0; u < L; ++u) s[u] = b[u][i];
    for (std::size_t k = 0; k < i; ++k)
      for (std::size_t u = 0; u < L; ++u) s[u] -= l[u][i * n + k] * x[kLanes * k + u];
    for (std::size_t u = 0; u < L; ++u) x[kLanes * i + u] = s[u] / l[u][i * n + i];
  }
  // L' x = y: from the last row up, each x_i less l_ki x_k for k = i+1, ... in turn.
  for (std::size_t i = n; i-- > 0;) {
    double s[L];
    for (std::size_t u = 0; u < L; ++u) s[u] = x[kLanes * i + u];
    for (std::size_t k = i + 1; k < n; ++k)
      for (std::size_t u = 0; u < L; ++u) s[u] -= l[u][k * n + i] * x[kLanes * k + u];
    for (std::size_t u = 0; u < L; ++u) x[kLanes * i + u] = s[u] / l[u][i * n + i];
  }
  for (std::size_t u = 0; u < L; ++u) {
    double q = -0.0;
    for (std::size_t k = 0; k < n; ++k) q += b[u][k] * x[kLanes * k + u];
    // Rounding may leave a tiny negative form; NaN stays visible.
    out[u] = q < 0.0 ? 0.0 : q + 0.0;
  }
}
}  // namespace

void quad_forms_side_by_side(std::span<const JitteredCholesky* const> facs, std::span<const double> rows,
                             std::span<double> out, std::vector<double>& work) {
  const std::size_t c = facs.size();
  if (c == 0) return;
  const std::size_t n = facs[0]->n;
  if (rows.size() != c * n || out.size() != c) invariant_breach("quad_forms: rows are not c*n values");
  for (const JitteredCholesky* f : facs)
    if (f->n != n || f->factor.size() != n * n) invariant_breach("quad_forms: factors of different sizes");
  work.resize(kLanes * n);
  for (std::size_t j0 = 0; j0 < c; j0 += kLanes) {
    const std::size_t m = std::min(kLanes, c - j0);
    const double* l[kLanes];
    const double* b[kLanes];
    for (std::size_t u = 0; u < m; ++u) {
      l[u] = facs[j0 + u]->factor.data();
      b[u] = rows.data() + (j0 + u) * n;
    }
    double* o = out.data() + j0;
    switch (m) {
      case 1: forms_of<1>(l, b, n, work.data(), o); break;
      case 2: forms_of<2>(l, b, n, work.data(), o); break;
      case 3: forms_of<3>(l, b, n, work.data(), o); break;
      default: forms_of<4>(l, b, n, work.data(), o); break;
    }
  }
}

}  // namespace kestrune::core
