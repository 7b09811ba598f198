#include "bank/group/group_split.h"

#include <algorithm>
#include <unordered_map>

#include "core/kernels/basics.h"

namespace kestrune::bank {

namespace {

// Below this many rows a split is not worth cutting into parts.
constexpr std::size_t kRowsPerPart = 16384;

// The groups of rows [lo, hi) of the key column, positions counted from lo.
std::vector<ChunkGroup> split_range(const input::ColumnReading& reading, std::size_t lo, std::size_t hi) {
  const auto part = [lo, hi](std::span<const std::uint8_t> valid) {
    return valid.empty() ? valid : valid.subspan(lo, hi - lo);
  };
  if (const auto* t = std::get_if<input::TextReading>(&reading.value)) {
    return split_text_keys(
        hi - lo, [t, lo](std::size_t p) { return t->text(lo + p); }, part(t->valid));
  }
  switch (reading.kind()) {
    case input::ColumnReading::Kind::IntKey: {
      const auto& k = std::get<input::IntKeyReading>(reading.value);
      return split_int_keys(std::span(k.values).subspan(lo, hi - lo), part(k.valid));
    }
    case input::ColumnReading::Kind::UIntKey: {
      const auto& k = std::get<input::UIntKeyReading>(reading.value);
      return split_uint_keys(std::span(k.values).subspan(lo, hi - lo), part(k.valid));
    }
    default:
      core::invariant_breach("a group key is never read as a number or a clock");
  }
}

// The split of the whole column from the splits of consecutive parts: a
// group's first part places it (parts in row order, each part's groups in
// their order of first appearance), so the order is that of first
// appearance over the whole column, and its rows are its parts' rows in
// part order, ascending.
std::vector<ChunkGroup> merge_parts(std::vector<std::vector<ChunkGroup>>& parts,
                                    std::span<const std::size_t> starts, Pool& pool) {
  std::vector<ChunkGroup> out;
  std::unordered_map<GroupKey, std::size_t, GroupKeyHash> index;
  // Per part, per local group: the global group and the offset in its rows.
  std::vector<std::vector<std::pair<std::size_t, std::size_t>>> place(parts.size());
  std::vector<std::size_t> filled;
  for (std::size_t p = 0; p < parts.size(); ++p) {
    place[p].reserve(parts[p].size());
    for (ChunkGroup& g : parts[p]) {
      auto [it, fresh] = index.try_emplace(g.key, out.size());
      if (fresh) {
        out.push_back(ChunkGroup{std::move(g.key), {}});
        filled.push_back(0);
      }
      place[p].emplace_back(it->second, filled[it->second]);
      filled[it->second] += g.rows.size();
    }
  }
  for (std::size_t g = 0; g < out.size(); ++g) out[g].rows.resize(filled[g]);
  pool.for_each_index(parts.size(), [&](std::size_t p) {
    const std::uint64_t base = starts[p];
    for (std::size_t l = 0; l < parts[p].size(); ++l) {
      const auto [g, at] = place[p][l];
      std::uint64_t* dst = out[g].rows.data() + at;
      for (const std::uint64_t r : parts[p][l].rows) *dst++ = base + r;
    }
    parts[p].clear();
  });
  return out;
}

}  // namespace

Result<std::vector<ChunkGroup>> split_groups(const input::ChunkColumns& cols, const spec::Spec& spec,
                                             Pool& pool) {
  if (!spec.group) return single_group(cols.height);
  KS_ASSIGN(const input::ColumnReading* const found, input::find_key_column(cols, spec, "group", *spec.group));
  const input::ColumnReading& reading = *found;
  const std::size_t n = cols.height;
  const std::size_t threads = pool.thread_count();
  const std::size_t n_parts = std::min(threads, n / kRowsPerPart);
  if (n_parts < 2) return split_range(reading, 0, n);
  // Parts of the rows split side by side, then joined.
  std::vector<std::size_t> starts(n_parts + 1);
  for (std::size_t p = 0; p <= n_parts; ++p) starts[p] = n * p / n_parts;
  std::vector<std::vector<ChunkGroup>> parts(n_parts);
  pool.for_each_index(n_parts, [&](std::size_t p) { parts[p] = split_range(reading, starts[p], starts[p + 1]); });
  return merge_parts(parts, starts, pool);
}

Result<std::vector<ChunkGroup>> split_groups(const input::ChunkColumns& cols, const spec::Spec& spec) {
  return split_groups(cols, spec, serial_pool());
}

Result<std::vector<std::vector<ChunkGroup>>> split_all_groups(const input::ChunkColumns& cols,
                                                              std::span<const spec::Spec> specs, Pool& pool) {
  std::vector<std::vector<ChunkGroup>> out(specs.size());
  FailureSlot<Error> failed;
  pool.for_each_index(specs.size(), [&](std::size_t i) {
    if (failed.stopped()) return;
    auto split = split_groups(cols, specs[i], pool);
    if (!split.ok())
      failed.record(std::move(split).error());
    else
      out[i] = std::move(split).value();
  });
  if (auto e = failed.take()) return std::move(*e);
  return out;
}

}  // namespace kestrune::bank
