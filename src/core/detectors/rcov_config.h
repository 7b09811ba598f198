#pragma once
// Built configuration of the realised covariance model (rcov).
#include <cstdint>
#include <optional>
#include <string>

namespace kestrune::core {

enum class RcovKind : std::uint8_t { plain, kernel, preavg };

// Fields in their saved order.
struct RcovCfg {
  std::uint64_t n_features = 0;
  RcovKind kind = RcovKind::kernel;
  std::string kernel = "parzen";
  std::optional<std::uint64_t> bandwidth;
  std::uint64_t jitter = 2;
  double theta = 1.0;
  bool psd = true;
  std::optional<std::uint64_t> block_rows;
  std::optional<std::uint64_t> max_bandwidth;
  std::optional<std::uint64_t> preavg_rows;
  std::uint64_t noise_stride = 1;
  std::uint64_t iv_stride = 20;
  bool operator==(const RcovCfg&) const = default;
};

}  // namespace kestrune::core
