#pragma once

// The core's tuning numbers: bounds of stores and reservations chosen for
// memory or speed. None of them changes an output bit, a saved byte or a
// message; each says what it trades and which benchmark under bench/ shows
// a change (bench/README.md says how to run them).

#include <cstddef>
#include <cstdint>

namespace kestrune::core {

// Roots the process-wide boundary cache keeps, keyed by (1 - level, gamma).
// A spec asks for one root and banks of one family (a bank per symbol) share
// theirs, so this many keeps the roots of every bank a process realistically
// holds, in under 100 KiB. Past it the oldest stored goes; asked again, it
// is solved again to the same bits. corrchange_bench (the solve a miss
// costs); no benchmark holds more settings than the bound.
inline constexpr std::size_t kBoundaryCacheEntries = 1024;

// Slots a lagged co-moment ring reserves up front, at most: the ring grows
// to the largest lag, and reserving more would let a huge lag claim memory
// before any row needs it. No benchmark under bench/ runs ew_cov with lags;
// many_banks.py's memory per bank would show it with a lagged spec.
inline constexpr std::size_t kLagRingReserve = 1024;

// Readiness jobs of ew_ridge's solve a thread keeps for the next model's
// first solve: a stream visited for a row or two would otherwise allocate
// one per visit. groups_bench.py table 1 (ew_ridge, cost per stream visit).
inline constexpr std::size_t kSpareReadinessJobs = 8;

}  // namespace kestrune::core
