#pragma once
// A group key's hash: the keyed text hash of core/kernels/keyed_hash.h (which
// also holds the seeded step and the seeds every group table mixes in), kept
// apart from the hash the null key has.
#include <cstdint>
#include <string_view>

#include "core/kernels/keyed_hash.h"

namespace kestrune::bank::group {

// The hash the null key has; a text that hashes to it is moved one up, so
// the two never share a hash. A null session's key is the same number.
inline constexpr std::uint64_t kNullKeyHash = 0x6EA8B61FA753D612ull;
inline std::uint64_t moved_off_null(std::uint64_t h) { return h == kNullKeyHash ? h + 1 : h; }
// A text key's hash, by which every table places it: keyed, so it differs
// from process to process and is never saved or shown.
inline std::uint64_t key_text_hash(std::string_view t, const core::HashKey& key) {
  return moved_off_null(core::siphash13(key, t));
}
inline std::uint64_t key_text_hash(std::string_view t) { return key_text_hash(t, core::process_hash_key()); }

}  // namespace kestrune::bank::group
