/*
 * Tracks one correlation level for each block of columns and for each pair of blocks. A row is
 * standardised by the scaler, reduced to sum, sum of squares and count per block, and turned into
 * M proxies, which then move the stored means and levels. readout does the first part for both
 * score and learn and leaves the proxies in the work buffers, so learn calls it before it changes
 * any state. build starts from a checked configuration; from_state tests a saved model's shapes
 * and then applies the same checks. Slots keep one order throughout: K blocks, then pairs a < b.
 */
#include "core/detectors/deco.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "core/kernels/basics.h"
#include "core/kernels/checked.h"
#include "core/kernels/clock_step.h"
#include "core/kernels/model_state.h"
#include "core/kernels/thread_scratch.h"

namespace kestrune::core {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kLn2Pi = 1.8378770664093453;
// Keeps 1 - r at about 1e-9 or more, so the logarithm of it and the divisions by it in readout
// stay finite.
constexpr double kRhoMax = 0.999999999;

Status fail(std::string msg) { return Error::compute(std::move(msg)); }

// Slot of the pair a < b among K blocks: after the K within-block slots.
std::size_t pair_slot(std::size_t K, std::size_t a, std::size_t b) {
  // Pairs before row a: (K-1) + (K-2) + ... + (K-a).
  return K + a * (2 * K - a - 1) / 2 + (b - a - 1);
}

}  // namespace

std::vector<std::vector<std::uint64_t>> Deco::blocks_of(const DecoCfg& cfg) {
  if (!cfg.blocks.empty()) return cfg.blocks;
  std::vector<std::uint64_t> all(static_cast<std::size_t>(cfg.n_features));
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
  return {std::move(all)};
}

Status check_deco_cfg(const DecoCfg& c) {
  const std::uint64_t n = c.n_features;
  if (n < 2)
    return fail(fmt::format(
        "deco: at least two columns are required (got {}); an equicorrelation is an average over pairs", n));
  std::vector<std::uint8_t> used(static_cast<std::size_t>(n), 0);
  const auto blocks = Deco::blocks_of(c);
  for (std::size_t b = 0; b < blocks.size(); ++b) {
    if (blocks[b].size() < 2)
      return fail(fmt::format(
          "deco: block {} has {} column(s); a block has a within-block correlation, which needs at least two", b,
          blocks[b].size()));
    for (std::uint64_t i : blocks[b]) {
      // The range test has to come first, because the column number indexes `used` on the next
      // line.
      if (i >= n) return fail(fmt::format("deco: block {} names column {}, and there are {}", b, i, n));
      if (used[i]) return fail(fmt::format("deco: column {} is in more than one block", i));
      used[i] = 1;
    }
  }
  for (std::size_t i = 0; i < used.size(); ++i)
    if (!used[i]) return fail(fmt::format("deco: column {} is in no block; every column must be in exactly one", i));
  if (c.dynamics == DecoDynamics::ew) {
    if (c.alpha || c.beta)
      return fail("deco: alpha/beta belong to dynamics = \"linear\"; the \"ew\" recursion takes its weights from the decay");
  } else {
    if (!c.alpha || !c.beta) return fail("deco: dynamics = \"linear\" needs both alpha and beta");
    // Written as negated comparisons so that NaN is refused along with negative values.
    if (!(*c.alpha >= 0) || !(*c.beta >= 0)) return fail("deco: alpha and beta must be >= 0");
    const double sum = *c.alpha + *c.beta;
    if (sum >= 1)
      return fail(fmt::format(
          "deco: alpha + beta must be < 1 (got {}); the intercept is (1 - alpha - beta) times the targeted level",
          message_number(sum)));
  }
  // NaN fails here. Infinity passes, and readout then reports NaN for as long as the scaler's
  // weight is finite.
  if (!(c.min_periods >= 0)) return fail("deco: min_periods must be >= 0");
  return {};
}

Result<Deco> Deco::build(DecoCfg cfg) {
  KS_TRY(check_deco_cfg(cfg));
  Deco d;
  d.diag = EwDiag::make(cfg.n_features);
  d.blocks = blocks_of(cfg);
  const std::size_t K = d.blocks.size();
  const std::size_t M = K * (K + 1) / 2;
  // NaN marks a slot that has seen no usable proxy; learn tests for it and starts the slot from
  // the first one.
  d.rho.assign(M, kNaN);
  d.rho_bar.assign(M, kNaN);
  d.rho_w.assign(M, 0.0);
  d.rho_bar_lo.assign(M, 0.0);
  d.cfg = std::move(cfg);
  return d;
}

bool Deco::block_sums(std::span<const std::vector<std::uint64_t>> blocks, std::span<const double> z,
                      std::span<double> s, std::span<double> q, std::span<double> c) {
  bool all_finite = true;
  for (std::size_t k = 0; k < blocks.size(); ++k) {
    double sk = 0.0, qk = 0.0, ck = 0.0;
    for (std::uint64_t i : blocks[k]) {
      // A row shorter than the block's positions reads as NaN there, so it is skipped like any
      // other missing value.
      const double v = i < z.size() ? z[i] : kNaN;
      if (!std::isfinite(v)) {
        all_finite = false;
        continue;
      }
      sk += v;
      qk += v * v;
      ck += 1.0;
    }
    s[k] = sk;
    q[k] = qk;
    c[k] = ck;
  }
  return all_finite;
}

void Deco::row_u(std::span<const double> s, std::span<const double> q, std::span<const double> c,
                 std::span<double> u) {
  const std::size_t K = s.size();
  // s^2 - q is the sum of z_i * z_j over ordered pairs i != j, so no pair loop is needed. For z =
  // (1, 2): s = 3, q = 5, c = 2, and u = (9 - 5) / (1 * 5) = 0.8.
  for (std::size_t k = 0; k < K; ++k)
    u[k] = c[k] >= 2 && q[k] > 0 ? (s[k] * s[k] - q[k]) / ((c[k] - 1) * q[k]) : kNaN;
  // With K = 3 the pairs (0,1), (0,2), (1,2) land in slots 3, 4, 5.
  for (std::size_t a = 0; a < K; ++a)
    for (std::size_t b = a + 1; b < K; ++b) {
      const double prod = c[a] * c[b] * q[a] * q[b];
      u[pair_slot(K, a, b)] = prod > 0 ? s[a] * s[b] / std::sqrt(prod) : kNaN;
    }
}

void Deco::readout(std::span<const double> x, std::vector<double>& values, DecoWork& w) const {
  const std::size_t K = blocks.size();
  const std::size_t M = rho.size();
  // Everything starts as NaN, so each early return below leaves the outputs it did not reach
  // marked as missing.
  values.assign(2 * M + 1, kNaN);
  const std::size_t n = static_cast<std::size_t>(cfg.n_features);
  diag.standardize(x.first(std::min(x.size(), n)), w.z);
  w.s.resize(K);
  w.q.resize(K);
  w.c.resize(K);
  w.u.resize(M);
  const bool all_finite = block_sums(blocks, w.z, w.s, w.q, w.c) && w.z.size() == n;
  row_u(w.s, w.q, w.c, w.u);
  // The proxies are already in w.u at this point, so learn can train through the warm-up while the
  // outputs stay NaN.
  if (cfg.min_periods > diag.w_sum) return;
  std::copy(w.u.begin(), w.u.end(), values.begin());
  std::copy(rho.begin(), rho.end(), values.begin() + static_cast<std::ptrdiff_t>(M));
  if (!all_finite) return;
  for (double r : rho)
    if (!std::isfinite(r)) return;
  // The correlation matrix through its block structure: determinant lemma
  // and Woodbury on the K x K reduced matrix.
  w.b.resize(K * K);
  w.v.resize(K);
  w.sd.resize(K);
  double N = 0.0, sum_nln = 0.0, sum_qa = 0.0, sum_v2 = 0.0;
  for (std::size_t k = 0; k < K; ++k) {
    const double nk = static_cast<double>(blocks[k].size());
    // An equicorrelation matrix of nk columns is positive definite only above -1 / (nk - 1); the
    // small offset keeps r off that edge. The configuration check guarantees nk >= 2.
    const double lo = -1.0 / (nk - 1.0) + 1e-9;
    const double r = std::clamp(rho[k], lo, kRhoMax);
    const double a = 1.0 - r;
    w.v[k] = w.s[k] / std::sqrt(a * nk);
    w.sd[k] = std::sqrt(nk / a);
    // With nk = 2 and r = 0.5, a = 0.5 and this entry is 3; a^nk * 3 = 0.75 equals the determinant
    // 1 - r^2 of the 2 x 2 block.
    w.b[k * K + k] = 1.0 + r * nk / a;
    N += nk;
    sum_nln += nk * std::log(a);
    sum_qa += w.q[k] / a;
    sum_v2 += w.v[k] * w.v[k];
  }
  for (std::size_t a = 0; a < K; ++a)
    for (std::size_t b = a + 1; b < K; ++b) {
      const double r = std::clamp(rho[pair_slot(K, a, b)], -kRhoMax, kRhoMax);
      w.b[a * K + b] = w.b[b * K + a] = r * w.sd[a] * w.sd[b];
    }
  if (!solve_jittered_into(w.b, K, w.fac)) return;
  double q = 0.0;
  w.fac.quad_forms_into(w.v, 1, std::span<double>(&q, 1), w.qwork);
  const double L = w.fac.log_det_once();
  // sum_qa - sum_v2 + q is the quadratic form of the row. For one block with z = (1, 1) and r =
  // 0.5 it is 4 - 4 + 4/3 = 4/3.
  const double logl = -0.5 * (((((N * kLn2Pi + sum_nln) + L) + sum_qa) + q) - sum_v2);
  values[2 * M] = std::isfinite(logl) ? logl : kNaN;
}

double Deco::score(std::span<const double> x, double, std::vector<double>& values) const {
  // Score runs on many threads at once: its buffers are the thread's own.
  DecoWork& w = thread_scratch<DecoWork>();
  readout(x, values, w);
  return diag.w_sum;
}

double Deco::learn(std::span<const double> x, std::span<const std::optional<double>>, double dt, double w,
                   std::vector<double>& values) {
  const double before = diag.w_sum;
  DecoWork& wk = work.v;
  // The readout leaves this row's proxies (against the scaler before it) in wk.u.
  readout(x, values, wk);
  const double e = decay_factor(cfg.decay, dt);
  // False for NaN as well as for negative weights, so neither reaches the correlation state.
  if (w >= 0) {
    const std::size_t M = rho.size();
    for (std::size_t m = 0; m < M; ++m) {
      const double u = wk.u[m];
      if (!std::isfinite(u)) continue;
      const double W = e * rho_w[m] + w;
      // A zero-weight row cannot start a slot: without this test its proxy would become the first
      // mean.
      if (rho_w[m] <= 0 && W <= 0) continue;
      const double a = W > 0 ? w / W : 0.0;
      if (rho_bar_lo.size() != M) rho_bar_lo.assign(M, 0.0);
      if (std::isfinite(rho_bar[m])) {
        if (a > 0) {
          // The mean held is rho_bar + rho_bar_lo, the second term being what rounding dropped
          // from the first. With rho_w = 2, e = 0.5 and w = 1, W = 2 and a = 0.5, so a mean of 0.2
          // and a proxy of 0.6 give 0.4.
          const double d = a * ((u - rho_bar[m]) - rho_bar_lo[m]) + rho_bar_lo[m];
          const double nw = rho_bar[m] + d;
          rho_bar_lo[m] = d - (nw - rho_bar[m]);
          rho_bar[m] = nw;
        }
      } else {
        rho_bar[m] = u;
        rho_bar_lo[m] = 0.0;
      }
      if (cfg.dynamics == DecoDynamics::ew) {
        rho[m] = rho_bar[m];
      } else if (w > 0) {
        const double al = *cfg.alpha, be = *cfg.beta;
        // rho_bar already includes this row. With alpha 0.1, beta 0.8, u 0.5, mean 0.3 and old
        // level 0.4 the result is 0.05 + 0.03 + 0.32 = 0.40.
        rho[m] = std::isfinite(rho[m]) ? (al * u + ((1.0 - al) - be) * rho_bar[m]) + be * rho[m] : u;
      }
      rho_w[m] = W;
    }
  }
  // A non-finite value or weight would poison the scaler for good: such a
  // row only decays it.
  const std::size_t n = static_cast<std::size_t>(cfg.n_features);
  bool finite_row = x.size() >= n && !std::isnan(w);
  for (std::size_t i = 0; finite_row && i < n; ++i) finite_row = std::isfinite(x[i]);
  if (finite_row) {
    diag.push(x.first(n), e, w);
  } else {
    diag.w_sum = e * diag.w_sum;
  }
  return before;
}

Result<Deco> Deco::from_state(std::uint32_t schema_version, Deco saved) {
  KS_TRY(check_state_schema(schema_version));
  const std::size_t K = saved.blocks.size();
  // The product is checked because K comes from saved data; on overflow M is 0 and `ok` below
  // starts false.
  const auto kk1 = checked_mul(K, K + 1);
  const std::size_t M = kk1 ? static_cast<std::size_t>(*kk1 / 2) : 0;
  // The saved correlations bound the pair count before the weights are widened to it.
  if (saved.rho_w.size() == 1 && M >= 2 && saved.rho.size() == M) saved.rho_w.assign(M, saved.rho_w[0]);
  const std::uint64_t n = saved.cfg.n_features;
  bool ok = kk1 && saved.diag.k == n && saved.diag.m.size() == n && saved.diag.c.size() == n;
  // The saved blocks against the configuration's, without building the
  // implied block of every column.
  if (ok) {
    if (!saved.cfg.blocks.empty()) {
      ok = saved.blocks == saved.cfg.blocks;
    } else {
      ok = K == 1 && saved.blocks[0].size() == n;
      for (std::size_t i = 0; ok && i < n; ++i) ok = saved.blocks[0][i] == i;
    }
  }
  // The linear recursion reads both of its weights on every row.
  if (saved.cfg.dynamics == DecoDynamics::linear) ok = ok && saved.cfg.alpha && saved.cfg.beta;
  // rho_bar_lo is left out on purpose of the shape test: learn resets it to zeros when its length
  // is not M.
  ok = ok && saved.rho.size() == M && saved.rho_bar.size() == M && saved.rho_w.size() == M;
  if (!ok) return StateError::invalid("deco: the state has the wrong shape");
  // The column count is bounded by the lists read above; now the build's checks.
  if (Status cfg_ok = check_deco_cfg(saved.cfg); !cfg_ok.ok()) return StateError::invalid(cfg_ok.error().message);
  return saved;
}

}  // namespace kestrune::core
