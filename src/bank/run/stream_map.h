#pragma once
// A spec's streams by group key. An open-addressing index (linear probing)
// of 16-byte slots, each a key's hash and its entry, finds a stream with one
// or two probes of one cache line, then one key comparison; a run that
// carries each group's hash from the split hashes no key again. Entries live
// on the heap one by one, so a stream keeps its address while the index
// grows (a run's tasks hold pointers to streams). A text key's hash is keyed
// by the process's secret (core/kernels/keyed_hash.h), so keys chosen from
// outside cannot be made to share it, and each map places hashes by a random
// seed of its own on top, so no two maps lay the same keys out alike. A walk goes in slot
// order, which follows the seed, the hashes and the history of the map:
// whoever shows streams in an order sorts them.
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "bank/group/group_key.h"
#include "bank/stream/stream.h"
#include "core/kernels/keyed_hash.h"

namespace kestrune::bank::run {

class StreamMap {
 public:
  using value_type = std::pair<const group::GroupKey, stream::Stream>;

 private:
  struct Slot {
    std::uint64_t hash = 0;
    value_type* entry = nullptr;  // none: an empty slot
  };

 public:
  template <bool Const>
  class Iter {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = StreamMap::value_type;
    using difference_type = std::ptrdiff_t;
    using reference = std::conditional_t<Const, const value_type&, value_type&>;
    using pointer = std::conditional_t<Const, const value_type*, value_type*>;

    Iter() = default;
    reference operator*() const { return *at_->entry; }
    pointer operator->() const { return at_->entry; }
    Iter& operator++() {
      ++at_;
      skip();
      return *this;
    }
    Iter operator++(int) {
      Iter old = *this;
      ++*this;
      return old;
    }
    bool operator==(const Iter& o) const { return at_ == o.at_; }
    // An iterator is a const_iterator too (a template, so never the copy
    // constructor).
    template <bool C>
      requires(Const && !C)
    Iter(const Iter<C>& o) : at_(o.at_), end_(o.end_) {}

   private:
    friend class StreamMap;
    template <bool>
    friend class Iter;
    Iter(const Slot* at, const Slot* end) : at_(at), end_(end) { skip(); }
    void skip() {
      while (at_ != end_ && at_->entry == nullptr) ++at_;
    }
    const Slot* at_ = nullptr;
    const Slot* end_ = nullptr;
  };
  using iterator = Iter<false>;
  using const_iterator = Iter<true>;

  StreamMap() = default;
  StreamMap(StreamMap&& o) noexcept;
  StreamMap& operator=(StreamMap&& o) noexcept;
  StreamMap(const StreamMap&) = delete;
  StreamMap& operator=(const StreamMap&) = delete;
  ~StreamMap();

  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }

  iterator begin() { return iterator(slots_.data(), slots_.data() + slots_.size()); }
  iterator end() { return iterator(slots_.data() + slots_.size(), slots_.data() + slots_.size()); }
  const_iterator begin() const { return const_iterator(slots_.data(), slots_.data() + slots_.size()); }
  const_iterator end() const { return const_iterator(slots_.data() + slots_.size(), slots_.data() + slots_.size()); }

  iterator find(const group::GroupKey& key);
  const_iterator find(const group::GroupKey& key) const;
  // The stream of `key`, or none; `hash` is the key's GroupKeyHash.
  stream::Stream* find(const group::GroupKey& key, std::uint64_t hash) { return entry_of(key, hash); }
  const stream::Stream* find(const group::GroupKey& key, std::uint64_t hash) const { return entry_of(key, hash); }
  // The streams of many keys at once: out[k] for keys[k], whose
  // GroupKeyHash is hashes[k], or none. Each key's slot, and then its
  // entry, is fetched several keys ahead, so the cache misses of a large map
  // overlap instead of coming one after another.
  void find_all(std::span<const group::GroupKey> keys, std::span<const std::uint64_t> hashes,
                std::span<stream::Stream*> out) {
    find_each(keys, hashes, out.data());
  }
  void find_all(std::span<const group::GroupKey> keys, std::span<const std::uint64_t> hashes,
                std::span<const stream::Stream*> out) const {
    find_each(keys, hashes, out.data());
  }
  bool contains(const group::GroupKey& key) const { return find(key) != end(); }
  // Throws std::out_of_range when the key has no stream.
  stream::Stream& at(const group::GroupKey& key);
  const stream::Stream& at(const group::GroupKey& key) const;

  // The entry of the key, put in when it has none (the bool: whether it was).
  std::pair<iterator, bool> emplace(group::GroupKey key, stream::Stream stream);
  // The same, `hash` being the key's GroupKeyHash.
  std::pair<iterator, bool> emplace(group::GroupKey key, std::uint64_t hash, stream::Stream stream);
  // The stream put in, or put in place of the key's stream.
  std::pair<iterator, bool> insert_or_assign(group::GroupKey key, stream::Stream stream);

  // An entry made away from the map, with its key's GroupKeyHash: a load's
  // workers make them in parallel, so that putting them in is all that waits
  // on the map.
  struct Made {
    std::uint64_t hash = 0;
    std::unique_ptr<value_type> entry;
  };
  static Made make_entry(group::GroupKey key, stream::Stream stream);
  // Each entry put in, in order, as insert_or_assign puts its key and stream
  // (a key already in keeps its entry, which takes the new stream); `made`
  // is left empty.
  void insert_or_assign_all(std::vector<Made>& made);

  // Removes the key's entry: 1, or 0 when there was none.
  std::size_t erase(const group::GroupKey& key);
  // The key's entry taken out of the map, or none.
  std::unique_ptr<value_type> extract(const group::GroupKey& key);
  // Every entry taken out, in address order (the order to free them in);
  // the map is left empty.
  std::vector<std::unique_ptr<value_type>> take_all();

  // Room for `n` streams without growing the index.
  void reserve(std::size_t n);

  // The most slots one run of filled slots spans: what the longest lookup
  // may probe.
  std::size_t longest_run() const;

 private:
  stream::Stream* entry_of(const group::GroupKey& key, std::uint64_t hash) const;
  template <class StreamPtr>
  void find_each(std::span<const group::GroupKey> keys, std::span<const std::uint64_t> hashes, StreamPtr* out) const;
  // The slot of the key, or the empty slot where it would go.
  std::size_t slot_of(const group::GroupKey& key, std::uint64_t hash) const;
  // The key's slot (true), or the empty slot an entry of it goes in once the
  // index has room for one more (false): every put grows the index so.
  std::pair<std::size_t, bool> place_of(const group::GroupKey& key, std::uint64_t hash);
  std::size_t home(std::uint64_t hash, unsigned shift) const {
    return static_cast<std::size_t>(core::seeded(hash, seed_) >> shift);
  }
  void delete_entries() noexcept;
  void rehash(std::size_t slots);
  void erase_slot(std::size_t i);
  iterator iter_at(std::size_t i) const {
    return iterator(slots_.data() + i, slots_.data() + slots_.size());
  }

  std::vector<Slot> slots_;  // a power of two, at most 3/4 full; none before the first stream
  std::size_t count_ = 0;
  unsigned shift_ = 64;
  std::uint64_t seed_ = core::new_table_seed();
};

}  // namespace kestrune::bank::run
