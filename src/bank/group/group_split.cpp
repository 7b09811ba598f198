#include "bank/group/group_split.h"

#include "core/kernels/basics.h"

namespace kestrune::bank {

Result<std::vector<ChunkGroup>> split_groups(const input::ChunkColumns& cols, const spec::Spec& spec) {
  if (!spec.group) return single_group(cols.height);
  KS_ASSIGN(const input::ColumnReading* const found, input::find_key_column(cols, spec, "group", *spec.group));
  const input::ColumnReading& reading = *found;
  if (const auto* t = std::get_if<input::TextReading>(&reading.value)) {
    return split_text_keys(
        t->size(), [t](std::size_t p) { return t->text(p); }, std::span<const std::uint8_t>(t->valid));
  }
  switch (reading.kind()) {
    case input::ColumnReading::Kind::IntKey: {
      const auto& k = std::get<input::IntKeyReading>(reading.value);
      return split_int_keys(k.values, k.valid);
    }
    case input::ColumnReading::Kind::UIntKey: {
      const auto& k = std::get<input::UIntKeyReading>(reading.value);
      return split_uint_keys(k.values, k.valid);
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
    auto split = split_groups(cols, specs[i]);
    if (!split.ok())
      failed.record(std::move(split).error());
    else
      out[i] = std::move(split).value();
  });
  if (auto e = failed.take()) return std::move(*e);
  return out;
}

}  // namespace kestrune::bank
