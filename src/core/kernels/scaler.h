#pragma once
// Per-column exponentially weighted mean and variance (no cross terms): puts
// features on a common scale and turns scaled coefficients back into raw units.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "codec/result.h"
#include "core/detectors/corrchange_config.h"

namespace kestrune::core {

// The saved form, fields in order: k, w_sum, m, c, m_lo.
struct EwDiagWire {
  std::uint64_t k = 0;
  double w_sum = 0.0;
  std::vector<double> m;
  std::vector<double> c;
  std::vector<double> m_lo;
  bool operator==(const EwDiagWire&) const = default;
};

struct EwDiag {
  std::vector<double> m;     // EW means, main part
  std::vector<double> c;     // EW variances (weighted population form)
  std::vector<double> m_lo;  // compensation terms of the means (normally k)
  std::uint64_t k = 0;
  double w_sum = 0.0;

  static EwDiag make(std::uint64_t k);
  // The scaler, or "EwDiag: state has the wrong shape (k = {}, {} means, {} variances)".
  static Result<EwDiag> from_wire(const EwDiagWire& wire);
  EwDiagWire to_wire() const;

  // One row with its decay factor and weight; a negative weight is ignored.
  // Uses the common length of the row and the scaler.
  void push(std::span<const double> x, double decay, double w);

  // One standardised value per entry of x into `out` (cleared first); NaN
  // where the variance is 0. x must not be longer than the scaler.
  void standardize(std::span<const double> x, std::vector<double>& out) const;

  // x standardised into `out` (same length) against the statistics this
  // scaler would hold after decaying by `decay` and taking x with weight 1;
  // x[i] belongs to column i + 1 when `intercept` is set (column 0 is the
  // constant), else to column i. With an intercept each value is centred
  // and divided by its deviation (1 where the variance is 0 or infinite);
  // without, divided by its root mean square (unchanged where that is 0).
  // Reads only.
  void standardize_with_row(std::span<const double> x, double decay, bool intercept,
                            std::span<double> out) const;

  // The correlation-change detector's input from one row: x itself when
  // `scalar` is off; otherwise the one-value average pairwise product of the
  // standardised values relative to their average square, none when that is
  // not a finite number or some column has no variance.
  std::optional<std::vector<double>> equicorr_ratio(bool scalar, std::span<const double> x) const;
  // The same ratio without a list, for the per-row path.
  std::optional<double> equicorr_value(std::span<const double> x) const;
  std::optional<std::vector<double>> equicorr_ratio(const CorrChangeCfg& cfg,
                                                    std::span<const double> x) const {
    return equicorr_ratio(cfg.scalar, x);
  }

  // lead + n column scale factors (the learners' form); all ones without a scaler.
  static std::vector<double> column_scales(std::size_t lead, std::size_t n, const EwDiag* scaler);
  // The same factors into `out` (one per entry of out; the state-space model's
  // form); all ones when `standardize` is off.
  static void fill_column_scales(bool standardize, std::size_t lead, const EwDiag& scaler,
                                 std::span<double> out);

  bool operator==(const EwDiag&) const = default;
};

}  // namespace kestrune::core
