#pragma once
// Loading a bank from the bytes of its state file: the header is read and
// checked first (magic, format and schema versions), then the whole record;
// the specs are compared with the caller's when given, the bank is built and
// every saved stream and bank-level list put back. Every saved index and
// length is checked before it is used, so foreign or damaged bytes are
// refused with a message and never reach past the bank's own tables.
// A file laid out as a save writes it is read in one pass, its streams
// restored in parallel on the bank pool; the refusals and their order are
// those of the steps above.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bank/run/bank.h"
#include "codec/record.h"
#include "codec/record_forms.h"
#include "codec/result.h"
#include "codec/record_extern.h"
#include "spec/spec.h"

namespace kestrune::bank::persist {

inline constexpr std::uint32_t kNewestBankFormatLoaded = 3;
inline constexpr std::uint32_t kOldestSchemaLoaded = 19;
inline constexpr std::uint32_t kNewestSchemaLoaded = 20;

// The first three fields of the state file: enough to tell what the bytes
// are before the rest is decoded.
struct BankHeader {
  std::string magic;
  std::uint32_t format_version = 1;
  std::uint32_t schema_version = 0;
};

// Copies of `specs`, filled as a bank fills them, a marginal spec's
// `shards` cleared (how many jobs learn a spec is not part of what it is).
std::vector<spec::Spec> canonical_specs(std::span<const spec::Spec> specs);

// A new bank resumed from `bytes`, or the first refusal's message. With
// `specs` the file's specs must match them (after canonical_specs) and the
// bank is built from them. Specs an earlier build saved with a NUL in an
// output name give a stopped bank, the name's refusal its reason. Running
// out of memory is no refusal: it throws std::bad_alloc, and nothing of the
// bank is left.
Result<run::Bank> load_bytes(std::string_view bytes, const std::vector<spec::Spec>* specs = nullptr);

// load_bytes's two roads alone, for the fuzz harness that holds them to each
// other: the one pass (none where it gives the file up, the full check's to
// decide), on the bank pool, and the full check, on the calling thread.
std::optional<run::Bank> load_in_one_pass(std::string_view bytes);
Result<run::Bank> load_by_full_check(std::string_view bytes);

}  // namespace kestrune::bank::persist

namespace kestrune::codec {

template <>
struct RecordTraits<bank::persist::BankHeader> {
  using R = bank::persist::BankHeader;
  static constexpr std::string_view name = "struct BankHeader";
  static constexpr auto fields = std::tuple{required_field<form::Str>(&R::magic, "magic"),
                                            default_field<form::U32>(&R::format_version, "format_version"),
                                            required_field<form::U32>(&R::schema_version, "schema_version")};
};

}  // namespace kestrune::codec

// Compiled once, in bank_load.cpp.
#define KESTRUNE_BANK_HEADER_RECORDS(X) \
  X(kestrune::bank::persist::BankHeader)
KESTRUNE_BANK_HEADER_RECORDS(KESTRUNE_EXTERN_RECORD)
