#pragma once
// Output blocks kept from one run for the next. A run over many groups fills
// thousands of blocks; made fresh each time, they are allocated on one
// worker and freed on another, and the allocator's cross-thread traffic
// costs more than the rows. Runs give their blocks back to one store and the
// next run refills them in place, so a steady run of chunks of one shape
// allocates no output block at all.
//
// The store is the process's, not a bank's: a process may hold a bank per
// symbol or partition, and a bank that kept its last run's blocks would hold
// memory that follows the chunk's length, many times over. Its rules:
// - Bound: at most kSpareBlockBytes of blocks and of the lists runs gather them
//   in, counted by capacity; a block counts its slot in the list that keeps
//   it, and such a list has at most as many spare slots as blocks. A give
//   past the bound frees the oldest first (the earliest given; within one
//   run's blocks, the first of them), so a bank in a steady run finds its
//   own last blocks. A block larger than the bound is not kept. Empty lists
//   keep to an eighth of the bound, the oldest freed first.
// - The slots a long learning task of a stream with delayed labels releases
//   its rows into are kept the same way, within half the bound: a block of
//   many instances releases all its rows at once, and each stream keeping
//   that many slots would hold a chunk's worth of rows in every bank.
// - A run takes the newest blocks, no more than it will fill, and gives
//   back the ones it used and the ones it did not. Runs at once (banks on
//   several threads, scoring calls overlapping on one bank) each take their
//   share under the lock; one that finds too few makes fresh blocks, before
//   any of its streams learns. A run's blocks are its own until it gives
//   them back, outside the bound, like its other working memory.
// - Nothing is trimmed when idle: the store holds at most the bound for the
//   life of the process.
// - Safe across fork: the lock is taken around fork() (the process's fork
//   handlers, core/kernels/process_state.h), so a child never inherits it
//   held by a thread it does not have; the child keeps the parent's spares
//   as they were.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include "bank/stream/rows.h"
#include "bank/stream/stream_events.h"
#include "bank/tuning.h"
#include "pool/iface.h"

namespace kestrune::bank::run {

// The bytes a block holds (by capacity).
std::size_t block_bytes(const stream::OutputRows& block);

// A run's supply of blocks: the spares it took first, handed out once each
// in whatever order tasks ask, then fresh ones. A block's contents never
// depend on which it was: each is refilled whole.
//
// A run prepares its supply before any stream learns: one block per block
// its jobs will ask for, each with the storage its rows need (a spare where
// there is one, else fresh memory, reserved but not yet written). A job then
// takes its own blocks in the order it asks for them and refills each within
// that storage, so learning allocates no output block, and a run that cannot
// have its blocks fails before its streams change.
class BlockSupply {
 public:
  // One block a job will ask for.
  struct Request {
    const stream::OutputShape* shape = nullptr;
    std::uint64_t rows = 0;
  };

  BlockSupply() = default;
  explicit BlockSupply(std::vector<stream::OutputRows> spares) : spares_(std::move(spares)) {}
  BlockSupply(const BlockSupply&) = delete;
  BlockSupply& operator=(const BlockSupply&) = delete;

  // A block for `rows` rows of `shape`; callable from any thread.
  stream::OutputRows get(const stream::OutputShape& shape, std::uint64_t rows);

  // Gives every request a block: a spare that holds its rows where one is
  // left, else a spare to grow or a fresh block, each with the storage its
  // request needs (over the pool). Spares past the requests are freed.
  void prepare(std::span<const Request> requests, pool::Pool& pool);

  // The blocks prepared for requests [first, end), handed out in that order
  // to the one job that asks for them; past them, fresh blocks.
  class Job {
   public:
    stream::OutputRows get(const stream::OutputShape& shape, std::uint64_t rows);

   private:
    friend class BlockSupply;
    Job(BlockSupply& supply, std::size_t first, std::size_t end) : supply_(&supply), at_(first), end_(end) {}
    BlockSupply* supply_;
    std::size_t at_, end_;
  };
  Job job(std::size_t first, std::size_t end) { return Job(*this, first, std::min(end, taken_.size())); }

  // The bytes the prepared blocks hold (by capacity).
  std::size_t prepared_bytes() const;

  // The spares no task took.
  std::vector<stream::OutputRows> leftovers();
  // The spares' list itself, with the n spares no task took first and the
  // emptied ones after them (the list keeps its storage for the next run);
  // the supply is left empty.
  std::pair<std::vector<stream::OutputRows>, std::size_t> drain();

 private:
  // Moves the blocks no task took to the front, in their order.
  std::size_t gather_untaken();
  // One place a request in spares_, each spare in the place of a request.
  void place_spares(std::span<const Request> requests);

  std::vector<stream::OutputRows> spares_;
  std::atomic<std::size_t> next_{0};
  // Prepared: which blocks a job took.
  std::vector<std::uint8_t> taken_;
};

// Spare blocks, and the storage of the per-spec lists runs gather them in,
// under the rules above. process_spares() is the one every bank uses; tests
// make their own with a bound of their choice.
class SpareBlocks {
 public:
  explicit SpareBlocks(std::size_t bound = kSpareBlockBytes) : bound_(bound) {}
  SpareBlocks(const SpareBlocks&) = delete;
  SpareBlocks& operator=(const SpareBlocks&) = delete;

  // The newest kept blocks, at most `most`, in the order they were given.
  std::vector<stream::OutputRows> take(std::size_t most);
  // `n` empty lists for a run's per-spec blocks, in the storage of lists
  // runs gave back (a thousand blocks' list is fresh memory each run
  // otherwise).
  std::vector<std::vector<stream::OutputRows>> take_lists(std::size_t n);
  // Keeps the supply's unused spares and the run's blocks, in that order,
  // and the emptied lists' storage; then frees the oldest blocks and lists
  // past the bound, over the pool. `outputs` is left empty.
  void give(std::vector<std::vector<stream::OutputRows>>& outputs, BlockSupply& supply, pool::Pool& pool);
  // give, but for the oldest blocks past the bound, which it returns for the
  // caller to free (the pool sizes the blocks kept).
  std::vector<stream::OutputRows> keep(std::vector<std::vector<stream::OutputRows>>& outputs, BlockSupply& supply,
                                       pool::Pool& pool);

  // The newest kept list of release slots (see above), or an empty one.
  std::vector<stream::PendingRow> take_release_slots();
  // Keeps a list of release slots; frees the oldest past their part of the
  // bound.
  void give_release_slots(std::vector<stream::PendingRow> slots);

  // Blocks kept, and bytes held by blocks, lists and slots together.
  std::size_t count() const;
  std::size_t held_bytes() const;
  std::size_t bound() const { return bound_; }

 private:
  friend SpareBlocks& process_spares();

  // One give's blocks, oldest first from `first` on (the slots before it
  // were freed).
  struct Batch {
    std::vector<stream::OutputRows> blocks;
    std::vector<std::size_t> bytes;
    std::size_t first = 0;
  };
  // Moves a batch whose list is mostly spent slots into a list of its size:
  // a block's slot is counted in its bytes, spent slots are not.
  static void compact(Batch& b);
  // Frees the oldest blocks into `dropped` while the store is past its
  // bound. Under the lock.
  void evict_blocks(std::vector<stream::OutputRows>& dropped);

  mutable std::mutex mu_;
  const std::size_t bound_;
  std::deque<Batch> batches_;  // oldest first
  std::size_t count_ = 0;
  std::size_t block_held_ = 0;
  std::deque<std::vector<stream::OutputRows>> lists_;  // empty lists, oldest first
  std::size_t list_held_ = 0;
  std::deque<std::pair<std::vector<stream::PendingRow>, std::size_t>> slots_;  // with their bytes, oldest first
  std::size_t slot_held_ = 0;
};

// The process's store of spare blocks.
SpareBlocks& process_spares();

// Frees the blocks across the pool: thousands of buffers are slow to free
// one after another on one thread.
void free_blocks(std::vector<stream::OutputRows>& blocks, pool::Pool& pool);

}  // namespace kestrune::bank::run
