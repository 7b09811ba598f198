#include "bank/run/run_outputs.h"

#include <utility>

#include "bank/group/group_split.h"
#include "bank/group/kept_splits.h"
#include "core/kernels/basics.h"

namespace kestrune::bank::run {

void take_outputs(RunOutputs& out, std::size_t specs, std::size_t blocks) {
  SpareBlocks& spares = process_spares();
  out.lists = spares.take_lists(specs);
  out.slots.resize(specs);
  out.blocks.emplace(spares.take(blocks));
}

std::vector<arrow::OwnedArray> hand_back(RunOutputs& out, Splits splits, pool::Pool& pool) {
  process_spares().give(out.lists, *out.blocks, pool);
  group::keep_splits(std::move(splits));
  std::vector<arrow::OwnedArray> columns;
  columns.reserve(out.slots.size());
  for (auto& s : out.slots) {
    if (!s) core::invariant_breach("every spec is assembled in one of the two phases");
    columns.push_back(std::move(*s));
  }
  return columns;
}

}  // namespace kestrune::bank::run
