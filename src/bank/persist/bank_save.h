#pragma once
// Saving a bank: the state file's MessagePack bytes, and those bytes written
// to a path whole or not at all. A bank stopped by a refused chunk is never
// saved: its state holds rows whose output was never returned, and a file of
// it would resume as if they had been.
#include <string>
#include <string_view>

#include "bank/persist/atomic_write.h"
#include "bank/run/bank.h"
#include "codec/msgpack_writer.h"
#include "codec/result.h"

namespace kestrune::bank::persist {

// What a save that runs out of memory was making: each save below then
// throws AllocationFailure ("out of memory while allocating {kSavedBank}"),
// and a save to a path has touched no file.
inline constexpr std::string_view kSavedBank = "the bank's saved state";

// The bytes of the bank's state file, or a refusal with one text (the
// stopped-bank refusal, or the writer's failure). Reads the bank only.
Result<std::string> save_bytes(const run::Bank& bank);
// The same bytes in pieces (the bank's streams written in place, one at a
// time), for a caller that gathers them once where it wants them.
Result<codec::ByteChunks> save_chunks(const run::Bank& bank);

// Writes save_bytes's bytes to `path` atomically. A refusal of save_bytes
// is a failure of kind other carrying its text, and then no file, not even
// a temporary one, is touched; otherwise the atomic write's result.
FileStatus save(const run::Bank& bank, std::string_view path);

}  // namespace kestrune::bank::persist
