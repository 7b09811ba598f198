#pragma once
// Small shared checks and defaults, and the two helpers every kernel uses for
// its failures: numbers as messages write them, and internal invariant breaches.
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "codec/number_text.h"

namespace kestrune::core {

// True when some value of either list is ±inf or NaN (first list scanned first).
bool find_non_finite(std::span<const double> a, std::span<const double> b);

// True when `v` has n entries of m values each.
bool matrix_shape_matches(std::size_t n, std::size_t m, const std::vector<std::vector<double>>& v);
// True when `v` has n entries, each of m entries, each of k values.
bool nested_shape_matches(std::size_t n, std::size_t m, std::size_t k,
                          const std::vector<std::vector<std::vector<double>>>& v);

// The revert half-life a saved state-space configuration takes when it has
// none: [+inf], a revert that never pulls back.
std::vector<double> default_vec_inf();

// A number as messages write it: the shortest decimal text that reads back to
// the same value, without an exponent ("2", "0.5", "0.0000001", "inf",
// "-inf", "NaN").
using codec::message_number;

// Ends the call: a size or shape that the callers' own buffers never produce.
[[noreturn]] void invariant_breach(std::string_view what);

}  // namespace kestrune::core
