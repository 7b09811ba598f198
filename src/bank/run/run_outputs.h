#pragma once
// A run's output storage and the stages around it: the blocks its tasks
// fill, taken from the process's spares; the two assembly phases, with the
// comparison specs' targets and process between them; and the hand-back of
// the blocks for the next run and of the columns to the caller.
#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "arrow/export.h"
#include "bank/input/extract.h"
#include "bank/run/assemble.h"
#include "bank/run/bank.h"
#include "bank/run/output_blocks.h"
#include "bank/run/run_inputs.h"
#include "bank/run/run_tasks.h"
#include "bank/run/run_timing.h"
#include "bank/stream/rows.h"
#include "codec/result.h"
#include "pool/iface.h"

namespace kestrune::bank::run {

struct RunOutputs {
  // Per spec, the blocks its tasks filled.
  std::vector<std::vector<stream::OutputRows>> lists;
  // Per spec, its array once assembled.
  std::vector<std::optional<arrow::OwnedArray>> slots;
  std::optional<BlockSupply> blocks;
  // Per spec, what its array is assembled in.
  std::vector<SpecStorage> storage;
  // Per comparison spec, room for its targets (none for the others).
  std::vector<std::vector<arrow::EngineVec<double>>> compared;
  // A long run: its blocks are more than the spares keep.
  bool long_run = false;
};

// Takes, before any stream learns, the memory the run's outputs need: the
// blocks its jobs will fill (`blocks`, in the jobs' order; the ones earlier
// runs left are refilled first, the rest left to runs going on beside this
// one), room in each spec's list for its blocks, each spec's column storage
// for the chunk's `rows` rows and each comparison spec's targets. A failed
// allocation leaves the bank as it was.
void prepare_outputs(RunOutputs& out, const Bank& bank, std::span<const BlockSupply::Request> blocks,
                     std::span<const TaskJobs* const> jobs, std::size_t rows, pool::Pool& pool);

// Phase one's columns; then, when a spec compares others, its targets from
// them, `process_compared` (the comparison specs' tasks) and phase two's
// columns.
template <class ProcessCompared>
Status assemble_phases(const Bank& bank, const input::ChunkColumns& chunk, Inputs& in, RunOutputs& out,
                       RunTimes& times, pool::Pool& pool, ProcessCompared&& process_compared) {
  {
    const PhaseTimer timer(times, &RunTimes::assemble_ms);
    assemble_phase(false, bank.specs, chunk.height, out.lists, out.slots, out.storage, pool);
  }
  if (!has_comparisons(bank)) return {};
  {
    const PhaseTimer timer(times, &RunTimes::process_ms);
    KS_TRY(fill_comparison_targets(bank, chunk, in, out.slots, out.compared));
    KS_TRY(process_compared());
  }
  const PhaseTimer timer(times, &RunTimes::assemble_ms);
  assemble_phase(true, bank.specs, chunk.height, out.lists, out.slots, out.storage, pool);
  return {};
}

// Gives the blocks back for the next run and the splits' storage, and hands
// back the columns in spec order. The blocks past the spares' bound are
// freed, and the heaps trimmed after one long run in kLongRunsPerTrim, once
// the caller has been handed the columns (pool::Pool::after_return).
std::vector<arrow::OwnedArray> hand_back(RunOutputs& out, Splits splits, pool::Pool& pool);

}  // namespace kestrune::bank::run
