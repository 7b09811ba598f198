/*
 * Validates per-coefficient bounds with an optional required sum, and moves a coefficient vector
 * to the nearest point that meets them. The validation reports a bad setup as an error, while the
 * projection treats mismatched sizes or crossed bounds as a broken invariant. With a sum, the
 * projection shifts coefficients by one shared multiplier tau and clamps them, so the work reduces
 * to finding the tau at which the clamped sum hits the target.
 */
#include "core/kernels/constraint.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "core/kernels/basics.h"

namespace kestrune::core {

Status Constraint::check(std::size_t n, std::string_view kind) const {
  auto count_msg = [&](std::string_view name, std::size_t got) {
    return Error::compute(fmt::format("{}: {} lists {} bounds for {} features", kind, name, got, n));
  };
  auto nan_msg = [&](std::string_view name, std::size_t i) {
    return Error::compute(fmt::format("{}: {}[{}] is NaN", kind, name, i));
  };
  if (lo.size() != n) return count_msg("coef_min", lo.size());
  for (std::size_t i = 0; i < lo.size(); ++i)
    if (std::isnan(lo[i])) return nan_msg("coef_min", i);
  if (hi.size() != n) return count_msg("coef_max", hi.size());
  for (std::size_t i = 0; i < hi.size(); ++i)
    if (std::isnan(hi[i])) return nan_msg("coef_max", i);
  // Both lists are known to hold n entries without NaN by now, so these loops may index either
  // one.
  for (std::size_t i = 0; i < n; ++i)
    if (std::isinf(lo[i]) && lo[i] > 0)
      return Error::compute(fmt::format("{}: coef_min[{}] is inf (use -inf for no bound)", kind, i));
  for (std::size_t i = 0; i < n; ++i)
    if (std::isinf(hi[i]) && hi[i] < 0)
      return Error::compute(fmt::format("{}: coef_max[{}] is -inf (use inf for no bound)", kind, i));
  for (std::size_t i = 0; i < n; ++i)
    if (!(lo[i] <= hi[i]))
      return Error::compute(fmt::format("{}: coef_min[{}] = {} is above coef_max[{}] = {}", kind,
                                        i, message_number(lo[i]), i, message_number(hi[i])));
  if (!sum) return {};
  const double s = *sum;
  if (!std::isfinite(s))
    return Error::compute(fmt::format("{}: coef_sum must be finite, got {}", kind, message_number(s)));
  double L = -0.0;
  double H = -0.0;
  for (double v : lo) L += v;
  for (double v : hi) H += v;
  // Infinite totals are left out, since an infinite tolerance would accept any sum. Bounds
  // totalling 0 and 1 with a sum of 1 give a tolerance of 2e-12.
  const double big = std::max({std::isfinite(L) ? std::fabs(L) : 0.0,
                               std::isfinite(H) ? std::fabs(H) : 0.0, std::fabs(s)});
  const double tol = (big + 1.0) * 1e-12;
  if (!(L - tol <= s && s <= H + tol))
    return Error::compute(fmt::format("{}: coef_sum = {} is outside what the bounds allow, [{}, {}]",
                                      kind, message_number(s), message_number(L), message_number(H)));
  return {};
}

namespace {

// g(tau) = sum a_i * clamp(beta_i - tau * a_i, lo_i, hi_i); falls as tau grows.
double g_at(double tau, std::span<const double> beta, const ProjectScratch& s) {
  double g = -0.0;
  for (std::size_t i = 0; i < beta.size(); ++i)
    g += s.inv_w[i] * std::min(s.hi[i], std::max(s.lo[i], beta[i] - tau * s.inv_w[i]));
  return g;
}

}  // namespace

double Constraint::project(std::span<double> beta, std::optional<std::span<const double>> weights,
                           ProjectScratch& s) const {
  const std::size_t n = beta.size();
  if (n == 0) return 0.0;
  if (lo.size() != n || hi.size() != n || (weights && weights->size() != n))
    invariant_breach("Constraint::project: sizes differ from the coefficients");
  s.inv_w.resize(n);
  s.lo.resize(n);
  s.hi.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    // A weight of 2 turns bounds [0, 1] into [0, 2] for the scaled beta, which then counts half in
    // the sum.
    if (weights) {
      const double w = (*weights)[i];
      s.inv_w[i] = 1.0 / w;
      s.lo[i] = lo[i] * w;
      s.hi[i] = hi[i] * w;
    } else {
      s.inv_w[i] = 1.0;
      s.lo[i] = lo[i];
      s.hi[i] = hi[i];
    }
    if (s.lo[i] > s.hi[i]) invariant_breach("Constraint::project: a lower bound above its upper");
  }
  if (!sum) {
    for (std::size_t i = 0; i < n; ++i) beta[i] = std::min(s.hi[i], std::max(s.lo[i], beta[i]));
    return 0.0;
  }
  const double target = *sum;

  // Breakpoints where a coordinate meets a bound, finite ones only.
  s.breaks.clear();
  // As tau grows, a coordinate stays at its upper bound until `up`, falls linearly, then stays at
  // its lower bound from `down`. An infinite bound gives no breakpoint.
  for (std::size_t i = 0; i < n; ++i) {
    const double up = (beta[i] - s.hi[i]) / s.inv_w[i];
    const double down = (beta[i] - s.lo[i]) / s.inv_w[i];
    if (std::isfinite(up)) s.breaks.push_back(up);
    if (std::isfinite(down)) s.breaks.push_back(down);
  }
  std::sort(s.breaks.begin(), s.breaks.end());

  // The segment of g holding the target: first breakpoint with g <= target.
  std::size_t first = 0;
  std::size_t count = s.breaks.size();
  // Bisection works because g never rises with tau.
  while (count > 0) {
    const std::size_t half = count / 2;
    if (g_at(s.breaks[first + half], beta, s) > target) {
      first += half + 1;
      count -= half + 1;
    } else {
      count = half;
    }
  }
  const bool found = first < s.breaks.size();
  const double tau_star = s.breaks.empty() ? 0.0 : (found ? s.breaks[first] : s.breaks.back());

  // g is linear on that segment: solve it for tau.
  double bound_part = -0.0;
  double free_part = -0.0;
  double a_sq = -0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double a = s.inv_w[i];
    const double up = (beta[i] - s.hi[i]) / a;
    const double down = (beta[i] - s.lo[i]) / a;
    // When found, the segment ends at tau_star, so a coordinate whose `down` equals tau_star is
    // still free on it. Otherwise the segment starts at the last breakpoint, and that same
    // coordinate is already at its lower bound.
    if (!s.breaks.empty() && found && up >= tau_star) {
      bound_part += a * s.hi[i];
    } else if (!s.breaks.empty() && (found ? tau_star > down : tau_star >= down)) {
      bound_part += a * s.lo[i];
    } else {
      free_part += a * beta[i];
      a_sq += a * a;
    }
  }
  const double R = bound_part + free_part;
  // For beta (1, 2), bounds [0, 1] and sum 1, tau_star is 1, the first coordinate is free and R is
  // 2, so tau is 1 and beta becomes (0, 1). With no free coordinate g is flat and tau_star serves.
  const double tau = a_sq > 0.0 ? (R - target) / a_sq : tau_star;
  for (std::size_t i = 0; i < n; ++i)
    beta[i] = std::min(s.hi[i], std::max(s.lo[i], beta[i] - tau * s.inv_w[i]));
  return tau;
}

}  // namespace kestrune::core
