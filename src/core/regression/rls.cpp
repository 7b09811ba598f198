/*
 * Fits one linear model per target on a stream of rows, by rotating each weighted row into a
 * triangular factor that starts from the ridge prior. A learn call scores the row with the old
 * coefficients, decays the factor and the rotated targets, rotates the row in, and
 * back-substitutes new coefficients, so scoring is only a dot product. The targets share one
 * factor, which is why a row lacking a target value is not learned for the others either.
 * Restoring a state repeats the configuration check before it compares shapes.
 */
#include "core/kernels/thread_scratch.h"
#include "core/regression/rls.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/kernels/basics.h"
#include "core/kernels/clock_step.h"
#include "core/kernels/gaps.h"

namespace kestrune::core {

namespace {
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
}  // namespace

Status RlsCfg::check() const {
  if (n_features < 1 || n_targets < 1) return Error::compute("n_features and n_targets must be >= 1");
  // The negated test also refuses NaN. A positive ridge gives the starting factor a positive
  // diagonal, which back-substitution divides by.
  if (!(ridge > 0)) return Error::compute("rls: ridge must be > 0 (it sets P0 = I / ridge)");
  if (coef_prior) {
    const std::size_t k = width();
    if (!matrix_shape_matches(n_targets, k, *coef_prior))
      return Error::compute("rls: coef_prior must be n_targets x k_total");
    for (const auto& b : *coef_prior)
      if (find_non_finite(b, {})) return Error::compute("rls: coef_prior must be finite");
  }
  return {};
}

Result<Rls> Rls::build(RlsCfg cfg) {
  KS_TRY(cfg.check());
  const std::size_t k = cfg.width();
  const std::size_t T = cfg.n_targets;
  // R'R must start as ridge times the identity, so R's diagonal takes the square root: ridge 4
  // puts 2 there.
  const double root = std::sqrt(cfg.ridge);
  Rls m;
  m.r.assign(k * k, 0.0);
  for (std::size_t i = 0; i < k; ++i) m.r[i * k + i] = root;
  if (cfg.coef_prior)
    m.beta = *cfg.coef_prior;
  else
    m.beta.assign(T, std::vector<double>(k, 0.0));
  // Keeps R beta = u from the start; R is still diagonal, so scaling by root is the whole product.
  m.u = m.beta;
  for (auto& ut : m.u)
    for (double& v : ut) v = root * v;
  m.w_target.assign(T, 0.0);
  m.cfg = std::move(cfg);
  return m;
}

double Rls::score(std::span<const double> x, std::vector<double>& values) const {
  const std::size_t k = cfg.width();
  const std::size_t T = cfg.n_targets;
  values.assign(T, kNaN);
  // Until a row has been learned the values stay NaN, even with a coefficient prior and
  // min_periods 0.
  if (!seen) return w_sum;
  const std::size_t n = std::min({T, beta.size(), w_target.size()});
  for (std::size_t t = 0; t < n; ++t) {
    // NaN on either side never qualifies.
    if (!(cfg.min_periods <= w_target[t])) continue;
    const std::vector<double>& b = beta[t];
    double v;
    if (cfg.add_intercept) {
      if (b.empty()) invariant_breach("rls: an intercept model without coefficients");
      v = b[0];
      const std::size_t m = std::min({x.size(), k - 1, b.size() - 1});
      for (std::size_t j = 0; j < m; ++j) v += x[j] * b[j + 1];
    } else {
      v = 0.0;
      const std::size_t m = std::min({x.size(), k, b.size()});
      for (std::size_t j = 0; j < m; ++j) v += x[j] * b[j];
    }
    values[t] = v;
  }
  return w_sum;
}

double Rls::learn(std::span<const double> x, std::span<const std::optional<double>> y, const DecayStep& step,
                  double w, std::vector<double>& values) {
  const std::size_t k = cfg.width();
  const std::size_t T = cfg.n_targets;
  const std::size_t lead = cfg.add_intercept ? 1 : 0;
  if (x.size() + lead != k) invariant_breach("rls: the row's width differs from n_features");
  if (y.size() < T) invariant_breach("rls: fewer target values than targets");
  const double f = step.factor_for(cfg.decay);
  // The (weighted, then rotated) row and the target values, written here
  // before they are read: on the stack for the usual widths, else the
  // calling thread's.
  constexpr std::size_t kOnStack = 32;
  double local[2 * kOnStack];
  const bool on_stack = k <= kOnStack && T <= kOnStack;
  double* base = local;
  if (!on_stack) {
    struct WideRow {
      std::vector<double> v;
    };
    std::vector<double>& wide = thread_scratch<WideRow>().v;
    if (wide.size() < k + T) wide.resize(k + T);
    base = wide.data();
  }
  const std::span<double> row(base, k);
  // The targets start at slot 32 on the stack, but directly after the k row entries in the wide
  // buffer, which holds k + T.
  const std::span<double> yb(base + (on_stack ? kOnStack : k), T);
  if (lead) row[0] = 1.0;
  std::copy(x.begin(), x.end(), row.begin() + static_cast<std::ptrdiff_t>(lead));

  const double w_before = score(x, values);

  // Decay the factor and the rotated targets: the prior decays with the data.
  if (!(f == 1.0)) {
    // R'R carries the weights themselves, so R takes the square root: f = 0.25 halves each entry.
    // Scaling R and u alike leaves the solution of R beta = u unchanged, so a row that only decays
    // the state can return without a new solve.
    const double g = std::sqrt(f);
    for (std::size_t i = 0; i < k; ++i)
      for (std::size_t j = i; j < k; ++j) r[i * k + j] = r[i * k + j] * g;
    for (auto& ut : u)
      for (double& v : ut) v = v * g;
  }
  w_sum = w_sum * f + w;

  bool learned = w > 0;
  for (std::size_t t = 0; t < T && learned; ++t) learned = y[t].has_value();
  for (double& wt : w_target) wt = learned ? wt * f + w : wt * f;
  if (!learned) return w_before;

  // Squared errors are summed, so scaling row and targets by sqrt(w) gives the row weight w.
  const double a = std::sqrt(w);
  for (double& v : row) v = v * a;
  for (std::size_t t = 0; t < T; ++t) yb[t] = *y[t] * a;

  const std::size_t nu = std::min(T, u.size());
  // Each step rotates one row entry to zero against R's diagonal. With d = 3 and xc = 4, rho is 5,
  // cs 0.6 and sn 0.8: the diagonal becomes 5. Columns go left to right because a rotation changes
  // the row's later entries.
  for (std::size_t c = 0; c < k; ++c) {
    const double xc = row[c];
    if (xc == 0.0) continue;
    const double d = r[c * k + c];
    const double ss = xc * xc + d * d;
    double rho = std::sqrt(ss);
    // Squares can overflow or vanish where the length itself is representable, as with entries
    // near 1e200; hypot avoids that.
    if (!(ss > 0) || !std::isfinite(rho)) rho = std::hypot(d, xc);
    if (!(rho > 0) || !std::isfinite(rho)) continue;
    const double cs = d / rho;
    const double sn = xc / rho;
    r[c * k + c] = rho;
    row[c] = 0.0;
    for (std::size_t j = c + 1; j < k; ++j) {
      const double rj = r[c * k + j];
      const double xj = row[j];
      r[c * k + j] = cs * rj + sn * xj;
      row[j] = cs * xj - sn * rj;
    }
    // The targets take the same rotation as the row, otherwise R and u would describe different
    // systems.
    for (std::size_t t = 0; t < nu; ++t) {
      const double ut = u[t][c];
      const double yt = yb[t];
      u[t][c] = cs * ut + sn * yt;
      yb[t] = cs * yt - sn * ut;
    }
  }

  const std::size_t nb = std::min(u.size(), beta.size());
  for (std::size_t t = 0; t < nb; ++t) {
    std::vector<double>& b = beta[t];
    const std::vector<double>& ut = u[t];
    // Solves from the last coefficient up, since b[i] needs the new values of all later ones. The
    // decrement inside the test lets the unsigned index reach 0.
    for (std::size_t i = k; i-- > 0;) {
      double v = ut[i];
      for (std::size_t j = k; j-- > i + 1;) v -= r[i * k + j] * b[j];
      const double di = r[i * k + i];
      // A zero or NaN diagonal, or a quotient that is not finite, yields coefficient 0, so later
      // predictions do not inherit a NaN.
      const double bi = di > 0 ? v / di : 0.0;
      b[i] = std::isfinite(bi) ? bi : 0.0;
    }
  }
  seen = true;
  return w_before;
}

Result<Rls> Rls::from_state(std::uint32_t schema_version, Rls saved) {
  KS_TRY(restore_in_place(schema_version, saved));
  return saved;
}

Status Rls::restore_in_place(std::uint32_t schema_version, Rls& saved) {
  KS_TRY(check_state_schema(schema_version));
  // The shapes below are sized from the configuration: check it first.
  if (Status st = saved.cfg.check(); !st.ok()) return StateError::invalid(st.error().message);
  const std::size_t k = saved.cfg.width();
  const std::size_t T = saved.cfg.n_targets;
  // A width that wrapped around is no width at all.
  if (k < saved.cfg.n_features || saved.r.size() != k * k || !matrix_shape_matches(T, k, saved.u) ||
      !matrix_shape_matches(T, k, saved.beta))
    return StateError::invalid("rls: the accumulators have the wrong shape");
  if (!fill_target_weights(saved.w_target, T, saved.w_sum))
    return StateError::invalid("rls: the target weights have the wrong shape");
  return Status{};
}

}  // namespace kestrune::core
