#pragma once
// Lagged co-moments of ew_cov: per lag L, the exponentially weighted k x k
// co-moment matrix between each learned row and the row L positive-weight rows
// before it, both taken about the main accumulator's mean, and the ring of
// recent rows those products need.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "codec/result.h"
#include "core/kernels/scratch.h"

namespace kestrune::core {

struct EwLagCov {
  // Saved fields, in record order.
  std::uint64_t k = 0;
  std::vector<std::uint64_t> lags;       // strictly increasing, each >= 1; output order
  std::vector<std::vector<double>> ring;  // recent positive-weight rows, oldest first
  std::vector<double> c;                  // one k*k row-major block per lag, in lag order

  Scratch<std::vector<double>> work;  // 2k: the row's and the partner's deviations

  // A fresh, empty record, or the first refusal of the lag list ("lags must
  // be non-empty", the lag-0 text, the strictly-increasing text).
  static Result<EwLagCov> check_lags(std::uint64_t k, const std::vector<std::uint64_t>& lags);

  // One row, before the main accumulator learns it: m and m_lo are that
  // accumulator's means and compensation terms, w_before its weight, a the
  // row's decay factor and b its weight. x and m hold k values; a shorter
  // m_lo reads as zeros beyond its end.
  void push(std::span<const double> x, std::span<const double> m, std::span<const double> m_lo,
            double w_before, double a, double b);

  // Block entry (i, j) of lag position l.
  double at(std::size_t l, std::size_t i, std::size_t j) const { return c[(l * k + i) * k + j]; }

  bool operator==(const EwLagCov&) const = default;
};

}  // namespace kestrune::core
