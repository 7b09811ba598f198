/*
 * Builds splits of a chunk's rows by an integer key column or by none, and turns them into the
 * forms their readers use. The number splits go through split_values, which has split_keys_into
 * fill a local GroupSplit and copies it out with to_list. in_chunk_order and grouped_row_order ask
 * the same question of the two forms: whether the rows already lie 0, 1, 2, ... group after group.
 * Both look only at a group's ends, so they depend on its rows ascending without repeats.
 */
#include "bank/group/chunk_split.h"

#include <climits>
#include <functional>
#include <string>

#include "bank/group/group_key_hash.h"
#include "bank/group/key_text.h"
#include "bank/group/split_blocks.h"
#include "bank/tuning.h"

namespace kestrune::bank::group {

bool GroupSplit::in_chunk_order() const {
  for (std::size_t g = 0; g < size(); ++g) {
    const std::uint64_t s = starts[g], e = starts[g + 1];
    // Between a first row of s and a last of e - 1, e - s ascending rows leave no room for a gap.
    // With starts {0, 2, 3} and rows {0, 2, 1}, group 0 ends in 2 instead of 1, so the answer is
    // false. An empty group has no ends of its own to test.
    if (e > s && (rows[s] != s || rows[e - 1] != e - 1)) return false;
  }
  return true;
}

std::vector<ChunkGroup> GroupSplit::to_list() const {
  std::vector<ChunkGroup> out(size());
  for (std::size_t g = 0; g < size(); ++g) {
    const auto r = rows_of(g);
    // Keys and rows are copied, so the lists stay usable after the split is filled again or
    // destroyed.
    out[g] = ChunkGroup{keys[g], std::vector<std::uint64_t>(r.begin(), r.end())};
  }
  return out;
}

// Adds up capacities rather than sizes, as a split that is filled again keeps its storage even
// when the next chunk needs less.
std::size_t GroupSplit::held_bytes() const {
  // A text longer than the string's own inline room is on the heap.
  static const std::size_t inline_room = std::string().capacity();
  std::size_t texts = 0;
  // The + 1 is the terminating null character, which capacity() leaves out. A text kept inline is
  // already counted in sizeof(GroupKey).
  for (const GroupKey& k : keys)
    if (const auto& t = k.as_optional(); t && t->capacity() > inline_room) texts += t->capacity() + 1;
  // sizeof(Block) covers the vector objects inside a block; the loop adds the storage those
  // vectors own. The parts below are counted the same way.
  std::size_t blocks = scratch.blocks.capacity() * sizeof(Block);
  for (const Block& b : scratch.blocks)
    blocks += b.table.held_bytes() +
              (b.local.capacity() + b.global.capacity() + b.in_part.capacity()) * sizeof(std::uint32_t) +
              (b.sizes.capacity() + b.at.capacity()) * sizeof(std::uint64_t) + b.part.capacity() +
              b.first.capacity();
  std::size_t parts = scratch.parts.capacity() * sizeof(Part);
  for (const Part& p : scratch.parts)
    parts += p.table.held_bytes() + p.sizes.capacity() * sizeof(std::uint64_t) +
             p.global.capacity() * sizeof(std::uint32_t);
  return keys.capacity() * sizeof(GroupKey) + texts +
         (hashes.capacity() + starts.capacity() + rows.capacity() + scratch.first_rows.capacity() +
          scratch.hashes.capacity() + scratch.block_parts.capacity() + scratch.block_firsts.capacity()) *
             sizeof(std::uint64_t) +
         (scratch.group_of.capacity() + scratch.part_rows.capacity()) * sizeof(std::uint32_t) +
         scratch.row_part.capacity() + scratch.table.held_bytes() + blocks + parts;
}

// The group exists even at height 0, where starts is {0, 0} and rows is empty. Keys, hashes,
// starts and rows are all set anew, since `out` may still hold an earlier split.
void fill_ungrouped(GroupSplit& out, std::size_t height) {
  out.keys.resize(1);
  out.keys[0].set_text("");
  out.hashes.assign(1, key_text_hash(""));
  out.starts.assign({0, height});
  out.rows.resize(height);
  for (std::size_t p = 0; p < height; ++p) out.rows[p] = p;
}

namespace {

// A number column's split as lists: the values themselves tell the groups
// apart.
template <class T, class Hash, class KeyText>
std::vector<ChunkGroup> split_values(std::span<const T> values, std::span<const std::uint8_t> valid, KeyText key_text) {
  GroupSplit out;
  detail::split_keys_into<T, Hash>(
      out, values.size(), [&](std::size_t p) { return values[p]; }, valid,
      [&](GroupKey& key, T v) {
        // The digit buffer is local to each call, so writing one key shares no state with writing
        // another.
        KeyDigits buf;
        key.set_text(key_text(v, buf));
      },
      pool::serial_pool(), SIZE_MAX);
  return out.to_list();
}

}  // namespace

std::vector<ChunkGroup> split_int_keys(std::span<const std::int64_t> values,
                                       std::span<const std::uint8_t> valid) {
  return split_values<std::int64_t, std::hash<std::int64_t>>(values, valid, int_key_text);
}

std::vector<ChunkGroup> split_uint_keys(std::span<const std::uint64_t> values,
                                        std::span<const std::uint8_t> valid) {
  return split_values<std::uint64_t, std::hash<std::uint64_t>>(values, valid, uint_key_text);
}

std::vector<ChunkGroup> split_int_keys(std::span<const __int128> values,
                                       std::span<const std::uint8_t> valid) {
  // std::hash need not support 128-bit integers in strict mode, so the hash is named here.
  return split_values<__int128, detail::WideKeyHash>(values, valid, int_key_text);
}

std::vector<ChunkGroup> split_uint_keys(std::span<const unsigned __int128> values,
                                        std::span<const std::uint8_t> valid) {
  return split_values<unsigned __int128, detail::WideKeyHash>(values, valid, uint_key_text);
}

std::vector<ChunkGroup> single_group(std::size_t height) {
  ChunkGroup g{GroupKey::text(""), {}};
  g.rows.resize(height);
  for (std::size_t p = 0; p < height; ++p) g.rows[p] = p;
  std::vector<ChunkGroup> out;
  out.push_back(std::move(g));
  return out;
}

std::optional<RowPositions> grouped_row_order(std::span<const ChunkGroup> groups, std::size_t /*height*/,
                                              pool::Pool& pool) {
  std::uint64_t s = 0;
  bool contiguous = true;
  for (const ChunkGroup& g : groups) {
    const std::uint64_t n = g.rows.size();
    // The n > 0 test keeps front() and back() off an empty list. Groups {0, 1} and {2} pass with s
    // at 0 and then 2; {0, 2} and {1} fail at once, as 2 is not 0 + 2 - 1.
    if (n > 0 && (g.rows.front() != s || g.rows.back() != s + n - 1)) {
      contiguous = false;
      break;
    }
    s += n;
  }
  if (contiguous) return std::nullopt;
  // Each group's place in the order; the copies run in stretches of whole
  // groups of about kOrderJobRows rows each.
  std::vector<std::size_t> at(groups.size() + 1, 0);
  // Holds group indexes: job j copies the groups from cuts[j] up to, not including, cuts[j + 1]. A
  // group is never divided, so one long group is one job.
  std::vector<std::size_t> cuts{0};
  for (std::size_t g = 0; g < groups.size(); ++g) {
    at[g + 1] = at[g] + groups[g].rows.size();
    if (at[g + 1] - at[cuts.back()] >= kOrderJobRows) cuts.push_back(g + 1);
  }
  // Closes the last, shorter stretch. If the last group has just closed one, a second cut there
  // would only make an empty job.
  if (cuts.back() != groups.size()) cuts.push_back(groups.size());
  RowPositions order(at.back());
  const auto copy = [&](std::size_t j) {
    for (std::size_t g = cuts[j]; g < cuts[j + 1]; ++g)
      std::copy(groups[g].rows.begin(), groups[g].rows.end(), order.begin() + static_cast<std::ptrdiff_t>(at[g]));
  };
  if (cuts.size() > 2) pool.for_each_index(cuts.size() - 1, copy);
  else if (cuts.size() == 2) copy(0);
  return order;
}

// Empty groups are left out, so the result can be shorter than `groups` and its indexes need not
// match.
std::vector<std::pair<GroupKey, std::uint64_t>> chunk_group_starts(std::span<const ChunkGroup> groups) {
  std::vector<std::pair<GroupKey, std::uint64_t>> out;
  out.reserve(groups.size());
  for (const ChunkGroup& g : groups)
    if (!g.rows.empty()) out.emplace_back(g.key, g.rows.front());
  return out;
}

}  // namespace kestrune::bank::group
