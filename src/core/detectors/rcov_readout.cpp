// The realised covariance readout of a closed group. Kept apart from the
// row path for the eigendecomposition's heavy include.
#include <algorithm>
#include <cmath>
#include <limits>

#include <Eigen/Eigenvalues>

#include "core/detectors/rcov.h"
#include "core/kernels/checked.h"

namespace kestrune::core {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kBandwidthScale = 3.5133550645833593;

// min(u, 1 - u); NaN when u is.
double tent(double u) {
  const double v = 1.0 - u;
  return v < u ? v : u;
}

// The two pieces meet at x = 0.5, where both give 0.25, and the weight reaches 0 at x = 1.
double parzen(double x) {
  if (x <= 0.5) return 1.0 - 6.0 * x * x + 6.0 * x * x * x;
  if (x <= 1.0) {
    const double r = 1.0 - x;
    return 2.0 * r * r * r;
  }
  return 0.0;
}

}  // namespace

// Rebuilds the matrix from its eigenvectors with the negative eigenvalues left out. For rows (1,
// 2) and (2, 1) the eigenvalues are 3 and -1, so every entry becomes 1.5 and the diagonal grows
// too. R is replaced only at the end, so the early returns leave it untouched.
bool rcov_repair_psd(std::vector<double>& R, std::uint64_t k) {
  Eigen::MatrixXd A(k, k);
  for (std::uint64_t i = 0; i < k; ++i)
    for (std::uint64_t j = 0; j < k; ++j) A(i, j) = R[i * k + j];
  Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> es(A);
  if (es.info() != Eigen::Success) return false;
  const auto& lam = es.eigenvalues();
  bool negative = false;
  for (std::uint64_t e = 0; e < k; ++e) negative = negative || lam(e) < 0;
  if (!negative) return false;
  const auto& V = es.eigenvectors();
  std::vector<double> out(k * k, 0.0);
  for (std::uint64_t e = 0; e < k; ++e) {
    const double l = lam(e) > 0 ? lam(e) : 0.0;  // NaN counts as 0
    if (l == 0.0) continue;
    for (std::uint64_t i = 0; i < k; ++i)
      for (std::uint64_t j = 0; j < k; ++j) out[i * k + j] += l * V(i, e) * V(j, e);
  }
  R = std::move(out);
  return true;
}

RcovRow Rcov::readout() const {
  const std::uint64_t k = cfg.n_features;
  const std::uint64_t m = cfg.jitter;
  RcovRow row;
  row.kind = std::string(rcov_kind_word(cfg.kind));
  // Filled before the switch because groups that return early still report them, and the automatic
  // bandwidth reads the first two.
  row.omega2 = dense.noise_variance();
  row.iv_sparse = sparse.mean_rv();
  row.iq = sparse.quarticity();

  std::vector<double> R;
  switch (cfg.kind) {
    case RcovKind::plain:
      if (n == 0) return row;
      R = raw;
      row.n = n;
      break;
    case RcovKind::preavg: {
      row.n = pre_count;
      const auto K = rcov_preavg_window(cfg);
      if (!K || *K < 2 || n < *K) return row;
      const double Kd = static_cast<double>(*K);
      double s1 = 0.0, s2 = 0.0;
      for (std::uint64_t i = 1; i < *K; ++i) {
        const double gi = tent(static_cast<double>(i) / Kd);
        const double d = gi - tent(static_cast<double>(i - 1) / Kd);
        s1 += d * d;
        s2 += gi * gi;
      }
      // For K = 4 the weights 1/4, 1/2 and 1/4 give s2 = 0.375 and psi2 = 0.09375. The loop omits
      // the final step down to 0, which last adds: psi1 = 4 * (0.1875 + 0.0625) = 1.
      const double psi2 = s2 / Kd;
      const double N = static_cast<double>(n);
      double bias = 0.0;
      if (!cfg.psd) {
        const double last = tent(1.0) - tent((Kd - 1.0) / Kd);
        const double psi1 = Kd * (s1 + last * last);
        bias = psi1 / (cfg.theta * cfg.theta * psi2) / (2.0 * N);
      }
      // The n < *K test above keeps the divisor N - Kd + 2 at 2 or more.
      const double scale = (N / (N - Kd + 2.0)) / (psi2 * Kd);
      R.resize(k * k);
      for (std::uint64_t e = 0; e < k * k; ++e) R[e] = scale * pre_sum[e] - bias * raw[e];
      break;
    }
    case RcovKind::kernel: {
      // n < 2m without forming 2m.
      if (n < m || n - m < m || (tail.len < m && emitted == 0)) return row;
      // A copy lets a full tail be closed as clock_break would do it without changing the model.
      // After a break tail is empty and that return is already in gamma.
      std::vector<double> g = gamma;
      std::uint64_t n_ret = emitted;
      if (tail.len == m) {
        std::vector<double> f(k);
        jittered_last(f.data());
        add_lags(g, f.data());
        n_ret = sat_inc(n_ret);
      }
      std::uint64_t H;
      if (cfg.bandwidth) {
        H = *cfg.bandwidth;
      } else {
        double sum = 0.0;
        std::uint64_t used = 0;
        const double grow = std::pow(static_cast<double>(n_ret), 0.6);
        for (std::uint64_t j = 0; j < k; ++j) {
          const double iv = row.iv_sparse[j], om = row.omega2[j];
          // Columns without a usable variance or noise figure, NaN included, are left out of the
          // average; if none remains, H is 1.
          if (!(iv > 0) || !std::isfinite(om) || om < 0) continue;
          // With om / iv = 0.01 and 100 returns this is 3.5134 * 0.1585 * 15.849, about 8.83, so a
          // single column gives H = 9.
          const double hj = kBandwidthScale * std::pow(std::sqrt(om / iv), 0.8) * grow;
          if (!std::isfinite(hj)) continue;
          sum += hj;
          ++used;
        }
        H = used == 0 ? 1 : std::max<std::uint64_t>(1, saturating_u64(std::ceil(sum / static_cast<double>(used))));
      }
      // gamma holds no block beyond the capacity, so a larger H would read past its end.
      H = std::min(H, rcov_lag_capacity(cfg));
      R.assign(k * k, 0.0);
      const double span = static_cast<double>(H) + 1.0;
      for (std::uint64_t h = 0; h <= H; ++h) {
        // Dividing by H + 1 keeps the weight at lag H above 0: H = 2 gives 1, 0.556 and 0.074.
        const double wt = parzen(static_cast<double>(h) / span);
        const double* G = g.data() + h * k * k;
        for (std::uint64_t i = 0; i < k; ++i)
          for (std::uint64_t j = 0; j < k; ++j) {
            const double s = h == 0 ? G[i * k + j] : G[i * k + j] + G[j * k + i];
            R[i * k + j] += wt * s;
          }
      }
      row.n = n_ret;
      row.bandwidth_used = H;
      break;
    }
  }

  for (std::uint64_t i = 0; i < k; ++i)
    for (std::uint64_t j = i + 1; j < k; ++j) {
      const double v = (R[i * k + j] + R[j * k + i]) * 0.5;
      R[i * k + j] = v;
      R[j * k + i] = v;
    }
  // The repair is skipped when an entry is NaN or infinite, and that value stays in the result.
  if (cfg.psd && std::all_of(R.begin(), R.end(), [](double v) { return std::isfinite(v); }))
    row.psd_repaired = rcov_repair_psd(R, k);

  std::vector<double> sd(k);
  for (std::uint64_t i = 0; i < k; ++i) {
    const double v = R[i * k + i];
    sd[i] = v > 0 ? std::sqrt(v) : 0.0;
  }
  std::vector<double> corr(k * k, kNaN);
  for (std::uint64_t i = 0; i < k; ++i)
    for (std::uint64_t j = 0; j < k; ++j) {
      const double d = sd[i] * sd[j];
      // A column whose variance is not positive has sd 0, so its correlations stay NaN, the
      // diagonal one included.
      if (!(d > 0)) continue;
      const double q = R[i * k + j] / d;
      corr[i * k + j] = std::isnan(q) ? q : std::clamp(q, -1.0, 1.0);
    }
  row.rcov = std::move(R);
  row.rcorr = std::move(corr);
  return row;
}

}  // namespace kestrune::core
