#pragma once
// Group keys chosen to collide: in a table that places a hash by the high
// bits of `hash * kGolden` (Fibonacci hashing) with no seed, integers whose
// products are 0, 1, 2, ... and texts whose products share their top bits;
// texts whose whole FNV-1a hashes are equal, which no seed mixed into that
// hash tells apart; and names of one libstdc++ std::hash. All made from what
// anyone outside can compute.
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fnv_collisions.h"
#include "std_hash_collisions.h"

namespace kestrune::testing {

// 64-bit FNV-1a of the bytes.
inline std::uint64_t outside_fnv1a(std::string_view bytes) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (const char c : bytes) h = (h ^ static_cast<unsigned char>(c)) * 0x100000001b3ull;
  return h;
}

// The 2^pairs texts of one FNV-1a hash made from the fixture's first `pairs`
// pairs of blocks (at most kFnvPairs).
inline std::vector<std::string> fnv_colliding_texts(std::size_t pairs) {
  std::vector<std::string> out;
  for (std::uint64_t n = 0; n < (std::uint64_t{1} << pairs); ++n) {
    std::string t(kFnvPrefix);
    for (std::size_t i = 0; i < pairs; ++i) t += kFnvBlockPairs[i][(n >> i) & 1];
    out.push_back(std::move(t));
  }
  return out;
}

// How many distinct FNV-1a hashes the texts have.
inline std::size_t distinct_fnv1a(const std::vector<std::string>& texts) {
  std::set<std::uint64_t> seen;
  for (const std::string& t : texts) seen.insert(outside_fnv1a(t));
  return seen.size();
}

// 2^bits distinct texts of one std::hash (bits below kStdHashPairs), from
// the fixture's first bits + 1 pairs of blocks: the last pair makes the count
// of second blocks even. `prefix` is whole 8-byte words.
inline std::vector<std::string> std_hash_colliding_texts(std::size_t bits, std::string_view prefix = "") {
  std::vector<std::string> out;
  for (std::uint64_t n = 0; n < (std::uint64_t{1} << bits); ++n) {
    std::string t(prefix);
    std::size_t seconds = 0;
    for (std::size_t i = 0; i < bits; ++i) {
      const std::size_t pick = (n >> i) & 1;
      seconds += pick;
      t += kStdHashBlockPairs[i][pick];
    }
    t += kStdHashBlockPairs[bits][seconds & 1];
    out.push_back(std::move(t));
  }
  return out;
}

// How many distinct std::hash values the texts have.
inline std::size_t distinct_std_hashes(const std::vector<std::string>& texts) {
  std::set<std::size_t> seen;
  for (const std::string& t : texts) seen.insert(std::hash<std::string_view>{}(t));
  return seen.size();
}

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
    if (((outside_fnv1a(t) * kGolden) >> (64 - bits)) == 0) out.push_back(std::move(t));
  }
  return out;
}

}  // namespace kestrune::testing
