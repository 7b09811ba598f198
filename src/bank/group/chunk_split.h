#pragma once
// The split of a chunk's rows into groups by one key column, in order of
// first appearance: its result, filled in one pass here (split_blocks.h
// splits a long chunk in blocks over the pool), and its list form.
#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "arrow/alloc.h"
#include "bank/group/group_key.h"
#include "bank/group/group_key_hash.h"
#include "bank/group/group_table.h"
#include "bank/group/key_hash.h"
#include "bank/tuning.h"
#include "pool/iface.h"

namespace kestrune::bank::group {

// One group of one spec in one chunk as a list of its own: its key and its
// rows' chunk positions, ascending (the list form of a split).
struct ChunkGroup {
  GroupKey key;
  std::vector<std::uint64_t> rows;
  bool operator==(const ChunkGroup&) const = default;
};

// One spec's groups in one chunk, in order of first appearance. Group g
// has the key keys[g], whose GroupKeyHash is hashes[g], and the chunk
// positions rows[starts[g]] .. rows[starts[g + 1] - 1], ascending: the
// groups' rows lie group after group in one array, which is also the order
// the spec's columns are gathered in. A split filled again keeps its storage
// (its keys' texts included), so a run that keeps its splits for the next
// allocates nothing per group.
struct GroupSplit {
  std::vector<GroupKey> keys;
  std::vector<std::uint64_t> hashes;
  std::vector<std::uint64_t> starts{0};  // groups + 1
  std::vector<std::uint64_t> rows;
  // One block of rows of a split in blocks, split on its own.
  struct Block {
    GroupTable table;                   // the block's groups, in order of first appearance
    std::size_t null_at = SIZE_MAX;     // the null group's place among them
    std::vector<std::uint32_t> local;   // each row's local group
    std::vector<std::uint64_t> sizes;   // rows per local group
    std::vector<std::uint64_t> at;      // fill position per local group
    std::vector<std::uint32_t> global;  // each local group's group in the chunk
    // Merged by parts: each local group's part, its number there, whether
    // the block is the first to meet it, and how many such groups it has.
    std::vector<std::uint8_t> part;
    std::vector<std::uint32_t> in_part;
    std::vector<std::uint8_t> first;
    std::uint64_t firsts = 0;
  };
  // One part of the chunk's keys, merged or split on its own: its groups by
  // value, each one's rows so far and its group in the chunk; split by key,
  // also its rows' place in `part_rows` and its null group.
  struct Part {
    GroupTable table;
    std::vector<std::uint64_t> sizes;
    std::vector<std::uint32_t> global;
    std::size_t begin = 0, end = 0;
    std::size_t null_at = SIZE_MAX;
  };
  // The split's working storage: each row's group, the groups by value, the
  // blocks of a split in blocks and the parts of their merge; each group's
  // first row and hash when merged by parts. Split by key: each row's part,
  // the rows part after part, each block's rows per part (then where they
  // go, then each part's groups per block) and each block's first group.
  struct Scratch {
    std::vector<std::uint32_t> group_of;
    GroupTable table;
    std::vector<Block> blocks;
    std::vector<Part> parts;
    std::vector<std::uint64_t> first_rows;
    std::vector<std::uint64_t> hashes;
    std::vector<std::uint8_t> row_part;
    std::vector<std::uint32_t> part_rows;
    std::vector<std::uint64_t> block_parts;
    std::vector<std::uint64_t> block_firsts;
  } scratch;

  std::size_t size() const { return keys.size(); }
  std::span<const std::uint64_t> rows_of(std::size_t g) const {
    return std::span<const std::uint64_t>(rows).subspan(starts[g], starts[g + 1] - starts[g]);
  }
  // Whether `rows` is 0, 1, 2, ...: every group one run of rows, the runs in
  // chunk order, so the spec's columns need no gather.
  bool in_chunk_order() const;
  // Group after group, as ChunkGroup lists.
  std::vector<ChunkGroup> to_list() const;
  // The bytes its storage holds, the keys' texts and the scratch included.
  std::size_t held_bytes() const;
};

// Every spec's split of one chunk. A split depends only on the key column
// reading it is made from, so specs that group by the same column (or by
// none) share one: `made` holds each distinct split once, in order of the
// first spec that has it, and `of_spec[i]` is spec i's.
struct SpecSplits {
  std::vector<GroupSplit> made;
  std::vector<std::size_t> of_spec;

  std::size_t size() const { return of_spec.size(); }
  const GroupSplit& operator[](std::size_t spec) const { return made[of_spec[spec]]; }
};

// A spec without a group column: one group, the empty text, every row.
void fill_ungrouped(GroupSplit& out, std::size_t height);

// The splits of one key column, as lists. Each row is in exactly one group;
// groups come in order of first appearance. `valid` empty: no nulls.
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

// Sets the split's keys and their hashes from the groups' values over
// `pool`: `set_key(key, v)` writes value v's key. A text key's hash is the
// table's own.
template <class Value, class Hash, class ValueAt, class SetKey>
void fill_split_keys(GroupSplit& out, std::span<const std::uint64_t> first_rows, std::span<const std::uint64_t> hashes,
                     std::size_t null_group, ValueAt& value_at, SetKey& set_key, pool::Pool& pool) {
  const std::size_t n = first_rows.size();
  out.keys.resize(n);
  out.hashes.resize(n);
  const auto fill = [&](std::size_t from, std::size_t to) {
    for (std::size_t g = from; g < to; ++g) {
      if (g == null_group) {
        out.keys[g].set_null();
        out.hashes[g] = kNullKeyHash;
        continue;
      }
      set_key(out.keys[g], static_cast<Value>(value_at(first_rows[g])));
      if constexpr (std::is_same_v<Hash, TextViewHash>)
        out.hashes[g] = hashes[g];
      else
        out.hashes[g] = key_text_hash(out.keys[g].str());
    }
  };
  const std::size_t jobs = (n + kKeysPerHashJob - 1) / kKeysPerHashJob;
  if (jobs <= 1) {
    fill(0, n);
    return;
  }
  pool.for_each_index(jobs, [&](std::size_t j) { fill(j * kKeysPerHashJob, std::min(n, (j + 1) * kKeysPerHashJob)); });
}

inline constexpr std::size_t kNoGroup = SIZE_MAX;

// The split of any key column in one pass, into `out`: `value_at(p)` gives
// row p's value, compared with == and hashed with `Hash`; `set_key(key, v)`
// writes the key of value v.
template <class Value, class Hash, class ValueAt, class SetKey>
void split_one_pass(GroupSplit& out, std::size_t height, ValueAt&& value_at, std::span<const std::uint8_t> valid,
                    SetKey&& set_key, pool::Pool& pool) {
  GroupTable& table = out.scratch.table;
  table.clear();
  std::size_t null_group = kNoGroup;
  // First each row's group and each group's size, then the rows group after
  // group.
  std::vector<std::uint32_t>& group_of = out.scratch.group_of;
  group_of.resize(height);
  std::vector<std::uint64_t>& counts = out.starts;
  counts.clear();
  // Rows of one group tend to come together: a row equal to the one before
  // it needs no lookup.
  std::size_t prev_group = kNoGroup;
  const Hash hash_of{};
  bool prev_null = false;
  Value prev = Value();
  for (std::size_t p = 0; p < height; ++p) {
    const bool is_null = !valid.empty() && valid[p] == 0;
    std::size_t g;
    if (is_null) {
      if (prev_group != kNoGroup && prev_null) {
        g = prev_group;
      } else {
        if (null_group == kNoGroup) {
          null_group = table.add_null(p);
          counts.push_back(0);
        }
        g = null_group;
      }
    } else {
      const Value v = value_at(p);
      if (prev_group != kNoGroup && !prev_null && v == prev) {
        g = prev_group;
      } else {
        bool fresh = false;
        g = table.find_or_add(v, static_cast<std::uint64_t>(hash_of(v)), p, value_at, fresh);
        if (fresh) counts.push_back(0);
      }
      prev = v;
    }
    prev_group = g;
    prev_null = is_null;
    group_of[p] = static_cast<std::uint32_t>(g);
    ++counts[g];
  }
  // Each group's end, then its rows from the last down: each end comes down
  // to its group's start.
  std::uint64_t end = 0;
  for (std::uint64_t& c : counts) c = end += c;
  out.rows.resize(height);
  for (std::size_t p = height; p-- > 0;) out.rows[--counts[group_of[p]]] = p;
  out.starts.push_back(height);
  fill_split_keys<Value, Hash>(out, table.first_rows(), table.hashes(), null_group, value_at, set_key, pool);
}

}  // namespace detail

template <class TextAt>
std::vector<ChunkGroup> split_text_keys(std::size_t height, TextAt&& text_at,
                                        std::span<const std::uint8_t> valid) {
  GroupSplit out;
  detail::split_one_pass<std::string_view, detail::TextViewHash>(
      out, height, text_at, valid, [](GroupKey& key, std::string_view t) { key.set_text(t); }, pool::serial_pool());
  return out.to_list();
}

}  // namespace kestrune::bank::group
