#include "bank/run/run_outputs.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <new>
#include <utility>

#include "bank/group/group_split.h"
#include "bank/tuning.h"
#include "bank/group/kept_splits.h"
#include "bank/tuning.h"
#include "core/kernels/basics.h"
#include "core/kernels/mapped_memory.h"

namespace kestrune::bank::run {

namespace {

// Long runs the process has handed back, for the trim's turn (one in
// kLongRunsPerTrim, the first included).
std::atomic<std::uint32_t> g_long_runs{0};

bool trim_due() { return g_long_runs.fetch_add(1, std::memory_order_relaxed) % kLongRunsPerTrim == 0; }

}  // namespace

void prepare_outputs(RunOutputs& out, const Bank& bank, std::span<const BlockSupply::Request> blocks,
                     std::span<const TaskJobs* const> jobs, std::size_t rows, pool::Pool& pool) {
  const std::size_t specs = bank.specs.size();
  // Each spec's blocks: its jobs' own, or a pack's one.
  std::vector<std::size_t> per_spec(specs, 0);
  for (const TaskJobs* plan : jobs)
    for (std::size_t j = 0; j < plan->jobs.size(); ++j)
      per_spec[plan->jobs[j].spec] += plan->blocks[j + 1] - plan->blocks[j];
  SpareBlocks& spares = process_spares();
  out.lists = spares.take_lists(specs);
  for (std::size_t i = 0; i < specs; ++i) out.lists[i].reserve(per_spec[i]);
  out.slots.resize(specs);
  out.blocks.emplace(spares.take(blocks.size()));
  out.blocks->prepare(blocks, pool);
  out.storage.reserve(specs);
  out.compared.resize(specs);
  // Blocks the spares can keep are kept whole for the next run; a long
  // chunk's, which they cannot, give their pages back as the columns fill.
  const bool spend = out.blocks->prepared_bytes() > process_spares().bound();
  out.long_run = spend;
  // The fields each assembly phase runs at once (specs in parallel, their
  // fields too): fewer than this many a thread, and a field goes range by
  // range even over packed blocks.
  std::size_t fields[2] = {0, 0};
  for (const PerSpec& s : bank.specs) fields[s.plan.pair ? 1 : 0] += s.plan.index.size();
  for (std::size_t i = 0; i < specs; ++i) {
    const PerSpec& s = bank.specs[i];
    out.storage.push_back(reserve_spec(s.spec, s.plan, rows, per_spec[i], pool.thread_count()));
    out.storage.back().spend_blocks = spend;
    out.storage.back().list_blocks = fields[s.plan.pair ? 1 : 0] < kListedFieldsPerThread * pool.thread_count();
    if (s.plan.pair) out.compared[i] = reserve_comparison(s.spec, rows);
  }
}

std::vector<arrow::OwnedArray> hand_back(RunOutputs& out, Splits splits, pool::Pool& pool) {
  std::vector<stream::OutputRows> dropped = process_spares().keep(out.lists, *out.blocks, pool);
  group::keep_splits(std::move(splits));
  std::vector<arrow::OwnedArray> columns;
  columns.reserve(out.slots.size());
  for (auto& s : out.slots) {
    if (!s) core::invariant_breach("every spec is assembled in one of the two phases");
    columns.push_back(std::move(*s));
  }
  // The blocks past the spares' bound are freed, and after a long run, on
  // its turn, the heaps trimmed (what its streams freed on the pool's
  // threads stays resident in their heaps, and grows over a stream of long
  // chunks), once the caller has the columns: thousands of unmappings and
  // page releases, which the process's address space takes one at a time,
  // need not hold the caller up.
  const bool trim = out.long_run && trim_due();
  std::function<void()> rest;
  try {
    rest = [dropped = std::move(dropped), trim]() mutable noexcept {
      dropped = {};
      if (trim) core::release_free_heap();
    };
  } catch (const std::bad_alloc&) {
    // No room to keep the work: the blocks went with it, the trim is now.
    if (trim) core::release_free_heap();
    return columns;
  }
  pool.after_return(rest);
  return columns;
}

}  // namespace kestrune::bank::run
