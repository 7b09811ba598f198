#pragma once
// Output blocks kept from one run for the next. A run over many groups fills
// thousands of blocks; made fresh each time, they are allocated on one
// worker and freed on another, and the allocator's cross-thread traffic
// costs more than the rows. A bank keeps the blocks of its last run (up to a
// bound) and the next run refills them in place, so a steady run of chunks
// of one shape allocates no output block at all.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "bank/stream/rows.h"
#include "pool/iface.h"

namespace kestrune::bank {

// The bytes a block holds (by capacity).
std::size_t block_bytes(const OutputRows& block);

// A run's supply of blocks: the bank's spares first, handed out once each
// in whatever order tasks ask, then fresh ones. A block's contents never
// depend on which it was: each is refilled whole.
class BlockSupply {
 public:
  BlockSupply() = default;
  explicit BlockSupply(std::vector<OutputRows> spares) : spares_(std::move(spares)) {}
  BlockSupply(const BlockSupply&) = delete;
  BlockSupply& operator=(const BlockSupply&) = delete;

  // A block for `rows` rows of `shape`; callable from any thread.
  OutputRows get(const OutputShape& shape, std::uint64_t rows);
  // The spares no task took.
  std::vector<OutputRows> leftovers();
  // The spares' list itself, with the n spares no task took first and the
  // emptied ones after them (the list keeps its storage for the next run);
  // the supply is left empty.
  std::pair<std::vector<OutputRows>, std::size_t> drain();

 private:
  std::vector<OutputRows> spares_;
  std::atomic<std::size_t> next_{0};
};

// The blocks a bank keeps between runs. Runs that only score may overlap on
// one bank, so taking and giving back are locked. A copy of a bank starts
// with none.
class SpareBlocks {
 public:
  // Most bytes kept between runs; the rest is freed. Small, since a process
  // may hold many banks and memory should follow model state, not chunk size.
  static constexpr std::size_t kKeptBytes = std::size_t{16} << 20;

  SpareBlocks() = default;
  SpareBlocks(const SpareBlocks&) {}
  SpareBlocks& operator=(const SpareBlocks&) { return *this; }
  SpareBlocks(SpareBlocks&& other) noexcept;
  SpareBlocks& operator=(SpareBlocks&& other) noexcept;

  // Every kept block, for a run's supply.
  std::vector<OutputRows> take();
  // `n` empty per-spec block lists for a run, in the storage of the lists a
  // run gave back last (a thousand blocks' list is fresh memory each run
  // otherwise).
  std::vector<std::vector<OutputRows>> take_lists(std::size_t n);
  // Keeps the supply's unused spares and the run's blocks, in that order,
  // while they fit within `kept_bytes` together with those kept already;
  // frees the rest over the pool. `outputs` is left empty; its lists'
  // storage is kept for take_lists.
  void give(std::vector<std::vector<OutputRows>>& outputs, BlockSupply& supply, pool::Pool& pool,
            std::size_t kept_bytes = kKeptBytes);

  std::size_t count() const;

 private:
  mutable std::mutex mu_;
  std::vector<OutputRows> blocks_;
  std::size_t held_ = 0;  // block_bytes of blocks_
  std::vector<std::vector<OutputRows>> lists_;  // empty lists, for their storage
};

// Frees the blocks across the pool: thousands of buffers are slow to free
// one after another on one thread.
void free_blocks(std::vector<OutputRows>& blocks, pool::Pool& pool);

}  // namespace kestrune::bank
