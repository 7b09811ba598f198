/*
 * Turns a chunk's key column into a split, with the type of the column's reading deciding how a
 * row's value is fetched, compared, hashed and written as a key. Both spec-level functions look
 * the column up by the spec's group name and hand the reading, or null for a spec without one, to
 * split_reading, which sets the block size and calls the shared template split_keys_into. For many
 * specs, the lookups all come before the first split, so equal readings can be shared.
 */
#include "bank/group/group_split.h"

#include <algorithm>

#include "bank/group/group_key_hash.h"
#include "bank/group/kept_splits.h"
#include "bank/group/key_text.h"
#include "bank/group/split_blocks.h"
#include "bank/tuning.h"
#include "core/kernels/basics.h"

namespace kestrune::bank::group {

void split_reading(GroupSplit& out, const input::ColumnReading* reading, std::size_t height, pool::Pool& pool) {
  if (reading == nullptr) {
    fill_ungrouped(out, height);
    return;
  }
  // Blocks pay off only on several threads: on one, their merge looks every
  // key up a second time.
  const std::size_t block_rows = pool.thread_count() > 1 ? kSplitBlockRows : SIZE_MAX;
  if (const auto* t = std::get_if<input::TextReading>(&reading->value)) {
    detail::split_keys_into<std::string_view, detail::TextViewHash>(
        out, t->size(), [t](std::size_t p) { return t->text(p); }, std::span<const std::uint8_t>(t->valid),
        [](GroupKey& key, std::string_view v) { key.set_text(v); }, pool, block_rows,
        [t](std::size_t p) { __builtin_prefetch(t->offsets.data() + p); });
    return;
  }
  switch (reading->kind()) {
    case input::ColumnReading::Kind::IntKey: {
      const auto& k = std::get<input::IntKeyReading>(reading->value);
      detail::split_keys_into<__int128, detail::WideKeyHash>(
          out, k.values.size(), [&k](std::size_t p) { return k.values[p]; }, k.valid,
          [](GroupKey& key, __int128 v) {
            // set_text copies the digits, so the view into `buf` need not outlive this call.
            KeyDigits buf;
            key.set_text(int_key_text(v, buf));
          },
          pool, block_rows, [&k](std::size_t p) { __builtin_prefetch(k.values.data() + p); });
      return;
    }
    case input::ColumnReading::Kind::UIntKey: {
      const auto& k = std::get<input::UIntKeyReading>(reading->value);
      // Kept apart from the signed case: a value of 2^127 or more, passed as __int128, would be
      // written as a negative number.
      detail::split_keys_into<unsigned __int128, detail::WideKeyHash>(
          out, k.values.size(), [&k](std::size_t p) { return k.values[p]; }, k.valid,
          [](GroupKey& key, unsigned __int128 v) {
            KeyDigits buf;
            key.set_text(uint_key_text(v, buf));
          },
          pool, block_rows, [&k](std::size_t p) { __builtin_prefetch(k.values.data() + p); });
      return;
    }
    default:
      // Text readings returned above, so what gets here is neither a text nor an integer key.
      core::invariant_breach("a group key is never read as a number or a clock");
  }
}

Status split_groups(GroupSplit& out, const input::ChunkColumns& cols, const spec::Spec& spec, pool::Pool& pool) {
  const input::ColumnReading* reading = nullptr;
  if (spec.group) {
    KS_ASSIGN(reading, input::find_key_column(cols, spec, "group", *spec.group));
  }
  split_reading(out, reading, cols.height, pool);
  return {};
}

Status split_all_groups(SpecSplits& out, const input::ChunkColumns& cols, spec::SpecList specs,
                        pool::Pool& pool) {
  // The chunk's readings are one per column and reading word, and a spec's
  // key column is found by its name alone: the same reading is the same
  // split, whatever else the specs set (what a spec does with a null group
  // is its own, after the split).
  std::vector<const input::ColumnReading*> readings;
  std::vector<std::size_t> of_spec(specs.size());
  for (std::size_t i = 0; i < specs.size(); ++i) {
    const spec::Spec& spec = specs[i];
    const input::ColumnReading* reading = nullptr;
    if (spec.group) {
      KS_ASSIGN(reading, input::find_key_column(cols, spec, "group", *spec.group));
    }
    // Specs grouped by a, b, a and nothing give readings {a, b, null} and of_spec {0, 1, 0, 2};
    // null is an entry like the others, so ungrouped specs share one split too.
    const auto seen = std::find(readings.begin(), readings.end(), reading);
    of_spec[i] = static_cast<std::size_t>(seen - readings.begin());
    if (seen == readings.end()) readings.push_back(reading);
  }
  out.made = take_splits(readings.size());
  out.of_spec = std::move(of_spec);
  // Readings are distinct, so each job writes a split of its own. A job may run further loops on
  // this same pool inside split_reading, so for_each_index has to allow nested calls.
  pool.for_each_index(readings.size(),
                      [&](std::size_t k) { split_reading(out.made[k], readings[k], cols.height, pool); });
  return {};
}

}  // namespace kestrune::bank::group
