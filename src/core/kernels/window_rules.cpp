/*
 * Tests the window length before the snapshot interval, so a config with both wrong reports the
 * length; NaN is refused too, and an interval left unset passes as 1.
 */
#include "core/kernels/window_rules.h"

#include <cmath>

#include <fmt/format.h>

#include "core/kernels/basics.h"

namespace kestrune::core {

Status window_rule_error(const std::optional<double>& window, const std::optional<std::uint64_t>& every) {
  if (!window) return {};
  const double w = *window;
  if (!(std::isfinite(w) && w > 0)) return Error::compute(fmt::format("window must be > 0 (got {})", message_number(w)));
  if (every.value_or(1) < 1) return Error::compute("window_every must be >= 1");
  return {};
}

}  // namespace kestrune::core
