/*
 * Turns the configuration word for a covariance structure into its enum value by exact,
 * case-sensitive comparison, and reports any other word, quoted, as an error.
 */
#include "core/learners/ew_class_config.h"

#include <fmt/format.h>

#include "codec/unicode.h"

namespace kestrune::core {

Result<Covariance> parse_covariance(std::string_view word) {
  if (word == "full") return Covariance::full;
  if (word == "shared") return Covariance::shared;
  if (word == "diagonal") return Covariance::diagonal;
  return Error::compute(fmt::format(
      "unknown ew_class covariance {} (expected full, shared or diagonal)", unicode::quoted(word)));
}

}  // namespace kestrune::core
