/*
 * Keeps a running weighted mean and variance per column and turns them into standardised rows,
 * scale factors and a correlation ratio. push is the one method that updates a scaler; the others
 * read what it left. The mean of a column is the sum m + m_lo, where m_lo holds the rounding error
 * of m. w_sum, the decayed total weight shared by all columns, decides how far a new row moves
 * them.
 */
#include "core/kernels/scaler.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "core/kernels/basics.h"

namespace kestrune::core {

namespace {
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
}

EwDiag EwDiag::make(std::uint64_t k) {
  EwDiag d;
  d.m.assign(k, 0.0);
  d.c.assign(k, 0.0);
  d.m_lo.assign(k, 0.0);
  d.k = k;
  d.w_sum = 0.0;
  return d;
}

Result<EwDiag> EwDiag::from_wire(const EwDiagWire& wire) {
  if (wire.m.size() != wire.k || wire.c.size() != wire.k)
    return Error::compute(fmt::format("EwDiag: state has the wrong shape (k = {}, {} means, {} variances)",
                       wire.k, wire.m.size(), wire.c.size()));
  EwDiag d;
  d.m = wire.m;
  d.c = wire.c;
  // The length of m_lo is not checked: methods that read it take missing terms as 0, and push
  // resizes it.
  d.m_lo = wire.m_lo;
  d.k = wire.k;
  d.w_sum = wire.w_sum;
  return d;
}

// Positional, so the values follow the field order of EwDiagWire, not that of EwDiag.
EwDiagWire EwDiag::to_wire() const { return {k, w_sum, m, c, m_lo}; }

void EwDiag::push(std::span<const double> x, double decay, double w) {
  // NaN would poison the state for good; callers refuse it before here.
  assert(!std::isnan(w) && !std::isnan(decay));
  assert(std::none_of(x.begin(), x.end(), [](double v) { return std::isnan(v); }));
  // Returns before the decay, so a row with negative weight does not age the state either.
  if (w < 0.0) return;
  const double held = decay * w_sum;
  const double W = held + w;
  // With no weight at all the shares below would be 0 / 0; the statistics then stay as they are.
  if (!(W <= 0.0)) {
    // A restored state without compensation terms gets them here.
    if (m_lo.size() != k) m_lo.assign(k, 0.0);
    const double b = w / W;
    const double a = held / W;
    // A row of weight 0 only decays w_sum: mean and variance do not depend on the total's size.
    if (b > 0.0) {
      const std::size_t len = std::min({m.size(), c.size(), m_lo.size(), x.size()});
      for (std::size_t i = 0; i < len; ++i) {
        const double f = x[i] - m[i] - m_lo[i];
        // f is the distance from the old mean, so the new variance is a * c + a * b * f * f.
        // Values 2 then 4 with weight 1 and no decay: a = b = 0.5, f = 2, the variance becomes 0.5
        // * (0 + 0.5 * 4) = 1 and the mean 3.
        c[i] = a * (c[i] + b * (f * f));
        const double t = m_lo[i] + b * f;
        const double mn = m[i] + t;
        // What the addition to m rounded away is carried into the next row's step.
        m_lo[i] = t - (mn - m[i]);
        m[i] = mn;
      }
    }
  }
  w_sum = W;
}

void EwDiag::standardize(std::span<const double> x, std::vector<double>& out) const {
  if (x.size() > c.size() || x.size() > m.size())
    invariant_breach("EwDiag::standardize: row longer than the scaler");
  out.clear();
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double v = std::max(c[i], 0.0);
    const double lo = i < m_lo.size() ? m_lo[i] : 0.0;
    out.push_back(v > 0.0 ? (x[i] - m[i] - lo) / std::sqrt(v) : kNaN);
  }
}

void EwDiag::standardize_with_row(std::span<const double> x, double decay, bool intercept,
                                  std::span<double> out) const {
  const std::size_t lead = intercept ? 1 : 0;
  if (out.size() != x.size() || x.size() + lead > c.size() || x.size() + lead > m.size())
    invariant_breach("EwDiag::standardize_with_row: row longer than the scaler");
  const double held = decay * w_sum;
  // The shares push would use for weight 1. On an empty scaler a = 0 and b = 1, so the row becomes
  // its own mean with variance 0.
  const double a = held / (held + 1.0);
  const double b = 1.0 / (held + 1.0);
  for (std::size_t i = 0; i < x.size(); ++i) {
    const std::size_t col = i + lead;
    const double lo = col < m_lo.size() ? m_lo[col] : 0.0;
    const double f = x[i] - m[col] - lo;
    double var = a * b * f * f + c[col] * a;
    if (!(var >= 0.0)) var = 0.0;  // negative or NaN
    const double shift = f * b + lo;
    const double mean = m[col] + shift;
    if (intercept) {
      const double sd = var > 0.0 && var < std::numeric_limits<double>::infinity() ? std::sqrt(var) : 1.0;
      // The new mean's own rounding error stays out of the centring.
      out[i] = ((x[i] - mean) - (shift - (mean - m[col]))) / sd;
    } else {
      // The mean square about zero is the squared mean plus the variance; nothing is centred here.
      const double q = mean * mean + var;
      out[i] = q > 0.0 ? x[i] / std::sqrt(q) : x[i];
    }
  }
}

std::optional<double> EwDiag::equicorr_value(std::span<const double> x) const {
  if (x.size() > c.size() || x.size() > m.size())
    invariant_breach("EwDiag::equicorr_ratio: row longer than the scaler");
  double S = -0.0;
  double Q = -0.0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double v = std::max(c[i], 0.0);
    if (!(v > 0.0)) return std::nullopt;
    const double lo = i < m_lo.size() ? m_lo[i] : 0.0;
    const double z = (x[i] - m[i] - lo) / std::sqrt(v);
    S += z;
    Q += z * z;
  }
  const double n = static_cast<double>(x.size());
  // S * S - Q is the sum of z_i * z_j over ordered pairs of different columns. Two values 1 and 1
  // give (4 - 2) / (1 * 2) = 1; 1 and -1 give -1. A single column gives 0 / 0, hence no value.
  const double ratio = Q > 0.0 ? (S * S - Q) / ((n - 1.0) * Q) : kNaN;
  if (!std::isfinite(ratio)) return std::nullopt;
  return ratio;
}

std::optional<std::vector<double>> EwDiag::equicorr_ratio(bool scalar,
                                                          std::span<const double> x) const {
  if (!scalar) return std::vector<double>(x.begin(), x.end());
  const auto ratio = equicorr_value(x);
  if (!ratio) return std::nullopt;
  return std::vector<double>{*ratio};
}

namespace {
// Scale factors for the full columns of `out`; the first `lead` are constants.
void scales_into(std::size_t lead, const EwDiag& s, std::span<double> out) {
  if (out.size() > s.c.size() || out.size() > s.m.size())
    invariant_breach("EwDiag: more scale factors asked for than columns held");
  for (std::size_t i = 0; i < out.size(); ++i) {
    double f = 1.0;
    if (i < lead) {
      f = 1.0;
    } else if (lead == 0) {
      // No intercept: the model does not centre, so scale by the root mean square.
      const double r = std::sqrt(s.m[i] * s.m[i] + s.c[i]);
      f = r > 0.0 ? r : 1.0;
    } else {
      const double v = s.c[i];
      // A column without usable spread keeps factor 1, so dividing by the factor is harmless.
      f = v > 0.0 && std::isfinite(v) ? std::sqrt(v) : 1.0;
    }
    out[i] = f;
  }
}
}  // namespace

std::vector<double> EwDiag::column_scales(std::size_t lead, std::size_t n, const EwDiag* scaler) {
  std::vector<double> out(lead + n, 1.0);
  // The scaler must hold lead + n columns, the constants included.
  if (scaler) scales_into(lead, *scaler, out);
  return out;
}

void EwDiag::fill_column_scales(bool standardize, std::size_t lead, const EwDiag& scaler,
                                std::span<double> out) {
  if (!standardize) {
    std::fill(out.begin(), out.end(), 1.0);
    return;
  }
  scales_into(lead, scaler, out);
}

}  // namespace kestrune::core
