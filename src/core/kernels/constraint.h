#pragma once
// Bounds on a learner's feature coefficients, with an optional required sum,
// and the exact Euclidean projection onto that set.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "codec/result.h"

namespace kestrune::core {

// Working buffers of a projection, owned by the learner so that a warm
// projection allocates nothing.
struct ProjectScratch {
  std::vector<double> inv_w;
  std::vector<double> lo;
  std::vector<double> hi;
  std::vector<double> breaks;
};

// Saved fields in order: lo, hi, sum.
struct Constraint {
  std::vector<double> lo;   // -inf: no lower bound
  std::vector<double> hi;   // +inf: no upper bound
  std::optional<double> sum;

  // Fails with the first broken rule for n features; messages begin with `kind`.
  Status check(std::size_t n, std::string_view kind) const;

  // Projects beta in place onto {lo <= beta <= hi, sum}. With `weights`
  // (one positive factor per coefficient) beta lives in scaled units: the
  // bounds hold for beta / w and the sum for sum(beta / w). Returns the sum
  // multiplier tau (0 without a sum).
  double project(std::span<double> beta, std::optional<std::span<const double>> weights,
                 ProjectScratch& scratch) const;

  bool operator==(const Constraint&) const = default;
};

}  // namespace kestrune::core
