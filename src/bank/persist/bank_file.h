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

#include "bank/group/group_key.h"
#include "bank/run/bank.h"
#include "bank/run/closed.h"
#include "bank/stream/stream.h"
#include "codec/json_tree_writer.h"
#include "codec/msgpack_writer.h"
#include "codec/result.h"
#include "core/cov/ewcov_model.h"
#include "core/kernels/model_state.h"
#include "spec/spec.h"
#include "spec/spec_list.h"

namespace kestrune::bank::persist {

inline constexpr std::string_view kBankFileMagic = "kestrune-bank";
inline constexpr std::string_view kPackageVersion = "0.13.0";
inline constexpr std::uint32_t kBankFormatVersion = 2;
// Written instead when some spec gives a clock length as a duration.
inline constexpr std::uint32_t kBankFormatVersionDurations = 3;

// The file's record over its list of stream states, `States`: held copies
// (BankFile, what reading gives) or the live streams (LiveBankFile, what
// saving writes from, so a save never holds the bank twice).
template <class States>
struct BankFileOf {
  std::string magic{kBankFileMagic};
  std::uint32_t format_version = kBankFormatVersion;
  std::uint32_t schema_version = core::kModelStateSchema;
  std::string package_version;
  std::vector<spec::Spec> specs;
  // One list per spec, in spec order: its streams by group key.
  States states;
  std::uint64_t rows_fed = 0;
  std::vector<run::ClosedRow> closed;
  std::vector<std::pair<std::uint64_t, group::GroupKey>> high_water;
  std::vector<std::tuple<std::uint64_t, std::string, core::Pca>> pca_prev;
  std::vector<std::tuple<std::uint64_t, group::GroupKey, std::string, core::Pca>> pca_prev_by_group;
  std::vector<std::pair<std::uint64_t, bool>> key_integer;
};

using BankFile = BankFileOf<std::vector<std::vector<std::pair<group::GroupKey, stream::StreamState>>>>;

// The streams of a live bank in the file's order: per spec, its entries
// sorted by group key. Views: the bank must outlive them and stay unchanged.
struct LiveStates {
  std::vector<std::vector<const std::pair<const group::GroupKey, stream::Stream>*>> lists;
};
using LiveBankFile = BankFileOf<LiveStates>;

// 3 when any spec gives a clock length as a duration text, else 2.
std::uint32_t bank_format_version(spec::SpecList specs);

// A copy of the bank's whole state, every list in the file's order; reads
// the bank, changes nothing.
BankFile snapshot(const run::Bank& bank);
// The same with the streams left in place.
LiveBankFile live_file(const run::Bank& bank);

// The refusal of saving a bank stopped by a refused chunk; ok otherwise.
Status stopped_bank_refusal(const run::Bank& bank);

// The state file's bytes, or the write failure (and no bytes).
Result<std::string> bank_file_msgpack(const BankFile& file);
// The same written from the live streams, each read in place through its
// view (stream_view.h), to `w` (whose failure is the write's).
void write_bank_file(codec::MsgpackWriter& w, const LiveBankFile& file);
// The JSON export: compact, or pretty with a two-space indent.
std::string bank_file_json(const BankFile& file, codec::JsonLayout layout = codec::JsonLayout::compact);
std::string bank_file_json(const LiveBankFile& file, codec::JsonLayout layout = codec::JsonLayout::compact);

}  // namespace kestrune::bank::persist
