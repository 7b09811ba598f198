#pragma once
// How many threads the bank pool is asked for: KESTRUNE_MAX_THREADS, or one
// per core the process may use (cores.h).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "codec/result.h"

namespace kestrune::pool {

inline constexpr const char* kMaxThreadsVar = "KESTRUNE_MAX_THREADS";
// The most threads the pool runs; a larger request is cut to this.
inline constexpr std::uint64_t kMaxPoolThreads = 65535;

// The count a value of KESTRUNE_MAX_THREADS asks for (0: one thread per
// core), or the refusal's message. `raw` is the value's bytes as set.
Result<std::uint64_t> parse_thread_count(std::string_view raw);

// Text with every invalid UTF-8 sequence replaced by U+FFFD (one per
// maximal ill-formed part).
std::string utf8_lossy(std::string_view bytes);

// The threads a pool built now is asked for: the variable's count, or the
// cores available (4 when they cannot be told), cut to kMaxPoolThreads; or
// the refusal of a variable that is not a thread count.
Result<std::size_t> asked_thread_count();

}  // namespace kestrune::pool
