#pragma once
// The bank state file as one record: the header, the specs, every stream's
// state by spec and group, and the bank's own lists (closed-group rows,
// high-water keys, previous principal components, key kinds), the five
// trailing lists left out while empty. Written as the state file's
// MessagePack bytes and as the compact or pretty JSON export; the bank
// persistence fills the record, sorted as the file wants it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "bank/group/group.h"
#include "bank/run/bank.h"
#include "bank/run/closed.h"
#include "bank/stream/stream.h"
#include "codec/json_tree_writer.h"
#include "codec/result.h"
#include "core/cov/ewcov_model.h"
#include "core/kernels/model_state.h"
#include "spec/spec.h"

namespace kestrune::bank {

inline constexpr std::string_view kBankFileMagic = "kestrune-bank";
inline constexpr std::string_view kPackageVersion = "0.13.0";
inline constexpr std::uint32_t kBankFormatVersion = 2;
// Written instead when some spec gives a clock length as a duration.
inline constexpr std::uint32_t kBankFormatVersionDurations = 3;

struct BankFile {
  std::string magic{kBankFileMagic};
  std::uint32_t format_version = kBankFormatVersion;
  std::uint32_t schema_version = core::kModelStateSchema;
  std::string package_version;
  std::vector<spec::Spec> specs;
  // One list per spec, in spec order: its streams by group key.
  std::vector<std::vector<std::pair<GroupKey, StreamState>>> states;
  std::uint64_t rows_fed = 0;
  std::vector<ClosedRow> closed;
  std::vector<std::pair<std::uint64_t, GroupKey>> high_water;
  std::vector<std::tuple<std::uint64_t, std::string, core::Pca>> pca_prev;
  std::vector<std::tuple<std::uint64_t, GroupKey, std::string, core::Pca>> pca_prev_by_group;
  std::vector<std::pair<std::uint64_t, bool>> key_integer;
};

// 3 when any spec gives a clock length as a duration text, else 2.
std::uint32_t bank_format_version(const std::vector<spec::Spec>& specs);

// A copy of the bank's whole state, every list in the file's order; reads
// the bank, changes nothing.
BankFile snapshot(const Bank& bank);

// The refusal of saving a bank stopped by a refused chunk; ok otherwise.
Status stopped_bank_refusal(const Bank& bank);

// The state file's bytes, or the write failure (and no bytes).
Result<std::string> bank_file_msgpack(const BankFile& file);
// The JSON export: compact, or pretty with a two-space indent.
std::string bank_file_json(const BankFile& file, codec::JsonLayout layout = codec::JsonLayout::compact);

}  // namespace kestrune::bank
