#pragma once
// Hashing group keys, and where a table places a hash. Keys come from
// outside and may be chosen so that their hashes collide in the bits a table
// places by; so every table keyed by them mixes a random seed of its own into
// the hash, through a full-avalanche step, before it places the hash. No
// order anyone sees may follow a table's layout: whoever shows keys sorts
// them.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "bank/group/group_key.h"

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

// A key's hash: the text's, or the null key's own.
struct GroupKeyHash {
  std::size_t operator()(const GroupKey& k) const {
    return static_cast<std::size_t>(k.is_null() ? kNullKeyHash : key_text_hash(k.str()));
  }
};

namespace detail {

// A text key column's value, hashed as its key is.
struct TextViewHash {
  std::size_t operator()(std::string_view t) const { return static_cast<std::size_t>(key_text_hash(t)); }
};

// A 128-bit key's hash (std::hash has none in strict mode). The high half
// goes through the seeded step before it meets the low half: unseeded, any
// two halves folded into one value would let a caller pick wide keys whose
// hashes are all equal, which no placement can spread. A key within 64 bits
// keeps a hash of its own.
struct WideKeyHash {
  std::uint64_t seed = process_seed();
  template <class T>
  std::size_t operator()(T v) const {
    const auto u = static_cast<unsigned __int128>(v);
    const std::uint64_t lo = static_cast<std::uint64_t>(u);
    const std::uint64_t hi = static_cast<std::uint64_t>(u >> 64);
    return static_cast<std::size_t>(lo ^ seeded(hi, seed));
  }
};

}  // namespace detail

}  // namespace kestrune::bank::group
