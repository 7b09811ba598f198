#include "bank/group/group_split.h"

#include <mutex>

#include "bank/group/split_blocks.h"
#include "bank/tuning.h"
#include "core/kernels/basics.h"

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

Status split_groups(GroupSplit& out, const input::ChunkColumns& cols, const spec::Spec& spec, pool::Pool& pool) {
  if (!spec.group) {
    fill_ungrouped(out, cols.height);
    return {};
  }
  KS_ASSIGN(const input::ColumnReading* const found, input::find_key_column(cols, spec, "group", *spec.group));
  const input::ColumnReading& reading = *found;
  // Blocks pay off only on several threads: on one, their merge looks every
  // key up a second time.
  const std::size_t block_rows = pool.thread_count() > 1 ? kSplitBlockRows : SIZE_MAX;
  if (const auto* t = std::get_if<input::TextReading>(&reading.value)) {
    detail::split_keys_into<std::string_view, detail::TextViewHash>(
        out, t->size(), [t](std::size_t p) { return t->text(p); }, std::span<const std::uint8_t>(t->valid),
        [](GroupKey& key, std::string_view v) { key.set_text(v); }, pool, block_rows);
    return {};
  }
  switch (reading.kind()) {
    case input::ColumnReading::Kind::IntKey: {
      const auto& k = std::get<input::IntKeyReading>(reading.value);
      detail::split_keys_into<__int128, detail::WideKeyHash>(
          out, k.values.size(), [&k](std::size_t p) { return k.values[p]; }, k.valid,
          [](GroupKey& key, __int128 v) {
            KeyDigits buf;
            key.set_text(int_key_text(v, buf));
          },
          pool, block_rows);
      return {};
    }
    case input::ColumnReading::Kind::UIntKey: {
      const auto& k = std::get<input::UIntKeyReading>(reading.value);
      detail::split_keys_into<unsigned __int128, detail::WideKeyHash>(
          out, k.values.size(), [&k](std::size_t p) { return k.values[p]; }, k.valid,
          [](GroupKey& key, unsigned __int128 v) {
            KeyDigits buf;
            key.set_text(uint_key_text(v, buf));
          },
          pool, block_rows);
      return {};
    }
    default:
      core::invariant_breach("a group key is never read as a number or a clock");
  }
}

Status split_all_groups(std::vector<GroupSplit>& out, const input::ChunkColumns& cols,
                        spec::SpecList specs, pool::Pool& pool) {
  out.resize(specs.size());
  pool::FailureSlot<Error> failed;
  pool.for_each_index(specs.size(), [&](std::size_t i) {
    if (failed.stopped()) return;
    if (Status st = split_groups(out[i], cols, specs[i], pool); !st.ok()) failed.record(std::move(st).error());
  });
  if (auto e = failed.take()) return std::move(*e);
  return {};
}

}  // namespace kestrune::bank::group
