/*
 * Maintains exponentially weighted co-moments between each row and the rows a fixed number of
 * places before it. check_lags builds the empty record, and push then folds in one row at a time,
 * pairing it with earlier rows from the ring before storing it there. The means passed to push
 * must be those from before the row.
 */
#include "core/kernels/ewlagcov.h"

#include <algorithm>
#include <utility>

#include "core/kernels/basics.h"
#include "core/kernels/lag_check.h"
#include "core/tuning.h"

namespace kestrune::core {

Result<EwLagCov> EwLagCov::check_lags(std::uint64_t k, const std::vector<std::uint64_t>& lags) {
  KS_TRY(check_lag_list(k, lags));
  EwLagCov out;
  out.k = k;
  out.lags = lags;
  // The empty list is refused above, so back() exists, and increasing order makes it the largest
  // lag. The cap keeps a huge lag from reserving its whole ring up front.
  out.ring.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(lags.back(), kLagRingReserve)));
  out.c.assign(lags.size() * k * k, 0.0);
  return out;
}

void EwLagCov::push(std::span<const double> x, std::span<const double> m,
                    std::span<const double> m_lo, double w_before, double a, double b) {
  if (b < 0) return;
  const double old = a * w_before;
  const double F = old + b;
  if (!(F > 0)) return;
  const double beta = old / F;
  const double alpha = b / F;
  const std::size_t kk = k;
  if (x.size() != kk || m.size() < kk || c.size() != lags.size() * kk * kk)
    invariant_breach("EwLagCov::push: lengths do not match");
  auto lo = [&m_lo](std::size_t i) { return i < m_lo.size() ? m_lo[i] : 0.0; };

  std::vector<double>& buf = work.v;
  if (buf.size() != 2 * kk) buf.assign(2 * kk, 0.0);
  double* d = buf.data();
  double* e = d + kk;
  const double ab = alpha * beta;
  for (std::size_t i = 0; i < kk; ++i) d[i] = ab * ((x[i] - m[i]) - lo(i));

  const std::size_t n = ring.size();
  for (std::size_t l = 0; l < lags.size(); ++l) {
    double* block = c.data() + l * kk * kk;
    const std::uint64_t L = lags[l];
    if (n >= L) {
      // The new row is not in the ring yet, so the last entry is lag 1: with n = 5 and L = 2 this
      // reads ring[3].
      const std::vector<double>& row = ring[n - static_cast<std::size_t>(L)];
      const std::size_t nr = std::min(row.size(), kk);
      for (std::size_t j = 0; j < nr; ++j) e[j] = (row[j] - m[j]) - lo(j);
      for (std::size_t j = nr; j < kk; ++j) e[j] = 0.0;
      for (std::size_t i = 0; i < kk; ++i) {
        double* bi = block + i * kk;
        const double di = d[i];
        for (std::size_t j = 0; j < kk; ++j) bi[j] = beta * bi[j] + di * e[j];
      }
    } else {
      for (std::size_t i = 0; i < kk * kk; ++i) block[i] = beta * block[i];
    }
  }

  // A row with b = 0 gives beta = 1 and leaves the blocks as they are; it takes no ring place
  // either, so lags count positive-weight rows only.
  if (b > 0 && !lags.empty()) {
    const std::uint64_t cap = lags.back();
    if (ring.size() >= cap && !ring.empty()) {
      // Reuse the oldest row's storage for the newest: no allocation once full.
      std::vector<double> slot = std::move(ring.front());
      // Shifts the row vectors by moving them, without copying their values.
      std::move(ring.begin() + 1, ring.end(), ring.begin());
      ring.back() = std::move(slot);
      ring.back().assign(x.begin(), x.end());
    } else {
      ring.emplace_back(x.begin(), x.end());
    }
  }
}

}  // namespace kestrune::core
