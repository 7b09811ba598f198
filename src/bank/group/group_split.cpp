#include "bank/group/group_split.h"

#include "bank/group/group_key_hash.h"
#include "bank/group/key_text.h"
#include "bank/group/split_blocks.h"
#include "bank/tuning.h"
#include "core/kernels/basics.h"

namespace kestrune::bank::group {

Status split_groups(GroupSplit& out, const input::ChunkColumns& cols, const spec::Spec& spec, pool::Pool& pool) {
  if (!spec.group) {
    fill_ungrouped(out, cols.height);
    return {};
  }
  KS_ASSIGN(const input::ColumnReading* const found, input::find_key_column(cols, spec, "group", *spec.group));
  const input::ColumnReading& reading = *found;
  // Blocks pay off only on several threads: on one, their merge looks every
  // key up a second time.
  const std::size_t block_rows = pool.thread_count() > 1 ? kSplitBlockRows : SIZE_MAX;
  if (const auto* t = std::get_if<input::TextReading>(&reading.value)) {
    detail::split_keys_into<std::string_view, detail::TextViewHash>(
        out, t->size(), [t](std::size_t p) { return t->text(p); }, std::span<const std::uint8_t>(t->valid),
        [](GroupKey& key, std::string_view v) { key.set_text(v); }, pool, block_rows);
    return {};
  }
  switch (reading.kind()) {
    case input::ColumnReading::Kind::IntKey: {
      const auto& k = std::get<input::IntKeyReading>(reading.value);
      detail::split_keys_into<__int128, detail::WideKeyHash>(
          out, k.values.size(), [&k](std::size_t p) { return k.values[p]; }, k.valid,
          [](GroupKey& key, __int128 v) {
            KeyDigits buf;
            key.set_text(int_key_text(v, buf));
          },
          pool, block_rows);
      return {};
    }
    case input::ColumnReading::Kind::UIntKey: {
      const auto& k = std::get<input::UIntKeyReading>(reading.value);
      detail::split_keys_into<unsigned __int128, detail::WideKeyHash>(
          out, k.values.size(), [&k](std::size_t p) { return k.values[p]; }, k.valid,
          [](GroupKey& key, unsigned __int128 v) {
            KeyDigits buf;
            key.set_text(uint_key_text(v, buf));
          },
          pool, block_rows);
      return {};
    }
    default:
      core::invariant_breach("a group key is never read as a number or a clock");
  }
}

Status split_all_groups(std::vector<GroupSplit>& out, const input::ChunkColumns& cols,
                        spec::SpecList specs, pool::Pool& pool) {
  out.resize(specs.size());
  pool::FailureSlot<Error> failed;
  pool.for_each_index(specs.size(), [&](std::size_t i) {
    if (failed.stopped()) return;
    if (Status st = split_groups(out[i], cols, specs[i], pool); !st.ok()) failed.record(std::move(st).error());
  });
  if (auto e = failed.take()) return std::move(*e);
  return {};
}

}  // namespace kestrune::bank::group
