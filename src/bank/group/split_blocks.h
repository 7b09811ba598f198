#pragma once
// The group split of a long chunk over the pool: each block of rows is split
// on its own, the blocks' groups are then numbered in block order, and each
// block writes its rows into its groups' lists. A group first seen in an
// earlier block comes first, and within a block groups come by first row, so
// the groups and their rows are exactly those of the one-pass split whatever
// the pool runs.
#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "bank/group/group.h"
#include "pool/iface.h"

namespace kestrune::bank {

// Rows per block of the blocked split: smaller blocks add merge work for
// every key they repeat.
inline constexpr std::size_t kSplitBlockRows = 16384;

namespace detail {

// A 128-bit key's hash: std::hash has none in strict mode.
struct WideKeyHash {
  template <class T>
  std::size_t operator()(T v) const {
    const auto u = static_cast<unsigned __int128>(v);
    const std::uint64_t lo = static_cast<std::uint64_t>(u);
    const std::uint64_t hi = static_cast<std::uint64_t>(u >> 64);
    return static_cast<std::size_t>(lo ^ (hi * 0x9E3779B97F4A7C15ull));
  }
};

inline constexpr std::size_t kNullLocal = SIZE_MAX;

// One block of rows, split on its own.
template <class Value>
struct SplitBlock {
  // The block's keys in order of first appearance; `null_at` is the null
  // group's place among them, if the block has nulls.
  std::vector<Value> values;
  std::size_t null_at = kNullLocal;
  std::vector<std::uint32_t> local;  // each row's local group
  std::vector<std::size_t> sizes;    // rows per local group
  std::vector<std::uint64_t*> at;    // fill position per local group
};

template <class Value, class Hash, class ValueAt, class MakeKey>
std::vector<ChunkGroup> split_keys_in_blocks(std::size_t height, ValueAt&& value_at,
                                             std::span<const std::uint8_t> valid, MakeKey&& make_key,
                                             pool::Pool& pool, std::size_t block_rows = kSplitBlockRows) {
  if (block_rows == 0) block_rows = 1;
  const std::size_t n_blocks = (height + block_rows - 1) / block_rows;
  if (n_blocks <= 1) return split_keys<Value, Hash>(height, value_at, valid, make_key);
  std::vector<SplitBlock<Value>> blocks(n_blocks);
  pool.for_each_index(n_blocks, [&](std::size_t b) {
    SplitBlock<Value>& bl = blocks[b];
    const std::size_t p0 = b * block_rows, p1 = std::min(height, p0 + block_rows);
    FlatGroupIndex<Value, Hash> index;
    bl.local.resize(p1 - p0);
    std::size_t n_local = 0;
    for (std::size_t p = p0; p < p1; ++p) {
      std::size_t g;
      if (!valid.empty() && valid[p] == 0) {
        if (bl.null_at == kNullLocal) {
          bl.null_at = n_local++;
          bl.values.push_back(Value());
          bl.sizes.push_back(0);
        }
        g = bl.null_at;
      } else {
        const Value v = value_at(p);
        bool fresh = false;
        g = index.find_or_add(v, n_local, fresh);
        if (fresh) {
          ++n_local;
          bl.values.push_back(v);
          bl.sizes.push_back(0);
        }
      }
      bl.local[p - p0] = static_cast<std::uint32_t>(g);
      ++bl.sizes[g];
    }
  });
  // Number the groups in block order; each local group's rows start after
  // those of the same group in earlier blocks.
  std::vector<ChunkGroup> groups;
  std::vector<std::size_t> sizes;
  std::vector<std::vector<std::size_t>> global(n_blocks);
  std::vector<std::vector<std::size_t>> offset(n_blocks);
  FlatGroupIndex<Value, Hash> index;
  std::size_t null_group = SIZE_MAX;
  for (std::size_t b = 0; b < n_blocks; ++b) {
    SplitBlock<Value>& bl = blocks[b];
    global[b].resize(bl.values.size());
    offset[b].resize(bl.values.size());
    for (std::size_t l = 0; l < bl.values.size(); ++l) {
      std::size_t g;
      if (l == bl.null_at) {
        if (null_group == SIZE_MAX) {
          null_group = groups.size();
          groups.push_back(ChunkGroup{GroupKey::null(), {}});
          sizes.push_back(0);
        }
        g = null_group;
      } else {
        bool fresh = false;
        g = index.find_or_add(bl.values[l], groups.size(), fresh);
        if (fresh) {
          groups.push_back(ChunkGroup{make_key(bl.values[l]), {}});
          sizes.push_back(0);
        }
      }
      global[b][l] = g;
      offset[b][l] = sizes[g];
      sizes[g] += bl.sizes[l];
    }
  }
  // The groups' lists are made over the pool too: a thousand groups are a
  // thousand allocations.
  constexpr std::size_t kGroupsPerJob = 64;
  pool.for_each_index((groups.size() + kGroupsPerJob - 1) / kGroupsPerJob, [&](std::size_t c) {
    for (std::size_t g = c * kGroupsPerJob; g < std::min(groups.size(), (c + 1) * kGroupsPerJob); ++g)
      groups[g].rows.resize(sizes[g]);
  });
  pool.for_each_index(n_blocks, [&](std::size_t b) {
    SplitBlock<Value>& bl = blocks[b];
    bl.at.resize(bl.values.size());
    for (std::size_t l = 0; l < bl.values.size(); ++l) bl.at[l] = groups[global[b][l]].rows.data() + offset[b][l];
    const std::size_t p0 = b * block_rows;
    for (std::size_t k = 0; k < bl.local.size(); ++k) *bl.at[bl.local[k]]++ = p0 + k;
  });
  return groups;
}

}  // namespace detail

}  // namespace kestrune::bank
