/*
 * Scans value lists and nested vectors for non-finite numbers or wrong shapes, stopping at the
 * first one found, and turns a broken internal assumption into an exception.
 */
#include "core/kernels/basics.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <stdexcept>

namespace kestrune::core {

bool find_non_finite(std::span<const double> a, std::span<const double> b) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  // `!(|v| < inf)` also catches NaN.
  for (double v : a)
    if (!(std::fabs(v) < inf)) return true;
  for (double v : b)
    if (!(std::fabs(v) < inf)) return true;
  return false;
}

// With n = 0 an empty v passes whatever m is, as there is no row to measure.
bool matrix_shape_matches(std::size_t n, std::size_t m, const std::vector<std::vector<double>>& v) {
  if (v.size() != n) return false;
  for (const auto& row : v)
    if (row.size() != m) return false;
  return true;
}

bool nested_shape_matches(std::size_t n, std::size_t m, std::size_t k,
                          const std::vector<std::vector<std::vector<double>>>& v) {
  if (v.size() != n) return false;
  for (const auto& entry : v)
    if (!matrix_shape_matches(m, k, entry)) return false;
  return true;
}

std::vector<double> default_vec_inf() { return {std::numeric_limits<double>::infinity()}; }

// Throws std::logic_error, so the stack unwinds and a caller further up can still catch it.
void invariant_breach(std::string_view what) {
  throw std::logic_error("internal invariant breach: " + std::string(what));
}

}  // namespace kestrune::core
