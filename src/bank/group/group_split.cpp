#include "bank/group/group_split.h"

#include "bank/group/split_blocks.h"
#include "core/kernels/basics.h"

namespace kestrune::bank {

Result<std::vector<ChunkGroup>> split_groups(const input::ChunkColumns& cols, const spec::Spec& spec,
                                             pool::Pool& pool) {
  if (!spec.group) return single_group(cols.height);
  KS_ASSIGN(const input::ColumnReading* const found, input::find_key_column(cols, spec, "group", *spec.group));
  const input::ColumnReading& reading = *found;
  if (const auto* t = std::get_if<input::TextReading>(&reading.value)) {
    return detail::split_keys_in_blocks<std::string_view, detail::TextViewHash>(
        t->size(), [t](std::size_t p) { return t->text(p); }, std::span<const std::uint8_t>(t->valid),
        [](std::string_view v) { return GroupKey::text(std::string(v)); }, pool);
  }
  switch (reading.kind()) {
    case input::ColumnReading::Kind::IntKey: {
      const auto& k = std::get<input::IntKeyReading>(reading.value);
      return detail::split_keys_in_blocks<__int128, detail::WideKeyHash>(
          k.values.size(), [&k](std::size_t p) { return k.values[p]; }, k.valid,
          [](__int128 v) { return GroupKey::of_int(v); }, pool);
    }
    case input::ColumnReading::Kind::UIntKey: {
      const auto& k = std::get<input::UIntKeyReading>(reading.value);
      return detail::split_keys_in_blocks<unsigned __int128, detail::WideKeyHash>(
          k.values.size(), [&k](std::size_t p) { return k.values[p]; }, k.valid,
          [](unsigned __int128 v) { return GroupKey::of_uint(v); }, pool);
    }
    default:
      core::invariant_breach("a group key is never read as a number or a clock");
  }
}

Result<std::vector<std::vector<ChunkGroup>>> split_all_groups(const input::ChunkColumns& cols,
                                                              std::span<const spec::Spec> specs, pool::Pool& pool) {
  std::vector<std::vector<ChunkGroup>> out(specs.size());
  pool::FailureSlot<Error> failed;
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
