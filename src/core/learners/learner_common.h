#pragma once
// Small pieces the incremental learners share: the logistic link and the
// per-target minimum weight test.
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "codec/result.h"
#include "core/kernels/model_state.h"

namespace kestrune::core::learners {

// 1 / (1 + e^-v), in the form that cannot overflow on either side; NaN stays NaN.
inline double logistic(double v) {
  if (v >= 0.0) return 1.0 / (std::exp(-v) + 1.0);
  const double e = std::exp(v);
  return e / (e + 1.0);
}

// A target gives its output once it has seen `min_periods` of weight (a NaN
// on either side never qualifies).
inline bool ready(double weight, double min_periods) { return weight >= min_periods; }

}  // namespace kestrune::core::learners
