#pragma once
// The learning run's two stages for group_close = "monotone": the checks
// before any row is learned, and the closing of the groups a chunk's
// largest key has passed once its rows are learned.
#include <vector>

#include "bank/input/extract.h"
#include "bank/run/bank.h"
#include "bank/run/closed.h"
#include "bank/run/run_inputs.h"
#include "codec/result.h"

namespace kestrune::bank::run {

// Key kind against the mark, null keys, key order and the mark itself, for
// every "monotone" spec. Records each spec's key kind as it goes.
Status check_monotone(Bank& bank, const input::ChunkColumns& chunk, const Splits& splits);

// Closes the "monotone" groups the chunk's largest key has passed, their
// rows appended to `closed`, and moves each such spec's mark.
void close_passed_groups(Bank& bank, const Splits& splits, std::vector<ClosedRow>& closed);

}  // namespace kestrune::bank::run
