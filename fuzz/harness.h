#pragma once
// What every harness shares: a finding is reported and the process stopped
// (abort, so libFuzzer keeps the input and the replay fails), and the bank
// pool is one thread, so an input costs no thread start-ups and a finding
// reproduces in one stack.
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
struct OneThread {
  OneThread() { setenv("KESTRUNE_MAX_THREADS", "1", 0); }
};
inline const OneThread one_thread;

}  // namespace kestrune::fuzz
