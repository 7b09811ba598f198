#include "bank/group/kept_splits.h"

#include <mutex>
#include <new>
#include <utility>

#include "bank/tuning.h"

namespace kestrune::bank::group {

namespace {

// The splits runs kept, for the whole process: a process may hold a bank
// per symbol or partition, so a bound per bank would be none at all. Each
// set is one run's splits, newest last. The lock is only ever tried: a run
// that finds it taken makes or frees its splits itself, and a child forked
// while another thread held it never waits for a thread it does not have.
struct KeptSplits {
  std::mutex mu;
  std::vector<std::vector<GroupSplit>> sets;
  std::vector<std::size_t> bytes;  // per set
  std::size_t held = 0;
};

KeptSplits& kept_splits() {
  // Never destroyed: pool threads may still give splits back at exit.
  static KeptSplits* const kept = new KeptSplits;
  return *kept;
}

}  // namespace

void make_kept_splits() { (void)kept_splits(); }

std::vector<GroupSplit> take_splits(std::size_t n) {
  std::vector<GroupSplit> out;
  KeptSplits& k = kept_splits();
  {
    std::unique_lock<std::mutex> lock(k.mu, std::try_to_lock);
    if (lock.owns_lock() && !k.sets.empty()) {
      out = std::move(k.sets.back());
      k.sets.pop_back();
      k.held -= k.bytes.back();
      k.bytes.pop_back();
    }
  }
  out.resize(n);
  return out;
}

void keep_splits(std::vector<GroupSplit> splits) {
  std::size_t bytes = splits.capacity() * sizeof(GroupSplit);
  for (const GroupSplit& s : splits) bytes += s.held_bytes();
  if (bytes > kKeptSplitBytes) return;
  // Sets given up are freed after the lock is let go.
  std::vector<std::vector<GroupSplit>> gone;
  KeptSplits& k = kept_splits();
  std::unique_lock<std::mutex> lock(k.mu, std::try_to_lock);
  if (!lock.owns_lock()) return;
  // Keeping is only a saving: a set there is no room to list is freed
  // instead, and the lists are grown before any of them changes, so that
  // they always agree.
  try {
    gone.reserve(k.sets.size());
    k.sets.reserve(k.sets.size() + 1);
    k.bytes.reserve(k.bytes.size() + 1);
  } catch (const std::bad_alloc&) {
    return;
  }
  std::size_t drop = 0;
  while (k.held + bytes > kKeptSplitBytes) {
    k.held -= k.bytes[drop];
    gone.push_back(std::move(k.sets[drop]));
    ++drop;
  }
  k.sets.erase(k.sets.begin(), k.sets.begin() + static_cast<std::ptrdiff_t>(drop));
  k.bytes.erase(k.bytes.begin(), k.bytes.begin() + static_cast<std::ptrdiff_t>(drop));
  k.sets.push_back(std::move(splits));
  k.bytes.push_back(bytes);
  k.held += bytes;
  lock.unlock();
}

void keep_splits(SpecSplits splits) { keep_splits(std::move(splits.made)); }

}  // namespace kestrune::bank::group
