#pragma once
// What every harness shares: a finding is reported and the process stopped
// (abort, so libFuzzer keeps the input and the replay fails), and the bank
// pool is one thread, so an input costs no thread start-ups and a finding
// reproduces in one stack; a harness of what runs on several threads names
// its pool's size instead (KESTRUNE_FUZZ_POOL_THREADS, defined before this
// header is included), which no setting of the environment overrides.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string_view>

#include "codec/result.h"

namespace kestrune::fuzz {

[[noreturn]] inline void finding(std::string_view what) {
  std::fprintf(stderr, "fuzz finding: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

// A refusal must come as an error value with a message.
inline void expect_message(const Error& e, std::string_view where) {
  if (e.message.empty()) finding(where);
}

// Runs one input through `body` (a function of the input's bytes).
// Running out of memory is never a refusal: the loaders throw it. A reader
// reserves no more than the bytes left can hold, so an input of a fuzzer's
// size that runs the process out of memory is a finding.
template <class Body>
int one_input(const std::uint8_t* data, std::size_t size, Body&& body) {
  try {
    return body(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const std::bad_alloc& e) {
    std::fprintf(stderr, "fuzz finding: out of memory on an input of %zu bytes (%s)\n", size, e.what());
    std::abort();
  }
}

// Before the first bank call builds the pool.
struct PoolThreads {
#if defined(KESTRUNE_FUZZ_POOL_THREADS)
  PoolThreads() { setenv("KESTRUNE_MAX_THREADS", KESTRUNE_FUZZ_POOL_THREADS, 1); }
#else
  PoolThreads() { setenv("KESTRUNE_MAX_THREADS", "1", 0); }
#endif
};
inline const PoolThreads pool_threads;

}  // namespace kestrune::fuzz
