#pragma once
// Output assembly: a spec's output blocks scattered back to chunk order as
// one struct array with a field per output-index entry. Assembly runs in two
// phases, because a comparison spec learns from the residuals of two other
// specs' outputs in the same chunk: the ordinary specs first, then, once
// their arrays stand and the comparison specs have learned from them, the
// comparison specs.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "arrow/alloc.h"
#include "arrow/export.h"
#include "bank/run/bank.h"
#include "bank/run/output_columns.h"
#include "pool/iface.h"
#include "bank/stream/rows.h"
#include "codec/result.h"
#include "spec/layout/layout.h"
#include "spec/layout/plan.h"
#include "spec/spec.h"

namespace kestrune::bank::run {

// The selected and averaged predictions of a spec's outputs, per target and
// chunk row, into the columns `into` names (reserve_column's storage of the
// spec's PredSelected, Selected and PredAveraged fields).
void choose_predictions(const spec::Spec& spec, const spec::SpecPlan& plan, std::size_t rows,
                        std::span<const stream::OutputRows> outputs, const Choices& into);
// The same into columns of their own: per target, in the order of `Choices`.
struct ChosenColumns {
  std::vector<arrow::OwnedArray> pred_selected, selected, pred_averaged;
};
ChosenColumns choose_predictions(const spec::Spec& spec, const spec::SpecPlan& plan, std::size_t rows,
                                 std::span<const stream::OutputRows> outputs);

// What assembling one spec's struct array of a chunk takes besides the
// blocks, made before any stream learns the chunk: each field's column
// storage (reserve_column), the field names, and room for the spec's list
// of blocks and their scan.
struct SpecStorage {
  std::vector<arrow::OwnedArray> fields;
  std::vector<std::string> names;
  // The chosen columns, each the storage of the first field that shows it.
  Choices choices;
  std::vector<const stream::OutputRows*> blocks;
  BlockScan scan;
  // Per field: the block column it reads (field_slice), the first field
  // that reads the same one, and how many fields still read it.
  std::vector<std::optional<SliceKey>> slices;
  std::vector<std::size_t> slice_owners;
  std::vector<std::atomic<std::size_t>> slice_readers;
  // Whether assembly may give back the pages of the blocks' columns as it
  // finishes with them: only a run's own blocks, read once, whose contents
  // are not looked at again (a block refilled later is written whole).
  bool spend_blocks = false;
  // Whether a long chunk's float fields go range by range over blocks whose
  // rows do not ascend too: when the phase's fields are too few to keep
  // the threads busy one field a job (see scan_blocks).
  bool list_blocks = true;
};
// For `rows` rows, `blocks` output blocks and a pool of `threads` threads.
SpecStorage reserve_spec(const spec::Spec& spec, const spec::SpecPlan& plan, std::size_t rows, std::size_t blocks,
                         std::size_t threads);

// One spec's struct array of `rows` rows, built in `storage` (from
// reserve_spec over the same rows and pool), or in storage of its own.
arrow::OwnedArray assemble_spec(const spec::Spec& spec, const spec::SpecPlan& plan, std::size_t rows,
                                std::span<const stream::OutputRows> outputs, pool::Pool& pool, SpecStorage storage);
arrow::OwnedArray assemble_spec(const spec::Spec& spec, const spec::SpecPlan& plan, std::size_t rows,
                                std::span<const stream::OutputRows> outputs, pool::Pool& pool);

// Assembles every spec of the phase (phase two: the comparison specs;
// phase one: the others) into its slot, specs in parallel, each in its
// storage. A failed allocation names the spec whose columns it was for.
void assemble_phase(bool phase_two, std::span<const PerSpec> specs, std::size_t rows,
                    std::span<const std::vector<stream::OutputRows>> outputs,
                    std::vector<std::optional<arrow::OwnedArray>>& slots, std::span<SpecStorage> storage,
                    pool::Pool& pool);

// The target columns of a comparison spec in its grouped row order: per
// target, |resid of side b| - |resid of side a|, a null residual as NaN;
// or the refusal naming the comparison spec. Written into `out`, one
// column per target, each with room for the spec's rows (see
// reserve_comparison).
Status comparison_sources_into(const spec::Spec& spec, std::size_t a, std::size_t b,
                               const std::vector<std::optional<arrow::OwnedArray>>& slots,
                               const std::optional<std::span<const std::uint64_t>>& order,
                               std::vector<arrow::EngineVec<double>>& out);
Result<std::vector<arrow::EngineVec<double>>> comparison_sources(
    const spec::Spec& spec, std::size_t a, std::size_t b,
    const std::vector<std::optional<arrow::OwnedArray>>& slots,
    const std::optional<std::span<const std::uint64_t>>& order);
// Room for a comparison spec's target columns of `rows` rows.
std::vector<arrow::EngineVec<double>> reserve_comparison(const spec::Spec& spec, std::size_t rows);

}  // namespace kestrune::bank::run
