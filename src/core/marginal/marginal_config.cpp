/*
 * Parses three configuration words into enums and checks a built configuration against its own
 * rules. MarginalCfg::check goes from the plain counts to the combinations of options, and hands
 * any bins to check_bins once p and t are known to be nonzero. check_bins prices the warm-up hold
 * and the histogram with the two byte estimates and compares each, in MiB, with the bin budget.
 * The configuration is only read: the first broken rule returns its message and later rules are
 * not looked at.
 */
#include "core/marginal/marginal_config.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "codec/unicode.h"
#include "core/kernels/basics.h"
#include "core/kernels/checked.h"

namespace kestrune::core::marginal {

namespace {

Error fail(std::string text) { return Error::compute(std::move(text)); }

// A product too large for 64 bits becomes the largest u64, so an overflowing size compares as huge
// against the budget instead of wrapping to a small one that would pass.
std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) { return checked_mul(a, b).value_or(kU64Max); }

constexpr double kMiB = 1024.0 * 1024.0;
constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;

}  // namespace

// The match is exact, case included; a word that fits none of the names is quoted in the error.
Result<SerialRule> parse_serial_rule(std::string_view word) {
  if (word == "truncated") return SerialRule::truncated;
  if (word == "geometric") return SerialRule::geometric;
  if (word == "bartlett") return SerialRule::bartlett;
  return fail(fmt::format(
      "marginal: unknown serial_rule {}; expected \"truncated\", \"bartlett\" or \"geometric\"",
      unicode::quoted(word)));
}

Result<BinRule> parse_bin_rule(std::string_view word) {
  if (word == "quantile") return BinRule::quantile;
  if (word == "fixed") return BinRule::fixed;
  return fail(fmt::format("marginal: unknown bin_rule {}; expected \"quantile\" or \"fixed\"",
                          unicode::quoted(word)));
}

Result<FeatureMomentLayout> parse_feature_moments(std::string_view word) {
  if (word == "per_target") return FeatureMomentLayout::per_target;
  if (word == "shared") return FeatureMomentLayout::shared;
  return fail(fmt::format(
      "marginal: unknown feature_moments {}; expected \"per_target\" or \"shared\"",
      unicode::quoted(word)));
}

// A held row is priced at 16 bytes per target, 8 per feature and 64 more. With 2 targets and 10
// features that is 32 + 80 + 64 = 176 bytes, so 1000 rows come to 176000.
std::uint64_t warmup_bytes(std::uint64_t warm_rows, std::uint64_t p, std::uint64_t t) {
  const std::uint64_t per_row = sat_add(sat_add(sat_mul(16, t), sat_mul(8, p)), 64);
  return sat_mul(warm_rows, per_row);
}

// Here n is the bin slots of one target, summed over the features. For 10 features of 16 bins (n =
// 160) and 2 targets the terms are 10240 + 1200 + 240 + 88 + 80 = 11848 bytes.
std::uint64_t histogram_bytes(std::uint64_t n, std::uint64_t p, std::uint64_t t) {
  std::uint64_t m = sat_mul(sat_mul(32, n), t);
  // A feature with e edges has e + 1 bins, so n slots over p features come with n - p edges. The
  // test keeps the unsigned difference from wrapping when n is below p.
  m = sat_add(m, sat_mul(8, n > p ? n - p : 0));
  m = sat_add(m, sat_mul(24, p));
  m = sat_add(m, sat_mul(8, sat_add(p, 1)));
  return sat_add(m, sat_mul(8, std::max<std::uint64_t>(p, 4)));
}

Status check_bins(const BinCfg& bins, std::uint64_t p, std::uint64_t t) {
  const double budget = bins.budget();
  // The negated comparison refuses NaN as well as zero and negatives. Infinity passes, and no size
  // below can then exceed it.
  if (bins.budget_mib && !(*bins.budget_mib > 0.0)) {
    return fail(fmt::format(
        "marginal: bin_budget must be a positive number of MiB, or inf for no bound; got {}",
        message_number(*bins.budget_mib)));
  }
  // Without given edges the bin count and the warm-up length matter, and both the hold and the
  // histogram must fit.
  if (!bins.edges) {
    if (bins.n_bins < 2) return fail(fmt::format("marginal: bins must be at least 2, got {}", bins.n_bins));
    if (bins.warm_rows < bins.n_bins) {
      return fail(fmt::format(
          "marginal: bin_warm_rows ({}) must be at least bins ({}); the edges are quantiles of the "
          "held rows and cannot be found from fewer",
          bins.warm_rows, bins.n_bins));
    }
    // The hold and the histogram are each held against the whole budget; their sizes are not added
    // together.
    const std::uint64_t h = warmup_bytes(bins.warm_rows, p, t);
    if (budget < static_cast<double>(h) / kMiB) {
      return fail(fmt::format(
          "marginal: the bin warm-up hold would need {:.2f} GiB (bin_warm_rows {} of {} features and "
          "{} targets), over the {} MiB each group's model is held to; raise bin_budget, or ask for "
          "fewer bins, targets or features",
          static_cast<double>(h) / kGiB, bins.warm_rows, p, t, message_number(budget)));
    }
    // Each feature is priced at the full n_bins bins.
    const std::uint64_t m = histogram_bytes(sat_mul(bins.n_bins, p), p, t);
    if (budget < static_cast<double>(m) / kMiB) {
      return fail(fmt::format(
          "marginal: the bin histogram would need {:.2f} GiB ({} features x {} targets x {} bins), "
          "over the {} MiB each group's model is held to; raise bin_budget, or ask for fewer bins, "
          "targets or features",
          static_cast<double>(m) / kGiB, p, t, bins.n_bins, message_number(budget)));
    }
    return {};
  }
  const auto& edges = *bins.edges;
  if (edges.size() != p) {
    return fail(fmt::format("marginal: bins needs one edge list per feature ({}), got {}", p,
                            edges.size()));
  }
  // Counts the slots of one target while the edges are checked. An empty list is allowed and gives
  // its feature a single bin.
  std::uint64_t n = 0;
  for (std::size_t i = 0; i < edges.size(); ++i) {
    const auto& e = edges[i];
    for (std::size_t k = 0; k < e.size(); ++k) {
      // Equal neighbours fail too: 1, 3, 3 is refused at k = 2. The k > 0 test comes first so that
      // e[k - 1] is not read before the list's start.
      if (!std::isfinite(e[k]) || (k > 0 && !(e[k] > e[k - 1]))) {
        return fail(fmt::format(
            "marginal: feature {}'s bin edges must be finite and strictly increasing", i));
      }
    }
    n = sat_add(n, sat_add(e.size(), 1));
  }
  // Given edges need no warm-up hold, so only the histogram is priced; n_bins and warm_rows are
  // not checked on this path.
  const std::uint64_t m = histogram_bytes(n, p, t);
  if (budget < static_cast<double>(m) / kMiB) {
    return fail(fmt::format(
        "marginal: the bin histogram would need {:.2f} GiB ({} bins over {} features x {} targets), "
        "over the {} MiB each group's model is held to; raise bin_budget, or ask for fewer bins, "
        "targets or features",
        static_cast<double>(m) / kGiB, n, p, t, message_number(budget)));
  }
  return {};
}

Status MarginalCfg::check() const {
  const std::uint64_t p = n_features;
  const std::uint64_t t = n_targets;
  if (p == 0) return fail("marginal: at least one feature is required");
  if (t == 0) return fail("marginal: at least one target is required");
  if (min_periods.size() != t) {
    return fail(fmt::format("marginal: min_periods has {} entries for {} targets",
                            min_periods.size(), t));
  }
  // Written as a negation so that NaN is refused along with negative values.
  for (const double m : min_periods)
    if (!(m >= 0.0)) return fail(fmt::format("marginal: min_periods must be >= 0, got {}", message_number(m)));
  if (serial_rule && lags.empty()) {
    return fail(
        "marginal: serial_rule needs `lags`; the correction is built from the autocorrelations at "
        "those lags");
  }
  if (cross_lags && lags.empty())
    return fail("marginal: cross_lags needs `lags`; it names which of them keep the cross terms");
  if (window_every && !window) return fail("marginal: window_every needs `window`");
  if (window && shared()) {
    return fail(
        "marginal: feature_moments = \"shared\" takes no window. The window subtracts each pair's "
        "moments at its boundary by the pooling identity, which reads a covariance as centred on "
        "the pair's own mean; the shared mean also moves on rows the pair's target missed, so the "
        "subtraction would not be the window's covariance. Use feature_moments = \"per_target\" "
        "with a window.");
  }
  // Runs before the test for bins with a window, so a configuration that breaks both rules reports
  // the bins' own failure first.
  if (bins) KS_TRY(check_bins(*bins, p, t));
  if (bins && window) {
    return fail(
        "marginal: bins and window cannot be combined. A window subtracts an old snapshot of the "
        "accumulators, and a snapshot of the histogram is bins times the size of one -- too large "
        "to keep per snapshot. Use one or the other.");
  }
  return {};
}

}  // namespace kestrune::core::marginal
