// The model alone for bench/kinds_bench.py: each spec of its table built as
// the bank builds it (its first decay instance) and driven through the
// live-model dispatch, learning as many generated rows as the bank run does,
// from a fresh model. Reports ns per row ("ns_per_row") of the whole pass.
//
// Run: build-release/kinds_bench FILE [benchmark flags]
// FILE (written by kinds_bench.py) has one spec per line:
//   label <TAB> rows <TAB> value|class <TAB> spec JSON
// The rows: every feature N(0, 1); each target a fixed linear mix of the
// features plus noise (N(0, 1) without features), or with `class` its
// tertile as the class index 0, 1 or 2 -- the frames kinds_bench.py makes.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "bank/stream/build_models.h"
#include "bank/stream/live_model.h"
#include "spec_json.h"

namespace kbs = kestrune::bank::stream;

namespace {

struct Kind {
  std::string label;
  std::size_t rows = 0;
  bool classes = false;
  std::string spec;
};

std::vector<Kind> read_kinds(const char* path) {
  std::ifstream in(path);
  if (!in) {
    std::fprintf(stderr, "kinds_bench: cannot read %s\n", path);
    std::exit(2);
  }
  std::vector<Kind> out;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    const auto a = line.find('\t');
    const auto b = line.find('\t', a + 1);
    const auto c = line.find('\t', b + 1);
    if (c == std::string::npos) {
      std::fprintf(stderr, "kinds_bench: bad line: %s\n", line.c_str());
      std::exit(2);
    }
    out.push_back({line.substr(0, a), std::stoul(line.substr(a + 1, b - a - 1)),
                   line.substr(b + 1, c - b - 1) == "class", line.substr(c + 1)});
  }
  return out;
}

kbs::LiveModel model_of(kestrune::spec::Spec spec) {
  auto r = kbs::prepare_for_streams(spec);
  if (!r.ok() || (*r)->prototypes.empty()) {
    std::fprintf(stderr, "kinds_bench: %s\n", r.ok() ? "no instance" : r.error().message.c_str());
    std::abort();
  }
  return (*r)->prototypes.front().deep_copy();
}

void time_kind(benchmark::State& state, const Kind& k) {
  const kestrune::spec::Spec spec = filled_spec(k.spec);
  const std::size_t nx = spec.features.size();
  const std::size_t ny = spec.targets.size();
  std::mt19937_64 rng(17);
  std::normal_distribution<double> nd(0.0, 1.0);
  std::vector<double> x(k.rows * nx);
  std::vector<std::optional<double>> y(k.rows * ny);
  for (std::size_t r = 0; r < k.rows; ++r) {
    double mix = 0.0;
    for (std::size_t j = 0; j < nx; ++j) {
      x[r * nx + j] = nd(rng);
      mix += (nx > 1 ? -1.0 + 2.0 * static_cast<double>(j) / static_cast<double>(nx - 1) : 1.0) *
             x[r * nx + j];
    }
    for (std::size_t t = 0; t < ny; ++t) {
      const double v = (nx ? mix : 0.0) + (nx ? 0.1 : 1.0) * nd(rng);
      y[r * ny + t] = k.classes ? (v < -0.5 ? 0.0 : v < 0.5 ? 1.0 : 2.0) : v;
    }
  }
  kbs::Prediction out;
  for (auto _ : state) {
    state.PauseTiming();
    kbs::LiveModel m = model_of(spec);
    state.ResumeTiming();
    for (std::size_t r = 0; r < k.rows; ++r)
      m.learn(out, std::span<const double>(x.data() + r * nx, nx),
              std::span<const std::optional<double>>(y.data() + r * ny, ny), 1.0, 1.0);
    benchmark::DoNotOptimize(out.values.data());
  }
  state.counters["ns_per_row"] = benchmark::Counter(
      static_cast<double>(k.rows) * 1e-9, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (argc != 2) {
    std::fprintf(stderr, "usage: kinds_bench FILE [benchmark flags]\n");
    return 2;
  }
  static const std::vector<Kind> kinds = read_kinds(argv[1]);
  for (const Kind& k : kinds)
    benchmark::RegisterBenchmark(k.label.c_str(), [&k](benchmark::State& s) { time_kind(s, k); })
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
