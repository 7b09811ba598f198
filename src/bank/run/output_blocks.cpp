#include "bank/run/output_blocks.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "core/kernels/basics.h"

namespace kestrune::bank {

namespace {

template <class V>
std::size_t bytes_of(const V& v) {
  return v.capacity() * sizeof(typename V::value_type);
}

// What a block's coefficient lists hold, from the lists themselves: their
// values and two words per list, doubled for the room their growth leaves.
std::size_t coef_bytes(const std::vector<CoefRows>& cols) {
  std::size_t values = 0, lists = 0;
  for (const CoefRows& c : cols)
    c.for_each([&](std::uint64_t, std::span<const double> list) {
      values += list.size();
      ++lists;
    });
  return cols.capacity() * sizeof(CoefRows) + 2 * (values * sizeof(double) + lists * 2 * sizeof(std::uint64_t));
}

}  // namespace

std::size_t block_bytes(const OutputRows& o) {
  return sizeof(OutputRows) + bytes_of(o.rows) + bytes_of(o.emitted) + bytes_of(o.pred) + bytes_of(o.resid) +
         bytes_of(o.sigma) + bytes_of(o.resid_z) + bytes_of(o.autocorr) + bytes_of(o.metrics) +
         bytes_of(o.conformal) + bytes_of(o.resid_q) + bytes_of(o.drift) + bytes_of(o.n_eff) +
         bytes_of(o.lam_selected) + coef_bytes(o.coef) + bytes_of(o.settled) + bytes_of(o.reason) +
         bytes_of(o.inflation) + coef_bytes(o.support_coef);
}

OutputRows BlockSupply::get(const OutputShape& shape, std::uint64_t rows) {
  const std::size_t i = next_.fetch_add(1, std::memory_order_relaxed);
  if (i >= spares_.size()) return output_state(shape, rows);
  OutputRows block = std::move(spares_[i]);
  refill_output_state(block, shape, rows);
  return block;
}

std::pair<std::vector<OutputRows>, std::size_t> BlockSupply::drain() {
  const std::size_t used = std::min(next_.load(std::memory_order_relaxed), spares_.size());
  std::rotate(spares_.begin(), spares_.begin() + static_cast<std::ptrdiff_t>(used), spares_.end());
  const std::size_t left = spares_.size() - used;
  next_.store(0, std::memory_order_relaxed);
  return {std::exchange(spares_, {}), left};
}

std::vector<OutputRows> BlockSupply::leftovers() {
  const std::size_t used = std::min(next_.load(std::memory_order_relaxed), spares_.size());
  std::vector<OutputRows> out;
  out.reserve(spares_.size() - used);
  for (std::size_t i = used; i < spares_.size(); ++i) out.push_back(std::move(spares_[i]));
  spares_.clear();
  next_.store(0, std::memory_order_relaxed);
  return out;
}

SpareBlocks::SpareBlocks(SpareBlocks&& other) noexcept {
  std::lock_guard<std::mutex> lock(other.mu_);
  blocks_ = std::move(other.blocks_);
  held_ = std::exchange(other.held_, 0);
  lists_ = std::move(other.lists_);
}

SpareBlocks& SpareBlocks::operator=(SpareBlocks&& other) noexcept {
  if (this == &other) return *this;
  std::scoped_lock lock(mu_, other.mu_);
  blocks_ = std::move(other.blocks_);
  held_ = std::exchange(other.held_, 0);
  lists_ = std::move(other.lists_);
  return *this;
}

std::vector<std::vector<OutputRows>> SpareBlocks::take_lists(std::size_t n) {
  std::vector<std::vector<OutputRows>> lists;
  {
    std::lock_guard<std::mutex> lock(mu_);
    lists = std::exchange(lists_, {});
  }
  lists.resize(n);
  return lists;
}

std::vector<OutputRows> SpareBlocks::take() {
  std::lock_guard<std::mutex> lock(mu_);
  held_ = 0;
  return std::exchange(blocks_, {});
}

std::size_t SpareBlocks::count() const {
  std::lock_guard<std::mutex> lock(mu_);
  return blocks_.size();
}

void SpareBlocks::give(std::vector<std::vector<OutputRows>>& outputs, BlockSupply& supply, pool::Pool& pool,
                       std::size_t kept_bytes) {
  // The blocks offered, in order: the supply's unused spares, then the
  // run's, gathered over the pool into the supply's own list (thousands of
  // blocks moved one after another on one thread, into fresh memory, cost
  // more than the run's rows).
  auto [offered, left] = supply.drain();
  std::vector<OutputRows*> from;
  std::size_t total = left;
  for (const auto& list : outputs) total += list.size();
  from.reserve(total - left);
  for (auto& list : outputs)
    for (OutputRows& b : list) from.push_back(&b);
  offered.resize(total);
  // A list grown by one long run is not kept for short ones.
  if (offered.capacity() > 2 * total) offered.shrink_to_fit();
  // Sized over the pool too: a block's lists lie in memory no other thread
  // has touched lately.
  std::vector<std::size_t> sizes(total);
  constexpr std::size_t kPerJob = 64;
  pool.for_each_index((total + kPerJob - 1) / kPerJob, [&](std::size_t c) {
    for (std::size_t i = c * kPerJob; i < std::min(total, (c + 1) * kPerJob); ++i) {
      if (i >= left) offered[i] = std::move(*from[i - left]);
      sizes[i] = block_bytes(offered[i]);
    }
  });
  // The emptied lists keep their storage for the next run, within a bound
  // of their own.
  std::size_t list_bytes = 0;
  for (auto& list : outputs) {
    list.clear();
    list_bytes += list.capacity() * sizeof(OutputRows);
  }
  std::vector<OutputRows> dropped;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (lists_.empty() && list_bytes <= kept_bytes / 4) lists_ = std::move(outputs);
    std::size_t fit = 0;
    std::size_t held = held_;
    while (fit < total && held + sizes[fit] <= kept_bytes) held += sizes[fit++];
    if (fit == total && blocks_.empty()) {
      // All kept: the list itself becomes the bank's.
      held_ = held;
      blocks_ = std::move(offered);
    } else {
      for (std::size_t i = 0; i < total; ++i) {
        if (held_ + sizes[i] <= kept_bytes) {
          held_ += sizes[i];
          blocks_.push_back(std::move(offered[i]));
        } else {
          dropped.push_back(std::move(offered[i]));
        }
      }
    }
  }
  outputs.clear();
  free_blocks(dropped, pool);
}

void free_blocks(std::vector<OutputRows>& blocks, pool::Pool& pool) {
  constexpr std::size_t kPerJob = 32;
  // On one thread the blocks' own destructors do the same work.
  if (pool.thread_count() >= 2 && blocks.size() > kPerJob) {
    pool.for_each_index((blocks.size() + kPerJob - 1) / kPerJob, [&](std::size_t c) {
      const std::size_t end = std::min(blocks.size(), (c + 1) * kPerJob);
      for (std::size_t i = c * kPerJob; i < end; ++i) OutputRows gone = std::move(blocks[i]);
    });
  }
  blocks.clear();
}

}  // namespace kestrune::bank
