#pragma once
// Saving a bank: the state file's MessagePack bytes, and those bytes written
// to a path whole or not at all. A bank stopped by a refused chunk is never
// saved: its state holds rows whose output was never returned, and a file of
// it would resume as if they had been.
#include <string>
#include <string_view>

#include "bank/persist/atomic_write.h"
#include "bank/persist/save_region.h"
#include "bank/run/bank.h"
#include "codec/result.h"

namespace kestrune::bank::persist {

// What a save that runs out of memory was making: each save below then
// throws AllocationFailure ("out of memory while allocating {kSavedBank}"),
// and a save to a path has left no file but the old one.
inline constexpr std::string_view kSavedBank = "the bank's saved state";

// Writes the bytes of the bank's state file into `region`, or refuses with
// one text (the stopped-bank refusal, or the writer's failure); a refusal
// leaves the region's bytes to be dropped. Reads the bank only, its streams
// in place, one at a time.
Status save_into(const run::Bank& bank, SaveRegion& region);
// The same bytes as a string.
Result<std::string> save_bytes(const run::Bank& bank);

// Writes save_bytes's bytes to `path` atomically, handing them to the file
// as they are made: they are never held whole. The stopped-bank refusal is a
// failure of kind other carrying its text, and then no file, not even a
// temporary one, is touched; the writer's failure is one too, found as the
// bytes are written, and then the temporary file is gone and the target as
// it was. Otherwise the atomic write's result.
FileStatus save(const run::Bank& bank, std::string_view path);

}  // namespace kestrune::bank::persist
