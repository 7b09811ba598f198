/*
 * Refuses a model size whose doubles would pass the fixed byte limit.
 */
#include "core/kernels/checked.h"

#include <fmt/format.h>

namespace kestrune::core {

Status fixed_state_refusal(std::string_view kind, std::string_view option, std::uint64_t value,
                           std::string_view what, std::optional<std::uint64_t> values) {
  // An absent count or an overflowing product is refused too; 2^29 values give exactly 2^32 bytes
  // and still pass.
  std::optional<std::uint64_t> bytes = values ? checked_mul(*values, 8) : std::nullopt;
  if (bytes && *bytes <= kFixedStateBytes) return {};
  return Error::compute(fmt::format("{}: {} = {} needs more than {} GiB of model state ({}); reduce {}",
                                    kind, option, value, kFixedStateBytes >> 30, what, option));
}

}  // namespace kestrune::core
