#include "bank/persist/bank_file.h"

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "bank/persist/bank_file_record.h"
#include "bank/run/run_inputs.h"
#include "spec/clock/clock_lengths.h"

namespace kestrune::bank::persist {

std::uint32_t bank_format_version(spec::SpecList specs) {
  for (const spec::Spec& s : specs) {
    for (const spec::ClockParam& p : spec::clock_param_list(s))
      if (!p.value.is_number()) return kBankFormatVersionDurations;
  }
  return kBankFormatVersion;
}

namespace {

// Every part of the file but the stream states.
template <class States>
void fill_bank_lists(BankFileOf<States>& f, const run::Bank& bank) {
  f.package_version = std::string(kPackageVersion);
  f.format_version = bank_format_version(bank.spec_list());
  f.specs = bank.spec_list().to_vector();
  f.rows_fed = bank.rows_fed;
  f.closed = bank.closed;
  for (std::size_t s = 0; s < bank.specs.size(); ++s)
    if (bank.specs[s].high_water) f.high_water.emplace_back(s, *bank.specs[s].high_water);
  // The memory's own order is the file's: spec, then (group,) instance.
  for (const auto& [key, pca] : bank.pca_memory) {
    if (key.by_group)
      f.pca_prev_by_group.emplace_back(key.spec, key.group, key.instance, pca);
    else
      f.pca_prev.emplace_back(key.spec, key.instance, pca);
  }
  for (std::size_t s = 0; s < bank.specs.size(); ++s)
    if (bank.specs[s].key_integer != group::kKeyKindUnset)
      f.key_integer.emplace_back(s, bank.specs[s].key_integer == static_cast<std::uint8_t>(group::KeyKind::Integer));
}

// Keys are unique within a spec, so the order is total and the bytes do not
// depend on the hash table's layout. The keys' first bytes are taken once,
// beside each entry, so most comparisons never reach the key itself: the
// null key first, then the text's first eight bytes as a big-endian number
// (unsigned byte order), and only on a tie the whole key.
template <class Entry>
void sort_by_key(std::vector<Entry>& list, auto key_of) {
  struct Sorted {
    bool text;
    std::uint64_t head;
    Entry entry;
  };
  std::vector<Sorted> sorted;
  sorted.reserve(list.size());
  for (Entry& e : list) {
    const group::GroupKey& k = key_of(e);
    std::uint64_t head = 0;
    const std::string_view t = k.str();
    for (std::size_t i = 0; i < 8; ++i)
      head = (head << 8) | (i < t.size() ? static_cast<std::uint8_t>(t[i]) : 0u);
    sorted.push_back(Sorted{!k.is_null(), head, std::move(e)});
  }
  std::sort(sorted.begin(), sorted.end(), [&](const Sorted& a, const Sorted& b) {
    if (a.text != b.text) return b.text;
    if (a.head != b.head) return a.head < b.head;
    return key_order(key_of(a.entry), key_of(b.entry)) < 0;
  });
  for (std::size_t i = 0; i < list.size(); ++i) list[i] = std::move(sorted[i].entry);
}

}  // namespace

BankFile snapshot(const run::Bank& bank) {
  BankFile f;
  fill_bank_lists(f, bank);
  f.states.resize(bank.specs.size());
  for (std::size_t s = 0; s < bank.specs.size(); ++s) {
    auto& list = f.states[s];
    list.reserve(bank.specs[s].streams.size());
    for (const auto& [key, stream] : bank.specs[s].streams) list.emplace_back(key, stream.state());
    sort_by_key(list, [](const auto& e) -> const group::GroupKey& { return e.first; });
  }
  return f;
}

LiveBankFile live_file(const run::Bank& bank) {
  LiveBankFile f;
  fill_bank_lists(f, bank);
  f.states.lists.resize(bank.specs.size());
  for (std::size_t s = 0; s < bank.specs.size(); ++s) {
    auto& list = f.states.lists[s];
    list.reserve(bank.specs[s].streams.size());
    for (const auto& entry : bank.specs[s].streams) list.push_back(&entry);
    sort_by_key(list, [](const auto* e) -> const group::GroupKey& { return e->first; });
  }
  return f;
}

Status stopped_bank_refusal(const run::Bank& bank) {
  if (!bank.stopped) return {};
  return run::stopped_bank_error(bank);
}

Result<std::string> bank_file_msgpack(const BankFile& file) { return codec::record_to_msgpack(file); }

void write_bank_file(codec::MsgpackWriter& w, const LiveBankFile& file) { codec::write_record(w, file); }

std::string bank_file_json(const BankFile& file, codec::JsonLayout layout) {
  return codec::record_to_json(file, layout);
}

std::string bank_file_json(const LiveBankFile& file, codec::JsonLayout layout) {
  return codec::record_to_json(file, layout);
}

}  // namespace kestrune::bank::persist
