#pragma once
// The memory a checked spec's sizes ask for, bounded before anything is
// allocated: every count that sizes an output layout, a name list, a
// coefficient table or a model's fixed state is multiplied in saturating
// arithmetic, and a spec whose need passes what the machine holds is refused
// with the option (or the product of sizes) that asks for it.
#include <cstdint>

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "codec/result.h"
#include "spec/clock/decay_grid.h"
#include "spec/spec.h"

namespace kestrune::spec {

// a * b, or UINT64_MAX when it does not fit.
constexpr std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  return __builtin_mul_overflow(a, b, &out) ? UINT64_MAX : out;
}
constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  return __builtin_add_overflow(a, b, &out) ? UINT64_MAX : out;
}

// The machine's physical memory in bytes (read once from the system).
std::uint64_t machine_memory_bytes();
// "23.4 GiB".
std::string format_gib(std::uint64_t bytes);

// One size a spec asks for: what asks (as the message names it, e.g.
// "hmm k = 9223372036854775808") and the bytes it needs, an estimate that
// errs high.
struct SizeNeed {
  std::string what;
  std::uint64_t bytes = 0;
  bool plural = false;  // "need" rather than "needs"
};

// The largest single need of a checked spec and the total of all of them.
struct SizeEstimate {
  SizeNeed largest;
  std::uint64_t total = 0;
};
// `decays` is the spec's decay grid (empty counts as one instance).
SizeEstimate estimate_spec_size(const Spec& spec, std::span<const DecayInstance> decays);

// Refuses a checked spec whose estimate passes `limit` bytes:
// "spec {name}: {what} needs more memory than this machine has ({limit}); ..."
Status check_spec_size(const Spec& spec, std::span<const DecayInstance> decays, std::uint64_t limit);
// The same, the decay grid checked here.
Status check_spec_size(const Spec& spec, std::uint64_t limit);
// With the machine's memory as the limit; the check every spec road runs,
// on the grid it has checked.
Status check_spec_size(const Spec& spec, std::span<const DecayInstance> decays);

}  // namespace kestrune::spec
