#pragma once
// The built configuration of a marginal model: per (feature, target) moments
// with optional lags, bins of each feature and a trailing window. The spec's
// words become the enums here; the checks give the system's own messages.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codec/result.h"
#include "core/kernels/clock_rules.h"

namespace kestrune::core::marginal {

// The serial-correlation kernel of the pair readout.
enum class SerialRule : std::uint8_t { truncated, geometric, bartlett };
// per_target: each target keeps its own feature moments; shared: one set.
enum class FeatureMomentLayout : std::uint8_t { per_target, shared };
// How learned bin edges are cut.
enum class BinRule : std::uint8_t { quantile, fixed };

Result<SerialRule> parse_serial_rule(std::string_view word);
Result<BinRule> parse_bin_rule(std::string_view word);
Result<FeatureMomentLayout> parse_feature_moments(std::string_view word);

struct BinCfg {
  // Saved fields, in record order.
  std::uint64_t n_bins = 16;
  std::optional<std::vector<std::vector<double>>> edges;  // fixed edges, one list per feature
  BinRule rule = BinRule::quantile;
  std::uint64_t warm_rows = 1000;
  std::optional<double> budget_mib;  // 256 when absent

  double budget() const { return budget_mib.value_or(256.0); }
  bool operator==(const BinCfg&) const = default;
};

struct MarginalCfg {
  // Saved fields, in record order.
  std::uint64_t n_features = 0;
  std::uint64_t n_targets = 0;
  Decay decay;
  std::vector<double> min_periods;  // one per target
  std::vector<std::uint64_t> lags;  // empty: no lags
  std::optional<SerialRule> serial_rule;
  std::optional<BinCfg> bins;
  std::optional<std::vector<std::uint64_t>> cross_lags;  // absent: every lag keeps cross terms
  FeatureMomentLayout feature_moments = FeatureMomentLayout::per_target;
  std::optional<double> window;               // clock units
  std::optional<std::uint64_t> window_every;  // rows between window snapshots

  bool shared() const { return feature_moments == FeatureMomentLayout::shared; }
  // The configuration's own rules, first failure first.
  Status check() const;
  bool operator==(const MarginalCfg&) const = default;
};

// The bins' rules against p features and t targets, with the memory the warm
// up and the histogram would take against the bin budget.
Status check_bins(const BinCfg& bins, std::uint64_t p, std::uint64_t t);

// Bytes the bins would hold; saturating at the largest u64.
std::uint64_t warmup_bytes(std::uint64_t warm_rows, std::uint64_t p, std::uint64_t t);
std::uint64_t histogram_bytes(std::uint64_t slots_per_target, std::uint64_t p, std::uint64_t t);

}  // namespace kestrune::core::marginal
