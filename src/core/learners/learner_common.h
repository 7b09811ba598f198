#pragma once
// Small pieces the incremental learners share: the restore refusals in the
// text a failed load shows, the logistic link, and the per-target minimum
// weight test.
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "codec/result.h"
#include "core/kernels/stats.h"

namespace kestrune::core::learners {

// Saved layouts a learner still reads.
inline constexpr std::uint32_t kOldestSchema = 14;

// The refusal of a saved layout version outside what this build reads, in
// the text every model's restore gives.
inline Status check_schema(std::uint32_t schema_version) {
  if (schema_version < kOldestSchema || schema_version > kModelStateSchema)
    return Error::compute(fmt::format("state schema version {} not supported (current: {})",
                                      schema_version, kModelStateSchema));
  return {};
}

// A saved record that does not fit its own configuration.
inline Error invalid_state(std::string_view text) {
  return Error::compute(fmt::format("invalid state: {}", text));
}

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
