// Per-row cost of one stream (ew_ridge, 8 features, 1 target, default
// options) and of its model alone, in ns per row; the difference is the
// stream's overhead (clock steps, summary, readiness, residual statistics,
// output rows).
//
// Run:
//   cmake -S . -B build-bench -G Ninja -DKESTRUNE_BUILD_BENCH=ON -DPython_EXECUTABLE=.venv/bin/python && cmake --build build-bench --target stream_bench && build-bench/stream_bench
//
// Each iteration learns one block of kBlock rows; "ns_per_row" is the figure.
#include <benchmark/benchmark.h>

#include <optional>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "bank/stream/build_models.h"
#include "bank/stream/stream.h"
#include "spec/check/spec_check.h"
#include "spec/spec.h"

namespace kbs = kestrune::bank::stream;
namespace ks = kestrune::spec;

namespace {

constexpr std::size_t kFeatures = 8;
constexpr std::size_t kBlock = 4096;
// Streams are rebuilt every so many rows, outside the timing, so that the
// decay products of a long run never reach subnormal numbers.
constexpr std::uint64_t kRebuildAfter = 1 << 16;

struct Setup {
  ks::Spec spec;
  kestrune::core::ClockParams rules;
  kbs::SharedSpec prepared;
  std::vector<double> x;
  std::vector<double> y;
};

Setup setup() {
  Setup s;
  s.spec = ks::read_one_spec(
      R"({"name":"bench","model":{"type":"ew_ridge"},"features":["f0","f1","f2","f3","f4","f5","f6","f7"],)"
      R"("targets":["y"],"halflife":100})");
  s.prepared = std::move(kbs::prepare_for_streams(s.spec)).value();
  s.rules = s.prepared->clock;
  std::mt19937_64 rng(5);
  std::normal_distribution<double> nd(0.0, 1.0);
  for (std::size_t r = 0; r < kBlock; ++r) {
    double lin = 0.0;
    for (std::size_t j = 0; j < kFeatures; ++j) {
      const double v = nd(rng);
      s.x.push_back(v);
      lin += v * static_cast<double>(j + 1) / 8.0;
    }
    s.y.push_back(lin + 0.1 * nd(rng));
  }
  return s;
}

void per_row(benchmark::State& state) {
  state.counters["ns_per_row"] = benchmark::Counter(
      static_cast<double>(kBlock), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kBlock));
}

void BM_StreamLearn(benchmark::State& state) {
  const Setup s = setup();
  kbs::ChunkColumns cols;
  cols.features = s.x;
  cols.n_features = kFeatures;
  cols.targets.push_back(s.y);
  std::vector<std::uint64_t> numbers(kBlock);
  for (std::size_t i = 0; i < kBlock; ++i) numbers[i] = i;
  auto fresh = [&s] { return std::move(kbs::Stream::make(s.spec, s.prepared)).value(); };
  kbs::Stream stream = fresh();
  const kbs::OutputShape shape = stream.output_shape(s.spec);
  for (auto _ : state) {
    if (stream.rows_seen >= kRebuildAfter) {
      state.PauseTiming();
      stream = fresh();
      state.ResumeTiming();
    }
    kbs::OutputRows out = kbs::output_state(shape, kBlock);
    auto fault = stream.learn_chunk(s.spec, s.rules, cols, numbers, kBlock, 0, out, true, kestrune::pool::serial_pool());
    benchmark::DoNotOptimize(fault);
    benchmark::DoNotOptimize(out.pred.data());
  }
  per_row(state);
}

void BM_ModelLearnAlone(benchmark::State& state) {
  const Setup s = setup();
  auto fresh = [&s] {
    return kbs::build_instance(s.spec, kestrune::core::Decay::halflife(100)).value();
  };
  kbs::LiveModel model = fresh();
  kbs::Prediction pred;
  std::vector<std::optional<double>> y(1);
  std::uint64_t rows = 0;
  for (auto _ : state) {
    if (rows >= kRebuildAfter) {
      state.PauseTiming();
      model = fresh();
      rows = 0;
      state.ResumeTiming();
    }
    for (std::size_t r = 0; r < kBlock; ++r) {
      y[0] = s.y[r];
      model.learn(pred, std::span(s.x).subspan(r * kFeatures, kFeatures), y, r == 0 && rows == 0 ? 0.0 : 1.0, 1.0);
    }
    rows += kBlock;
    benchmark::DoNotOptimize(pred.values.data());
  }
  per_row(state);
}

// The data summary alone over the same block (its share of the stream's
// overhead).
void BM_SummaryBlock(benchmark::State& state) {
  const Setup s = setup();
  kbs::ChunkColumns cols;
  cols.features = s.x;
  cols.n_features = kFeatures;
  cols.targets.push_back(s.y);
  std::vector<kbs::RowEvent> events(kBlock);
  for (std::size_t i = 0; i < kBlock; ++i) {
    events[i].out_row = events[i].x_row = i;
    events[i].has_row = events[i].learn = events[i].write_output = 1;
  }
  kbs::DataSummary summary = kbs::fresh_summary(s.spec);
  for (auto _ : state) {
    kbs::summary_add_block(summary, cols, events, kFeatures, 1);
    benchmark::DoNotOptimize(summary.columns.data());
  }
  per_row(state);
}

}  // namespace

BENCHMARK(BM_SummaryBlock)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StreamLearn)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ModelLearnAlone)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
