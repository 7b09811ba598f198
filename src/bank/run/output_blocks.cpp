#include "bank/run/output_blocks.h"

#include <algorithm>
#include <iterator>
#include <limits>
#include <numeric>
#include <optional>
#include <utility>

#include "bank/tuning.h"
#include "core/kernels/process_state.h"

namespace kestrune::bank::run {

namespace {

template <class V>
std::size_t bytes_of(const V& v) {
  return v.capacity() * sizeof(typename V::value_type);
}

// What a block's coefficient lists hold, from the lists themselves: their
// values and two words per list, doubled for the room their growth leaves.
std::size_t coef_bytes(const std::vector<stream::CoefRows>& cols) {
  std::size_t values = 0, lists = 0;
  for (const stream::CoefRows& c : cols)
    c.for_each([&](std::uint64_t, std::span<const double> list) {
      values += list.size();
      ++lists;
    });
  return cols.capacity() * sizeof(stream::CoefRows) + 2 * (values * sizeof(double) + lists * 2 * sizeof(std::uint64_t));
}

}  // namespace

std::size_t block_bytes(const stream::OutputRows& o) {
  return sizeof(stream::OutputRows) + bytes_of(o.rows) + bytes_of(o.emitted) + bytes_of(o.pred) + bytes_of(o.resid) +
         bytes_of(o.sigma) + bytes_of(o.resid_z) + bytes_of(o.autocorr) + bytes_of(o.metrics) +
         bytes_of(o.conformal) + bytes_of(o.resid_q) + bytes_of(o.drift) + bytes_of(o.n_eff) +
         bytes_of(o.lam_selected) + coef_bytes(o.coef) + bytes_of(o.settled) + bytes_of(o.reason) +
         bytes_of(o.inflation) + coef_bytes(o.support_coef);
}

stream::OutputRows BlockSupply::get(const stream::OutputShape& shape, std::uint64_t rows) {
  const std::size_t i = next_.fetch_add(1, std::memory_order_relaxed);
  if (i >= spares_.size()) return output_state(shape, rows);
  stream::OutputRows block = std::move(spares_[i]);
  refill_output_state(block, shape, rows);
  return block;
}

void BlockSupply::place_spares(std::span<const Request> requests) {
  const std::size_t n = requests.size(), have = spares_.size();
  if (have == 0) {
    spares_.resize(n);
    return;
  }
  // Each request the smallest spare that holds its rows as it is, the
  // requests taken from the fewest rows up: a spare too small for its
  // request is mapped afresh, and the release of its old mapping interrupts
  // every thread of the process, one release at a time. The spares a long
  // run keeps are its last, smallest blocks, and the next run's last blocks
  // are much the same. The spares too small for any request left go to the
  // largest requests none held, to grow; any past those are freed. Which
  // block a request gets changes nothing it holds: the refill writes every
  // column.
  std::vector<std::size_t> by_rows(n), by_room(have);
  std::iota(by_rows.begin(), by_rows.end(), std::size_t{0});
  std::iota(by_room.begin(), by_room.end(), std::size_t{0});
  std::stable_sort(by_rows.begin(), by_rows.end(),
                   [&](std::size_t a, std::size_t b) { return requests[a].rows < requests[b].rows; });
  auto room = [&](std::size_t i) { return static_cast<std::uint64_t>(spares_[i].rows.capacity()); };
  std::stable_sort(by_room.begin(), by_room.end(), [&](std::size_t a, std::size_t b) { return room(a) < room(b); });
  // Every list sized before the first spare moves: running out of memory
  // then leaves the spares where they were.
  std::vector<stream::OutputRows> placed(n);
  std::vector<std::size_t> short_spares, unheld;
  short_spares.reserve(have);
  unheld.reserve(n);
  std::size_t s = 0;
  for (const std::size_t r : by_rows) {
    while (s < have && room(by_room[s]) < requests[r].rows) short_spares.push_back(by_room[s++]);
    if (s < have)
      placed[r] = std::move(spares_[by_room[s++]]);
    else
      unheld.push_back(r);
  }
  // Both lists ascend: the largest short spare to the largest unheld request.
  for (std::size_t k = 0; k < std::min(short_spares.size(), unheld.size()); ++k)
    placed[unheld[unheld.size() - 1 - k]] = std::move(spares_[short_spares[short_spares.size() - 1 - k]]);
  spares_ = std::move(placed);
}

void BlockSupply::prepare(std::span<const Request> requests, pool::Pool& pool) {
  place_spares(requests);
  taken_.assign(requests.size(), 0);
  next_.store(requests.size(), std::memory_order_relaxed);
  // Fresh blocks are only reserved: a task writes its block first, on its
  // own thread, as when it was made there.
  const std::size_t n = requests.size();
  pool::for_each_in_jobs(pool, n, kSizingJobsPerThread, kBlocksPerSizingJob, [&](std::size_t first, std::size_t end) {
    for (std::size_t i = first; i < end; ++i) reserve_output_state(spares_[i], *requests[i].shape, requests[i].rows);
  });
}

std::size_t BlockSupply::prepared_bytes() const {
  std::size_t bytes = 0;
  for (const stream::OutputRows& b : spares_) bytes += block_bytes(b);
  return bytes;
}

stream::OutputRows BlockSupply::Job::get(const stream::OutputShape& shape, std::uint64_t rows) {
  if (at_ >= end_) return output_state(shape, rows);
  supply_->taken_[at_] = 1;
  stream::OutputRows block = std::move(supply_->spares_[at_++]);
  refill_output_state(block, shape, rows);
  return block;
}

std::size_t BlockSupply::gather_untaken() {
  if (taken_.empty()) {
    const std::size_t used = std::min(next_.load(std::memory_order_relaxed), spares_.size());
    std::rotate(spares_.begin(), spares_.begin() + static_cast<std::ptrdiff_t>(used), spares_.end());
    return spares_.size() - used;
  }
  // A taken block's place holds an emptied one: swapped behind.
  std::size_t left = 0;
  for (std::size_t i = 0; i < spares_.size(); ++i)
    if (taken_[i] == 0) std::swap(spares_[left++], spares_[i]);
  return left;
}

std::pair<std::vector<stream::OutputRows>, std::size_t> BlockSupply::drain() {
  const std::size_t left = gather_untaken();
  next_.store(0, std::memory_order_relaxed);
  taken_.clear();
  return {std::exchange(spares_, {}), left};
}

std::vector<stream::OutputRows> BlockSupply::leftovers() {
  const std::size_t left = gather_untaken();
  std::vector<stream::OutputRows> out;
  out.reserve(left);
  for (std::size_t i = 0; i < left; ++i) out.push_back(std::move(spares_[i]));
  spares_.clear();
  next_.store(0, std::memory_order_relaxed);
  taken_.clear();
  return out;
}

namespace {

std::size_t list_bytes(const std::vector<stream::OutputRows>& list) {
  return list.capacity() * sizeof(stream::OutputRows);
}

std::size_t slot_bytes(const std::vector<stream::PendingRow>& slots) {
  std::size_t bytes = slots.capacity() * sizeof(stream::PendingRow);
  for (const stream::PendingRow& r : slots)
    bytes += r.xs.capacity() * sizeof(double) + r.ys.capacity() * sizeof(std::optional<double>);
  return bytes;
}

}  // namespace

std::vector<std::vector<stream::OutputRows>> SpareBlocks::take_lists(std::size_t n) {
  std::vector<std::vector<stream::OutputRows>> lists(n);
  std::lock_guard<std::mutex> lock(mu_);
  for (std::size_t i = 0; i < n && !lists_.empty(); ++i) {
    lists[i] = std::move(lists_.back());
    lists_.pop_back();
    list_held_ -= list_bytes(lists[i]);
  }
  return lists;
}

void SpareBlocks::compact(Batch& b) {
  const std::size_t live = b.blocks.size() - b.first;
  if (b.blocks.capacity() <= 2 * live) return;
  const auto from = b.blocks.begin() + static_cast<std::ptrdiff_t>(b.first);
  std::vector<stream::OutputRows> blocks(std::make_move_iterator(from), std::make_move_iterator(b.blocks.end()));
  std::vector<std::size_t> bytes(b.bytes.begin() + static_cast<std::ptrdiff_t>(b.first), b.bytes.end());
  b = Batch{std::move(blocks), std::move(bytes), 0};
}

std::vector<stream::OutputRows> SpareBlocks::take(std::size_t most) {
  std::vector<stream::OutputRows> out;
  std::lock_guard<std::mutex> lock(mu_);
  while (most > 0 && !batches_.empty()) {
    Batch& b = batches_.back();
    const std::size_t live = b.blocks.size() - b.first;
    const std::size_t k = std::min(live, most);
    for (std::size_t i = b.blocks.size() - k; i < b.blocks.size(); ++i) block_held_ -= b.bytes[i];
    count_ -= k;
    most -= k;
    if (k == b.blocks.size() && out.empty()) {
      // A whole batch: its list becomes the run's.
      out = std::move(b.blocks);
    } else {
      // Newer batches' blocks come after older ones, as given.
      const auto from = b.blocks.end() - static_cast<std::ptrdiff_t>(k);
      out.insert(out.begin(), std::make_move_iterator(from), std::make_move_iterator(b.blocks.end()));
      b.blocks.erase(from, b.blocks.end());
      b.bytes.resize(b.blocks.size());
    }
    if (k == live)
      batches_.pop_back();
    else
      compact(b);
  }
  return out;
}

std::vector<stream::PendingRow> SpareBlocks::take_release_slots() {
  std::lock_guard<std::mutex> lock(mu_);
  if (slots_.empty()) return {};
  std::vector<stream::PendingRow> out = std::move(slots_.back().first);
  slot_held_ -= slots_.back().second;
  slots_.pop_back();
  return out;
}

void SpareBlocks::give_release_slots(std::vector<stream::PendingRow> slots) {
  if (slots.capacity() == 0) return;
  const std::size_t bytes = slot_bytes(slots);
  std::vector<std::vector<stream::PendingRow>> dropped;
  std::vector<stream::OutputRows> dropped_blocks;
  {
    std::lock_guard<std::mutex> lock(mu_);
    slots_.emplace_back(std::move(slots), bytes);
    slot_held_ += bytes;
    while (slot_held_ > bound_ / kSpareSlotShare) {
      slot_held_ -= slots_.front().second;
      dropped.push_back(std::move(slots_.front().first));
      slots_.pop_front();
    }
    evict_blocks(dropped_blocks);
  }
}

void SpareBlocks::evict_blocks(std::vector<stream::OutputRows>& dropped) {
  // Oldest first: the earliest batch, from its first block on.
  while (block_held_ + list_held_ + slot_held_ > bound_ && !batches_.empty()) {
    Batch& b = batches_.front();
    dropped.push_back(std::move(b.blocks[b.first]));
    block_held_ -= b.bytes[b.first];
    --count_;
    if (++b.first == b.blocks.size()) batches_.pop_front();
  }
  if (!batches_.empty()) compact(batches_.front());
}

std::size_t SpareBlocks::count() const {
  std::lock_guard<std::mutex> lock(mu_);
  return count_;
}

std::size_t SpareBlocks::held_bytes() const {
  std::lock_guard<std::mutex> lock(mu_);
  return block_held_ + list_held_ + slot_held_;
}

void SpareBlocks::give(std::vector<std::vector<stream::OutputRows>>& outputs, BlockSupply& supply, pool::Pool& pool) {
  std::vector<stream::OutputRows> dropped = keep(outputs, supply, pool);
  free_blocks(dropped, pool);
}

std::vector<stream::OutputRows> SpareBlocks::keep(std::vector<std::vector<stream::OutputRows>>& outputs,
                                                  BlockSupply& supply, pool::Pool& pool) {
  // The blocks offered, in order: the supply's unused spares, then the
  // run's, gathered over the pool into the supply's own list (thousands of
  // blocks moved one after another on one thread, into fresh memory, cost
  // more than the run's rows).
  auto [offered, left] = supply.drain();
  std::vector<stream::OutputRows*> from;
  std::size_t total = left;
  for (const auto& list : outputs) total += list.size();
  from.reserve(total - left);
  for (auto& list : outputs)
    for (stream::OutputRows& b : list) from.push_back(&b);
  offered.resize(total);
  // A list grown by one long run is not kept for short ones.
  if (offered.capacity() > 2 * total) offered.shrink_to_fit();
  // Sized over the pool too: a block's lists lie in memory no other thread
  // has touched lately.
  std::vector<std::size_t> sizes(total);
  // Captured by name: clang before 16 cannot capture a structured binding.
  pool.for_each_index((total + kBlocksPerSizingJob - 1) / kBlocksPerSizingJob,
                      [&, left = left, &offered = offered](std::size_t c) {
    for (std::size_t i = c * kBlocksPerSizingJob; i < std::min(total, (c + 1) * kBlocksPerSizingJob); ++i) {
      if (i >= left) offered[i] = std::move(*from[i - left]);
      sizes[i] = block_bytes(offered[i]);
    }
  });
  std::size_t offered_bytes = 0;
  for (const std::size_t s : sizes) offered_bytes += s;
  for (auto& list : outputs) list.clear();
  std::vector<stream::OutputRows> dropped;
  std::vector<std::vector<stream::OutputRows>> dropped_lists;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& list : outputs) {
      const std::size_t bytes = list_bytes(list);
      if (bytes == 0) continue;
      lists_.push_back(std::move(list));
      list_held_ += bytes;
    }
    while (list_held_ > bound_ / kSpareListShare) {
      list_held_ -= list_bytes(lists_.front());
      dropped_lists.push_back(std::move(lists_.front()));
      lists_.pop_front();
    }
    if (total > 0) {
      batches_.push_back(Batch{std::move(offered), std::move(sizes), 0});
      count_ += total;
      block_held_ += offered_bytes;
    }
    evict_blocks(dropped);
  }
  outputs.clear();
  return dropped;
}

namespace {

SpareBlocks* g_spares = nullptr;

}  // namespace

SpareBlocks& process_spares() {
  // Never destroyed: pool threads may still give blocks back while the
  // process exits.
  static SpareBlocks* const store = [] {
    g_spares = new SpareBlocks();
    // Held across fork(), so the child's copy is whole and its lock free.
    core::register_fork_handlers(core::ForkSlot::spare_blocks,
                                 {[] { g_spares->mu_.lock(); }, [] { g_spares->mu_.unlock(); },
                                  [] { g_spares->mu_.unlock(); }});
    return g_spares;
  }();
  return *store;
}

void free_blocks(std::vector<stream::OutputRows>& blocks, pool::Pool& pool) {
  // On one thread the blocks' own destructors do the same work.
  if (pool.thread_count() >= 2 && blocks.size() > kBlocksPerFreeingJob) {
    pool.for_each_index((blocks.size() + kBlocksPerFreeingJob - 1) / kBlocksPerFreeingJob, [&](std::size_t c) {
      const std::size_t end = std::min(blocks.size(), (c + 1) * kBlocksPerFreeingJob);
      for (std::size_t i = c * kBlocksPerFreeingJob; i < end; ++i) stream::OutputRows gone = std::move(blocks[i]);
    });
  }
  blocks.clear();
}

}  // namespace kestrune::bank::run
