/*
 * Words the refusals of a saved state as compute errors, and checks its schema version, handing a
 * refusal back as the returned status.
 */
#include "core/kernels/model_state.h"

#include <fmt/format.h>

namespace kestrune::core {

Error StateError::schema(std::uint32_t saved) {
  return Error::compute(
      fmt::format("state schema version {} not supported (current: {})", saved, kModelStateSchema));
}

Error StateError::different_model(std::string_view expected, std::string_view found) {
  return Error::compute(
      fmt::format("state is for a different model: expected {}, found {}", expected, found));
}

Error StateError::invalid(std::string_view text) {
  return Error::compute(fmt::format("invalid state: {}", text));
}

Status check_state_schema(std::uint32_t schema_version) {
  // Both ends are inclusive: 14 and 20 pass, while 13 and 21 are refused with the saved number in
  // the text.
  if (schema_version < kOldestModelStateSchema || schema_version > kModelStateSchema)
    return StateError::schema(schema_version);
  return {};
}

}  // namespace kestrune::core
