#pragma once
// Hashing texts and keys that come from outside and may be chosen: group
// keys, the names a spec or a sampler gives (classes, features, feature
// sets, series, output columns), and the numbers a spec gives (grid values,
// settings). A text, or a number's bytes, is placed by SipHash-1-3 under a
// 128-bit key drawn once per process: a hash made to resist chosen inputs,
// so that no one who cannot read the key can make keys share a hash, or a
// table's bits. (std::hash is the same function and seed in every
// process, and texts of one std::hash are cheap to make; a seed mixed into an
// unkeyed hash's value would not do either: texts whose FNV-1a hashes are
// equal stay equal under every seed.) The group tables also mix a random
// seed into the hash through a full-avalanche step before they place it,
// which spreads an integer key's own hash: a stream map draws a seed of its
// own, and the split's tables, which must agree with one another, share the
// process's. FNV-1a stays where a hash is seen or saved (a session's key),
// since it is the same in every process. No order anyone sees may follow a
// table's layout: whoever shows keys sorts them, and a check that reports the
// first repeated name walks the names in their given order.
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string_view>
#include <unordered_set>
#include <utility>

namespace kestrune::core {

// 64-bit FNV-1a of the bytes: the same in every process, for hashes that are
// saved.
std::uint64_t fnv1a(std::string_view bytes);

// A 128-bit key of the keyed hash.
struct HashKey {
  std::uint64_t k0 = 0;
  std::uint64_t k1 = 0;
};
// SipHash-1-3 of the bytes under `key`: one round per 8-byte word, three at
// the end.
std::uint64_t siphash13(const HashKey& key, std::string_view bytes);
// The process's key, drawn once from the system's random source; a forked
// child keeps its parent's.
const HashKey& process_hash_key();

// The hasher of every unordered set or map keyed by outside text: the keyed
// hash under the process's key, so two such containers compared for equality
// hash alike. Owned and borrowed texts hash alike (with std::equal_to<>, a
// lookup by std::string_view needs no copy).
struct KeyedTextHash {
  using is_transparent = void;
  HashKey key = process_hash_key();
  std::size_t operator()(std::string_view text) const { return static_cast<std::size_t>(siphash13(key, text)); }
};
// Borrowed texts, as the checks that look for a repeated name hold them.
using TextSet = std::unordered_set<std::string_view, KeyedTextHash, std::equal_to<>>;

// The hasher of every unordered set or map keyed by outside numbers: the
// keyed hash of the key's bytes. std::hash of an integer is the integer
// itself, so values spaced by a table's bucket count all share one bucket.
// A double goes in as its bits (std::bit_cast), which also decides how -0
// and NaN compare; the deleted overload keeps one from converting.
struct KeyedNumberHash {
  HashKey key = process_hash_key();
  std::size_t operator()(std::uint64_t v) const {
    char bytes[sizeof v];
    std::memcpy(bytes, &v, sizeof v);
    return static_cast<std::size_t>(siphash13(key, std::string_view(bytes, sizeof bytes)));
  }
  std::size_t operator()(const std::pair<std::uint64_t, std::uint64_t>& v) const {
    char bytes[2 * sizeof(std::uint64_t)];
    std::memcpy(bytes, &v.first, sizeof v.first);
    std::memcpy(bytes + sizeof v.first, &v.second, sizeof v.second);
    return static_cast<std::size_t>(siphash13(key, std::string_view(bytes, sizeof bytes)));
  }
  template <std::floating_point T>
  std::size_t operator()(T) const = delete;
};
// Bit patterns of numbers, as the checks that look for a repeated value hold
// them.
using NumberSet = std::unordered_set<std::uint64_t, KeyedNumberHash>;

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

}  // namespace kestrune::core
