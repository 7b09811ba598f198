#pragma once
// What every harness shares: a finding is reported and the process stopped
// (abort, so libFuzzer keeps the input and the replay fails), and the bank
// pool is one thread, so an input costs no thread start-ups and a finding
// reproduces in one stack.
#include <cstdio>
#include <cstdlib>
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

// Before the first bank call builds the pool.
struct OneThread {
  OneThread() { setenv("KESTRUNE_MAX_THREADS", "1", 0); }
};
inline const OneThread one_thread;

}  // namespace kestrune::fuzz
