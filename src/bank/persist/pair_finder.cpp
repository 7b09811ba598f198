#include "bank/persist/pair_finder.h"

#include <algorithm>
#include <cstring>

#include "bank/tuning.h"

namespace kestrune::bank::persist {

namespace {

// The bytes of a short text (a key as a save writes it) at `at`; 0 when
// none stands there whole.
std::size_t short_text_bytes(std::span<const std::uint8_t> in, std::size_t at) {
  if (at >= in.size() || (in[at] & 0xe0) != 0xa0) return 0;
  const std::size_t bytes = std::size_t{1} + (in[at] & 0x1f);
  return in.size() - at >= bytes ? bytes : 0;
}

// The bytes of a map's head at `m`: 1, 3 or 5; 0 when `m` heads no map.
std::size_t map_head_bytes(std::uint8_t m) {
  if (m >= 0x80 && m <= 0x8f) return 1;
  if (m == 0xde) return 3;
  if (m == 0xdf) return 5;
  return 0;
}

}  // namespace

PairFinder::PairFinder(codec::MsgpackReader& r, codec::MsgpackReader::Cursor& c, pool::Pool& workers,
                       std::size_t walked_before)
    : r_(r), c_(c), workers_(workers), rest_(r.rest_from_next()), budget_(r.budget()), before_(walked_before) {
  // A pair's array and its state's map each spend a level of the budget.
  if (workers.thread_count() <= 1 || !r.slot_empty() || budget_ < 3 || c.head.count == c.done) return;
  const std::optional<std::size_t> state = after_key(0);
  if (!state || *state >= rest_.size()) return;
  const std::size_t head = map_head_bytes(rest_[*state]);
  const std::size_t key_bytes = head == 0 ? 0 : short_text_bytes(rest_, *state + head);
  if (key_bytes == 0) return;
  needle_ = rest_.subspan(*state, head + key_bytes);
  // The key after the first value, where the first state has one: a place
  // is also its first value's bytes and then that key. Bytes that hold the
  // head and first key alone (a number's eight bytes can, and so can text)
  // are then mostly no place at all.
  if (head > 1 || rest_[*state] > 0x81) {
    if (const std::optional<std::size_t> end = value_end(*state + needle_.size()))
      if (const std::size_t bytes = short_text_bytes(rest_, *end)) second_ = rest_.subspan(*end, bytes);
  }
  in_parallel_ = true;
}

std::optional<std::size_t> PairFinder::value_end(std::size_t at) const {
  if (at >= rest_.size()) return std::nullopt;
  const std::size_t span = std::min(rest_.size() - at, kFindFirstValueBytes);
  codec::MsgpackReader value(rest_.subspan(at, span), static_cast<std::uint16_t>(budget_ - 2));
  if (!value.try_skip_value()) return std::nullopt;
  return at + (span - value.bytes_left());
}

std::optional<std::size_t> PairFinder::after_key(std::size_t at) const {
  if (at >= rest_.size() || rest_[at] != 0x92) return std::nullopt;
  try {
    codec::MsgpackReader key(rest_.subspan(at + 1), static_cast<std::uint16_t>(budget_ - 1));
    key.skip_value();
    return rest_.size() - key.bytes_left();
  } catch (const codec::ReadError&) {
    return std::nullopt;
  }
}

std::size_t PairFinder::next_place(std::size_t from, std::size_t to) const {
  const std::uint8_t* const base = rest_.data();
  const std::size_t n = needle_.size();
  for (std::size_t s = from; s < to;) {
    const void* hit = std::memchr(base + s, needle_[0], to - s);
    if (hit == nullptr) break;
    s = static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - base);
    if (rest_.size() - s >= n && std::memcmp(base + s + 1, needle_.data() + 1, n - 1) == 0) {
      if (second_.empty()) return s;
      const std::optional<std::size_t> end = value_end(s + n);
      if (end && rest_.size() - *end >= second_.size() &&
          std::memcmp(base + *end, second_.data(), second_.size()) == 0)
        return s;
    }
    ++s;
  }
  return to;
}

PairFinder::Took PairFinder::skip_state(std::span<const std::uint8_t> bytes) const {
  // Where no state begins, only how far the skip went is wanted: no message
  // is made, nor the bytes walked again to make one.
  codec::MsgpackReader state(bytes, static_cast<std::uint16_t>(budget_ - 1));
  const bool whole = state.try_skip_value();
  return Took{bytes.size() - state.bytes_left(), whole};
}

std::size_t PairFinder::batch(std::size_t least) const {
  // A window has room for a quarter more pairs than it is planned for (by
  // the mean), and the walk takes every pair found in it: a fifth fewer than
  // the reads, so that the reads cover its pairs.
  const std::size_t reads = (before_ + pairs_) / kFindReadShare;
  return std::max(least, reads - reads / 5);
}

void PairFinder::take(std::size_t most, Pairs& out) {
  if (!in_parallel_) {
    out.clear();
    while (out.size() < most && r_.next_item(c_)) out.push_back(Pair{r_.take_raw_value()});
    return;
  }
  workers_.for_each_index(plan(most), [&](std::size_t p) { find(p); });
  walk(out);
}

std::size_t PairFinder::plan(std::size_t most) {
  want_ = static_cast<std::size_t>(std::min<std::uint64_t>(most, c_.head.count - c_.done));
  if (want_ == 0) {
    parts_.clear();
    return 0;
  }
  from_ = here();
  std::size_t mean = pairs_ > 0 ? bytes_ / pairs_ : 0;
  if (mean == 0) {
    // The first window: the list's first pair gives the mean, by the plain
    // skip of a copy of the reader.
    codec::MsgpackReader probe = r_;
    probe.skip_value();
    mean = r_.bytes_left() - probe.bytes_left();
  }
  mean_ = mean;
  // The mean with a quarter to spare, within the input and the cap.
  const std::size_t left = rest_.size() - from_;
  const std::size_t per = mean + mean / 4 + 1;
  // A list's first window has no pairs walked to bound what its finds may
  // cost: it is kept small, so that bytes whose places are not the pairs'
  // leave the list to the plain skip before a big window of them is read.
  const std::size_t cap = pairs_ == 0 ? kFindFirstWindowCap : kFindWindowCap;
  const std::size_t window = std::min({left, cap, want_ > cap / per ? cap : want_ * per});
  to_ = from_ + window;
  // A part holds a few states at least, so that a state rarely passes the
  // part after its own.
  const std::size_t least = std::max(kFindBytesPerPart, kFindStatesPerPart * per);
  const std::size_t parts = std::max<std::size_t>(
      1, std::min<std::size_t>(workers_.thread_count() * kFindPartsPerThread, window / least + 1));
  part_bytes_ = (window + parts - 1) / parts;
  // A read from a place in the part may pass its end by a few pairs, for the
  // state that begins in it and ends in the next part; a read that goes on
  // past them has met no state there (keys and numbers may hold a state's
  // beginning and run on for as long as they seem one), and stops.
  overrun_ = std::min(part_bytes_, kFindOverrunPairs * per);
  // As many failed reads as the part holds states by the mean, and a few
  // more for a state that passes into the part from the one before.
  misses_ = part_bytes_ / std::max<std::size_t>(mean, 1) + kFindMissesPerPart;
  // A read that keeps what it made (a load's restored stream) is made where
  // no pair's state may begin as easily as where one does: such reads, over
  // all the parts, are a share of the pairs walked before the window, in
  // this list and those before it (and one more a part at most).
  by_read_ = ((before_ + pairs_) / kFindReadShare + parts - 1) / parts;
  parts_.resize(parts);
  return parts;
}

void PairFinder::find(std::size_t part) {
  auto none = [](std::size_t, std::span<const std::uint8_t>, std::uint16_t, std::span<const std::uint8_t>) {
    return Took{};
  };
  find_in(part, 0, none);
}

const PairFinder::Found* PairFinder::found_at(std::size_t start) {
  while (part_ < parts_.size()) {
    const std::vector<Found>& f = parts_[part_].found;
    if (next_ >= f.size()) {
      ++part_;
      next_ = 0;
    } else if (f[next_].start < start) {
      ++next_;
    } else {
      return f[next_].start == start ? &f[next_] : nullptr;
    }
  }
  return nullptr;
}

void PairFinder::walk(Pairs& out) {
  out.clear();
  part_ = 0;
  next_ = 0;
  const std::size_t first = here();
  for (Part& p : parts_) p.taken = 0;
  while (c_.done < c_.head.count) {
    const std::size_t at = here();
    const std::optional<std::size_t> state = after_key(at);
    const Found* found = state ? found_at(*state) : nullptr;
    if (found == nullptr) {
      // Past the pairs planned or the window, only what was found is taken:
      // the rest is the next window's, found in parallel (one pair at least
      // is taken, so that every walk goes on).
      if (out.size() >= want_ || (at >= to_ && !out.empty())) break;
      r_.next_item(c_);
      out.push_back(Pair{r_.take_raw_value()});
      continue;
    }
    r_.next_item(c_);
    r_.pass_over(found->end - at);
    const std::span<const std::uint8_t> bytes = rest_.subspan(at, found->end - at);
    if (found->slot == kNone) {
      out.push_back(Pair{bytes});
    } else {
      out.push_back(Pair{bytes, *state - at, part_, found->slot});
    }
    ++parts_[part_].taken;
    ++taken_ahead_;
  }
  pairs_ += out.size();
  bytes_ += here() - first;
  // Reads that outnumber the pairs they gave, in the parts the walk passed
  // whole: the bytes hold a state's beginning where no state begins (a key
  // or a number may). The rest of the list is then skipped pair by pair,
  // which costs what the pairs cost.
  std::size_t passed = 0;
  std::size_t reads = 0;
  std::size_t taken = 0;
  for (std::size_t p = 0; p < parts_.size(); ++p) {
    reads_ += parts_[p].reads;
    if (from_ + (p + 1) * part_bytes_ > here()) continue;
    ++passed;
    reads += parts_[p].reads;
    taken += parts_[p].taken;
  }
  if (reads - taken > taken / kFindMissShare + kFindMissesPerPart * passed) in_parallel_ = false;
}

}  // namespace kestrune::bank::persist
