#pragma once
// The bytes of each [key, state] pair of a saved list, found a batch at a
// time for a load that restores the pairs in parallel.
//
// A plain skip from one pair to the next is the one part of such a load that
// no two threads can share: with enough threads it is the whole load's wall
// time. So the work of it is done ahead, in parallel. A window of bytes past
// the pairs walked so far is cut in parts; in each part, every place where a
// state may begin (its map's head and first key as the list's first state
// has them) is read from, by a skip or by the caller's own read (a load
// restores the stream there), no further than the next such place or a part
// beyond its own. One walk then passes the pairs in order, each key by a
// skip of its own, and takes the state's end from the read made where the
// state begins. Where none was made there, or that one stopped short, the
// walk takes the pair by the plain skip. Every span is so the one the plain
// skip finds, and a pair the plain skip refuses is refused by it.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "codec/msgpack_reader.h"
#include "pool/iface.h"

namespace kestrune::bank::persist {

class PairFinder {
 public:
  // A pair's bytes and, when its state was read ahead (key_end > 0), where
  // its key ends in them and which place of which part that read was made at.
  struct Pair {
    std::span<const std::uint8_t> bytes;
    std::size_t key_end = 0;
    std::size_t part = 0;
    std::size_t place = 0;
  };
  using Pairs = std::vector<Pair>;

  // `r` stands before the next pair of the list `c` opened (an array).
  PairFinder(codec::MsgpackReader& r, codec::MsgpackReader::Cursor& c, pool::Pool& workers);

  // Whether the pairs are found in parallel; else take() skips them one by
  // one.
  bool in_parallel() const { return in_parallel_; }

  // The next pairs into `out` (replaced), the reader passed over them:
  // plan(), find() of every part on the pool, walk().
  void take(std::size_t most, Pairs& out);

  // The three steps, for a caller that runs the parts' finds beside other
  // work. plan returns how many parts there are to find (none when no pair
  // is left); find(p) may run on any thread, each part once, before walk.
  std::size_t plan(std::size_t most);
  // Each place of the part is skipped from.
  void find(std::size_t part);
  // Each place of the part, in order, is read from by
  // `read(place, bytes, budget)`: `bytes` run from the place to its cap, the
  // budget is a state's; it returns the bytes a state took there, or none
  // where there is no state it can take. A caller's read keeps what it made
  // of the place, which walk() names by part and place.
  template <class Read>
  void find_with(std::size_t part, Read&& read);
  // At least the pairs planned, by the plain skip where their states were
  // not found; beyond them, each next pair whose state was found.
  void walk(Pairs& out);

  // Pairs the walk has taken from the finds so far (the rest by the plain
  // skip).
  std::size_t taken_ahead() const { return taken_ahead_; }

 private:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  struct Found {
    std::size_t start;      // where a state may begin
    std::size_t end = kNone;  // where the read from it ended; kNone: none ended
  };

  // The list's bytes the reader has passed.
  std::size_t here() const { return rest_.size() - r_.bytes_left(); }
  // Where the key of a pair at `at` ends; none when the pair's head is not
  // the one a save writes (a fixed array of two) or the key is refused.
  std::optional<std::size_t> after_key(std::size_t at) const;
  // The places of a part, found, none read from yet.
  std::vector<Found>& places(std::size_t part);
  // The cap of a part's place i: the next place, or for the last one the end
  // of the part after.
  std::size_t cap_of(std::size_t part, std::size_t i) const;
  // The place found at `start`, read to an end; null where none was.
  const Found* found_at(std::size_t start);

  codec::MsgpackReader& r_;
  codec::MsgpackReader::Cursor& c_;
  pool::Pool& workers_;
  std::span<const std::uint8_t> rest_;  // from the list's next pair to the input's end
  std::uint16_t budget_ = 0;            // the reader's nesting budget at the list's level
  bool in_parallel_ = false;
  std::span<const std::uint8_t> needle_;  // the first state's map head and first key

  std::size_t want_ = 0;  // pairs planned
  std::size_t from_ = 0;  // the window planned
  std::size_t to_ = 0;
  std::size_t part_bytes_ = 0;
  std::size_t pairs_ = 0;  // pairs walked so far, and their bytes
  std::size_t bytes_ = 0;
  std::vector<std::vector<Found>> found_;  // per part, in order
  std::size_t part_ = 0;                   // the walk's place in found_
  std::size_t next_ = 0;
  std::size_t taken_ahead_ = 0;
};

template <class Read>
void PairFinder::find_with(std::size_t part, Read&& read) {
  std::vector<Found>& out = places(part);
  const auto state_budget = static_cast<std::uint16_t>(budget_ - 1);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const std::size_t cap = cap_of(part, i);
    const std::optional<std::size_t> took = read(i, rest_.subspan(out[i].start, cap - out[i].start), state_budget);
    if (took && *took > 0 && *took <= cap - out[i].start) out[i].end = out[i].start + *took;
  }
}

}  // namespace kestrune::bank::persist
