#pragma once
// The group split of a long chunk over the pool, into a GroupSplit or as
// lists.
#include <algorithm>
#include <bit>
#include <cmath>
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

// A key's hash mixed apart from the tables' placing: a part by its high
// bits, scaled to the parts by a multiply rather than a division (a row's
// part is found for every row), and a sample bit by its low ones.
inline std::uint64_t part_mix(std::uint64_t hash) {
  return core::seeded(hash, core::process_seed() ^ 0xA0761D6478BD642Full);
}
inline std::uint8_t part_of_mixed(std::uint64_t mixed, std::size_t parts) {
  return static_cast<std::uint8_t>((static_cast<unsigned __int128>(mixed) * parts) >> 64);
}
inline std::uint8_t part_of(std::uint64_t hash, std::size_t parts) { return part_of_mixed(part_mix(hash), parts); }

// The keys of a block of rows, estimated from a bitmap of their mixed
// hashes (linear counting): close enough to choose a way of splitting well
// below kKeySketchBits keys, and large past it.
inline constexpr std::size_t kKeySketchBits = 4096;
inline double sketched_keys(std::uint64_t bits_set) {
  if (bits_set >= kKeySketchBits) return static_cast<double>(kKeySketchBits) * 16.0;
  const double m = static_cast<double>(kKeySketchBits);
  return -m * std::log1p(-static_cast<double>(bits_set) / m);
}

// `fetch_at(p)` starts fetching what value_at(p) reads (a split by key reads
// its rows out of order); a split that cannot say fetches nothing ahead.
struct NoFetch {
  void operator()(std::size_t) const {}
};

// The parts a split by key is cut into: more than the threads, so that parts
// that drew more rows than others still leave every thread work; at most 64
// (a block's jobs keep a place per part).
inline std::size_t key_parts(std::size_t threads) {
  return std::min<std::size_t>(kKeyPartsPerThread * std::max<std::size_t>(threads, 1), 64);
}

// Whether a split by key pays. Split in blocks, each block's keys are looked
// up again in the merge: little work where blocks repeat few keys, as much
// again as the rows where every row is a key of its own. Split by key, every
// row is looked up once, but in a part that reads the rows of the whole
// chunk (more memory traffic), and a part's rows are looked up on one thread,
// so the largest part must leave the others work. So: by key when the
// blocks' keys come to more than a share of the rows, unless a few keys hold
// most rows.
inline bool split_by_key(double block_keys, std::uint64_t largest_part, std::size_t height,
                         std::size_t threads) {
  return height <= UINT32_MAX &&
         block_keys * static_cast<double>(kRowsPerBlockKeyForKeyParts) > static_cast<double>(height) &&
         largest_part * std::max<std::size_t>(threads, 1) <= height;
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

// The split by key of a chunk whose rows' hashes are in out.rows and whose
// rows' parts are in out.scratch.row_part, each part's place in the list of
// rows and each block's place within it given (in parts and block_parts):
// the rows are listed part after part, each part's in chunk order; each part
// looks its rows up in a table of its own, so that its groups come in order
// of first row; the groups are numbered in that order over all parts, block
// by block; and each part writes its groups' rows. Every row is looked up
// once, a job writes only storage of its own block or part (a row's byte
// written by several threads would bounce between their caches), and the
// groups and their rows are those of the one-pass split whatever the pool
// runs. Fills out.scratch.first_rows and .hashes, out.starts and out.rows;
// returns the null group, or kNoGroup.
template <class Value, class ValueAt, class FetchAt>
std::size_t split_in_key_parts(GroupSplit& out, std::size_t height, std::size_t block_rows, std::size_t n_parts,
                               ValueAt& value_at, std::span<const std::uint8_t> valid, FetchAt& fetch_at,
                               pool::Pool& pool) {
  GroupSplit::Scratch& sc = out.scratch;
  const std::size_t n_blocks = (height - 1) / block_rows + 1;
  std::vector<GroupSplit::Part>& parts = sc.parts;
  sc.part_rows.resize(height);
  pool.for_each_index(n_blocks, [&](std::size_t b) {
    std::uint64_t* place = sc.block_parts.data() + b * n_parts;
    const std::size_t p1 = std::min(height, (b + 1) * block_rows);
    for (std::size_t p = b * block_rows; p < p1; ++p)
      sc.part_rows[place[sc.row_part[p]]++] = static_cast<std::uint32_t>(p);
  });
  // Each listed row's group in its part, and each part's groups per block of
  // their first rows.
  std::vector<std::uint32_t>& local = sc.group_of;
  local.resize(height);
  std::vector<std::uint64_t>& per_block = sc.block_parts;  // part by part now
  per_block.assign(n_parts * n_blocks, 0);
  pool.for_each_index(n_parts, [&](std::size_t q) {
    GroupSplit::Part& pt = parts[q];
    pt.table.clear();
    pt.sizes.clear();
    pt.null_at = kNoGroup;
    // As in the one pass: a row equal to the one before it in the part
    // needs no lookup.
    std::size_t prev_group = kNoGroup;
    bool prev_null = false;
    Value prev = Value();
    for (std::size_t k = pt.begin; k < pt.end; ++k) {
      // A part's rows lie all over the chunk: their values and hashes are
      // fetched a few rows ahead.
      if (k + kSplitFetchAheadRows < pt.end) {
        const std::size_t ahead = sc.part_rows[k + kSplitFetchAheadRows];
        fetch_at(ahead);
        __builtin_prefetch(&out.rows[ahead]);
        if (!valid.empty()) __builtin_prefetch(&valid[ahead]);
      }
      const std::size_t p = sc.part_rows[k];
      const bool is_null = !valid.empty() && valid[p] == 0;
      std::size_t g;
      if (is_null) {
        if (pt.null_at == kNoGroup) {
          pt.null_at = pt.table.add_null(p);
          pt.sizes.push_back(0);
        }
        g = pt.null_at;
      } else {
        const Value v = value_at(p);
        if (prev_group != kNoGroup && !prev_null && v == prev) {
          g = prev_group;
        } else {
          bool fresh = false;
          g = pt.table.find_or_add(v, out.rows[p], p, value_at, fresh);
          if (fresh) pt.sizes.push_back(0);
        }
        prev = v;
      }
      prev_group = g;
      prev_null = is_null;
      local[k] = static_cast<std::uint32_t>(g);
      ++pt.sizes[g];
    }
    pt.global.resize(pt.sizes.size());
    std::uint64_t* counts = per_block.data() + q * n_blocks;
    for (const std::uint64_t row : pt.table.first_rows()) ++counts[row / block_rows];
  });
  // Each block's first group, and each part's first group of each block in
  // its own numbering.
  std::vector<std::uint64_t>& block_first = sc.block_firsts;
  block_first.assign(n_blocks + 1, 0);
  for (std::size_t b = 0; b < n_blocks; ++b) {
    std::uint64_t in_block = 0;
    for (std::size_t q = 0; q < n_parts; ++q) in_block += per_block[q * n_blocks + b];
    block_first[b + 1] = block_first[b] + in_block;
  }
  for (std::size_t q = 0; q < n_parts; ++q) {
    std::uint64_t at = 0;
    for (std::size_t b = 0; b < n_blocks; ++b) at += std::exchange(per_block[q * n_blocks + b], at);
  }
  const std::uint64_t n_groups = block_first[n_blocks];
  // A group is numbered in 32 bits, as a table numbers it.
  if (n_groups >= UINT32_MAX - 1) core::invariant_breach("more than 4,294,967,294 groups in one chunk");
  sc.first_rows.resize(n_groups);
  sc.hashes.resize(n_groups);
  // Within a block, groups are numbered by first row: the block marks each
  // of its first rows with its part (in the rows' part bytes, spent), then
  // meets them in order, and each part's in the part's own order.
  pool.for_each_index(n_blocks, [&](std::size_t b) {
    const std::size_t p0 = b * block_rows, p1 = std::min(height, p0 + block_rows);
    std::fill(sc.row_part.begin() + static_cast<std::ptrdiff_t>(p0), sc.row_part.begin() + static_cast<std::ptrdiff_t>(p1),
              std::uint8_t{0});
    std::uint64_t next[64];
    for (std::size_t q = 0; q < n_parts; ++q) {
      const std::uint64_t from = per_block[q * n_blocks + b];
      const std::uint64_t to = b + 1 < n_blocks ? per_block[q * n_blocks + b + 1] : parts[q].table.size();
      for (std::uint64_t l = from; l < to; ++l) sc.row_part[parts[q].table.first_row(l)] = static_cast<std::uint8_t>(q + 1);
      next[q] = from;
    }
    std::uint64_t g = block_first[b];
    for (std::size_t p = p0; p < p1; ++p) {
      const std::uint8_t mark = sc.row_part[p];
      if (mark == 0) continue;
      GroupSplit::Part& pt = parts[mark - 1];
      const std::uint64_t l = next[mark - 1]++;
      pt.global[l] = static_cast<std::uint32_t>(g);
      sc.first_rows[g] = p;
      sc.hashes[g] = pt.table.hash(l);
      ++g;
    }
  });
  std::vector<std::uint64_t>& starts = out.starts;
  starts.resize(n_groups);
  pool.for_each_index(n_parts, [&](std::size_t q) {
    const GroupSplit::Part& pt = parts[q];
    for (std::size_t l = 0; l < pt.sizes.size(); ++l) starts[pt.global[l]] = pt.sizes[l];
  });
  std::uint64_t s = 0;
  for (std::uint64_t& c : starts) s += std::exchange(c, s);
  starts.push_back(s);
  // The hashes in out.rows are spent: each part writes its groups' rows, in
  // chunk order, from their starts.
  pool.for_each_index(n_parts, [&](std::size_t q) {
    GroupSplit::Part& pt = parts[q];
    for (std::size_t l = 0; l < pt.sizes.size(); ++l) pt.sizes[l] = starts[pt.global[l]];
    for (std::size_t k = pt.begin; k < pt.end; ++k) {
      if (k + kSplitFetchAheadRows < pt.end) __builtin_prefetch(&out.rows[pt.sizes[local[k + kSplitFetchAheadRows]]], 1);
      out.rows[pt.sizes[local[k]]++] = sc.part_rows[k];
    }
  });
  return parts[0].null_at == kNoGroup ? kNoGroup : parts[0].global[parts[0].null_at];
}

// The split of a long chunk over the pool (`fetch_at`: see NoFetch). Each
// block of rows first hashes
// its rows and finds their parts; where the parts are even enough, the chunk
// is split by key (split_in_key_parts). Otherwise each block of rows is
// split on its own, the blocks' groups are then numbered in block order, and
// each block writes its rows into its groups' places. A group first seen in
// an earlier block comes first, and within a block groups come by first
// row, so either way the groups and their rows are exactly those of the
// one-pass split whatever the pool runs. A chunk of one block is split in
// one pass.
template <class Value, class Hash, class ValueAt, class SetKey, class FetchAt = NoFetch>
void split_keys_into(GroupSplit& out, std::size_t height, ValueAt&& value_at, std::span<const std::uint8_t> valid,
                     SetKey&& set_key, pool::Pool& pool, std::size_t block_rows = kSplitBlockRows,
                     FetchAt&& fetch_at = FetchAt{}) {
  if (block_rows == 0) block_rows = 1;
  if (height <= block_rows) {
    split_one_pass<Value, Hash>(out, height, value_at, valid, set_key, pool);
    return;
  }
  const std::size_t n_blocks = (height - 1) / block_rows + 1;
  const std::size_t threads = pool.thread_count();
  const std::size_t n_key_parts = key_parts(threads);
  GroupSplit::Scratch& sc = out.scratch;
  // Each row's hash, kept in the rows' storage until the rows are written,
  // and its part; each block's rows per part. A null row is part 0's.
  out.rows.resize(height);
  sc.row_part.resize(height);
  sc.block_parts.assign(n_blocks * n_key_parts, 0);
  const Hash hash_of{};
  // Each block's sample bits set, for the estimate of its keys.
  sc.block_firsts.resize(n_blocks);
  pool.for_each_index(n_blocks, [&](std::size_t b) {
    std::uint64_t* counts = sc.block_parts.data() + b * n_key_parts;
    const std::size_t p1 = std::min(height, (b + 1) * block_rows);
    std::uint64_t sample[kKeySketchBits / 64] = {};
    // A row equal to the one before it is not hashed again.
    bool have_prev = false;
    Value prev = Value();
    std::uint64_t h = 0;
    std::uint8_t q = 0;
    for (std::size_t p = b * block_rows; p < p1; ++p) {
      if (!valid.empty() && valid[p] == 0) {
        out.rows[p] = 0;
        sc.row_part[p] = 0;
        ++counts[0];
        have_prev = false;
        continue;
      }
      const Value v = value_at(p);
      if (!have_prev || !(v == prev)) {
        h = static_cast<std::uint64_t>(hash_of(v));
        const std::uint64_t mixed = part_mix(h);
        q = part_of_mixed(mixed, n_key_parts);
        sample[(mixed / 64) % (kKeySketchBits / 64)] |= std::uint64_t{1} << (mixed % 64);
        prev = v;
        have_prev = true;
      }
      out.rows[p] = h;
      sc.row_part[p] = q;
      ++counts[q];
    }
    std::uint64_t set = 0;
    for (const std::uint64_t w : sample) set += static_cast<std::uint64_t>(std::popcount(w));
    sc.block_firsts[b] = set;
  });
  double block_keys = 0.0;
  for (const std::uint64_t set : sc.block_firsts) block_keys += sketched_keys(set);
  // Each part's place in the list of rows, and each block's place within
  // each part.
  sc.parts.resize(n_key_parts);
  std::uint64_t at = 0, largest = 0;
  for (std::size_t q = 0; q < n_key_parts; ++q) {
    sc.parts[q].begin = static_cast<std::size_t>(at);
    for (std::size_t b = 0; b < n_blocks; ++b) at += std::exchange(sc.block_parts[b * n_key_parts + q], at);
    sc.parts[q].end = static_cast<std::size_t>(at);
    largest = std::max<std::uint64_t>(largest, sc.parts[q].end - sc.parts[q].begin);
  }
  if (split_by_key(block_keys, largest, height, threads)) {
    const std::size_t null_group = split_in_key_parts<Value>(out, height, block_rows, n_key_parts, value_at, valid, fetch_at, pool);
    fill_split_keys<Value, Hash>(out, sc.first_rows, sc.hashes, null_group, value_at, set_key, pool);
    return;
  }
  const std::size_t n_parts = merge_parts(threads);
  std::vector<GroupSplit::Block>& blocks = sc.blocks;
  blocks.resize(n_blocks);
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
        bool fresh = false;
        g = bl.table.find_or_add(static_cast<Value>(value_at(p)), out.rows[p], p, value_at, fresh);
        if (fresh) bl.sizes.push_back(0);
      }
      bl.local[p - p0] = static_cast<std::uint32_t>(g);
      ++bl.sizes[g];
    }
    const std::size_t n_local = bl.sizes.size();
    bl.global.resize(n_local);
    bl.at.resize(n_local);
    bl.part.resize(n_local);
    bl.in_part.resize(n_local);
    bl.first.resize(n_local);
    for (std::size_t l = 0; l < n_local; ++l) bl.part[l] = l == bl.null_at ? 0 : part_of(bl.table.hash(l), n_parts);
  });
  const std::size_t null_group = merge_in_parts<Value>(out, n_parts, value_at, pool);
  pool.for_each_index(n_blocks, [&](std::size_t b) {
    GroupSplit::Block& bl = blocks[b];
    for (std::size_t l = 0; l < bl.at.size(); ++l) bl.at[l] += out.starts[bl.global[l]];
    const std::uint64_t p0 = b * block_rows;
    for (std::size_t k = 0; k < bl.local.size(); ++k) out.rows[bl.at[bl.local[k]]++] = p0 + k;
  });
  fill_split_keys<Value, Hash>(out, sc.first_rows, sc.hashes, null_group, value_at, set_key, pool);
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
