// The pair readout of a marginal model: one (feature, target) pair's
// statistics over the window or the whole decayed history.
#include <algorithm>
#include <cmath>
#include <limits>

#include "core/kernels/basics.h"
#include "core/kernels/checked.h"
#include "core/marginal/marginal.h"

namespace kestrune::core::marginal {

namespace {

// Marks a statistic that cannot be computed. Later tests are written so that it fails them, which
// lets it pass down the chain without extra branches.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Student's t of a correlation: n = 27 and corr = 0.6 give sqrt(25 / 0.64) * 0.6 = 3.75. The
// negated test also turns a NaN n into NaN, and a corr of exactly 1 or -1 gives an infinite t.
double t_stat(double n, double corr) {
  if (!(n > 2.0)) return kNaN;
  return std::sqrt((n - 2.0) / (1.0 - corr * corr)) * corr;
}

// exp(sum k ln rho / sum k^2) over the lags whose rho is a positive finite
// number; NaN with fewer than two of them.
double geometric_phi(const std::vector<std::uint64_t>& lags, const std::vector<double>& rho) {
  // Least-squares slope of ln rho on the lag, forced through the origin because rho is 1 at lag 0.
  // Lags 1 and 2 with rho 0.5 and 0.25 give exp(-3.466 / 5) = 0.5.
  double num = 0.0;
  double den = 0.0;
  std::size_t n = 0;
  for (std::size_t u = 0; u < lags.size(); ++u) {
    if (!(rho[u] > 0.0 && std::isfinite(rho[u]))) continue;
    const double k = static_cast<double>(lags[u]);
    num += k * std::log(rho[u]);
    den += k * k;
    ++n;
  }
  if (n < 2 || !(den > 0.0)) return kNaN;
  return std::exp(num / den);
}

}  // namespace

// Picks the moments first (live, or live minus the oldest snapshot), then derives correlation, lag
// and bin results from them. Later blocks read s.var_x, s.var_y and s.n_kish, so the order
// matters.
PairStats Marginal::pair_rows(std::size_t j, std::size_t i) const {
  if (has_held()) invariant_breach(kHeldBeforePair);
  const std::size_t p = static_cast<std::size_t>(cfg.n_features);
  const std::size_t t = static_cast<std::size_t>(cfg.n_targets);
  if (j >= t || i >= p) invariant_breach("marginal: a pair outside the model");
  // Pairs lie target by target: with p = 3, target 1 and feature 2 sit at 5. Under the shared
  // layout the feature's own moments have a single block, so fi drops the target.
  const std::size_t k = j * p + i;
  const std::size_t fi = cfg.shared() ? i : k;
  PairStats s;

  // The oldest snapshot the window subtracts, and its decay to now.
  const MarginalMoments* snap = nullptr;
  double d = 1.0;
  // A snapshot with zero total weight has nothing to subtract, so the whole-history branch serves
  // it too.
  if (win && !win->snaps.ring.empty() && win->snaps.ring.front().second.w_sum != 0.0) {
    snap = &win->snaps.ring.front().second;
    d = decay_factor(cfg.decay, win->clock - win->snaps.ring.front().first);
  }

  if (!snap) {
    const double W = wt[j];
    s.n_eff = W;
    s.n_kish = W * W / qt[j];
    s.mean_x = mx[fi];
    s.var_x = std::max(sxx[fi], 0.0);
    s.mean_y = my[j];
    s.var_y = std::max(syy[j], 0.0);
    s.cov = sxy[k];
  } else {
    const double Wn = wt[j];
    const double Wo = d * snap->wt[j];
    const double W = Wn - Wo;
    // The floor is relative to the live weight: below it the difference is mostly rounding left by
    // the subtraction. It also catches Wn = 0, before the divisions by W.
    if (!std::isfinite(W) || W <= 1e-12 * Wn) {
      s.n_eff = 0.0;
      s.n_kish = s.mean_x = s.var_x = s.mean_y = s.var_y = s.cov = kNaN;
    } else {
      // Undoes the merge of old rows and window rows; A - B is 1. With weights 10 and 4, means 5
      // and 2 and variances 12 and 3, W is 6, the window mean is 5 + 0.667 * 3 = 7 and its
      // variance is 20 - 2 - 10 = 8.
      const double A = Wn / W;
      const double B = Wo / W;
      const double dx = snap->mx[fi] - mx[fi];
      const double dy = snap->my[j] - my[j];
      s.var_x = std::max(0.0, A * sxx[fi] - B * snap->sxx[fi] - A * B * dx * dx);
      s.var_y = std::max(0.0, A * syy[j] - B * snap->syy[j] - A * B * dy * dy);
      s.cov = A * sxy[k] - B * snap->sxy[k] - A * B * dx * dy;
      s.mean_x = mx[fi] - B * dx;
      s.mean_y = my[j] - B * dy;
      // A column constant since before the window's first row has no spread.
      if (snap->rows && snap->rows->size() == t) {
        // Subtracting moments would leave rounding noise where the spread is exactly zero, and the
        // var > 0 tests below would then accept it. Runs of x are looked up per pair (k), even
        // when the feature moments are shared.
        const std::uint64_t f = sat_inc((*snap->rows)[j]);
        if (x_runs.fits(t * p) && x_runs.start[k] != kNoRun && x_runs.start[k] <= f) {
          s.var_x = 0.0;
          s.mean_x = x_runs.x[k];
          s.cov = 0.0;
        }
        if (y_runs.fits(t) && y_runs.start[j] != kNoRun && y_runs.start[j] <= f) {
          s.var_y = 0.0;
          s.mean_y = y_runs.x[j];
          s.cov = 0.0;
        }
      }
      // Squared weights fade by the square of the decay: at d = 0.5 a weight of 2 becomes 1 and
      // its square goes from 4 to 1.
      const double Q = qt[j] - d * d * snap->qt[j];
      s.n_kish = W * W / std::max(Q, 0.0);
      s.n_eff = W;
    }
  }

  const double mp = cfg.min_periods[j];
  // An infinite min_periods is never reached. Means, variances and counts are still reported
  // before this point is met; corr, beta, t and the split results are not.
  const bool ready = s.n_eff >= mp;
  if (ready) {
    // Two roots instead of the root of the product, which could underflow or overflow for very
    // small or very large variances.
    const double den = std::sqrt(s.var_x) * std::sqrt(s.var_y);
    // Rounding can push the ratio just past 1, and t_stat would then take the root of a negative
    // number.
    s.corr = den > 0.0 ? std::clamp(s.cov / den, -1.0, 1.0) : kNaN;
    s.beta = s.var_x > 0.0 ? s.cov / s.var_x : kNaN;
    s.t = t_stat(s.n_kish, s.corr);
  } else {
    s.corr = s.beta = s.t = kNaN;
  }

  s.n_serial = s.t_serial = s.phi_x = s.phi_y = kNaN;
  if (lag) {
    const MarginalLags& g = *lag;
    const std::size_t L = g.lags.size();
    // A lag co-moment over the window (or the whole history).
    auto co = [&](const std::vector<std::vector<double>>& live, auto pick, std::size_t list,
                  std::size_t idx) -> double {
      // Lag co-moments are plain weighted averages here, so the window value needs no mean
      // correction: 0.5 at weight 10 less 0.2 at weight 4 gives (5 - 0.8) / 6 = 0.7. A snapshot
      // without lag moments cannot be subtracted and yields NaN.
      if (!snap) return live[list][idx];
      if (!snap->lag) return kNaN;
      const double Wn = wt[j];
      const double V = d * snap->wt[j];
      const double den = Wn - V;
      if (!(std::isfinite(den) && den > 1e-12 * Wn)) return kNaN;
      return (live[list][idx] * Wn - pick(*snap->lag)[list][idx] * V) / den;
    };
    s.lagcorr_xx.resize(L);
    s.lagcorr_yy.resize(L);
    for (std::size_t u = 0; u < L; ++u) {
      s.lagcorr_xx[u] = s.var_x > 0.0 ? co(g.cxx, [](const LagMoments& m) -> const auto& { return m.cxx; }, u, fi) / s.var_x : kNaN;
      s.lagcorr_yy[u] = s.var_y > 0.0 ? co(g.cyy, [](const LagMoments& m) -> const auto& { return m.cyy; }, u, j) / s.var_y : kNaN;
    }
    // Cross terms are indexed by cross lag, whose count can be smaller than L.
    const std::size_t C = g.cxy.size();
    s.lagcorr_xy.resize(C);
    s.lagcorr_yx.resize(C);
    const double sd = std::sqrt(s.var_x) * std::sqrt(s.var_y);
    for (std::size_t c = 0; c < C; ++c) {
      if (sd > 0.0) {
        s.lagcorr_xy[c] = co(g.cxy, [](const LagMoments& m) -> const auto& { return m.cxy; }, c, k) / sd;
        s.lagcorr_yx[c] = co(g.cyx, [](const LagMoments& m) -> const auto& { return m.cyx; }, c, k) / sd;
      } else {
        s.lagcorr_xy[c] = s.lagcorr_yx[c] = kNaN;
      }
    }
    if (cfg.serial_rule) {
      double F = kNaN;
      if (*cfg.serial_rule == SerialRule::geometric) {
        const double px = geometric_phi(g.lags, s.lagcorr_xx);
        const double py = geometric_phi(g.lags, s.lagcorr_yy);
        s.phi_x = px;
        s.phi_y = py;
        // Closed form of 1 + 2 * sum of (px * py)^k, which converges only for a product below 1.
        // With both at 0.5, F = 1 + 0.5 / 0.75 = 1.667, so an n_kish of 100 becomes 60.
        if (std::isfinite(px) && std::isfinite(py) && px * py < 1.0) F = 1.0 + 2.0 * px * py / (1.0 - px * py);
      } else {
        // The lags increase, so the last is the largest. For lags 1, 2, 3 the Bartlett weights are
        // 0.75, 0.5 and 0.25.
        const double K = static_cast<double>(g.lags.empty() ? 0 : g.lags.back());
        double sum = 0.0;
        for (std::size_t u = 0; u < L; ++u) {
          const double rx = s.lagcorr_xx[u];
          const double ry = s.lagcorr_yy[u];
          if (!std::isfinite(rx) || !std::isfinite(ry)) continue;
          if (*cfg.serial_rule == SerialRule::bartlett)
            sum += (1.0 - static_cast<double>(g.lags[u]) / (K + 1.0)) * rx * ry;
          else
            sum += rx * ry;
        }
        F = 1.0 + 2.0 * sum;
        // Strong negative products can drive the sum below -0.5, where the factor no longer
        // describes a sample size.
        if (!(F > 0.0)) F = kNaN;
      }
      if (F > 0.0 && std::isfinite(F)) {
        s.n_serial = s.n_kish / F;
        s.t_serial = std::isfinite(s.corr) ? t_stat(s.n_serial, s.corr) : kNaN;
      }
    }
  }

  s.split_gain = s.split_at = s.split_gain_t = kNaN;
  if (bins && bins->hist) {
    const MarginalBins& h = *bins->hist;
    const std::size_t S = static_cast<std::size_t>(h.slots());
    // Start of this pair's slots: each target owns S of them and off gives the feature's place
    // inside. A feature has one bin more than it has edges.
    const std::size_t o = j * S + static_cast<std::size_t>(h.off[i]);
    const std::vector<double>& edges = h.edges[i];
    const std::size_t nb = edges.size() + 1;
    s.bin_edges = edges;
    s.bin_n.resize(nb);
    s.bin_mean_y.resize(nb);
    s.bin_var_y.resize(nb);
    for (std::size_t b = 0; b < nb; ++b) {
      const double wb = h.w[o + b];
      if (wb <= 0.0) {
        s.bin_n[b] = 0.0;
        s.bin_mean_y[b] = s.bin_var_y[b] = kNaN;
        continue;
      }
      s.bin_n[b] = h.scale * wb;
      s.bin_mean_y[b] = h.mean[o + b];
      const double v = h.m2[o + b] / wb;
      s.bin_var_y[b] = v > 0.0 ? v : 0.0;
    }
    if (ready) {
      double T = 0.0;
      for (std::size_t b = 0; b < nb; ++b) T += h.w[o + b];
      if (T > 0.0) {
        // Averages distances from the first filled bin's mean, which loses less precision than
        // averaging large means directly.
        double r = 0.0;
        for (std::size_t b = 0; b < nb; ++b)
          if (h.w[o + b] > 0.0) {
            r = h.mean[o + b];
            break;
          }
        double acc = 0.0;
        for (std::size_t b = 0; b < nb; ++b) acc += h.w[o + b] * (h.mean[o + b] - r);
        const double ybar = r + acc / T;
        double SS = 0.0;
        for (std::size_t b = 0; b < nb; ++b) {
          const double dm = h.mean[o + b] - ybar;
          // Spread between bins plus spread within them, the total that a split can explain.
          SS += h.w[o + b] * dm * dm + h.m2[o + b];
        }
        if (SS > 0.0) {
          double Lc = 0.0;
          double Wc = 0.0;
          double best = kNaN;
          std::size_t at = 0;
          for (std::size_t c = 0; c < edges.size(); ++c) {
            Lc += h.w[o + c] * (h.mean[o + c] - ybar);
            Wc += h.w[o + c];
            if (!(Wc > 0.0 && T - Wc > 0.0)) continue;
            // Share of the total spread explained by cutting after bin c; the weight scale
            // cancels, so raw weights serve. Two bins of weight 4 with means 1 and 3 and m2 of 4
            // each give Lc = -4, SS = 16 and a gain of 1 / 2 = 0.5. Dividing before multiplying
            // keeps the intermediate values moderate.
            const double gain = (Lc / (T - Wc)) * (Lc / Wc) / (SS / T);
            // The strict comparison keeps the lowest edge on a tie.
            if (std::isnan(best) ? !std::isnan(gain) : gain > best) {
              best = gain;
              at = c;
            }
          }
          if (!std::isnan(best)) {
            s.split_gain = std::clamp(best, 0.0, 1.0);
            s.split_at = edges[at];
            // Prefers the count corrected for serial correlation. The gain then plays the part of
            // corr squared in the t formula.
            const double n = std::isfinite(s.n_serial) ? s.n_serial : s.n_kish;
            s.split_gain_t = n > 2.0 ? std::sqrt((n - 2.0) * s.split_gain / (1.0 - s.split_gain)) : kNaN;
          }
        }
      }
    }
  }
  return s;
}

}  // namespace kestrune::core::marginal
