/*
 * Streaming statistics that take one value per call and keep a small state rather than the
 * history. The quantile and autocorrelation trackers skip non-finite input entirely, while the
 * conformal interval still decays its coverage weight on rows it cannot score. The make functions
 * check parameters and set the starting state that the update steps rely on. The readers give NaN
 * until enough input has arrived. The interval takes its first radius from the inverse normal
 * function at the end, then adjusts it by feedback from hits and misses.
 */
#include "core/kernels/stats.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "core/kernels/basics.h"

namespace kestrune::core {

namespace {
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
}

// ---- P-squared quantile ----------------------------------------------------

Result<P2Quantile> P2Quantile::make(double p) {
  if (!(p > 0.0 && p < 1.0)) return Error::compute("P2Quantile: p must be in (0, 1)");
  P2Quantile e;
  e.p = p;
  e.q = {0.0, 0.0, 0.0, 0.0, 0.0};
  e.n = {1.0, 2.0, 3.0, 4.0, 5.0};
  // Desired positions after five values: p = 0.9 gives 1, 2.8, 4.6, 4.8, 5, and each later value
  // adds 0, 0.45, 0.9, 0.95, 1.
  e.np = {1.0, 1.0 + 2.0 * p, 1.0 + 4.0 * p, 3.0 + 2.0 * p, 5.0};
  e.dn = {0.0, p / 2.0, p, (1.0 + p) / 2.0, 1.0};
  e.count = 0;
  return e;
}

Result<std::vector<P2Quantile>> P2Quantile::make_each(const std::vector<double>& levels) {
  std::vector<P2Quantile> out;
  out.reserve(levels.size());
  for (double p : levels) {
    KS_ASSIGN(P2Quantile e, make(p));
    out.push_back(e);
  }
  return out;
}

void P2Quantile::push(double x) {
  if (!std::isfinite(x)) return;
  // The first five values are stored raw; sorting them at the fifth makes them the starting
  // markers, so q is unordered before that.
  if (count < 5) {
    q[count] = x;
    count += 1;
    if (count == 5) std::sort(q.begin(), q.end());
    return;
  }
  count += 1;
  // Which cell x falls in, and the positions that move past it.
  int first = 0;
  if (x < q[0]) {
    q[0] = x;
    first = 1;
  } else if (x >= q[4]) {
    q[4] = x;
    first = 4;
  } else {
    // Stays 4 when no cell below matches, which means x lies between q[3] and q[4].
    first = 4;
    for (int i = 1; i <= 3; ++i) {
      if (q[i - 1] <= x && x < q[i]) {
        first = i;
        break;
      }
    }
  }
  for (int j = first; j <= 4; ++j) n[j] += 1.0;
  for (int j = 0; j < 5; ++j) np[j] += dn[j];
  for (int i = 1; i <= 3; ++i) {
    const double d = np[i] - n[i];
    // A marker moves one position at most, and only into a gap wider than 1, so positions stay
    // distinct and the divisions below never hit zero. With p = 0.5 and values 1 to 7 in order,
    // the seventh leaves marker 3 at position 4 against a desired 5.5, so it moves to 5 and its
    // height goes from 4 to 5.
    if ((d >= 1.0 && n[i + 1] - n[i] > 1.0) || (d <= -1.0 && n[i - 1] - n[i] < -1.0)) {
      const double s = d >= 0.0 ? 1.0 : -1.0;
      const double t1 = (n[i] - n[i - 1] + s) * (q[i + 1] - q[i]) / (n[i + 1] - n[i]);
      const double t2 = (n[i + 1] - n[i] - s) * (q[i] - q[i - 1]) / (n[i] - n[i - 1]);
      double qs = q[i] + s / (n[i + 1] - n[i - 1]) * (t1 + t2);
      // The parabolic height must fall strictly between its neighbours to keep q ascending;
      // otherwise, NaN included, step linearly towards the neighbour on that side.
      if (!(q[i - 1] < qs && qs < q[i + 1])) {
        const int j = s > 0.0 ? i + 1 : i - 1;
        qs = q[i] + s * (q[j] - q[i]) / (n[j] - n[i]);
      }
      q[i] = qs;
      n[i] += s;
    }
  }
}

double P2Quantile::estimate() const { return count >= 5 ? q[2] : kNaN; }

// ---- EW autocorrelation ----------------------------------------------------

Result<EwAutoCorr> EwAutoCorr::make(std::uint64_t lag) {
  if (lag == 0) return Error::compute("EwAutoCorr: lag must be >= 1");
  EwAutoCorr e;
  e.lag = lag;
  e.buf.reserve(lag + 1);
  return e;
}

void EwAutoCorr::push(double x, double decay) {
  if (!std::isfinite(x)) return;
  // Drop the oldest before appending so a full buffer never grows.
  if (buf.size() >= lag + 1) buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(buf.size() - lag));
  buf.push_back(x);
  const double d = x - (mean + mean_lo);
  // e is the share of the old state and f that of x, with e + f = 1. On the first value w is 0, so
  // f = 1 and the mean becomes x; with decay 0.5 the second gets e = 1/3, f = 2/3.
  const double b = decay * w;
  const double e = b / (1.0 + b);
  const double f = 1.0 / (1.0 + b);
  // var and cross both need the mean from before x, so the mean is updated last.
  var = e * var + e * f * (d * d);
  if (buf.size() == lag + 1)
    cross = e * cross + e * f * d * (buf.front() - mean - mean_lo);
  else
    cross = e * cross;
  // mean_lo carries the rounding error lost when t is added to mean. Simplifying this
  // algebraically would reduce it to zero.
  const double t = mean_lo + f * d;
  const double m = mean + t;
  mean_lo = t - (m - mean);
  mean = m;
  w = 1.0 + b;
}

double EwAutoCorr::readout() const {
  if (buf.size() != lag + 1 || !(var > 0.0)) return kNaN;
  // A lagged value further from the mean than x adds more to cross than to var, hence the clamp.
  return std::clamp(cross / var, -1.0, 1.0);
}

// ---- Conformal interval ----------------------------------------------------

Result<Conformal> Conformal::make(double coverage, double rate) {
  if (!(coverage > 0.0 && coverage < 1.0))
    return Error::compute(fmt::format("conformal coverage must be strictly between 0 and 1, got {}",
                                      message_number(coverage)));
  if (!(std::isfinite(rate) && rate > 0.0))
    return Error::compute(
        fmt::format("conformal_rate must be finite and > 0, got {}", message_number(rate)));
  Conformal c;
  c.alpha = 1.0 - coverage;
  c.rate = rate;
  // NaN marks the radius as unset, which update tests for.
  c.q = kNaN;
  c.cov = 0.0;
  c.cov_w = 0.0;
  return c;
}

void Conformal::update(bool x_given, double x, double resid, double sigma, double decay,
                       double w) {
  // An unscored row only fades the weight; cov itself stays, since decay alone does not change a
  // share.
  if (!std::isfinite(std::fabs(resid)) || w <= 0.0) {
    cov_w = decay * cov_w;
    return;
  }
  if (!std::isfinite(q)) {
    // The first usable row sets the radius; coverage starts with the next row.
    if (sigma > 0.0 && std::isfinite(sigma)) q = sigma * inv_norm_cdf(1.0 - alpha / 2.0);
    cov_w = decay * cov_w;
    return;
  }
  const double radius = x_given ? x : q;
  if (!std::isfinite(radius)) {
    cov_w = decay * cov_w;
    return;
  }
  const double hit = std::fabs(resid) <= radius ? 1.0 : 0.0;
  const double miss = 1.0 - hit;
  const double held = decay * cov_w;
  const double g = w + held;
  cov = (hit * w + held * cov) / g;
  cov_w = g;
  const double sg = sigma > 0.0 && std::isfinite(sigma) ? sigma : 0.0;
  // A miss widens the radius and a hit narrows it, balancing at a miss share of alpha. With rate
  // 0.05, sigma 2, w 1 and alpha 0.1, a miss adds 0.09 and a hit takes off 0.01. An unusable sigma
  // leaves q as it was.
  const double nq = q + rate * sg * w * (miss - alpha);
  q = std::isnan(nq) ? 0.0 : std::max(0.0, nq);
}

double Conformal::lower(double prediction) const {
  return std::isfinite(q) ? prediction - q : kNaN;
}
double Conformal::upper(double prediction) const {
  return std::isfinite(q) ? prediction + q : kNaN;
}
double Conformal::coverage() const { return cov_w > 0.0 ? cov : kNaN; }

// ---- Inverse normal ----------------------------------------------------------

double inv_norm_cdf(double p) {
  // Coefficients run from the highest power down; a and b serve the centre, c and d both tails.
  // The denominators' constant term 1 is written in the formulas.
  static constexpr double a[6] = {-3.969683028665376e+01, 2.209460984245205e+02,
                                  -2.759285104469687e+02, 1.383577518672690e+02,
                                  -3.066479806614716e+01, 2.506628277459239e+00};
  static constexpr double b[5] = {-5.447609879822406e+01, 1.615858368580409e+02,
                                  -1.556989798598866e+02, 6.680131188771972e+01,
                                  -1.328068155288572e+01};
  static constexpr double c[6] = {-7.784894002430293e-03, -3.223964580411365e-01,
                                  -2.400758277161838e+00, -2.549732539343734e+00,
                                  4.374664141464968e+00,  2.938163982698783e+00};
  static constexpr double d[4] = {7.784695709041462e-03, 3.224671290700398e-01,
                                  2.445134137142996e+00, 3.754408661907416e+00};
  constexpr double p_low = 0.02425;
  constexpr double p_high = 0.97575;
  if (!(p > 0.0 && p < 1.0)) return kNaN;
  if (p < p_low) {
    const double q = std::sqrt(-2.0 * std::log(p));
    return (((((c[0] * q + c[1]) * q + c[2]) * q + c[3]) * q + c[4]) * q + c[5]) /
           ((((d[0] * q + d[1]) * q + d[2]) * q + d[3]) * q + 1.0);
  }
  if (p <= p_high) {
    const double q = p - 0.5;
    const double r = q * q;
    return (((((a[0] * r + a[1]) * r + a[2]) * r + a[3]) * r + a[4]) * r + a[5]) * q /
           (((((b[0] * r + b[1]) * r + b[2]) * r + b[3]) * r + b[4]) * r + 1.0);
  }
  // The upper tail mirrors the lower one: 1 - p in place of p, and the sign flipped.
  const double q = std::sqrt(-2.0 * std::log(1.0 - p));
  return -(((((c[0] * q + c[1]) * q + c[2]) * q + c[3]) * q + c[4]) * q + c[5]) /
         ((((d[0] * q + d[1]) * q + d[2]) * q + d[3]) * q + 1.0);
}

}  // namespace kestrune::core
