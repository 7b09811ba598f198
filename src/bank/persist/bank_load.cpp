#include "bank/persist/bank_load.h"

#include "codec/json_stream_reader.h"

#include <fmt/format.h>

#include <limits>
#include <utility>

#include "bank/persist/bank_file.h"
#include "bank/persist/bank_file_record.h"
#include "codec/record_reader.h"
#include "spec/check/fill.h"

namespace kestrune::bank {
namespace {

Error not_a_bank_file(std::string_view why) {
  return Error::compute(fmt::format("not a kestrune bank state file ({})", why));
}

// A closed row is read back by the closed-groups query, which looks up its
// spec and the spec's targets and walks its gram as k x k: a saved row that
// does not fit the bank is refused here rather than met there.
Status check_closed_row(const ClosedRow& r, std::size_t at, std::span<const spec::Spec> specs) {
  if (r.spec >= specs.size())
    return Error::compute(fmt::format(
        "not a kestrune bank state file (closed row {} names spec {}, but the bank has {} specs)", at, r.spec,
        specs.size()));
  if (!r.gram) return Status{};
  const Gram& g = *r.gram;
  const std::uint64_t size = g.comoments.size();
  const bool square = g.k == 0 ? size == 0 : (size % g.k == 0 && size / g.k == g.k);
  if (!square)
    return Error::compute(fmt::format(
        "not a kestrune bank state file (closed row {}: a gram of {} columns holds {} comoments)", at, g.k, size));
  const std::size_t n_targets = specs[r.spec].target_names().size();
  for (const std::uint64_t t : g.targets)
    if (t >= n_targets)
      return Error::compute(fmt::format(
          "not a kestrune bank state file (closed row {}: gram target {} is past the spec's {} targets)", at, t,
          n_targets));
  return Status{};
}

}  // namespace

std::vector<spec::Spec> canonical_specs(std::span<const spec::Spec> specs) {
  std::vector<spec::Spec> out(specs.begin(), specs.end());
  for (spec::Spec& s : out) {
    spec::fill_spec(s);
    if (auto* m = s.model.get_if<spec::ModelKind::Marginal>()) m->shards.reset();
  }
  return out;
}

Result<Bank> load_bytes(std::string_view bytes, const std::vector<spec::Spec>* specs) {
  Result<BankHeader> header = codec::record_from_msgpack<BankHeader>(bytes);
  if (!header.ok()) return not_a_bank_file(header.error().message);
  const BankHeader& h = header.value();
  if (h.magic != kBankFileMagic) return Error::compute("not a kestrune bank state file");
  if (h.format_version > kNewestBankFormatLoaded)
    return Error::compute(fmt::format("bank state file format version {} is newer than this build supports ({})",
                                      h.format_version, kNewestBankFormatLoaded));
  if (h.schema_version < kOldestSchemaLoaded || h.schema_version > kNewestSchemaLoaded)
    return Error::compute(fmt::format(
        "state schema version {} not supported (this build loads {}..={}); a bank saved before schema {} names "
        "clock settings that no longer exist, so refit it from its input",
        h.schema_version, kOldestSchemaLoaded, kNewestSchemaLoaded, kOldestSchemaLoaded));

  Result<BankFile> read = codec::record_from_msgpack<BankFile>(bytes);
  if (!read.ok()) return not_a_bank_file(read.error().message);
  BankFile& file = read.value();

  if (specs != nullptr && canonical_specs(*specs) != canonical_specs(file.specs))
    return Error::compute("saved specs do not match the bank's specs; refusing to load");

  Result<Bank> made = Bank::create(specs != nullptr ? *specs : file.specs);
  if (!made.ok()) return made;
  Bank& bank = made.value();
  const std::size_t n = bank.spec_count();

  // Every check on the saved lists runs before any of them is used.
  for (std::size_t i = n; i < file.states.size(); ++i)
    if (!file.states[i].empty())
      return not_a_bank_file(fmt::format("streams saved for spec {}, but the file has {} specs", i, n));
  for (std::size_t i = 0; i < file.closed.size(); ++i) KS_TRY(check_closed_row(file.closed[i], i, bank.specs));

  // Streams are rebuilt against the bank's own (filled and checked) specs:
  // they equal the file's but for marginal shards, which no stream reads.
  for (std::size_t i = 0; i < file.states.size() && i < n; ++i)
    for (auto& [key, state] : file.states[i]) {
      KS_ASSIGN(Stream stream, Stream::restore(bank.specs[i], bank.prepared[i], state));
      bank.streams[i].insert_or_assign(std::move(key), std::move(stream));
    }

  bank.closed = std::move(file.closed);
  for (auto& [at, key] : file.high_water)
    if (at < n) bank.high_water[at] = std::move(key);
  // Bases of specs the bank lacks stay in the table: they are matched by
  // key only, never indexed, and save back as they came.
  for (auto& [at, instance, pca] : file.pca_prev)
    bank.pca_memory.insert_or_assign(PcaKey{false, GroupKey::null(), at, std::move(instance)}, std::move(pca));
  for (auto& [at, key, instance, pca] : file.pca_prev_by_group)
    bank.pca_memory.insert_or_assign(PcaKey{true, std::move(key), at, std::move(instance)}, std::move(pca));
  for (const auto& [at, integer] : file.key_integer)
    if (at < n) bank.key_integer[at] = static_cast<std::uint8_t>(integer ? KeyKind::Integer : KeyKind::Text);

  bank.rows_fed = file.rows_fed;
  if (bank.rows_fed == 0 && n > 0)
    for (const auto& [key, stream] : bank.streams[0]) bank.rows_fed += stream.rows_seen;
  return made;
}

}  // namespace kestrune::bank

KESTRUNE_BANK_HEADER_RECORDS(KESTRUNE_INSTANTIATE_RECORD)
