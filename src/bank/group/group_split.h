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

// Fills `out` with the groups of `reading`, a key column's, in order of
// first appearance; with no reading, one group, the empty text, with every
// one of the chunk's `height` rows. A long chunk is split in blocks over the
// pool, with the same result.
void split_reading(GroupSplit& out, const input::ColumnReading* reading, std::size_t height, pool::Pool& pool);

// The spec's split: its key column's (split_reading). Fails only when the key
// column is missing or cannot be read as a key.
Status split_groups(GroupSplit& out, const input::ChunkColumns& cols, const spec::Spec& spec, pool::Pool& pool);

// Every spec's split into `out`, specs that read the same key column (or
// none) sharing one, the splits' storage taken from those earlier runs kept
// (kept_splits.h); the distinct splits are made one job each. A spec whose
// key column cannot be found fails the call, the first such in spec order,
// before anything is split.
Status split_all_groups(SpecSplits& out, const input::ChunkColumns& cols, spec::SpecList specs,
                        pool::Pool& pool);

}  // namespace kestrune::bank::group
