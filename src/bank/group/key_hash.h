#pragma once
// Hashing group keys, and where a table places a hash. Keys come from
// outside and may be chosen. A text is placed by SipHash-1-3 of its bytes
// under a 128-bit key drawn once per process: a hash made to resist chosen
// inputs, so that no one who cannot read the key can make texts share a
// hash, or a table's bits. (A seed mixed into an unkeyed hash's value would
// not do: texts whose FNV-1a hashes are equal, which are cheap to make, stay
// equal under every seed.) Every table also mixes a random seed into the
// hash through a full-avalanche step before it places it, which spreads an
// integer key's own hash: a stream map draws a seed of its own, and the
// split's tables, which must agree with one another, share the process's.
// FNV-1a stays where a hash is seen or saved (a session's key), since it is
// the same in every process. No order anyone sees may follow a table's
// layout: whoever shows keys sorts them.
#include <cstdint>
#include <string_view>

namespace kestrune::bank::group {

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

// The hash the null key has; a text that hashes to it is moved one up, so
// the two never share a hash. A null session's key is the same number.
inline constexpr std::uint64_t kNullKeyHash = 0x6EA8B61FA753D612ull;
inline std::uint64_t moved_off_null(std::uint64_t h) { return h == kNullKeyHash ? h + 1 : h; }
// A text key's hash, by which every table places it: keyed, so it differs
// from process to process and is never saved or shown.
inline std::uint64_t key_text_hash(std::string_view t, const HashKey& key) {
  return moved_off_null(siphash13(key, t));
}
inline std::uint64_t key_text_hash(std::string_view t) { return key_text_hash(t, process_hash_key()); }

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
