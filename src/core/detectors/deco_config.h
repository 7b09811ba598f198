#pragma once
// Built configuration of the dynamic equicorrelation model (deco).
#include <cstdint>
#include <optional>
#include <vector>

#include "core/kernels/clock_rules.h"

namespace kestrune::core {

enum class DecoDynamics : std::uint8_t { ew, linear };

// Fields in their saved order.
struct DecoCfg {
  std::uint64_t n_features = 0;
  Decay decay = Decay::none();
  DecoDynamics dynamics = DecoDynamics::ew;
  std::optional<double> alpha;
  std::optional<double> beta;
  std::vector<std::vector<std::uint64_t>> blocks;  // feature positions; empty: one block of all
  double min_periods = 3.0;
  bool operator==(const DecoCfg&) const = default;
};

}  // namespace kestrune::core
