#pragma once
// A model restore's refusal as the one failure type: its display text.
#include "codec/result.h"
#include "core/kernels/stats.h"

namespace kestrune::core {

inline Error state_failure(const StateError& e) { return Error::compute(e.fmt()); }

// Saved model layouts a restore reads.
inline constexpr std::uint32_t kOldestModelStateSchema = 14;
inline bool schema_supported(std::uint32_t v) {
  return v >= kOldestModelStateSchema && v <= kModelStateSchema;
}

}  // namespace kestrune::core
