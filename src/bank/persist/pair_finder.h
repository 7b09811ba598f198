#pragma once
// The bytes of each [key, state] pair of a saved list, found a batch at a
// time for a load that restores the pairs in parallel.
//
// A plain skip from one pair to the next is the one part of such a load that
// no two threads can share: with enough threads it is the whole load's wall
// time. So the work of it is done ahead, in parallel. A window of bytes past
// the pairs walked so far is cut in parts. Each part finds its first place
// where a state may begin (its map's head and first key as the list's first
// state has them, then a short value and its second key) and reads a state
// there; from a state's end it goes on to
// the next pair's state, past that pair's key, and so on to the part's end.
// Where a read fails it looks for the next such place past where the read
// stopped. One walk then passes the pairs in order, each key by a skip of its
// own, and takes the state's end from the read made where the state begins.
// Where none was made there, the walk takes the pair by the plain skip.
// Every span is so the one the plain skip finds, and a pair the plain skip
// refuses is refused by it.
//
// What the finds cost follows the pairs, whatever the bytes hold: keys and
// numbers may hold a state's beginning anywhere, as often as the bytes allow.
// A part's failed reads are no more than the states it can hold by the mean
// pair; the reads are of bytes no other read of the part takes, and pass the
// part's end by a few mean pairs at most; a failed skip makes no message; a
// caller's read (a load restores the stream there) is made at a share of the
// places that grows with the pairs walked (this list's and those before it),
// the rest are skipped; and a window whose finds were mostly not taken leaves
// the rest of the list to the plain skip. The walk stops at its window's end,
// so that no pair past it is skipped on one thread while the others wait;
// windows grow with the pairs walked, to as many as may be read ahead.
#include <algorithm>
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
  // A pair's bytes and, when its state was read ahead by the caller's read
  // (key_end > 0), where its key ends in them and which slot of which part
  // that read kept.
  struct Pair {
    std::span<const std::uint8_t> bytes;
    std::size_t key_end = 0;
    std::size_t part = 0;
    std::size_t slot = 0;
  };
  using Pairs = std::vector<Pair>;

  // What a read at a place took: a state's bytes, or how far it went before
  // it failed.
  struct Took {
    std::size_t bytes = 0;
    bool state = false;
  };

  // `r` stands before the next pair of the list `c` opened (an array);
  // `walked_before` pairs of other lists were taken before it.
  PairFinder(codec::MsgpackReader& r, codec::MsgpackReader::Cursor& c, pool::Pool& workers,
             std::size_t walked_before = 0);

  // Whether the pairs are found in parallel; else take() skips them one by
  // one. It turns false for the rest of the list after a window whose finds
  // were mostly not the pairs'.
  bool in_parallel() const { return in_parallel_; }

  // Pairs for the next window: `least`, or as many as may be read ahead in
  // it once enough pairs were walked (a share of them), so that a long list
  // is walked in few windows, each read ahead whole.
  std::size_t batch(std::size_t least) const;

  // The next pairs into `out` (replaced), the reader passed over them:
  // plan(), find() of every part on the pool, walk().
  void take(std::size_t most, Pairs& out);

  // The three steps, for a caller that runs the parts' finds beside other
  // work. plan returns how many parts there are to find (none when no pair
  // is left); find(p) may run on any thread, each part once, before walk.
  std::size_t plan(std::size_t most);
  // Each place of the part is skipped from.
  void find(std::size_t part);
  // As find, but up to the part's share the places are read from by
  // `read(slot, bytes, budget, key)` rather than skipped: slots count those
  // reads from 0 in the part, `bytes` run from the place to its cap, the
  // budget is a state's; `key` is the key before the place where the place
  // follows a state the part found (the pair then begins at the byte before
  // it), else empty; it returns a Took. A caller's read keeps what it made
  // of a slot, which walk() names by part and slot.
  template <class Read>
  void find_with(std::size_t part, Read&& read);
  // At least the pairs planned, by the plain skip where their states were
  // not found; beyond them, each next pair whose state was found.
  void walk(Pairs& out);

  // Pairs the walk has taken from the finds so far (the rest by the plain
  // skip), and the reads the finds have made.
  std::size_t taken_ahead() const { return taken_ahead_; }
  // The bytes of states a part's caller's read may take in the window
  // planned, by the mean pair: room its reads may want.
  std::size_t read_bytes() const { return std::min(part_bytes_, by_read_ * mean_); }
  std::size_t reads() const { return reads_; }
  // The caller's reads a part may make in the window planned, at most those
  // of as many states as it may hold by the mean pair, twice over.
  std::size_t reads_per_part() const { return std::min(by_read_, 2 * misses_); }

 private:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  struct Found {
    std::size_t start;  // where the state begins
    std::size_t end;    // and ends
    std::size_t slot;   // the caller's read's slot; kNone: skipped
  };
  // A cache line each: a part's find counts its reads and grows its list
  // at every place, while the threads finding the parts beside it do the
  // same to theirs.
  struct alignas(64) Part {
    std::vector<Found> found;  // in order
    std::size_t reads = 0;     // made, found or failed
    std::size_t taken = 0;     // found and taken by the walk
  };

  // The list's bytes the reader has passed.
  std::size_t here() const { return rest_.size() - r_.bytes_left(); }
  // Where the key of a pair at `at` ends; none when the pair's head is not
  // the one a save writes (a fixed array of two) or the key is refused.
  std::optional<std::size_t> after_key(std::size_t at) const;
  // The first place at or after `from` and before `to` where a state may
  // begin; `to` when there is none.
  std::size_t next_place(std::size_t from, std::size_t to) const;
  // Where the value at `at` ends, when it ends within a few bytes (a state's
  // first value, read no further than that, whatever the bytes hold).
  std::optional<std::size_t> value_end(std::size_t at) const;
  // A state skipped from `bytes`' start.
  Took skip_state(std::span<const std::uint8_t> bytes) const;
  // find_with, the caller's read given `by_read` places at most.
  template <class Read>
  void find_in(std::size_t part, std::size_t by_read, Read& read);
  // The place found at `start`; null where none was.
  const Found* found_at(std::size_t start);

  codec::MsgpackReader& r_;
  codec::MsgpackReader::Cursor& c_;
  pool::Pool& workers_;
  std::span<const std::uint8_t> rest_;  // from the list's next pair to the input's end
  std::uint16_t budget_ = 0;            // the reader's nesting budget at the list's level
  bool in_parallel_ = false;
  std::span<const std::uint8_t> needle_;  // the first state's map head and first key
  std::span<const std::uint8_t> second_;  // its second key, or none

  std::size_t want_ = 0;  // pairs planned
  std::size_t from_ = 0;  // the window planned
  std::size_t to_ = 0;
  std::size_t part_bytes_ = 0;
  std::size_t overrun_ = 0;  // bytes a read may pass its part's end by
  std::size_t misses_ = 0;   // failed reads a part may make
  std::size_t by_read_ = 0;  // places a part may give the caller's read
  std::size_t mean_ = 0;     // the mean pair's bytes, as planned
  std::size_t before_ = 0;   // pairs of other lists walked before this one
  std::size_t pairs_ = 0;    // pairs walked so far, and their bytes
  std::size_t bytes_ = 0;
  std::vector<Part> parts_;
  std::size_t part_ = 0;  // the walk's place in parts_
  std::size_t next_ = 0;
  std::size_t taken_ahead_ = 0;
  std::size_t reads_ = 0;
};

template <class Read>
void PairFinder::find_with(std::size_t part, Read&& read) {
  find_in(part, by_read_, read);
}

template <class Read>
void PairFinder::find_in(std::size_t part, std::size_t by_read, Read& read) {
  Part& p = parts_[part];
  p.found.clear();
  p.reads = 0;
  const std::size_t a = from_ + part * part_bytes_;
  const std::size_t b = std::min(to_, a + part_bytes_);
  if (a >= b) return;
  // A state's read stops a few pairs into the part after this one.
  const std::size_t cap = std::min(to_, b + overrun_);
  const auto state_budget = static_cast<std::uint16_t>(budget_ - 1);
  std::size_t misses = 0;
  std::size_t slots = 0;
  std::span<const std::uint8_t> key;  // before `at`, where a found state's pair led there
  for (std::size_t at = next_place(a, b); at < b;) {
    const std::span<const std::uint8_t> bytes = rest_.subspan(at, cap - at);
    Took took;
    std::size_t slot = kNone;
    if (slots < by_read) {
      slot = slots++;
      took = read(slot, bytes, state_budget, key);
    } else {
      took = skip_state(bytes);
    }
    ++p.reads;
    if (took.state && took.bytes > 0 && took.bytes <= bytes.size()) {
      const std::size_t end = at + took.bytes;
      p.found.push_back(Found{at, end, slot});
      // The next pair's state, past its key: no search where the states
      // follow each other.
      const std::optional<std::size_t> next = after_key(end);
      key = next ? rest_.subspan(end + 1, *next - end - 1) : std::span<const std::uint8_t>();
      at = next ? *next : next_place(end, b);
      continue;
    }
    key = {};
    // The next place is looked for past where the failed read stopped, so
    // that no byte of the part is read twice (a state that begins within
    // those bytes is left to the walk's plain skip).
    if (++misses > misses_) break;
    at = next_place(at + std::max<std::size_t>(1, std::min(took.bytes, bytes.size())), b);
  }
}

}  // namespace kestrune::bank::persist
