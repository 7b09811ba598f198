#include "bank/run/stream_map.h"

#include <algorithm>
#include <bit>
#include <functional>
#include <new>
#include <stdexcept>

#include "bank/group/group_key_hash.h"
#include "bank/tuning.h"
#include "core/kernels/basics.h"

namespace kestrune::bank::run {

namespace {

std::uint64_t hash_of(const group::GroupKey& key) { return static_cast<std::uint64_t>(group::GroupKeyHash{}(key)); }

// A hash handed in must be the key's own: a wrong one finds nothing, or files
// a stream where no lookup finds it.
void check_hash([[maybe_unused]] const group::GroupKey& key, [[maybe_unused]] std::uint64_t hash) {
#ifndef NDEBUG
  if (hash != hash_of(key)) core::invariant_breach("a stream looked up with a hash that is not its key's");
#endif
}

}  // namespace

// The slots go with their seed; the emptied map keeps its own, which no slot
// follows any more.
StreamMap::StreamMap(StreamMap&& o) noexcept
    : slots_(std::exchange(o.slots_, {})),
      count_(std::exchange(o.count_, 0)),
      shift_(std::exchange(o.shift_, 64)),
      seed_(o.seed_) {}

StreamMap& StreamMap::operator=(StreamMap&& o) noexcept {
  if (this != &o) {
    delete_entries();
    slots_ = std::exchange(o.slots_, {});
    count_ = std::exchange(o.count_, 0);
    shift_ = std::exchange(o.shift_, 64);
    seed_ = o.seed_;
  }
  return *this;
}

StreamMap::~StreamMap() { delete_entries(); }

namespace {

// Entries freed in address order free each stream's memory beside the last
// one's; in slot order, which follows the hashes, the allocator's every step
// is a cache miss, and a million streams take twice as long to free.
template <class P>
void sort_by_address(std::vector<P>& entries) {
  std::sort(entries.begin(), entries.end(),
            [](const P& a, const P& b) { return std::less<const void*>()(&*a, &*b); });
}

}  // namespace

void StreamMap::delete_entries() noexcept {
  std::vector<value_type*> all;
  try {
    all.reserve(count_);
  } catch (const std::bad_alloc&) {
    // No room to sort: freed in slot order.
    for (const Slot& s : slots_) delete s.entry;
    return;
  }
  for (const Slot& s : slots_)
    if (s.entry != nullptr) all.push_back(s.entry);
  sort_by_address(all);
  for (value_type* e : all) delete e;
}

std::size_t StreamMap::slot_of(const group::GroupKey& key, std::uint64_t hash) const {
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = home(hash, shift_);; i = (i + 1) & mask) {
    const Slot& s = slots_[i];
    if (s.entry == nullptr || (s.hash == hash && s.entry->first == key)) return i;
  }
}

stream::Stream* StreamMap::entry_of(const group::GroupKey& key, std::uint64_t hash) const {
  check_hash(key, hash);
  if (count_ == 0) return nullptr;
  value_type* e = slots_[slot_of(key, hash)].entry;
  return e == nullptr ? nullptr : &e->second;
}

template <class StreamPtr>
void StreamMap::find_each(std::span<const group::GroupKey> keys, std::span<const std::uint64_t> hashes,
                          StreamPtr* out) const {
  const std::size_t n = keys.size();
  if (count_ == 0) {
    std::fill(out, out + n, nullptr);
    return;
  }
  // Key k's slot is fetched 2 x kLookupFetchAhead keys before its lookup;
  // kLookupFetchAhead keys before it, its slot is read and the entry whose
  // hash matches fetched.
  const std::size_t mask = slots_.size() - 1;
  const auto fetch_slot = [&](std::size_t k) { __builtin_prefetch(&slots_[home(hashes[k], shift_)]); };
  const auto fetch_entry = [&](std::size_t k) {
    for (std::size_t i = home(hashes[k], shift_); slots_[i].entry != nullptr; i = (i + 1) & mask)
      if (slots_[i].hash == hashes[k]) {
        // The key may straddle two cache lines.
        const char* const key = reinterpret_cast<const char*>(&slots_[i].entry->first);
        __builtin_prefetch(key);
        __builtin_prefetch(key + sizeof(group::GroupKey) - 1);
        return;
      }
  };
  for (std::size_t k = 0; k < std::min(n, 2 * kLookupFetchAhead); ++k) fetch_slot(k);
  for (std::size_t k = 0; k < std::min(n, kLookupFetchAhead); ++k) fetch_entry(k);
  for (std::size_t k = 0; k < n; ++k) {
    if (k + 2 * kLookupFetchAhead < n) fetch_slot(k + 2 * kLookupFetchAhead);
    if (k + kLookupFetchAhead < n) fetch_entry(k + kLookupFetchAhead);
    out[k] = entry_of(keys[k], hashes[k]);
  }
}

template void StreamMap::find_each(std::span<const group::GroupKey>, std::span<const std::uint64_t>,
                                   stream::Stream**) const;
template void StreamMap::find_each(std::span<const group::GroupKey>, std::span<const std::uint64_t>,
                                   const stream::Stream**) const;

StreamMap::iterator StreamMap::find(const group::GroupKey& key) {
  if (count_ == 0) return end();
  const std::size_t i = slot_of(key, hash_of(key));
  return slots_[i].entry == nullptr ? end() : iter_at(i);
}

StreamMap::const_iterator StreamMap::find(const group::GroupKey& key) const {
  return const_cast<StreamMap*>(this)->find(key);
}

stream::Stream& StreamMap::at(const group::GroupKey& key) {
  const iterator it = find(key);
  if (it == end()) throw std::out_of_range("no stream has this group key");
  return it->second;
}

const stream::Stream& StreamMap::at(const group::GroupKey& key) const { return const_cast<StreamMap*>(this)->at(key); }

std::pair<StreamMap::iterator, bool> StreamMap::emplace(group::GroupKey key, stream::Stream stream) {
  const std::uint64_t hash = hash_of(key);
  return emplace(std::move(key), hash, std::move(stream));
}

std::pair<std::size_t, bool> StreamMap::place_of(const group::GroupKey& key, std::uint64_t hash) {
  check_hash(key, hash);
  if (slots_.empty()) rehash(kStreamIndexFirstSlots);
  std::size_t i = slot_of(key, hash);
  if (slots_[i].entry != nullptr) return {i, true};
  if ((count_ + 1) * 4 > slots_.size() * 3) {
    rehash(slots_.size() * 2);
    i = slot_of(key, hash);
  }
  return {i, false};
}

std::pair<StreamMap::iterator, bool> StreamMap::emplace(group::GroupKey key, std::uint64_t hash,
                                                        stream::Stream stream) {
  const auto [i, found] = place_of(key, hash);
  if (found) return {iter_at(i), false};
  slots_[i] = Slot{hash, new value_type(std::move(key), std::move(stream))};
  ++count_;
  return {iter_at(i), true};
}

std::pair<StreamMap::iterator, bool> StreamMap::insert_or_assign(group::GroupKey key, stream::Stream stream) {
  const std::uint64_t hash = hash_of(key);
  const auto [i, found] = place_of(key, hash);
  if (found) {
    slots_[i].entry->second = std::move(stream);
    return {iter_at(i), false};
  }
  slots_[i] = Slot{hash, new value_type(std::move(key), std::move(stream))};
  ++count_;
  return {iter_at(i), true};
}

StreamMap::Made StreamMap::make_entry(group::GroupKey key, stream::Stream stream) {
  const std::uint64_t hash = hash_of(key);
  return Made{hash, std::make_unique<value_type>(std::move(key), std::move(stream))};
}

void StreamMap::insert_or_assign_all(std::vector<Made>& made) {
  // Each entry's home slot is fetched this many entries before it is put in,
  // so the cache misses of a large index overlap.
  constexpr std::size_t kAhead = 8;
  for (std::size_t k = 0; k < made.size(); ++k) {
    if (k + kAhead < made.size() && !slots_.empty())
      __builtin_prefetch(&slots_[home(made[k + kAhead].hash, shift_)]);
    Made& m = made[k];
    const auto [i, found] = place_of(m.entry->first, m.hash);
    if (found) {
      slots_[i].entry->second = std::move(m.entry->second);
      continue;
    }
    slots_[i] = Slot{m.hash, m.entry.release()};
    ++count_;
  }
  made.clear();
}

void StreamMap::erase_slot(std::size_t i) {
  // Backward shift: each entry after the gap whose probe passed through it
  // moves into it, so no lookup meets a hole before its key.
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t j = (i + 1) & mask; slots_[j].entry != nullptr; j = (j + 1) & mask) {
    const std::size_t k = home(slots_[j].hash, shift_);
    const bool stays = i <= j ? (i < k && k <= j) : (i < k || k <= j);
    if (stays) continue;
    slots_[i] = slots_[j];
    i = j;
  }
  slots_[i] = Slot{};
  --count_;
}

std::size_t StreamMap::erase(const group::GroupKey& key) { return extract(key) ? 1 : 0; }

std::unique_ptr<StreamMap::value_type> StreamMap::extract(const group::GroupKey& key) {
  if (count_ == 0) return nullptr;
  const std::size_t i = slot_of(key, hash_of(key));
  std::unique_ptr<value_type> out(slots_[i].entry);
  if (out) erase_slot(i);
  return out;
}

std::vector<std::unique_ptr<StreamMap::value_type>> StreamMap::take_all() {
  std::vector<std::unique_ptr<value_type>> out;
  out.reserve(count_);
  for (const Slot& s : slots_)
    if (s.entry != nullptr) out.emplace_back(s.entry);
  sort_by_address(out);
  slots_ = {};
  count_ = 0;
  shift_ = 64;
  return out;
}

std::size_t StreamMap::longest_run() const {
  const std::size_t n = slots_.size();
  std::size_t longest = 0, run = 0;
  // A run may wrap past the last slot into the first.
  for (std::size_t k = 0; k < 2 * n; ++k) {
    run = slots_[k % n].entry != nullptr ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  return std::min(longest, n);
}

void StreamMap::reserve(std::size_t n) {
  std::size_t want = kStreamIndexFirstSlots;
  while (n * 4 > want * 3) want *= 2;
  if (want > slots_.size()) rehash(want);
}

void StreamMap::rehash(std::size_t size) {
  std::vector<Slot> fresh(size);
  const unsigned shift = 64 - static_cast<unsigned>(std::countr_zero(size));
  const std::size_t mask = size - 1;
  for (const Slot& s : slots_) {
    if (s.entry == nullptr) continue;
    std::size_t i = home(s.hash, shift);
    while (fresh[i].entry != nullptr) i = (i + 1) & mask;
    fresh[i] = s;
  }
  slots_ = std::move(fresh);
  shift_ = shift;
}

}  // namespace kestrune::bank::run
