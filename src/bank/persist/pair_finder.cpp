#include "bank/persist/pair_finder.h"

#include <algorithm>
#include <cstring>

#include "bank/tuning.h"

namespace kestrune::bank::persist {

namespace {

// The bytes of a map's head at `m`: 1, 3 or 5; 0 when `m` heads no map.
std::size_t map_head_bytes(std::uint8_t m) {
  if (m >= 0x80 && m <= 0x8f) return 1;
  if (m == 0xde) return 3;
  if (m == 0xdf) return 5;
  return 0;
}

}  // namespace

PairFinder::PairFinder(codec::MsgpackReader& r, codec::MsgpackReader::Cursor& c, pool::Pool& workers)
    : r_(r), c_(c), workers_(workers), rest_(r.rest_from_next()), budget_(r.budget()) {
  // A pair's array and its state's map each spend a level of the budget.
  if (workers.thread_count() <= 1 || !r.slot_empty() || budget_ < 3 || c.head.count == c.done) return;
  const std::optional<std::size_t> state = after_key(0);
  if (!state || *state >= rest_.size()) return;
  const std::size_t head = map_head_bytes(rest_[*state]);
  const std::size_t key = *state + head;
  if (head == 0 || key >= rest_.size() || (rest_[key] & 0xe0) != 0xa0) return;
  const std::size_t key_bytes = std::size_t{1} + (rest_[key] & 0x1f);
  if (rest_.size() - key < key_bytes) return;
  needle_ = rest_.subspan(*state, head + key_bytes);
  in_parallel_ = true;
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
    found_.clear();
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
  // The mean with a quarter to spare, within the input and the cap.
  const std::size_t left = rest_.size() - from_;
  const std::size_t per = mean + mean / 4 + 1;
  const std::size_t window = std::min({left, kFindWindowCap, want_ > kFindWindowCap / per ? kFindWindowCap : want_ * per});
  to_ = from_ + window;
  // A part holds a few states at least, so that a state rarely passes the
  // part after its own.
  const std::size_t least = std::max(kFindBytesPerPart, kFindStatesPerPart * per);
  const std::size_t parts = std::max<std::size_t>(
      1, std::min<std::size_t>(workers_.thread_count() * kFindPartsPerThread, window / least + 1));
  part_bytes_ = (window + parts - 1) / parts;
  found_.resize(parts);
  return parts;
}

std::vector<PairFinder::Found>& PairFinder::places(std::size_t part) {
  std::vector<Found>& out = found_[part];
  out.clear();
  const std::size_t a = from_ + part * part_bytes_;
  const std::size_t b = std::min(to_, a + part_bytes_);
  if (a >= b) return out;
  // No more places than one in kFindBytesPerPlace bytes: a part stuffed with
  // them holds no more than its bytes' worth, and the pairs past the last
  // are skipped by the walk.
  const std::size_t most = (b - a) / kFindBytesPerPlace + 1;
  const std::uint8_t* const base = rest_.data();
  const std::size_t n = needle_.size();
  for (std::size_t s = a; s < b && out.size() < most;) {
    const void* hit = std::memchr(base + s, needle_[0], b - s);
    if (hit == nullptr) break;
    s = static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - base);
    if (rest_.size() - s >= n && std::memcmp(base + s + 1, needle_.data() + 1, n - 1) == 0) out.push_back(Found{s});
    ++s;
  }
  return out;
}

std::size_t PairFinder::cap_of(std::size_t part, std::size_t i) const {
  // A state's read stops at the next place found, which a sound state never
  // passes; the last place's, within the part after this one.
  const std::vector<Found>& out = found_[part];
  if (i + 1 < out.size()) return out[i + 1].start;
  const std::size_t b = std::min(to_, from_ + part * part_bytes_ + part_bytes_);
  return std::min(to_, b + part_bytes_);
}

void PairFinder::find(std::size_t part) {
  find_with(part, [](std::size_t, std::span<const std::uint8_t> bytes,
                     std::uint16_t budget) -> std::optional<std::size_t> {
    try {
      codec::MsgpackReader state(bytes, budget);
      state.skip_value();
      return bytes.size() - state.bytes_left();
    } catch (const codec::ReadError&) {
      // Not a state, or one that passes the cap: the walk skips it.
      return std::nullopt;
    }
  });
}

const PairFinder::Found* PairFinder::found_at(std::size_t start) {
  while (part_ < found_.size()) {
    const std::vector<Found>& f = found_[part_];
    if (next_ >= f.size()) {
      ++part_;
      next_ = 0;
    } else if (f[next_].start < start) {
      ++next_;
    } else {
      return f[next_].start == start && f[next_].end != kNone ? &f[next_] : nullptr;
    }
  }
  return nullptr;
}

void PairFinder::walk(Pairs& out) {
  out.clear();
  part_ = 0;
  next_ = 0;
  const std::size_t first = here();
  while (c_.done < c_.head.count) {
    const std::size_t at = here();
    const std::optional<std::size_t> state = after_key(at);
    const Found* found = state ? found_at(*state) : nullptr;
    if (found == nullptr) {
      // Past the pairs planned, only what was found is taken: the rest is
      // the next window's.
      if (out.size() >= want_) break;
      r_.next_item(c_);
      out.push_back(Pair{r_.take_raw_value()});
      continue;
    }
    r_.next_item(c_);
    r_.pass_over(found->end - at);
    out.push_back(Pair{rest_.subspan(at, found->end - at), *state - at, part_,
                       static_cast<std::size_t>(found - found_[part_].data())});
    ++taken_ahead_;
  }
  pairs_ += out.size();
  bytes_ += here() - first;
}

}  // namespace kestrune::bank::persist
