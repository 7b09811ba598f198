#pragma once
// Hashing group keys, and where a table places a hash. Keys come from
// outside and may be chosen so that their hashes collide in the bits a table
// places by; so every table keyed by them mixes a random seed into the hash,
// through a full-avalanche step, before it places the hash: a stream map
// draws a seed of its own, and the split's tables, which must agree with one
// another, share the process's. No
// order anyone sees may follow a table's layout: whoever shows keys sorts
// them.
#include <cstdint>
#include <string_view>

namespace kestrune::bank::group {

// 64-bit FNV-1a of the bytes.
std::uint64_t fnv1a(std::string_view bytes);
// The hash the null key has; a text that hashes to it is moved one up, so
// the two never share a hash.
inline constexpr std::uint64_t kNullKeyHash = 0x6EA8B61FA753D612ull;
inline std::uint64_t key_text_hash(std::string_view t) {
  const std::uint64_t h = fnv1a(t);
  return h == kNullKeyHash ? h + 1 : h;
}

// A hash with a seed mixed in, every bit of the result depending on every
// bit of both: a bijection of `h` for a given seed, so distinct hashes never
// meet, and without the seed no one can tell which of them share a table's
// high bits.
inline std::uint64_t seeded(std::uint64_t h, std::uint64_t seed) {
  std::uint64_t x = h ^ seed;
  x ^= x >> 30;
  x *= 0xBF58476D1CE4E5B9ull;
  x ^= x >> 27;
  x *= 0x94D049BB133111EBull;
  x ^= x >> 31;
  return x;
}

// A fresh random seed for one table; no two calls in a process give the same.
std::uint64_t new_table_seed();
// The process's one seed, for tables that must agree with one another: a
// split's blocks and the whole split, maps compared with each other.
std::uint64_t process_seed();

}  // namespace kestrune::bank::group
