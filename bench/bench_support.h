#pragma once
// Shared by the micro-benchmarks: the allocation counter and the figures
// each benchmark reports. Include from the benchmark's one source file.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "alloc_counter.h"

// Heap allocations per iteration since `before` (the "allocs" counter), and
// one item per iteration, so that the rate is rows per second.
inline void report_allocs(benchmark::State& state, std::uint64_t before) {
  state.counters["allocs"] = benchmark::Counter(static_cast<double>(allocations() - before),
                                                benchmark::Counter::kAvgIterations);
  state.SetItemsProcessed(state.iterations());
}
