#include "bank/persist/bank_file.h"

#include <algorithm>

#include "bank/persist/bank_file_record.h"
#include "bank/run/run.h"
#include "spec/clock/clock_lengths.h"

namespace kestrune::bank {

std::uint32_t bank_format_version(const std::vector<spec::Spec>& specs) {
  for (const spec::Spec& s : specs) {
    for (const spec::ClockParam& p : spec::clock_param_list(s))
      if (!p.value.is_number()) return kBankFormatVersionDurations;
  }
  return kBankFormatVersion;
}

BankFile snapshot(const Bank& bank) {
  BankFile f;
  f.package_version = std::string(kPackageVersion);
  f.format_version = bank_format_version(bank.specs);
  f.specs = bank.specs;
  f.states.resize(bank.streams.size());
  for (std::size_t s = 0; s < bank.streams.size(); ++s) {
    auto& list = f.states[s];
    list.reserve(bank.streams[s].size());
    for (const auto& [key, stream] : bank.streams[s]) list.emplace_back(key, stream.state());
    // Keys are unique within a spec, so the order is total and the bytes
    // do not depend on the hash table's layout.
    std::sort(list.begin(), list.end(),
              [](const auto& a, const auto& b) { return key_order(a.first, b.first) < 0; });
  }
  f.rows_fed = bank.rows_fed;
  f.closed = bank.closed;
  for (std::size_t s = 0; s < bank.high_water.size(); ++s)
    if (bank.high_water[s]) f.high_water.emplace_back(s, *bank.high_water[s]);
  // The memory's own order is the file's: spec, then (group,) instance.
  for (const auto& [key, pca] : bank.pca_memory) {
    if (key.by_group)
      f.pca_prev_by_group.emplace_back(key.spec, key.group, key.instance, pca);
    else
      f.pca_prev.emplace_back(key.spec, key.instance, pca);
  }
  for (std::size_t s = 0; s < bank.key_integer.size(); ++s)
    if (bank.key_integer[s] != kKeyKindUnset)
      f.key_integer.emplace_back(s, bank.key_integer[s] == static_cast<std::uint8_t>(KeyKind::Integer));
  return f;
}

Status stopped_bank_refusal(const Bank& bank) {
  if (!bank.stopped) return {};
  return stopped_bank_error(*bank.stopped);
}

Result<std::string> bank_file_msgpack(const BankFile& file) { return codec::record_to_msgpack(file); }

std::string bank_file_json(const BankFile& file, codec::JsonLayout layout) {
  return codec::record_to_json(file, layout);
}

}  // namespace kestrune::bank
