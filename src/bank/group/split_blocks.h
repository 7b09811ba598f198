#pragma once
// The group split of a long chunk over the pool, into a GroupSplit or as
// lists.
#include <algorithm>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "bank/group/chunk_split.h"
#include "bank/group/group_table.h"
#include "bank/tuning.h"
#include "core/kernels/basics.h"
#include "core/kernels/keyed_hash.h"
#include "pool/iface.h"

namespace kestrune::bank::group {

namespace detail {

// The parts a merge of blocks is cut into: one per thread, so that each
// thread looks up its share of the chunk's keys; one part merges on the
// calling thread.
inline std::size_t merge_parts(std::size_t threads) { return threads > 1 ? std::min<std::size_t>(threads, 64) : 1; }

// A key's part, from its hash: bits that the tables' seed does not place by.
inline std::uint8_t part_of(std::uint64_t hash, std::size_t parts) {
  return static_cast<std::uint8_t>(core::seeded(hash, core::process_seed() ^ 0xA0761D6478BD642Full) % parts);
}

// The blocks' groups numbered in block order over the pool, into
// out.scratch.first_rows and .hashes (each group's first row and hash),
// out.starts (each group's rows) and each block's `global` and `at` (rows of
// the group in earlier blocks). Each part walks every block in order and
// meets its own keys: the first block to meet a key owns it, and a block's
// new keys are numbered after those of earlier blocks, in the block's order,
// so the numbers are those a walk of every block on one thread gives.
// Returns the null group, or kNoGroup.
template <class Value, class ValueAt>
std::size_t merge_in_parts(GroupSplit& out, std::size_t n_parts, ValueAt& value_at, pool::Pool& pool) {
  std::vector<GroupSplit::Block>& blocks = out.scratch.blocks;
  std::vector<GroupSplit::Part>& parts = out.scratch.parts;
  parts.resize(n_parts);
  // The null key belongs to part 0, outside its table.
  std::size_t null_in_part = kNoGroup;
  pool.for_each_index(n_parts, [&](std::size_t q) {
    GroupSplit::Part& pt = parts[q];
    pt.table.clear();
    pt.sizes.clear();
    std::size_t null_at = kNoGroup;
    for (GroupSplit::Block& bl : blocks) {
      const std::size_t n_local = bl.sizes.size();
      for (std::size_t l = 0; l < n_local; ++l) {
        if (bl.part[l] != q) continue;
        const std::uint64_t row = bl.table.first_row(l);
        std::size_t k;
        bool fresh = false;
        if (l == bl.null_at) {
          fresh = null_at == kNoGroup;
          if (fresh) null_at = pt.table.add_null(row);
          k = null_at;
        } else {
          k = pt.table.find_or_add(static_cast<Value>(value_at(row)), bl.table.hash(l), row, value_at, fresh);
        }
        if (fresh) pt.sizes.push_back(0);
        bl.in_part[l] = static_cast<std::uint32_t>(k);
        bl.first[l] = fresh ? 1 : 0;
        bl.at[l] = pt.sizes[k];
        pt.sizes[k] += bl.sizes[l];
      }
    }
    pt.global.resize(pt.sizes.size());
    if (q == 0) null_in_part = null_at;
  });
  const std::size_t n_blocks = blocks.size();
  pool.for_each_index(n_blocks, [&](std::size_t b) {
    GroupSplit::Block& bl = blocks[b];
    bl.firsts = static_cast<std::uint64_t>(std::count(bl.first.begin(), bl.first.end(), std::uint8_t{1}));
  });
  std::uint64_t n_groups = 0;
  for (GroupSplit::Block& bl : blocks) n_groups += std::exchange(bl.firsts, n_groups);
  // A group is numbered in 32 bits, as a table numbers it.
  if (n_groups >= UINT32_MAX - 1) core::invariant_breach("more than 4,294,967,294 groups in one chunk");
  std::vector<std::uint64_t>& first_rows = out.scratch.first_rows;
  std::vector<std::uint64_t>& hashes = out.scratch.hashes;
  first_rows.resize(n_groups);
  hashes.resize(n_groups);
  pool.for_each_index(n_blocks, [&](std::size_t b) {
    GroupSplit::Block& bl = blocks[b];
    std::uint64_t g = bl.firsts;
    for (std::size_t l = 0; l < bl.first.size(); ++l) {
      if (!bl.first[l]) continue;
      parts[bl.part[l]].global[bl.in_part[l]] = static_cast<std::uint32_t>(g);
      first_rows[g] = bl.table.first_row(l);
      hashes[g] = bl.table.hash(l);
      ++g;
    }
  });
  pool.for_each_index(n_blocks, [&](std::size_t b) {
    GroupSplit::Block& bl = blocks[b];
    for (std::size_t l = 0; l < bl.first.size(); ++l) bl.global[l] = parts[bl.part[l]].global[bl.in_part[l]];
  });
  std::vector<std::uint64_t>& starts = out.starts;
  starts.resize(n_groups);
  pool.for_each_index(n_parts, [&](std::size_t q) {
    const GroupSplit::Part& pt = parts[q];
    for (std::size_t k = 0; k < pt.sizes.size(); ++k) starts[pt.global[k]] = pt.sizes[k];
  });
  std::uint64_t s = 0;
  for (std::uint64_t& c : starts) s += std::exchange(c, s);
  starts.push_back(s);
  return null_in_part == kNoGroup ? kNoGroup : parts[0].global[null_in_part];
}

// The split of a long chunk over the pool: each block of rows is split on
// its own, the blocks' groups are then numbered in block order, and each
// block writes its rows into its groups' places. A group first seen in an
// earlier block comes first, and within a block groups come by first row, so
// the groups and their rows are exactly those of the one-pass split whatever
// the pool runs. A chunk of one block is split in one pass.
template <class Value, class Hash, class ValueAt, class SetKey>
void split_keys_into(GroupSplit& out, std::size_t height, ValueAt&& value_at, std::span<const std::uint8_t> valid,
                     SetKey&& set_key, pool::Pool& pool, std::size_t block_rows = kSplitBlockRows) {
  if (block_rows == 0) block_rows = 1;
  if (height <= block_rows) {
    split_one_pass<Value, Hash>(out, height, value_at, valid, set_key, pool);
    return;
  }
  const std::size_t n_blocks = (height - 1) / block_rows + 1;
  const std::size_t n_parts = merge_parts(pool.thread_count());
  std::vector<GroupSplit::Block>& blocks = out.scratch.blocks;
  blocks.resize(n_blocks);
  const Hash hash_of{};
  pool.for_each_index(n_blocks, [&](std::size_t b) {
    GroupSplit::Block& bl = blocks[b];
    const std::size_t p0 = b * block_rows, p1 = std::min(height, p0 + block_rows);
    bl.table.clear();
    bl.null_at = kNoGroup;
    bl.sizes.clear();
    bl.local.resize(p1 - p0);
    for (std::size_t p = p0; p < p1; ++p) {
      std::size_t g;
      if (!valid.empty() && valid[p] == 0) {
        if (bl.null_at == kNoGroup) {
          bl.null_at = bl.table.add_null(p);
          bl.sizes.push_back(0);
        }
        g = bl.null_at;
      } else {
        const Value v = value_at(p);
        bool fresh = false;
        g = bl.table.find_or_add(v, static_cast<std::uint64_t>(hash_of(v)), p, value_at, fresh);
        if (fresh) bl.sizes.push_back(0);
      }
      bl.local[p - p0] = static_cast<std::uint32_t>(g);
      ++bl.sizes[g];
    }
    const std::size_t n_local = bl.sizes.size();
    bl.global.resize(n_local);
    bl.at.resize(n_local);
    if (n_parts > 1) {
      bl.part.resize(n_local);
      bl.in_part.resize(n_local);
      bl.first.resize(n_local);
      for (std::size_t l = 0; l < n_local; ++l)
        bl.part[l] = l == bl.null_at ? 0 : part_of(bl.table.hash(l), n_parts);
    }
  });
  std::size_t null_group = kNoGroup;
  std::span<const std::uint64_t> first_rows, hashes;
  if (n_parts > 1) {
    null_group = merge_in_parts<Value>(out, n_parts, value_at, pool);
    first_rows = out.scratch.first_rows;
    hashes = out.scratch.hashes;
  } else {
    // Number the groups in block order; each local group's rows start after
    // those of the same group in earlier blocks (`at` holds that offset until
    // the starts are known).
    GroupTable& table = out.scratch.table;
    table.clear();
    std::vector<std::uint64_t>& counts = out.starts;
    counts.clear();
    for (GroupSplit::Block& bl : blocks) {
      for (std::size_t l = 0; l < bl.sizes.size(); ++l) {
        const std::uint64_t row = bl.table.first_row(l);
        std::size_t g;
        if (l == bl.null_at) {
          if (null_group == kNoGroup) {
            null_group = table.add_null(row);
            counts.push_back(0);
          }
          g = null_group;
        } else {
          bool fresh = false;
          g = table.find_or_add(static_cast<Value>(value_at(row)), bl.table.hash(l), row, value_at, fresh);
          if (fresh) counts.push_back(0);
        }
        bl.global[l] = static_cast<std::uint32_t>(g);
        bl.at[l] = counts[g];
        counts[g] += bl.sizes[l];
      }
    }
    std::uint64_t s = 0;
    for (std::uint64_t& c : counts) s += std::exchange(c, s);
    out.starts.push_back(s);
    first_rows = table.first_rows();
    hashes = table.hashes();
  }
  out.rows.resize(height);
  pool.for_each_index(n_blocks, [&](std::size_t b) {
    GroupSplit::Block& bl = blocks[b];
    for (std::size_t l = 0; l < bl.at.size(); ++l) bl.at[l] += out.starts[bl.global[l]];
    const std::uint64_t p0 = b * block_rows;
    for (std::size_t k = 0; k < bl.local.size(); ++k) out.rows[bl.at[bl.local[k]]++] = p0 + k;
  });
  fill_split_keys<Value, Hash>(out, first_rows, hashes, null_group, value_at, set_key, pool);
}

// The blocked split as lists; `make_key(v)` gives value v's key.
template <class Value, class Hash, class ValueAt, class MakeKey>
std::vector<ChunkGroup> split_keys_in_blocks(std::size_t height, ValueAt&& value_at,
                                             std::span<const std::uint8_t> valid, MakeKey&& make_key,
                                             pool::Pool& pool, std::size_t block_rows = kSplitBlockRows) {
  GroupSplit out;
  split_keys_into<Value, Hash>(
      out, height, value_at, valid, [&](GroupKey& key, const Value& v) { key = make_key(v); }, pool, block_rows);
  return out.to_list();
}

}  // namespace detail

}  // namespace kestrune::bank::group
