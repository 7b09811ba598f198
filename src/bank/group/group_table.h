#pragma once
// The groups of one split by key value: each group's first row and hash in
// group order, and an open-addressing table from a value to its group. A
// lookup is a hash, a mask and mostly one probe of an 8-byte slot (the group
// and 32 bits of the hash), where a node map divides and chases pointers; a
// group's value is read (at its first row) only when those bits match. The
// null group, if any, is a group the table never looks up. Filled again, it
// keeps its storage.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/kernels/keyed_hash.h"

namespace kestrune::bank::group {

class GroupTable {
 public:
  GroupTable() { clear(); }

  // Forgets every group. Small again (most chunks have few keys); it doubles
  // past half full.
  void clear();

  std::size_t size() const { return first_rows_.size(); }
  std::uint64_t first_row(std::size_t g) const { return first_rows_[g]; }
  std::uint64_t hash(std::size_t g) const { return hashes_[g]; }
  std::span<const std::uint64_t> first_rows() const { return first_rows_; }
  std::span<const std::uint64_t> hashes() const { return hashes_; }

  // The group of value `v`, whose hash is `h`, seen at chunk row `row`: a new
  // group numbered size() when no group has it. `value_at(p)` gives row p's
  // value.
  template <class Value, class ValueAt>
  std::size_t find_or_add(const Value& v, std::uint64_t h, std::uint64_t row, ValueAt& value_at, bool& fresh) {
    const std::uint64_t mixed = core::seeded(h, seed_);
    const auto tag = static_cast<std::uint32_t>(mixed);
    std::size_t i = static_cast<std::size_t>(mixed >> shift_);
    for (;; i = (i + 1) & mask_) {
      const Slot s = slots_[i];
      if (s.group == 0) break;
      if (s.tag == tag && value_at(first_rows_[s.group - 1]) == v) {
        fresh = false;
        return s.group - 1;
      }
    }
    fresh = true;
    const std::size_t g = add(row, h);
    slots_[i] = Slot{static_cast<std::uint32_t>(g + 1), tag};
    if (++filled_ * 2 > slots_.size()) grow();
    return g;
  }
  // A new group the table does not look up (the null group), first seen at
  // chunk row `row`.
  std::size_t add_null(std::uint64_t row) { return add(row, 0); }

  // The bytes its storage holds.
  std::size_t held_bytes() const;
  // The most slots one run of filled slots spans: what the longest lookup
  // may probe.
  std::size_t longest_run() const;

 private:
  struct Slot {
    std::uint32_t group = 0;  // the group + 1; 0: empty
    std::uint32_t tag = 0;
  };

  // A hash's place: the high bits of the seeded hash, so that neither an
  // integer key's small steps nor keys chosen to share bits crowd one place.
  std::size_t home(std::uint64_t h) const { return static_cast<std::size_t>(core::seeded(h, seed_) >> shift_); }
  std::size_t add(std::uint64_t row, std::uint64_t h);
  void size_slots(std::vector<Slot>& slots, std::size_t cap);
  void grow();

  std::vector<Slot> slots_;
  std::vector<Slot> spare_;  // the storage grow() fills next
  std::vector<std::uint64_t> first_rows_;
  std::vector<std::uint64_t> hashes_;
  std::size_t mask_ = 0;
  unsigned shift_ = 64;
  std::size_t filled_ = 0;
  std::uint64_t seed_ = core::process_seed();
};

}  // namespace kestrune::bank::group
