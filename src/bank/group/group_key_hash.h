#pragma once
// The hash functions that tables of keys take: a key's, and a key column
// value's. A text value hashes as its key does; an integer value has a hash
// of its own, and a split keeps its key's hash beside it. All of them come
// from the keyed hash and seeded step of core/kernels/keyed_hash.h.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "bank/group/group_key.h"
#include "bank/group/key_hash.h"

namespace kestrune::bank::group {

// A key's hash: the text's, or the null key's own.
struct GroupKeyHash {
  std::size_t operator()(const GroupKey& k) const {
    return static_cast<std::size_t>(k.is_null() ? kNullKeyHash : key_text_hash(k.str()));
  }
};

namespace detail {

// A text key column's value, hashed as its key is. A split hashes each row
// with one of these: the key is read once per split, not once per row.
struct TextViewHash {
  core::HashKey key = core::process_hash_key();
  std::size_t operator()(std::string_view t) const { return static_cast<std::size_t>(key_text_hash(t, key)); }
};

// A 128-bit key's hash (std::hash has none in strict mode). The high half
// goes through the seeded step before it meets the low half: unseeded, any
// two halves folded into one value would let a caller pick wide keys whose
// hashes are all equal, which no placement can spread. A key within 64 bits
// keeps a hash of its own.
struct WideKeyHash {
  std::uint64_t seed = core::process_seed();
  template <class T>
  std::size_t operator()(T v) const {
    const auto u = static_cast<unsigned __int128>(v);
    const std::uint64_t lo = static_cast<std::uint64_t>(u);
    const std::uint64_t hi = static_cast<std::uint64_t>(u >> 64);
    return static_cast<std::size_t>(lo ^ core::seeded(hi, seed));
  }
};

}  // namespace detail

}  // namespace kestrune::bank::group
