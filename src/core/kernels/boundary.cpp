#include "core/kernels/boundary.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <deque>
#include <limits>
#include <mutex>
#include <unordered_map>

#include "core/kernels/keyed_hash.h"
#include "core/kernels/process_state.h"
#include "core/tuning.h"

namespace kestrune::core {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kPi = 3.14159265358979323846;
constexpr double kSqrt2Pi = 2.5066282746310002;

double clamp01(double v) { return v < 0.0 ? 0.0 : (v > 1.0 ? 1.0 : v); }

// The level after the multiple-comparison adjustment.
double adjusted_alpha(const CorrChangeCfg& cfg) {
  if (cfg.alpha_adjust != "bonferroni") return cfg.alpha;
  std::uint64_t k = 1;
  if (!cfg.scalar) {
    const std::uint64_t n = cfg.n_features;
    k = n * (n - (n > 0 ? 1 : 0)) / 2;
  }
  return cfg.alpha / static_cast<double>(k);
}

// Bisection for F(t) = x on [lo, hi]: 200 halvings, the final midpoint.
template <class F>
double bisect(F&& f, double lo, double hi, double x) {
  for (int i = 0; i < 200; ++i) {
    double t = (lo + hi) / 2.0;
    if (f(t) < x)
      lo = t;
    else
      hi = t;
  }
  return (lo + hi) / 2.0;
}

using CacheKey = std::pair<std::uint64_t, std::uint64_t>;

struct Cache {
  std::mutex mu;
  // Keyed by a spec's alpha and boundary_gamma, which a caller may choose.
  std::unordered_map<CacheKey, double, KeyedNumberHash> map;
  std::deque<CacheKey> order;  // the map's keys, oldest stored first
};

// Never destroyed: a run still going on over the pool while the process
// exits may look a value up.
Cache* g_cache = nullptr;

Cache& cache() {
  static Cache* const c = [] {
    g_cache = new Cache;
    // Process-wide, so a fork may come while a pool thread holds the lock:
    // held by the forking thread across the fork instead, it is free in the
    // child and the map there is whole.
    register_fork_handlers(ForkSlot::boundary_cache,
                           {[] { g_cache->mu.lock(); }, [] { g_cache->mu.unlock(); },
                            [] { g_cache->mu.unlock(); }});
    return g_cache;
  }();
  return *c;
}

std::pair<std::uint64_t, std::uint64_t> cache_key(double x, double gamma) {
  return {std::bit_cast<std::uint64_t>(x), std::bit_cast<std::uint64_t>(gamma)};
}

// Illinois false position for P(c, gamma) = x, bracketed upwards from c_start.
// NaN when the bracket or an evaluation is out of reach within the caps.
double find_root(double c_start, double gamma, double x) {
  auto f = [&](double c) { return boundary_inside_prob(c, gamma) - x; };
  double a = c_start;
  double fa = f(a);
  double b = c_start + 1.0;
  double fb = f(b);
  int steps = 0;
  while (fb < 0.0) {
    if (++steps > kBoundaryMaxBracketSteps) return kNaN;
    a = b;
    fa = fb;
    b = b + 2.0;
    fb = f(b);
  }
  if (std::isnan(fa) || std::isnan(fb)) return kNaN;
  enum class Side { none, a, b } last = Side::none;
  double c = kNaN;
  for (int it = 0; it < 100; ++it) {
    c = (fb * a - fa * b) / (fb - fa);
    // The bracket before this update is already narrow enough.
    if (std::fabs(b - a) < 1e-9) break;
    double fc = f(c);
    if (std::isnan(fc)) return kNaN;
    if (std::fabs(fc) < 1e-11) break;
    if (fc < 0.0) {
      a = c;
      fa = fc;
      if (last == Side::a) fb /= 2.0;
      last = Side::a;
    } else {
      b = c;
      fb = fc;
      if (last == Side::b) fa /= 2.0;
      last = Side::b;
    }
  }
  return c;
}

}  // namespace

double kolmogorov_cdf(double t) {
  if (t <= 0.0) return 0.0;
  double sum = 0.0;
  for (int j = 1; j <= 199; ++j) {
    const double jj = static_cast<double>(j);
    double term = std::exp(-2.0 * jj * jj * t * t);
    if (j % 2 == 0) term = -term;
    sum += term;
    if (std::fabs(term) < 1e-18) break;
  }
  return clamp01(1.0 - 2.0 * sum);
}

double brownian_max_abs_cdf(double c) {
  if (c <= 0.0) return 0.0;
  double sum = 0.0;
  for (int k = 0; k < 400; ++k) {
    const double odd = static_cast<double>(2 * k + 1);
    double term = std::exp(-(odd * odd) * kPi * kPi / (8.0 * c * c)) / odd;
    if (k % 2 == 1) term = -term;
    sum += term;
    if (std::fabs(term) < 1e-18) break;
  }
  return clamp01(4.0 / kPi * sum);
}

BoundaryGrid::BoundaryGrid(double c_value, double gamma_value)
    : c(c_value),
      gamma(gamma_value),
      a_coef(kFaces),
      c_coef(kFaces),
      rhs(kNodes),
      cprime(kNodes) {}

void boundary_theta_step(BoundaryGrid& g, std::vector<double>& p, double tau, double dtau,
                         double theta) {
  constexpr int N = BoundaryGrid::kNodes;
  constexpr int F = BoundaryGrid::kFaces;
  constexpr double h = BoundaryGrid::kH;
  const double D = std::exp(-2.0 * (0.5 - g.gamma) * (tau + theta * dtau)) / (2.0 * g.c * g.c);
  const double dh = D / h;
  // Exponentially fitted face coefficients (Bernoulli function B(z) = z / (e^z - 1)).
  for (int i = 0; i < F; ++i) {
    const double y = -1.0 + (static_cast<double>(i) + 0.5) * h;
    const double v = -(1.0 - g.gamma) * y;
    const double l = v * h / D;
    if (std::fabs(l) < 1e-8) {
      g.a_coef[i] = dh * (1.0 + l / 2.0);
      g.c_coef[i] = dh * (1.0 - l / 2.0);
    } else {
      g.a_coef[i] = dh * (-l / std::expm1(-l));
      g.c_coef[i] = dh * (l / std::expm1(l));
    }
  }
  // Node k (1..399) sits at p[k - 1]; faces k - 1 and k bound it.
  const double* A = g.a_coef.data();
  const double* C = g.c_coef.data();
  for (int k = 1; k <= N; ++k) {
    const double left = k > 1 ? p[k - 2] : 0.0;
    const double mid = p[k - 1];
    const double right = k < N ? p[k] : 0.0;
    const double lp = (A[k - 1] * left - (A[k] + C[k - 1]) * mid + C[k] * right) / h;
    g.rhs[k - 1] = mid + (1.0 - theta) * dtau * lp;
  }
  // (I - theta dtau L) p' = r by the Thomas algorithm.
  const double td = theta * dtau / h;
  double prev_c = 0.0;
  double prev_d = 0.0;
  for (int k = 1; k <= N; ++k) {
    const double sub = -td * A[k - 1];
    const double diag = 1.0 + td * (A[k] + C[k - 1]);
    const double sup = -td * C[k];
    const double m = k > 1 ? diag - sub * prev_c : diag;
    prev_c = sup / m;
    prev_d = (k > 1 ? g.rhs[k - 1] - sub * prev_d : g.rhs[k - 1]) / m;
    g.cprime[k - 1] = prev_c;
    g.rhs[k - 1] = prev_d;
  }
  p[N - 1] = g.rhs[N - 1];
  for (int k = N - 1; k >= 1; --k) p[k - 1] = g.rhs[k - 1] - g.cprime[k - 1] * p[k];
}

double boundary_inside_prob(double c, double gamma) {
  if (std::isnan(c) || !(gamma >= 0.0 && gamma < 0.5)) return kNaN;
  if (c <= 0.0) return 0.0;
  static constexpr double kImplicitTaus[4] = {0.0, 0.0005, 0.001, 0.0015};
  const double T =
      4.0 / (1.0 - gamma) +
      std::max(0.0, std::log(8.0 * std::sqrt(1.0 / (2.0 * c * c * (1.0 - gamma))))) /
          (0.5 - gamma);
  if (std::isnan(T)) return kNaN;
  // Count the Crank-Nicolson steps first so that a setting past the cap costs
  // nothing; the count follows the same repeated addition as the run.
  std::uint64_t steps = 4;
  if (T > 0.002) {
    for (double tau = 0.002; tau < T; tau += 0.002)
      if (++steps > kBoundaryMaxSteps) return kNaN;
  }

  BoundaryGrid grid(c, gamma);
  std::vector<double> p(BoundaryGrid::kNodes);
  for (int k = 1; k <= BoundaryGrid::kNodes; ++k) {
    const double y = -1.0 + static_cast<double>(k) * BoundaryGrid::kH;
    const double z = c * y;
    p[k - 1] = c * (std::exp(-z * z / 2.0) / kSqrt2Pi);
  }
  for (double tau : kImplicitTaus) boundary_theta_step(grid, p, tau, 5e-4, 1.0);
  if (T > 0.002)
    for (double tau = 0.002; tau < T; tau += 0.002) boundary_theta_step(grid, p, tau, 0.002, 0.5);
  double mass = 0.0;
  for (double v : p) mass += v;
  return clamp01(BoundaryGrid::kH * mass);
}

std::optional<double> boundary_critical_value(const CorrChangeCfg& cfg) {
  switch (cfg.kind) {
    case CorrChangeKind::window:
      return cfg.crit;
    case CorrChangeKind::monitor: {
      const double a = adjusted_alpha(cfg);
      if (!(a > 0.0 && a < 1.0)) return kNaN;
      return bisect(kolmogorov_cdf, 0.0, 10.0, 1.0 - a);
    }
    case CorrChangeKind::sequential:
      break;
  }
  if (cfg.crit) return cfg.crit;
  const double V = static_cast<double>(cfg.monitor_rows) / static_cast<double>(cfg.span_rows);
  if (!(V > 0.0) || std::isinf(V)) return kNaN;
  const double gamma = cfg.boundary_gamma;
  const double s = std::pow(V / (V + 1.0), 0.5 - gamma);
  const double x = 1.0 - adjusted_alpha(cfg);
  if (!(x > 0.0 && x < 1.0) || !(gamma >= 0.0 && gamma < 0.5)) return kNaN;
  const double c_start = bisect(brownian_max_abs_cdf, 0.0, 20.0, x);
  if (gamma == 0.0) return s * c_start;
  if (auto hit = detail::boundary_cache_peek(x, gamma)) return s * *hit;
  // Computed outside the lock: two callers may both compute; both get the
  // same value and the later store overwrites the earlier.
  const double c0 = find_root(c_start, gamma, x);
  detail::boundary_cache_store(x, gamma, c0);
  return s * c0;
}

namespace detail {

void make_boundary_cache() { (void)cache(); }

std::optional<double> boundary_cache_peek(double x, double gamma) {
  Cache& c = cache();
  std::lock_guard<std::mutex> lock(c.mu);
  auto it = c.map.find(cache_key(x, gamma));
  if (it == c.map.end()) return std::nullopt;
  return it->second;
}

void boundary_cache_store(double x, double gamma, double c0) {
  Cache& c = cache();
  const CacheKey key = cache_key(x, gamma);
  std::lock_guard<std::mutex> lock(c.mu);
  if (!c.map.insert_or_assign(key, c0).second) return;
  c.order.push_back(key);
  if (c.order.size() > kBoundaryCacheEntries) {
    c.map.erase(c.order.front());
    c.order.pop_front();
  }
}

}  // namespace detail

}  // namespace kestrune::core
