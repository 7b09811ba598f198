#pragma once
// Room for a save's bytes that grows without copying what is written: an
// anonymous mapping of its own, grown by remapping its pages. It is handed
// out a stretch at a time, each stretch's pages mapped in one call just
// before it is written (fresh pages cleared and written while they are still
// in the cache, and no fault per page). Its bytes then go where they are
// wanted: a big output's whole pages are moved there rather than copied,
// where that place sits at the page offset the region wrote at; any other is
// copied a step at a time, each step's pages given back once copied.
#include <cstddef>
#include <span>
#include <string_view>

#include "codec/msgpack_writer.h"

namespace kestrune::bank::persist {

class SaveRegion final : public codec::ByteSink {
 public:
  SaveRegion() = default;
  SaveRegion(const SaveRegion&) = delete;
  SaveRegion& operator=(const SaveRegion&) = delete;
  ~SaveRegion();

  // Grows by doubling when more room is wanted; throws std::bad_alloc when
  // the system gives none.
  std::span<char> take(std::string_view written, bool more) override;

  std::size_t size() const { return used_; }
  std::string_view bytes() const { return {data(), used_}; }
  // Puts the bytes into `dst` (size() of them, in memory the caller owns
  // alone: its pages may be replaced by the region's). The region is spent
  // afterwards, and also when this throws (std::bad_alloc: no room for the
  // target's pages): the pages moved or copied out are no longer its own.
  void move_into(char* dst);

 private:
  char* data() const { return base_ + kOffset; }

  // The page offset the bytes start at: where the interpreter's bytes object
  // of a big size keeps its first byte (past the C library's header of a
  // mapped block and the object's own). Elsewhere the bytes are copied.
  static constexpr std::size_t kOffset = 48;

  char* base_ = nullptr;
  std::size_t mapped_ = 0;
  std::size_t used_ = 0;
  // The stretch of pages moved out: no longer the region's.
  std::size_t moved_from_ = 0;
  std::size_t moved_ = 0;
  // The stretch from base_ given back as it was copied out.
  std::size_t released_ = 0;
};

}  // namespace kestrune::bank::persist
