#include "bank/persist/refresh_file.h"

#include <cstdint>
#include <span>
#include <utility>

namespace kestrune::bank {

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
  Result<std::string> bytes = refresh_file_msgpack(refresh_file(rt));
  if (!bytes.ok()) return Error::compute(std::move(bytes).error().message);
  return bytes;
}

FileStatus save(const sampler::RefreshTime& rt, std::string_view path) {
  Result<std::string> bytes = save_bytes(rt);
  if (!bytes.ok()) return FileFailure{FileFailure::Kind::other, 0, std::move(bytes).error().message};
  const std::string& b = bytes.value();
  return write_file_atomically(path, std::span(reinterpret_cast<const std::uint8_t*>(b.data()), b.size()));
}

}  // namespace kestrune::bank
