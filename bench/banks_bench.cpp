// Independent banks in one process against the same banks in processes of
// their own: what a process shares between its threads costs a run.
//
//   banks_bench [--banks N | --procs N] [--cores 2-9] [--groups G] [--rows R]
//               [--rounds K] [--case ridge|sgd]
//
// Each bank (ew_ridge, half-life 50, ridge 0.1, or sgd; 8 features, keys drawn
// uniformly from G groups) is driven by one thread pinned to its own core and
// runs the engine's learning run on that thread alone (the serial pool: no
// pool, no Python, no host library). --banks N puts N such threads in this
// process; --procs N forks N processes of one each. Every bank first learns an
// untimed chunk (every group once, then drawn keys) that makes its streams;
// then all start together and learn --rounds rounds of the same R-row chunk.
// Per bank it prints the median round's rows/s and, per chunk, the thread's
// minor faults, user and system time (getrusage of the thread); then their
// sum and the process's figures.
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bank/input/extract.h"
#include "bank/run/bank.h"
#include "bank/run/run.h"
#include "pool/iface.h"
#include "spec/spec.h"

namespace {

namespace input = kestrune::bank::input;
namespace bank = kestrune::bank;
namespace spec = kestrune::spec;
namespace pool = kestrune::pool;
constexpr int kFeatures = 8;
const auto g_start = std::chrono::steady_clock::now();

struct Options {
  int banks = 1;
  bool procs = false;
  bool pool = false;
  std::vector<int> cores;
  std::size_t groups = 100'000;
  std::size_t rows = 1'000'000;
  int rounds = 5;
  std::string kind = "ridge";
};

struct Figures {
  double rps = 0, minflt = 0, majflt = 0, user_ms = 0, sys_ms = 0;
};

std::vector<int> core_list(const char* text) {
  std::vector<int> out;
  std::string s(text);
  std::size_t at = 0;
  while (at <= s.size()) {
    const std::size_t comma = std::min(s.find(',', at), s.size());
    const std::string part = s.substr(at, comma - at);
    const std::size_t dash = part.find('-');
    const int lo = std::atoi(part.c_str());
    const int hi = dash == std::string::npos ? lo : std::atoi(part.c_str() + dash + 1);
    for (int c = lo; c <= hi; ++c) out.push_back(c);
    at = comma + 1;
  }
  return out;
}

std::string spec_text(const std::string& kind) {
  std::string feats;
  for (int i = 0; i < kFeatures; ++i) feats += std::string(i ? "," : "") + "\"x" + std::to_string(i) + "\"";
  const std::string model = kind == "sgd" ? R"({"type":"sgd"})" : R"({"type":"ew_ridge","ridge":0.1})";
  return R"([{"name":"m","model":)" + model + R"(,"targets":["y"],"features":[)" + feats +
         R"(],"halflife":50,"group":"g"})" + "]";
}

// One chunk's columns: x0..x7 normal, y linear in them plus noise, g drawn
// (the first chunk names every group once first).
struct ChunkData {
  std::vector<std::string> names;
  std::vector<input::ReadColumn> cols;
  std::size_t height = 0;

  input::ChunkColumns build(std::uint64_t row_base) const {
    return input::ChunkColumns::make(names, cols, height, row_base);
  }
};

ChunkData make_chunk(std::mt19937_64& rng, std::size_t rows, std::size_t groups, bool first) {
  ChunkData c;
  c.height = rows;
  std::normal_distribution<double> normal;
  std::uniform_int_distribution<std::int64_t> key(0, static_cast<std::int64_t>(groups) - 1);
  std::vector<std::vector<double>> x(kFeatures, std::vector<double>(rows));
  std::vector<double> y(rows);
  for (std::size_t r = 0; r < rows; ++r) {
    double s = 0;
    for (int i = 0; i < kFeatures; ++i) {
      x[i][r] = normal(rng);
      s += (-1.0 + 2.0 * i / (kFeatures - 1)) * x[i][r];
    }
    y[r] = s + 0.1 * normal(rng);
  }
  const auto number = [&](const std::string& name, std::vector<double>& v) {
    auto reading = std::make_shared<input::ColumnReading>();
    auto& n = reading->value.emplace<input::NumberReading>();
    n.owned.assign(v.begin(), v.end());
    n.values = std::span<const double>(n.owned.data(), n.owned.size());
    c.names.push_back(name);
    c.cols.push_back({name, reading});
  };
  for (int i = 0; i < kFeatures; ++i) number("x" + std::to_string(i), x[i]);
  number("y", y);
  auto reading = std::make_shared<input::ColumnReading>();
  auto& k = reading->value.emplace<input::IntKeyReading>();
  k.values.resize(rows);
  for (std::size_t r = 0; r < rows; ++r)
    k.values[r] = first && r < groups ? static_cast<std::int64_t>(r) : key(rng);
  c.names.push_back("g");
  c.cols.push_back({"g", reading});
  return c;
}

void pin(int core) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(core, &set);
  if (pthread_setaffinity_np(pthread_self(), sizeof set, &set) != 0) {
    std::fprintf(stderr, "cannot pin to core %d\n", core);
    std::exit(2);
  }
}

double ms(const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; }

// One bank on the calling thread: the first chunk, `ready`, `go`, the rounds.
template <class Ready, class Go>
Figures drive(const Options& o, int index, Ready&& ready, Go&& go) {
  if (!o.pool) pin(o.cores[index]);
  std::mt19937_64 rng(5 + index);
  const ChunkData first = make_chunk(rng, o.rows, o.groups, true);
  const ChunkData timed = make_chunk(rng, o.rows, o.groups, false);
  auto made = bank::run::Bank::create(spec::read_spec_list(spec_text(o.kind)));
  if (!made.ok()) {
    std::fprintf(stderr, "bank refused: %s\n", made.error().display().c_str());
    std::exit(2);
  }
  bank::run::Bank b = std::move(made).value();
  std::uint64_t row = 0;
  const auto feed = [&](const ChunkData& c) {
    auto out = o.pool ? bank::run::run_fit_on_bank_pool(b, c.build(row))
                      : bank::run::run_fit(b, c.build(row), pool::serial_pool());
    if (!out.ok()) {
      std::fprintf(stderr, "run refused: %s\n", out.error().display().c_str());
      std::exit(2);
    }
    row += c.height;
  };
  feed(first);
  ready();
  go();
  if (index == 0)
    std::fprintf(stderr, "timed rounds start %.2f s after the program\n",
                 std::chrono::duration<double>(std::chrono::steady_clock::now() - g_start).count());
  rusage r0{};
  getrusage(o.pool ? RUSAGE_SELF : RUSAGE_THREAD, &r0);
  std::vector<double> secs;
  for (int k = 0; k < o.rounds; ++k) {
    const auto t0 = std::chrono::steady_clock::now();
    feed(timed);
    secs.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  rusage r1{};
  getrusage(o.pool ? RUSAGE_SELF : RUSAGE_THREAD, &r1);
  std::sort(secs.begin(), secs.end());
  Figures f;
  f.rps = static_cast<double>(o.rows) / secs[secs.size() / 2];
  f.minflt = static_cast<double>(r1.ru_minflt - r0.ru_minflt) / o.rounds;
  f.majflt = static_cast<double>(r1.ru_majflt - r0.ru_majflt) / o.rounds;
  f.user_ms = (ms(r1.ru_utime) - ms(r0.ru_utime)) / o.rounds;
  f.sys_ms = (ms(r1.ru_stime) - ms(r0.ru_stime)) / o.rounds;
  return f;
}

void print_bank(int i, int core, const Figures& f) {
  std::printf("bank %d core %d: %.3fM rows/s, a chunk: %.0f minor faults, %.0f major, user %.1f ms, system %.1f ms\n",
              i, core, f.rps / 1e6, f.minflt, f.majflt, f.user_ms, f.sys_ms);
  std::fflush(stdout);
}

void print_sum(const Options& o, const std::vector<Figures>& all) {
  Figures s;
  for (const Figures& f : all) {
    s.rps += f.rps;
    s.minflt += f.minflt;
    s.user_ms += f.user_ms;
    s.sys_ms += f.sys_ms;
  }
  const double n = static_cast<double>(all.size());
  std::printf("%s %d x %s over %zu groups, %zu-row chunks: %.3fM rows/s summed; a bank's chunk on average: "
              "%.0f minor faults, user %.1f ms, system %.1f ms\n",
              o.pool ? "pool" : o.procs ? "processes" : "threads", o.banks, o.kind.c_str(), o.groups, o.rows, s.rps / 1e6,
              s.minflt / n, s.user_ms / n, s.sys_ms / n);
}

int in_threads(const Options& o) {
  std::vector<Figures> all(o.banks);
  std::barrier sync(o.banks);
  std::vector<std::thread> threads;
  for (int i = 0; i < o.banks; ++i)
    threads.emplace_back([&, i] { all[i] = drive(o, i, [] {}, [&] { sync.arrive_and_wait(); }); });
  for (auto& t : threads) t.join();
  for (int i = 0; i < o.banks; ++i) print_bank(i, o.cores[i], all[i]);
  print_sum(o, all);
  return 0;
}

// Each child says it is ready on one pipe and waits for its byte on another;
// its figures come back on a third.
int in_processes(const Options& o) {
  int ready[2], go[2], back[2];
  if (pipe(ready) != 0 || pipe(go) != 0 || pipe(back) != 0) return 2;
  std::vector<pid_t> kids;
  for (int i = 0; i < o.banks; ++i) {
    const pid_t pid = fork();
    if (pid < 0) return 2;
    if (pid == 0) {
      const Figures f = drive(
          o, i, [&] { (void)!write(ready[1], "r", 1); },
          [&] {
            char c;
            (void)!read(go[0], &c, 1);
          });
      struct {
        int i;
        Figures f;
      } msg{i, f};
      (void)!write(back[1], &msg, sizeof msg);
      _exit(0);
    }
    kids.push_back(pid);
  }
  for (int i = 0; i < o.banks; ++i) {
    char c;
    if (read(ready[0], &c, 1) != 1) return 2;
  }
  for (int i = 0; i < o.banks; ++i) (void)!write(go[1], "g", 1);
  std::vector<Figures> all(o.banks);
  for (int i = 0; i < o.banks; ++i) {
    struct {
      int i;
      Figures f;
    } msg{};
    if (read(back[0], &msg, sizeof msg) != sizeof msg) return 2;
    all[msg.i] = msg.f;
  }
  for (pid_t p : kids) waitpid(p, nullptr, 0);
  for (int i = 0; i < o.banks; ++i) print_bank(i, o.cores[i], all[i]);
  print_sum(o, all);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
    if (v == nullptr && a != "--pool") {
      std::fprintf(stderr, "%s needs a value\n", a.c_str());
      return 2;
    }
    if (a == "--pool") {
      // One bank on the bank pool (KESTRUNE_MAX_THREADS threads), unpinned.
      o.pool = true;
      continue;
    }
    if (a == "--banks" || a == "--procs") {
      o.banks = std::atoi(v);
      o.procs = a == "--procs";
    } else if (a == "--cores") {
      o.cores = core_list(v);
    } else if (a == "--groups") {
      o.groups = std::strtoull(v, nullptr, 10);
    } else if (a == "--rows") {
      o.rows = std::strtoull(v, nullptr, 10);
    } else if (a == "--rounds") {
      o.rounds = std::atoi(v);
    } else if (a == "--case") {
      o.kind = v;
    } else {
      std::fprintf(stderr, "unknown argument %s\n", a.c_str());
      return 2;
    }
    ++i;
  }
  if (o.cores.empty())
    for (int c = 0; c < o.banks; ++c) o.cores.push_back(c);
  if (static_cast<int>(o.cores.size()) < o.banks || o.banks < 1 || o.rounds < 1 || o.groups < 1 ||
      o.rows < o.groups) {
    std::fprintf(stderr, "need a core a bank, a bank, a round and rows >= groups\n");
    return 2;
  }
  if (o.pool && (o.procs || o.banks != 1)) {
    std::fprintf(stderr, "--pool drives one bank\n");
    return 2;
  }
  return o.procs ? in_processes(o) : in_threads(o);
}
