#pragma once
// The `window` option's own rules, checked by every model that keeps a ring
// of snapshots for it once its build has made what the window copies.
#include <cstdint>
#include <optional>

#include "codec/result.h"

namespace kestrune::core {

// "window must be > 0 (got …)" or "window_every must be >= 1"; fine when
// there is no window.
Status window_rule_error(const std::optional<double>& window, const std::optional<std::uint64_t>& every);

}  // namespace kestrune::core
