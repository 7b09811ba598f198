/*
 * Stores groups and manages the slot array for the header's find_or_add, which probes first, then
 * calls add, and calls grow once more than half the slots are filled. That leaves empty slots at
 * all times, which is what ends a probe.
 */
#include "bank/group/group_table.h"

#include <algorithm>
#include <bit>
#include <climits>

#include "core/kernels/basics.h"

namespace kestrune::bank::group {

void GroupTable::clear() {
  first_rows_.clear();
  hashes_.clear();
  size_slots(slots_, 64);
  filled_ = 0;
}

std::size_t GroupTable::add(std::uint64_t row, std::uint64_t h) {
  // A slot holds a group + 1 in 32 bits.
  if (first_rows_.size() >= UINT32_MAX - 1) core::invariant_breach("more than 4,294,967,294 groups in one chunk");
  first_rows_.push_back(row);
  hashes_.push_back(h);
  return first_rows_.size() - 1;
}

void GroupTable::size_slots(std::vector<Slot>& slots, std::size_t cap) {
  slots.assign(cap, Slot{});
  // `cap` must be a power of two, at least 2: 64 gives mask 63 and shift 58, so a hash's top six
  // bits pick the slot.
  mask_ = cap - 1;
  shift_ = 64 - static_cast<unsigned>(std::countr_zero(cap));
}

void GroupTable::grow() {
  size_slots(spare_, slots_.size() * 2);
  for (const Slot& s : slots_) {
    if (s.group == 0) continue;
    // size_slots has already set the mask and shift for the doubled table, so home() gives the new
    // place; groups are distinct, so no values are compared.
    std::size_t i = home(hashes_[s.group - 1]);
    while (spare_[i].group != 0) i = (i + 1) & mask_;
    spare_[i] = s;
  }
  slots_.swap(spare_);
}

std::size_t GroupTable::longest_run() const {
  std::size_t longest = 0, run = 0;
  // A run may wrap past the last slot into the first.
  for (std::size_t k = 0; k < 2 * slots_.size(); ++k) {
    run = slots_[k & mask_].group != 0 ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  return std::min(longest, slots_.size());
}

std::size_t GroupTable::held_bytes() const {
  return (slots_.capacity() + spare_.capacity()) * sizeof(Slot) +
         (first_rows_.capacity() + hashes_.capacity()) * sizeof(std::uint64_t);
}

}  // namespace kestrune::bank::group
