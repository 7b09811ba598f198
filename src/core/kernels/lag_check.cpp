/*
 * Checks a lag list in two passes, zeros first and then order, and returns the first failure as a
 * compute error.
 */
#include "core/kernels/lag_check.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace kestrune::core {

Status check_lag_list(std::uint64_t /*k*/, const std::vector<std::uint64_t>& lags) {
  if (lags.empty()) return Error::compute("lags must be non-empty");
  for (std::uint64_t lag : lags) {
    if (lag == 0) {
      return Error::compute(
          "lags must be >= 1; lag 0 is the contemporaneous co-moment matrix, which is already "
          "there as `comoments`");
    }
  }
  // {3, 0} has already failed as a zero lag. Equal neighbours fail too: {1, 2, 2} stops at i = 2.
  for (std::size_t i = 1; i < lags.size(); ++i) {
    if (lags[i] <= lags[i - 1]) {
      return Error::compute(fmt::format(
          "lags must be strictly increasing (got [{}]); the list order is the output order, so "
          "it is not sorted for you",
          fmt::join(lags, ", ")));
    }
  }
  return {};
}

}  // namespace kestrune::core
