#pragma once
// The refresh-time sampler's state file as one record: its series names and
// settings, per group the grids it is filling, and per group the clock of
// the last row, its lists sorted by group key so one state always gives the
// same bytes. The grids and clocks are the sampler's own records
// (bank/sampler/refresh_record.h).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bank/persist/atomic_write.h"
#include "bank/sampler/refresh_record.h"
#include "bank/sampler/refresh_time.h"
#include "codec/record_writer.h"
#include "codec/result.h"
#include "codec/record_extern.h"

namespace kestrune::bank::persist {

inline constexpr std::string_view kRefreshFileMagic = "kestrune refresh_time";
inline constexpr std::uint32_t kRefreshFileVersion = 1;

struct RefreshFile {
  std::string magic{kRefreshFileMagic};
  std::uint32_t version = kRefreshFileVersion;
  std::vector<std::string> names;
  bool pairs = false;
  bool grouped = false;                   // made with a group column, fed or not
  std::optional<sampler::ClockKind> kind;  // absent until the first row settles it
  std::vector<std::pair<sampler::GroupKey, std::vector<sampler::GridState>>> states;
  std::vector<std::pair<sampler::GroupKey, sampler::Instant>> last_time;
  bool operator==(const RefreshFile&) const = default;
};

// A copy of the sampler's saved state, both lists in key order (null first,
// then texts byte by byte). Reads the sampler, changes nothing.
RefreshFile refresh_file(const sampler::RefreshTime& rt);

// The file's bytes, or the write failure (and no bytes).
Result<std::string> refresh_file_msgpack(const RefreshFile& file);

// What a save of the sampler that runs out of memory was making: both saves
// below then throw AllocationFailure ("out of memory while allocating
// {kSavedSampler}"), and a save to a path has touched no file.
inline constexpr std::string_view kSavedSampler = "the sampler's saved state";

// RefreshTime::save_bytes: the bytes of the sampler's state file, or the
// writer's failure text.
Result<std::string> save_bytes(const sampler::RefreshTime& rt);

// RefreshTime::save: those bytes written to `path` whole or not at all; a
// failure of save_bytes is one of kind other, and then nothing is written.
FileStatus save(const sampler::RefreshTime& rt, std::string_view path);

// RefreshTime::load_bytes: a sampler resumed from a state file's bytes, for
// the given `names`, `pairs` and whether a group column is given; or the
// first refusal's message. The group setting must be the state's unless the
// state holds no grid and no clock (it has taken no rows); the sampler then
// takes the one given. Every saved grid must have the shape the names and
// pairs give it, so feeding never reaches outside a grid. An ungrouped
// state's one group is read under a null key as under the empty text.
// Running out of memory is no refusal: it throws AllocationFailure ("out of
// memory while allocating the loaded sampler") and builds nothing.
Result<sampler::RefreshTime> load_bytes(std::string_view bytes, std::vector<std::string> names, bool pairs,
                                        bool grouped);

}  // namespace kestrune::bank::persist

namespace kestrune::codec {

template <>
struct RecordTraits<bank::persist::RefreshFile> {
  using R = bank::persist::RefreshFile;
  using Key = bank::sampler::GroupKeyForm;
  using Grids = form::Vec<form::Record<bank::sampler::GridState>>;
  static constexpr std::string_view name = "struct RefreshFile";
  static constexpr UnknownKeys unknown_keys = UnknownKeys::skip;
  static constexpr auto fields = std::tuple{
      required_field<form::Str>(&R::magic, "magic"),
      required_field<form::U32>(&R::version, "version"),
      required_field<form::Vec<form::Str>>(&R::names, "names"),
      required_field<form::Bool>(&R::pairs, "pairs"),
      required_field<form::Bool>(&R::grouped, "grouped"),
      optional_field<form::Word<bank::sampler::ClockKind>>(&R::kind, "kind"),
      required_field<form::Vec<form::Pair<Key, Grids>>>(&R::states, "states"),
      required_field<form::Vec<form::Pair<Key, bank::sampler::InstantForm>>>(&R::last_time, "last_time")};
};

}  // namespace kestrune::codec

// Compiled once, in refresh_file.cpp.
#define KESTRUNE_REFRESH_FILE_RECORDS(X) \
  X(kestrune::bank::persist::RefreshFile)
KESTRUNE_REFRESH_FILE_RECORDS(KESTRUNE_EXTERN_RECORD)
