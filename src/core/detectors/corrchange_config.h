/*
 * Holds the settings that the detector and its statistics functions read and that its saved state
 * carries.
 */
#pragma once
// Built configuration of the correlation-change detector (corrchange).
#include <cstdint>
#include <optional>
#include <string>

#include "core/kernels/clock_rules.h"

namespace kestrune::core {

enum class CorrChangeKind : std::uint8_t { monitor, window, sequential };
enum class ChangeNorm : std::uint8_t { l1, l_inf };

// Fields in their saved order.
struct CorrChangeCfg {
  std::uint64_t n_features = 0;
  CorrChangeKind kind = CorrChangeKind::monitor;
  std::uint64_t span_rows = 0;
  double alpha = 0.05;
  std::string alpha_adjust = "bonferroni";
  // Empty means floor(ln rows), at least 1: 200 rows give 5.
  std::optional<std::uint64_t> bandwidth;
  bool scalar = false;
  Decay decay = Decay::none();
  std::optional<double> crit;
  std::uint64_t n_perm = 200;
  std::uint64_t permute_every = 50;
  // Rows are shuffled in blocks of this length; the last may be shorter: 10 rows by 4 make 3
  // blocks.
  std::uint64_t perm_block = 1;
  ChangeNorm norm = ChangeNorm::l1;
  std::uint64_t seed = 0;
  bool reset = false;
  std::uint64_t monitor_rows = 0;
  double boundary_gamma = 0.0;
  bool operator==(const CorrChangeCfg&) const = default;
};

}  // namespace kestrune::core
