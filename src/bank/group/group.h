#pragma once
// Group keys: the value of a spec's group column that names a stream. A key
// is the null key or a text (an integer column's value written in decimal),
// compared by bytes, or as numbers under an integer key column. Also the
// split of a chunk's rows into groups, in order of first appearance, and the
// small helpers the runs need around it.
#include <bit>
#include <climits>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "arrow/alloc.h"
#include "pool/iface.h"

namespace kestrune::bank {

class GroupKey {
 public:
  GroupKey() = default;  // the null key
  static GroupKey null() { return GroupKey(); }
  static GroupKey text(std::string t) { return GroupKey(std::move(t)); }
  // An integer key column's value, written in decimal.
  static GroupKey of_int(__int128 v);
  static GroupKey of_uint(unsigned __int128 v);
  // The null key from none, else the text.
  static GroupKey from(std::optional<std::string> t) { return t ? GroupKey(std::move(*t)) : GroupKey(); }

  bool is_null() const { return !text_.has_value(); }
  // The text of a text key; empty for the null key.
  std::string_view str() const { return text_ ? std::string_view(*text_) : std::string_view(); }
  // None for the null key.
  const std::optional<std::string>& as_optional() const { return text_; }

  // "<null group>", or the text unquoted.
  std::string fmt() const { return text_ ? *text_ : std::string("<null group>"); }

  bool operator==(const GroupKey&) const = default;

 private:
  explicit GroupKey(std::string t) : text_(std::move(t)) {}
  std::optional<std::string> text_;
};

// 64-bit FNV-1a of the bytes.
std::uint64_t fnv1a(std::string_view bytes);
// The hash the null key has; a text that hashes to it is moved one up, so
// the two never share a hash.
inline constexpr std::uint64_t kNullKeyHash = 0x6EA8B61FA753D612ull;
inline std::uint64_t key_text_hash(std::string_view t) {
  const std::uint64_t h = fnv1a(t);
  return h == kNullKeyHash ? h + 1 : h;
}

struct GroupKeyHash {
  std::size_t operator()(const GroupKey& k) const {
    return static_cast<std::size_t>(k.is_null() ? kNullKeyHash : key_text_hash(k.str()));
  }
};

// How a spec's key column orders keys; the byte is what the bank keeps
// between chunks (2: not known yet).
enum class KeyKind : std::uint8_t { Text = 0, Integer = 1 };
inline constexpr std::uint8_t kKeyKindUnset = 2;
inline const char* key_kind_word(KeyKind k) { return k == KeyKind::Integer ? "integer" : "text"; }

// A text as a key of an integer column: an optional sign and decimal digits,
// within the signed 128-bit range.
std::optional<__int128> key_as_integer(std::string_view t);

// The key order: the null key first, then texts by their bytes.
std::strong_ordering key_order(const GroupKey& a, const GroupKey& b);
// The order under a key kind: as key_order, except that under the integer
// kind two texts that both read as integers compare by value.
std::strong_ordering cmp_group_keys(const GroupKey& a, const GroupKey& b, KeyKind kind);

// Copies of the keys of `streams` strictly below `bound`, in the map's order.
template <class Map>
std::vector<GroupKey> keys_below(const Map& streams, const GroupKey& bound, KeyKind kind) {
  std::vector<GroupKey> out;
  for (const auto& [key, stream] : streams)
    if (cmp_group_keys(key, bound, kind) < 0) out.push_back(key);
  return out;
}

// One group of one spec in one chunk: its key and its rows' chunk
// positions, ascending.
struct ChunkGroup {
  GroupKey key;
  std::vector<std::uint64_t> rows;
  bool operator==(const ChunkGroup&) const = default;
};

// The splits of one key column. Each row is in exactly one group; groups
// come in order of first appearance. `valid` empty: no nulls.
// `text_at(p)` gives row p's text; it must stay valid during the split.
template <class TextAt>
std::vector<ChunkGroup> split_text_keys(std::size_t height, TextAt&& text_at,
                                        std::span<const std::uint8_t> valid);
std::vector<ChunkGroup> split_int_keys(std::span<const std::int64_t> values,
                                       std::span<const std::uint8_t> valid);
std::vector<ChunkGroup> split_uint_keys(std::span<const std::uint64_t> values,
                                        std::span<const std::uint8_t> valid);
// The same over the 128-bit key readings.
std::vector<ChunkGroup> split_int_keys(std::span<const __int128> values,
                                       std::span<const std::uint8_t> valid);
std::vector<ChunkGroup> split_uint_keys(std::span<const unsigned __int128> values,
                                        std::span<const std::uint8_t> valid);
// A spec without a group column: one group, the empty text, every row.
std::vector<ChunkGroup> single_group(std::size_t height);

// How a spec's columns are read: none when every group is already one
// contiguous run in order (nothing to gather), else every group's rows,
// group after group. A long order is copied over `pool`.
using RowPositions = arrow::UnfilledEngineVec<std::uint64_t>;
std::optional<RowPositions> grouped_row_order(std::span<const ChunkGroup> groups, std::size_t height,
                                              pool::Pool& pool = pool::serial_pool());

// (key, first row) of each group, in order.
std::vector<std::pair<GroupKey, std::uint64_t>> chunk_group_starts(std::span<const ChunkGroup> groups);


// ---- template implementation ---------------------------------------------------

namespace detail {

struct TextViewHash {
  std::size_t operator()(std::string_view t) const { return static_cast<std::size_t>(key_text_hash(t)); }
};

// An open-addressing map from a key value to its group number: a lookup is
// a hash, a mask and mostly one probe, where a node map divides and chases
// pointers.
template <class Value, class Hash>
class FlatGroupIndex {
 public:
  // Small at first (most chunks have few keys); it doubles past half full.
  FlatGroupIndex() { reset(64); }

  // The group of `v`, or `next` after recording that number for it.
  std::size_t find_or_add(const Value& v, std::size_t next, bool& fresh) {
    std::size_t i = home(v);
    for (;; i = (i + 1) & mask_) {
      Slot& s = slots_[i];
      if (s.group == kEmpty) break;
      if (s.value == v) {
        fresh = false;
        return s.group;
      }
    }
    fresh = true;
    slots_[i] = Slot{v, next};
    if (++count_ * 2 > slots_.size()) grow();
    return next;
  }

 private:
  static constexpr std::size_t kEmpty = SIZE_MAX;
  struct Slot {
    Value value{};
    std::size_t group = kEmpty;
  };

  std::size_t home(const Value& v) const {
    // Fibonacci hashing: the high bits of the product spread a plain
    // integer's small steps over the table.
    const std::uint64_t h = static_cast<std::uint64_t>(Hash()(v)) * 0x9E3779B97F4A7C15ull;
    return static_cast<std::size_t>(h >> shift_);
  }

  void reset(std::size_t cap) {
    slots_.assign(cap, Slot{});
    mask_ = cap - 1;
    shift_ = 64 - static_cast<unsigned>(std::countr_zero(cap));
  }

  void grow() {
    std::vector<Slot> old = std::move(slots_);
    reset(old.size() * 2);
    for (const Slot& s : old) {
      if (s.group == kEmpty) continue;
      std::size_t i = home(s.value);
      while (slots_[i].group != kEmpty) i = (i + 1) & mask_;
      slots_[i] = s;
    }
  }

  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
  unsigned shift_ = 64;
  std::size_t count_ = 0;
};

// The split of any key column: `value_at(p)` gives row p's value, compared
// with == and hashed with `Hash`; `make_key` names a value's group the
// first time it is seen.
template <class Value, class Hash, class ValueAt, class MakeKey>
std::vector<ChunkGroup> split_keys(std::size_t height, ValueAt&& value_at,
                                   std::span<const std::uint8_t> valid, MakeKey&& make_key) {
  std::vector<ChunkGroup> groups;
  FlatGroupIndex<Value, Hash> index;
  std::size_t null_group = SIZE_MAX;
  // First each row's group, then every group's rows in lists of their final
  // size (no list grows row by row).
  std::vector<std::uint32_t> group_of32;
  std::vector<std::size_t> group_of_wide;
  const bool narrow = height <= UINT32_MAX;
  if (narrow) group_of32.resize(height);
  else group_of_wide.resize(height);
  std::vector<std::size_t> sizes;
  // Rows of one group tend to come together: a row equal to the one before
  // it needs no lookup.
  std::size_t prev_group = SIZE_MAX;
  bool prev_null = false;
  Value prev = Value();
  for (std::size_t p = 0; p < height; ++p) {
    const bool is_null = !valid.empty() && valid[p] == 0;
    std::size_t g;
    if (is_null) {
      if (prev_group != SIZE_MAX && prev_null) {
        g = prev_group;
      } else {
        if (null_group == SIZE_MAX) {
          null_group = groups.size();
          groups.push_back(ChunkGroup{GroupKey::null(), {}});
          sizes.push_back(0);
        }
        g = null_group;
      }
    } else {
      const Value v = value_at(p);
      if (prev_group != SIZE_MAX && !prev_null && v == prev) {
        g = prev_group;
      } else {
        bool fresh = false;
        g = index.find_or_add(v, groups.size(), fresh);
        if (fresh) {
          groups.push_back(ChunkGroup{make_key(v), {}});
          sizes.push_back(0);
        }
      }
      prev = v;
    }
    prev_group = g;
    prev_null = is_null;
    if (narrow) group_of32[p] = static_cast<std::uint32_t>(g);
    else group_of_wide[p] = g;
    ++sizes[g];
  }
  for (std::size_t g = 0; g < groups.size(); ++g) groups[g].rows.resize(sizes[g]);
  // Each group's fill position, then the rows in ascending order.
  std::vector<std::uint64_t*> at(groups.size());
  for (std::size_t g = 0; g < groups.size(); ++g) at[g] = groups[g].rows.data();
  if (narrow) {
    for (std::size_t p = 0; p < height; ++p) *at[group_of32[p]]++ = p;
  } else {
    for (std::size_t p = 0; p < height; ++p) *at[group_of_wide[p]]++ = p;
  }
  return groups;
}

}  // namespace detail

template <class TextAt>
std::vector<ChunkGroup> split_text_keys(std::size_t height, TextAt&& text_at,
                                        std::span<const std::uint8_t> valid) {
  return detail::split_keys<std::string_view, detail::TextViewHash>(
      height, text_at, valid, [](std::string_view t) { return GroupKey::text(std::string(t)); });
}

}  // namespace kestrune::bank
