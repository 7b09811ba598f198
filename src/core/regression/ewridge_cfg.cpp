// The configuration of an ew_ridge model and its checks.
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "core/kernels/basics.h"
#include "core/regression/ewridge.h"

namespace kestrune::core {

namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// Clamps at the largest 64-bit value instead of wrapping. Dividing first keeps the test itself
// from overflowing, and the a != 0 guard keeps it from dividing by zero. A wrapped product could
// come out small and slip under the block budget in check().
std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > kU64Max / a) return kU64Max;
  return a * b;
}

// 2^25 values of 8 bytes: 256 MiB of held rows.
constexpr std::uint64_t kBlockCellLimit = std::uint64_t{1} << 25;

}  // namespace

std::uint64_t EwRidgeCfg::coefs() const {
  // With an intercept the sum would wrap to 0 here, so it stays at the maximum.
  if (add_intercept && n_features == kU64Max) return kU64Max;
  return n_features + (add_intercept ? 1 : 0);
}

std::uint64_t EwRidgeCfg::instances() const {
  // No feature sets means one set holding every feature, so the count is then just the number of
  // ridge values; 3 sets with 4 values give 12.
  const std::uint64_t sets = feature_sets.empty() ? 1 : feature_sets.size();
  return sat_mul(sets, ridge.size());
}

// Returns the first failure found, so the order of the tests decides which message a configuration
// with several faults gets.
Status EwRidgeCfg::check() const {
  if (solve_share && !(std::isfinite(*solve_share) && *solve_share > 0))
    return Error::compute("solve_share must be finite and > 0");
  if (n_features == 0 || n_targets == 0) return Error::compute("n_features and n_targets must be >= 1");
  if (ridge.empty()) return Error::compute("ridge grid must have at least one value");
  // At least 1 from here on, since zero features were refused above.
  const std::uint64_t p = coefs();

  if (window) {
    if (!(std::isfinite(*window) && *window > 0))
      return Error::compute(fmt::format(
          "ewridge: window must be finite and > 0 (got {}); it is clock units of history to keep",
          message_number(*window)));
    if (window_every && *window_every == 0) return Error::compute("ewridge: window_every must be >= 1");
    if (ridge_decay)
      return Error::compute(
          "ewridge: window and ridge_decay do not combine; the decaying prior's scale is the "
          "product of every decay factor the stream has applied, which a window truncates the "
          "data of but not the prior");
    if (session_shrink)
      return Error::compute(
          "ewridge: window and session_shrink do not combine; the slow twin is a second "
          "accumulator under a longer halflife, and truncating one and not the other would blend "
          "two different histories");
    if (gram_block_rows > 0)
      return Error::compute(
          "ewridge: gram_block_rows and window do not combine; the window snapshots the Gram on "
          "every row, so there would be nothing to hold back");
  } else {
    if (window_every) return Error::compute("ewridge: window_every needs `window`");
    if (gram_block_rows > 0) {
      // Either setting alone forces a solve per row, and update() flushes each gram's pending rows
      // before it solves.
      if (solve_every <= 0 || max_rows_between_solves < 2)
        return Error::compute(fmt::format(
            "ewridge: gram_block_rows needs a solve cadence; the Gram is brought up to date "
            "before every solve, and with solve_every = {} and max_rows_between_solves = {} that "
            "is every row, so a block would never hold more than one. Set solve_every > 0 (the "
            "default is by weight under a finite halflife, and 0 for `lam` and an infinite "
            "halflife) and max_rows_between_solves > 1",
            message_number(solve_every), max_rows_between_solves));
      const std::uint64_t twins = session_shrink ? 2 : 1;
      // Saturation carries through both products, so a huge block size still compares as over the
      // limit. With p = 200, 100000 rows make 20 million cells and pass; a slow twin doubles that
      // to 40 million, over the 33554432 allowed, and the message reports 0.3 GiB.
      const std::uint64_t cells = sat_mul(sat_mul(gram_block_rows, p), twins);
      if (cells > kBlockCellLimit) {
        const std::uint64_t bytes = sat_mul(cells, 8);
        const double gib = static_cast<double>(bytes) / 1073741824.0;
        return Error::compute(fmt::format(
            "ewridge: gram_block_rows = {} would hold {:.1f} GiB of rows ({} \u00d7 {} "
            "features{}), over the {} MiB budget; reduce it, or narrow the features",
            gram_block_rows, gib, gram_block_rows, p, twins == 2 ? ", twice for the slow twin" : "",
            256));
      }
    }
  }

  // The solve ignores standardize under ridge_decay, so accepting both would silently drop it.
  // Feature sets count towards the grid too: two sets with a single ridge value are refused, one
  // set is not.
  if (ridge_decay && (standardize || instances() >= 2))
    return Error::compute("ridge_decay is incompatible with standardize and grids");

  if (session_shrink) {
    const double s = *session_shrink;
    // Written as a negated range so that NaN fails too. Zero passes, and session_shrink() then
    // returns without blending, yet long_halflife is still required.
    if (!(s >= 0 && s <= 1)) return Error::compute("session_shrink must be in [0, 1]");
    if (!long_halflife) return Error::compute("session_shrink needs long_halflife (the slow twin's decay)");
    // Rejects NaN as well as zero and negatives; infinity is accepted.
    if (!(*long_halflife > 0)) return Error::compute("long_halflife must be > 0");
  } else if (long_halflife) {
    return Error::compute("long_halflife has no effect without session_shrink");
  }

  if (coef_prior) {
    // One vector per target, each as long as the coefficients with the intercept first: 2 targets
    // and 3 features plus intercept need two vectors of 4. The solve reads missing entries as 0,
    // so a short prior would otherwise go unnoticed.
    bool fits = coef_prior->size() == n_targets;
    for (const auto& v : *coef_prior) fits = fits && v.size() == p;
    if (!fits)
      return Error::compute(fmt::format("coef_prior must be {} vector{} of length {}", n_targets,
                                        n_targets == 1 ? "" : "s", p));
    for (const auto& v : *coef_prior)
      for (double x : v)
        if (!std::isfinite(x)) return Error::compute("coef_prior values must be finite");
  }

  for (const RidgeFeatureSet& set : feature_sets) {
    if (set.indices.empty()) return Error::compute(fmt::format("feature set {} is empty", set.name));
    // Indices count features from 0 without the intercept; the solve shifts them by one when there
    // is one, then uses them to address the gram directly.
    for (std::uint64_t i : set.indices)
      if (i >= n_features)
        return Error::compute(fmt::format("feature set {} has out-of-range indices", set.name));
  }
  return {};
}

}  // namespace kestrune::core
