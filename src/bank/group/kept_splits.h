#pragma once
// The storage of splits that runs keep for the next, for the whole process.
#include <cstddef>
#include <vector>

#include "bank/group/chunk_split.h"

namespace kestrune::bank::group {

// Splits for a run over `n` specs: the storage of splits an earlier run
// kept, where there is some, so that a steady run of chunks allocates
// nothing per group.
std::vector<GroupSplit> take_splits(std::size_t n);
// Keeps a run's splits for the next while the process's kept splits stay
// within kKeptSplitBytes (bank/tuning.h), the oldest given up first; frees them otherwise.
void keep_splits(std::vector<GroupSplit> splits);
// The same for a run's splits of every spec: each distinct split once.
void keep_splits(SpecSplits splits);
// Makes the process's store of kept splits (bank::make_process_stores).
void make_kept_splits();

}  // namespace kestrune::bank::group
