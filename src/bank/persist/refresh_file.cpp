#include "bank/persist/refresh_file.h"

#include "codec/json_stream_reader.h"

#include <cstdint>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "codec/alloc_failure.h"
#include "codec/record_reader.h"
#include "codec/unicode.h"

namespace kestrune::bank::persist {

RefreshFile refresh_file(const sampler::RefreshTime& rt) {
  RefreshFile f;
  f.names = rt.names;
  f.pairs = !rt.pair_list.empty();
  f.grouped = rt.grouped.value_or(false);
  f.kind = rt.kind;
  // The maps hash their keys: sorted, the same state always gives the same
  // bytes.
  const auto grids = rt.states.sorted();
  f.states.reserve(grids.size());
  for (const auto& [key, value] : grids) f.states.emplace_back(key, *value);
  const auto clocks = rt.last_time.sorted();
  f.last_time.reserve(clocks.size());
  for (const auto& [key, value] : clocks) f.last_time.emplace_back(key, *value);
  return f;
}

Result<std::string> refresh_file_msgpack(const RefreshFile& file) { return codec::record_to_msgpack(file); }

Result<std::string> save_bytes(const sampler::RefreshTime& rt) {
  return naming_allocation([] { return kSavedSampler; }, [&]() -> Result<std::string> {
    Result<std::string> bytes = refresh_file_msgpack(refresh_file(rt));
    if (!bytes.ok()) return Error::compute(std::move(bytes).error().message);
    return bytes;
  });
}

FileStatus save(const sampler::RefreshTime& rt, std::string_view path) {
  Result<std::string> bytes = save_bytes(rt);
  if (!bytes.ok()) return FileFailure{FileFailure::Kind::other, 0, std::move(bytes).error().message};
  const std::string& b = bytes.value();
  // The temporary file goes with a failure before the rename.
  return naming_allocation([] { return kSavedSampler; }, [&] {
    return write_file_atomically(path, std::span(reinterpret_cast<const std::uint8_t*>(b.data()), b.size()));
  });
}

namespace {

std::string key_text(const sampler::GroupKey& key) {
  return key ? unicode::quoted(*key) : std::string("null");
}

// The grids of one group as the sampler would have built them: one per
// pair (two series each), or one over all names; each `pending` the count
// of its series not seen.
Status check_grids(const sampler::RefreshTime& rt, const sampler::GroupKey& key,
                   const std::vector<sampler::GridState>& grids) {
  const bool by_pair = !rt.pair_list.empty();
  const std::size_t want = by_pair ? rt.pair_list.size() : 1;
  if (grids.size() != want)
    return Error::compute(fmt::format("not a refresh_time state (group {} holds {} grids, not {})", key_text(key),
                                      grids.size(), want));
  const std::size_t width = by_pair ? 2 : rt.names.size();
  for (std::size_t g = 0; g < grids.size(); ++g) {
    const sampler::GridState& grid = grids[g];
    if (grid.series.size() != width)
      return Error::compute(fmt::format("not a refresh_time state (group {}, grid {} holds {} series, not {})",
                                        key_text(key), g, grid.series.size(), width));
    std::uint64_t unseen = 0;
    for (const sampler::SeriesState& s : grid.series) unseen += s.seen ? 0 : 1;
    if (grid.pending != unseen)
      return Error::compute(fmt::format(
          "not a refresh_time state (group {}, grid {}: pending {} but {} series not seen)", key_text(key), g,
          grid.pending, unseen));
  }
  return Status{};
}

// An ungrouped sampler has one group, which it writes under the empty text;
// a state may hold it under null, the key of no group value. Either is read
// as that one group, so no saved tick is left where no feed reaches. Both at
// once cannot be one group without dropping one of them.
template <class V>
Status key_ungrouped(std::vector<std::pair<sampler::GroupKey, V>>& entries, std::string_view field) {
  bool null_key = false;
  bool empty_text = false;
  for (const auto& entry : entries) {
    if (!entry.first)
      null_key = true;
    else if (entry.first->empty())
      empty_text = true;
  }
  if (null_key && empty_text)
    return Error::compute(fmt::format(
        "not a refresh_time state ({} holds both a null key and the empty text, and an ungrouped state has one "
        "group)",
        field));
  for (auto& entry : entries)
    if (!entry.first) entry.first.emplace();
  return Status{};
}

Result<sampler::RefreshTime> load_sampler(std::string_view bytes, std::vector<std::string> names, bool pairs,
                                          bool grouped) {
  Result<RefreshFile> read = codec::record_from_msgpack<RefreshFile>(bytes);
  if (!read.ok()) return Error::compute(fmt::format("not a refresh_time state ({})", read.error().message));
  RefreshFile& file = read.value();
  if (file.magic != kRefreshFileMagic) return Error::compute("not a refresh_time state");
  if (file.version != kRefreshFileVersion)
    return Error::compute(fmt::format("refresh_time state version {} not supported (this build reads {})",
                                      file.version, kRefreshFileVersion));
  if (file.names != names || file.pairs != pairs)
    return Error::compute(fmt::format(
        "refresh_time: the state was saved with names = {} and pairs = {}, not {} and {}; a state resumes only "
        "the grid it holds",
        sampler::quoted_list(file.names), file.pairs, sampler::quoted_list(names), pairs));
  // A state that has taken no rows holds no grid and no clock, nothing a
  // grid could mix up: it resumes with or without a group column. (Earlier
  // builds saved a grouped sampler as ungrouped until its first feed.)
  const bool holds_nothing = file.states.empty() && file.last_time.empty();
  if (file.grouped != grouped && !holds_nothing)
    return Error::compute(fmt::format(
        "refresh_time: the state was saved {} a group column and is resumed {} one; a grouped state holds a grid "
        "per key, an ungrouped one a single grid",
        file.grouped ? "with" : "without", grouped ? "with" : "without"));
  KS_ASSIGN(sampler::RefreshTime rt, sampler::RefreshTime::create(std::move(names), pairs));
  for (const auto& [key, grids] : file.states) KS_TRY(check_grids(rt, key, grids));
  if (!grouped) {
    KS_TRY(key_ungrouped(file.states, "states"));
    KS_TRY(key_ungrouped(file.last_time, "last_time"));
  }
  for (auto& [key, grids] : file.states) rt.states.put(key, std::move(grids));
  for (auto& [key, instant] : file.last_time) rt.last_time.put(key, instant);
  rt.grouped = grouped;
  rt.kind = file.kind;
  return rt;
}

}  // namespace

Result<sampler::RefreshTime> load_bytes(std::string_view bytes, std::vector<std::string> names, bool pairs,
                                        bool grouped) {
  return naming_allocation([] { return "the loaded sampler"; },
                           [&] { return load_sampler(bytes, std::move(names), pairs, grouped); });
}

}  // namespace kestrune::bank::persist

KESTRUNE_REFRESH_FILE_RECORDS(KESTRUNE_INSTANTIATE_RECORD)
