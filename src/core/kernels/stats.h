#pragma once
// Small streaming trackers of a slot's residuals: P-squared quantile
// estimators, an exponentially weighted autocorrelation at one lag and an
// adaptive conformal interval; and the refusal of a saved model state.
#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "codec/result.h"
#include "core/kernels/model_state.h"

namespace kestrune::core {

// One quantile level estimated in constant memory (P-squared algorithm).
// Saved fields in order: p, q, n, np, dn, count.
struct P2Quantile {
  double p = 0.5;
  std::array<double, 5> q{};   // marker heights, ascending
  std::array<double, 5> n{};   // actual marker positions
  std::array<double, 5> np{};  // desired marker positions
  std::array<double, 5> dn{};  // desired-position increments per value
  std::uint64_t count = 0;

  // The estimator, or "P2Quantile: p must be in (0, 1)".
  static Result<P2Quantile> make(double p);
  // One estimator per level in order; the first bad level's message.
  static Result<std::vector<P2Quantile>> make_each(const std::vector<double>& levels);

  // Non-finite values are ignored.
  void push(double x);
  // The middle marker once five values were taken; NaN before.
  double estimate() const;

  bool operator==(const P2Quantile&) const = default;
};

// Exponentially weighted autocorrelation at lag k.
// Saved fields in order: lag, buf, w, mean, var, cross, mean_lo.
struct EwAutoCorr {
  std::uint64_t lag = 1;
  std::vector<double> buf;  // newest values, at most lag + 1, oldest first
  double w = 0.0;
  double mean = 0.0;
  double var = 0.0;
  double cross = 0.0;
  double mean_lo = 0.0;

  // The tracker, or "EwAutoCorr: lag must be >= 1".
  static Result<EwAutoCorr> make(std::uint64_t lag);

  // Non-finite values are ignored. Allocation-free once the buffer is full.
  void push(double x, double decay);
  // clamp(cross / var, -1, 1) once lag + 1 values were seen and var > 0; NaN otherwise.
  double readout() const;

  bool operator==(const EwAutoCorr&) const = default;
};

// Adaptive conformal interval of one slot.
// Saved fields in order: alpha, rate, q, cov, cov_w.
struct Conformal {
  double alpha = 0.1;  // 1 - coverage
  double rate = 0.0;
  double q = 0.0;      // radius; NaN until the first update sets it
  double cov = 0.0;    // EW share of hits
  double cov_w = 0.0;  // decayed weight behind cov

  // The record, or "conformal coverage must be strictly between 0 and 1,
  // got {}" (checked first) / "conformal_rate must be finite and > 0, got {}".
  static Result<Conformal> make(double coverage, double rate);

  // One step after a row's residual is known. With `x_given`, `x` is the
  // radius to test instead of q.
  void update(bool x_given, double x, double resid, double sigma, double decay, double w);

  double lower(double prediction) const;
  double upper(double prediction) const;
  double coverage() const;  // NaN until some row was scored against a radius

  bool operator==(const Conformal&) const = default;
};

// Inverse standard normal distribution function (rational approximation,
// relative error about 1e-9); NaN outside (0, 1).
double inv_norm_cdf(double p);

}  // namespace kestrune::core
