#pragma once
// A bank's whole state as one record: its specs, every stream's saved state,
// the bank-level bookkeeping held in no stream, and a short header naming
// what the bytes are and which layout they follow. Built from a live bank by
// `snapshot`; the writers and readers of its encodings work on this value.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bank/group/group.h"
#include "bank/run/bank.h"
#include "bank/run/closed.h"
#include "bank/stream/stream.h"
#include "core/cov/ewcov_model.h"
#include "spec/spec.h"

namespace kestrune::bank {

inline constexpr std::string_view kBankMagic = "kestrune-bank";
inline constexpr std::string_view kPackageVersion = "0.13.0";
inline constexpr std::uint32_t kBankFormatVersion = 2;
// Written instead when some spec gives a clock length as a duration.
inline constexpr std::uint32_t kBankFormatVersionDurations = 3;

struct PcaEntry {
  std::uint64_t spec = 0;
  std::string instance;
  core::Pca pca;
  bool operator==(const PcaEntry&) const = default;
};

struct PcaGroupEntry {
  std::uint64_t spec = 0;
  GroupKey group;
  std::string instance;
  core::Pca pca;
  bool operator==(const PcaGroupEntry&) const = default;
};

// Fields in the order they are written.
struct BankFile {
  std::string magic;
  std::uint32_t format_version = 1;
  std::uint32_t schema_version = 0;
  std::string package_version;
  std::vector<spec::Spec> specs;
  // One list per spec, sorted by group key (null first, then bytes).
  std::vector<std::vector<std::pair<GroupKey, StreamState>>> states;
  std::uint64_t rows_fed = 0;
  std::vector<ClosedRow> closed;  // oldest first
  std::vector<std::pair<std::uint64_t, GroupKey>> high_water;
  std::vector<PcaEntry> pca_prev;
  std::vector<PcaGroupEntry> pca_prev_by_group;
  std::vector<std::pair<std::uint64_t, bool>> key_integer;
};

// 3 when any spec gives a clock length as a duration text, else 2.
std::uint32_t bank_format_version(const std::vector<spec::Spec>& specs);

// A copy of the bank's whole state; reads the bank, changes nothing.
BankFile snapshot(const Bank& bank);

// The refusal of saving a bank stopped by a refused chunk; none otherwise.
std::optional<std::string> stopped_bank_refusal(const Bank& bank);

}  // namespace kestrune::bank
