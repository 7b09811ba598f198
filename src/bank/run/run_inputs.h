#pragma once
// The stages both runs open with, in their order: the entry checks, the
// split into groups, each spec's gather order, its inputs read from the
// chunk and the context its tasks share; and, once the first phase's
// columns stand, the targets of the specs that compare two others.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "arrow/export.h"
#include "bank/group/chunk_split.h"
#include "bank/input/extract.h"
#include "bank/input/spec_inputs.h"
#include "bank/run/bank.h"
#include "bank/run/run_tasks.h"
#include "codec/result.h"
#include "pool/iface.h"
#include "spec/spec.h"
#include "spec/spec_list.h"

namespace kestrune::bank::run {

using Splits = group::SpecSplits;

// The refusal of a stopped bank, filled with its reason.
Error stopped_bank_error(const Bank& bank);

// What every road into a run refuses first: a stopped bank, then a chunk
// whose last row number would pass 2^64 - 1.
Status check_run_entry(const Bank& bank, std::uint64_t row_base, std::uint64_t height);

// The first spec named like an input column.
Status check_output_names(spec::SpecList specs, std::span<const std::string> columns);

// The entry checks, then the output names, then every spec's split into
// groups. Refuses before the bank changes.
Result<Splits> enter_run(const Bank& bank, const input::ChunkColumns& chunk, pool::Pool& pool);

// What a run reads of the chunk, one entry per spec. The contexts point
// into `views`, which point into `specs`.
struct Inputs {
  std::vector<input::RowOrder> order_spans;
  std::vector<input::SpecInput> specs;
  std::vector<stream::ChunkColumns> views;
  std::vector<TaskContext> contexts;
};

// Each spec's gather order: its split's rows, none when its groups already
// lie in chunk order.
Inputs gather_orders(const Bank& bank, const Splits& splits);

// Each spec's inputs read from the chunk in its gather order (`scoring`: as
// the scoring run reads them), and the context its tasks share.
Status read_inputs(const Bank& bank, const input::ChunkColumns& chunk, bool scoring, Inputs& in, pool::Pool& pool);

// Whether any spec compares against others' outputs: its tasks and columns
// wait for the first phase's columns.
bool has_comparisons(const Bank& bank);

// Every comparison spec's targets, from its sides' phase-one arrays; the
// contexts are made again over them.
// `room` holds each comparison spec's target storage (reserve_comparison),
// which its targets take over.
Status fill_comparison_targets(const Bank& bank, const input::ChunkColumns& chunk, Inputs& in,
                               const std::vector<std::optional<arrow::OwnedArray>>& slots,
                               std::vector<std::vector<arrow::EngineVec<double>>>& room);

}  // namespace kestrune::bank::run
