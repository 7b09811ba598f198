#pragma once
// The group split of one spec's chunk rows, by the spec's key column.
#include <span>
#include <vector>

#include "bank/input/extract.h"
#include "bank/group/chunk_split.h"
#include "pool/iface.h"
#include "codec/result.h"
#include "spec/spec.h"
#include "spec/spec_list.h"

namespace kestrune::bank::group {

// Fills `out` with the spec's groups in order of first appearance; a spec
// without a group column has one group, the empty text, with every row.
// Fails only when the key column is missing or cannot be read as a key. A
// long chunk is split in blocks over the pool, with the same result.
Status split_groups(GroupSplit& out, const input::ChunkColumns& cols, const spec::Spec& spec, pool::Pool& pool);

// Every spec's split into `out` (one per spec), one job per spec; the first
// failure recorded is returned (the first failing spec on a single thread).
Status split_all_groups(std::vector<GroupSplit>& out, const input::ChunkColumns& cols,
                        spec::SpecList specs, pool::Pool& pool);

}  // namespace kestrune::bank::group
