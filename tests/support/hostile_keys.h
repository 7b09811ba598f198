#pragma once
// Group keys chosen to collide in a table that places a hash by the high
// bits of `hash * kGolden` (Fibonacci hashing) with no seed: integers whose
// products are 0, 1, 2, ... and texts whose products share their top bits.
#include <cstdint>
#include <string>
#include <vector>

#include "bank/group/key_hash.h"

namespace kestrune::testing {

inline constexpr std::uint64_t kGolden = 0x9E3779B97F4A7C15ull;

// The inverse of an odd number modulo 2^64 (Newton's iteration doubles the
// good bits each step).
inline std::uint64_t inverse_mod_2_64(std::uint64_t a) {
  std::uint64_t x = a;
  for (int i = 0; i < 6; ++i) x *= 2 - a * x;
  return x;
}

// k * kGolden^-1 for k = 1..n: every product is k, so all land at the
// bottom of any table placed by the product's high bits.
inline std::vector<std::uint64_t> hostile_integers(std::size_t n) {
  const std::uint64_t inv = inverse_mod_2_64(kGolden);
  std::vector<std::uint64_t> out;
  for (std::uint64_t k = 1; k <= n; ++k) out.push_back(k * inv);
  return out;
}

// `n` distinct texts whose FNV-1a hashes times kGolden share their top
// `bits` bits (about 2^bits tries per text).
inline std::vector<std::string> hostile_texts(std::size_t n, unsigned bits = 10) {
  std::vector<std::string> out;
  for (std::uint64_t i = 0; out.size() < n; ++i) {
    std::string t = "k" + std::to_string(i);
    if (((bank::group::key_text_hash(t) * kGolden) >> (64 - bits)) == 0) out.push_back(std::move(t));
  }
  return out;
}

}  // namespace kestrune::testing
