#include "pool/pool.h"

#include <pthread.h>
#include <sys/resource.h>
#include <sched.h>
#include <unistd.h>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/partitioner.h>
#include <oneapi/tbb/task_arena.h>
#include <oneapi/tbb/task_scheduler_observer.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <latch>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "codec/alloc_failure.h"
#include "codec/unicode.h"
#include "core/kernels/basics.h"
#include "core/kernels/process_state.h"
#include "core/kernels/thread_scratch.h"

namespace kestrune::pool {

std::string bank_thread_name(std::size_t i) { return fmt::format("kestrune-{}", i); }

// ---- the variable -------------------------------------------------------------

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  std::size_t i = 0;
  while (i < s.size()) {
    const unsigned char b0 = byte(i);
    if (b0 < 0x80) {
      out.push_back(static_cast<char>(b0));
      ++i;
      continue;
    }
    std::size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // the second byte's range
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      need = 1;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      need = 2;
      if (b0 == 0xE0) lo = 0xA0;
      if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      need = 3;
      if (b0 == 0xF0) lo = 0x90;
      if (b0 == 0xF4) hi = 0x8F;
    }
    // The longest well-formed prefix of a sequence is replaced as one unit;
    // the byte that breaks it starts over.
    std::size_t len = 1;
    bool whole = need > 0;
    for (std::size_t k = 1; whole && k <= need; ++k) {
      if (i + k >= s.size()) {
        whole = false;
        break;
      }
      const unsigned char b = byte(i + k);
      const bool ok = k == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
      if (!ok) {
        whole = false;
        break;
      }
      ++len;
    }
    if (whole) {
      out.append(s.substr(i, len));
    } else {
      unicode::append_utf8(out, 0xFFFD);
    }
    i += len;
  }
  return out;
}

Result<std::uint64_t> parse_thread_count(std::string_view raw) {
  const std::string text = utf8_lossy(raw);
  const auto refuse = [&] {
    return Error::compute(fmt::format(
        "{}={} is not a number of threads; set a non-negative integer (0 is one thread per core) "
        "or unset it",
        kMaxThreadsVar, unicode::quoted(text)));
  };
  std::string_view t = unicode::trim_white_space(text);
  if (t.empty() || t == "+" || t == "-") return refuse();
  if (t.front() == '+') t.remove_prefix(1);
  if (!std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; })) return refuse();
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || end != t.data() + t.size()) return refuse();
  return v;
}

// ---- available processors ---------------------------------------------------------

std::optional<std::uint64_t> cfs_quota_limit(std::int64_t quota_us, std::int64_t period_us) {
  if (quota_us <= 0 || period_us <= 0) return std::nullopt;
  return std::max<std::uint64_t>(1, static_cast<std::uint64_t>(quota_us / period_us));
}

std::optional<std::uint64_t> cpu_max_limit(std::string_view text) {
  std::istringstream in{std::string(text)};
  std::string quota;
  std::int64_t period = 0;
  if (!(in >> quota) || quota == "max") return std::nullopt;
  if (!(in >> period)) return std::nullopt;
  std::int64_t q = 0;
  const auto [end, ec] = std::from_chars(quota.data(), quota.data() + quota.size(), q);
  if (ec != std::errc() || end != quota.data() + quota.size()) return std::nullopt;
  return cfs_quota_limit(q, period);
}

namespace {

std::optional<std::string> read_file(const std::string& path) {
  std::ifstream f(path);
  if (!f) return std::nullopt;
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t at = s.find(sep, start);
    out.emplace_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return out;
}

bool lists(std::string_view comma_list, std::string_view word) {
  for (const std::string& w : split(comma_list, ','))
    if (w == word) return true;
  return false;
}

struct CgroupPlace {
  bool v2 = false;
  std::string path;  // the process's group, from the hierarchy's root
};

// The process's cpu group: the cgroup v2 entry, else the v1 hierarchy with
// the cpu controller.
std::optional<CgroupPlace> cgroup_place() {
  const auto text = read_file("/proc/self/cgroup");
  if (!text) return std::nullopt;
  std::optional<CgroupPlace> v1;
  std::istringstream in(*text);
  for (std::string line; std::getline(in, line);) {
    const std::size_t a = line.find(':');
    const std::size_t b = a == std::string::npos ? a : line.find(':', a + 1);
    if (b == std::string::npos) continue;
    const std::string_view controllers = std::string_view(line).substr(a + 1, b - a - 1);
    const std::string path = line.substr(b + 1);
    if (line.compare(0, a, "0") == 0 && controllers.empty()) return CgroupPlace{true, path};
    if (lists(controllers, "cpu")) v1 = CgroupPlace{false, path};
  }
  return v1;
}

// Where the group's directory is: the mount of its hierarchy and the
// mount's root within it.
std::optional<std::string> cgroup_dir(const CgroupPlace& place, std::string& mount_point) {
  const auto text = read_file("/proc/self/mountinfo");
  if (!text) return std::nullopt;
  std::istringstream in(*text);
  for (std::string line; std::getline(in, line);) {
    const std::size_t dash = line.find(" - ");
    if (dash == std::string::npos) continue;
    const std::vector<std::string> pre = split(line.substr(0, dash), ' ');
    const std::vector<std::string> post = split(line.substr(dash + 3), ' ');
    if (pre.size() < 5 || post.size() < 3) continue;
    const bool match = place.v2 ? post[0] == "cgroup2"
                                : post[0] == "cgroup" && lists(post[2], "cpu");
    if (!match) continue;
    const std::string& root = pre[3];
    mount_point = pre[4];
    std::string rel = place.path;
    if (root != "/" && rel.compare(0, root.size(), root) == 0) rel = rel.substr(root.size());
    if (rel == "/") rel.clear();
    return mount_point + rel;
  }
  return std::nullopt;
}

// The tightest quota of the group and its ancestors up to the mount.
std::optional<std::uint64_t> cgroup_limit() {
  const auto place = cgroup_place();
  if (!place) return std::nullopt;
  std::string mount;
  auto dir = cgroup_dir(*place, mount);
  if (!dir) return std::nullopt;
  std::optional<std::uint64_t> best;
  std::string d = *dir;
  while (true) {
    std::optional<std::uint64_t> here;
    if (place->v2) {
      if (auto t = read_file(d + "/cpu.max")) here = cpu_max_limit(*t);
    } else {
      auto q = read_file(d + "/cpu.cfs_quota_us");
      auto p = read_file(d + "/cpu.cfs_period_us");
      if (q && p) {
        try {
          here = cfs_quota_limit(std::stoll(*q), std::stoll(*p));
        } catch (const std::exception&) {
        }
      }
    }
    if (here && (!best || *here < *best)) best = here;
    if (d.size() <= mount.size()) break;
    const std::size_t slash = d.rfind('/');
    if (slash == std::string::npos || slash < mount.size()) break;
    d.resize(slash);
  }
  return best;
}

std::optional<std::uint64_t> affinity_count() {
  for (int cpus = 1024; cpus <= (1 << 20); cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (set == nullptr) break;
    const std::size_t size = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(size, set);
    const int rc = sched_getaffinity(0, size, set);
    const int count = rc == 0 ? CPU_COUNT_S(size, set) : 0;
    const int err = errno;
    CPU_FREE(set);
    if (rc == 0) {
      if (count > 0) return static_cast<std::uint64_t>(count);
      break;
    }
    if (err != EINVAL) break;
  }
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  if (online > 0) return static_cast<std::uint64_t>(online);
  return std::nullopt;
}

}  // namespace

std::optional<std::uint64_t> available_cores() {
  const auto cores = affinity_count();
  const auto quota = cgroup_limit();
  if (cores && quota) return std::min(*cores, *quota);
  return cores ? cores : quota;
}

// ---- the pool -----------------------------------------------------------------------

namespace {

// The pool whose worker the calling thread is, while it works for it.
thread_local const BankPool::Impl* t_pool = nullptr;

// Set once a oneTBB arena has started in this process or an ancestor.
std::atomic<bool> g_arena_started{false};
// Set in a process forked after an ancestor started one (read under the
// build lock).
bool g_arena_spent = false;

}  // namespace

// The workers behind a pool: `enqueue` hands a task to them from outside,
// `spread` runs bodies 0..n-1 on them from one of their own threads (which
// takes part) and returns when all have ended.
struct BankPool::Impl {
  virtual ~Impl() = default;
  // The threads really running.
  virtual std::size_t threads() const = 0;
  virtual void enqueue(std::function<void()> task) = 0;
  virtual void spread(std::size_t n, const std::function<void(std::size_t)>& body) = 0;

  // The failure of a body a worker could not run because it could not make
  // itself ready to throw (core::thread_ready): made beforehand, so that
  // handing it on allocates nothing.
  const std::exception_ptr no_room =
      std::make_exception_ptr(AllocationFailure(std::string(kNoRoomForThreadData)));
};

namespace {

// Workers make ready what a throw and their scratch need as they start,
// while the build has just found room for them: a worker that first did so
// once memory had run out would end the process.
void mark_worker(const BankPool::Impl* owner, std::size_t index) {
  (void)core::thread_ready();
  pthread_setname_np(pthread_self(), bank_thread_name(index).c_str());
  t_pool = owner;
}

// The failure of one spread of bodies: the first to fail, after which the
// bodies not yet started are skipped.
struct SpreadFailure {
  std::atomic<bool> failed{false};
  std::exception_ptr first;  // written once by whoever wins `failed`

  void record(std::exception_ptr e) noexcept {
    if (!failed.exchange(true, std::memory_order_acq_rel)) first = std::move(e);
  }
};

// Runs body(i) unless the spread has failed; a failure is recorded, never
// thrown on the worker. A worker that is not ready to throw (it could not
// make itself ready when it started: memory ran out first) runs nothing and
// fails the spread for want of memory instead.
void run_body(const BankPool::Impl& pool, SpreadFailure& failure,
              const std::function<void(std::size_t)>& body, std::size_t i) noexcept {
  if (failure.failed.load(std::memory_order_acquire)) return;
  if (!core::thread_ready()) {
    failure.record(pool.no_room);
    return;
  }
  try {
    body(i);
  } catch (...) {
    failure.record(std::current_exception());
  }
}

// ---- oneTBB's workers ------------------------------------------------------------

class ArenaWorkers final : public BankPool::Impl {
 public:
  explicit ArenaWorkers(std::size_t threads)
      : control_(tbb::global_control::max_allowed_parallelism,
                 std::max(threads + 1, tbb::global_control::active_value(
                                           tbb::global_control::max_allowed_parallelism))),
        // No slot is kept for callers: they never join the arena, they
        // queue work into it and wait outside.
        arena_(static_cast<int>(threads), 0),
        observer_(arena_, this),
        threads_(threads) {
    g_arena_started.store(true, std::memory_order_relaxed);
    arena_.initialize();
    observer_.observe(true);
    start_every_worker();
  }
  ~ArenaWorkers() override { observer_.observe(false); }

  std::size_t threads() const override { return threads_; }

  void enqueue(std::function<void()> task) override { arena_.enqueue(std::move(task)); }

  void spread(std::size_t n, const std::function<void(std::size_t)>& body) override {
    // Failures are kept here, not handed to oneTBB: it allocates to hold
    // one, and when that fails it cancels the step with no failure at all,
    // so the step would seem to end well with bodies never run. For the
    // same reason the bodies accounted for are counted: a step oneTBB
    // cancelled for want of memory of its own ends with fewer.
    SpreadFailure failure;
    std::atomic<std::size_t> accounted{0};
    // Isolated, so that a worker waiting here only helps with these bodies
    // and never picks up another queued run in the middle of this one.
    tbb::this_task_arena::isolate([&] {
      tbb::parallel_for(
          tbb::blocked_range<std::size_t>(0, n, 1),
          [&](const tbb::blocked_range<std::size_t>& r) {
            for (std::size_t i = r.begin(); i != r.end(); ++i) run_body(*this, failure, body, i);
            accounted.fetch_add(r.size(), std::memory_order_relaxed);
          },
          tbb::simple_partitioner());
    });
    if (failure.failed.load(std::memory_order_acquire)) std::rethrow_exception(failure.first);
    if (accounted.load(std::memory_order_relaxed) != n) throw std::bad_alloc();
  }

 private:
  class Observer final : public tbb::task_scheduler_observer {
   public:
    Observer(tbb::task_arena& arena, const BankPool::Impl* owner)
        : tbb::task_scheduler_observer(arena), owner_(owner) {}
    void on_scheduler_entry(bool is_worker) override {
      if (!is_worker) return;
      const int slot = tbb::this_task_arena::current_thread_index();
      if (slot >= 0) mark_worker(owner_, static_cast<std::size_t>(slot));
    }
    void on_scheduler_exit(bool is_worker) override {
      if (is_worker) t_pool = nullptr;
    }

   private:
    const BankPool::Impl* owner_;
  };

  // oneTBB starts its workers when work first asks for them, and one that
  // cannot start a thread throws on a thread of its own, which ends the
  // process. So all of them start now, while the build has just found room
  // for them: one task per worker, each held until every worker has one. A
  // scheduler that lends fewer (another part of the process capped its
  // parallelism) is not waited on for long.
  void start_every_worker() {
    struct Gather {
      std::mutex mu;
      std::condition_variable cv;
      std::size_t arrived = 0;
      bool released = false;
    };
    auto gather = std::make_shared<Gather>();
    const std::size_t n = threads_;
    for (std::size_t i = 0; i < n; ++i) {
      arena_.enqueue([gather, n] {
        std::unique_lock<std::mutex> lock(gather->mu);
        if (++gather->arrived == n) gather->cv.notify_all();
        gather->cv.wait(lock, [&] { return gather->released || gather->arrived >= n; });
      });
    }
    std::unique_lock<std::mutex> lock(gather->mu);
    gather->cv.wait_for(lock, std::chrono::seconds(10), [&] { return gather->arrived >= n; });
    gather->released = true;
    gather->cv.notify_all();
  }

  // Lets the scheduler keep `threads` workers busy in the arena at once even
  // beyond the processor count (it keeps one thread for callers otherwise).
  tbb::global_control control_;
  tbb::task_arena arena_;
  Observer observer_;
  std::size_t threads_;
};

// ---- threads of the pool's own -----------------------------------------------------

// A fork-join pool on plain threads. A step's bodies are claimed by index by
// the thread that opened it and by idle workers; the opener only ever works
// on its own step (as the arena's isolation does), so a nested step waits
// only on bodies that running threads are finishing.
class OwnThreads final : public BankPool::Impl {
 public:
  // Starts up to `threads` workers and keeps those the system lets start;
  // throws when it lets none. Returns once every worker has made itself
  // ready (mark_worker), while the room the build found is still there.
  explicit OwnThreads(std::size_t threads) {
    threads_.reserve(threads);
    try {
      for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this, i] { work(i); });
    } catch (const std::system_error&) {
      if (threads_.empty()) throw;
    } catch (...) {
      stop();
      throw;
    }
    std::unique_lock<std::mutex> lock(mu_);
    marked_cv_.wait(lock, [&] { return marked_ == threads_.size(); });
  }
  ~OwnThreads() override { stop(); }

  std::size_t threads() const override { return threads_.size(); }

  void enqueue(std::function<void()> task) override {
    auto step = std::make_shared<Step>(1);
    step->owned = [task = std::move(task)](std::size_t) { task(); };
    step->body = &step->owned;
    step->queued = true;
    open(step, 1);
  }

  void spread(std::size_t n, const std::function<void(std::size_t)>& body) override {
    auto step = std::make_shared<Step>(n);
    step->body = &body;
    open(step, n - 1);
    take_part(*step);
    close(step);
    std::unique_lock<std::mutex> lock(step->done_mu);
    step->done_cv.wait(lock, [&] { return step->done; });
    if (step->failure.failed.load(std::memory_order_acquire)) std::rethrow_exception(step->failure.first);
  }

 private:
  struct Step {
    explicit Step(std::size_t count) : n(count), unfinished(count) {}
    const std::function<void(std::size_t)>* body = nullptr;
    std::function<void(std::size_t)> owned;  // a task queued from outside
    bool queued = false;                      // `owned` is the body
    std::size_t n;
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> unfinished;
    SpreadFailure failure;
    std::mutex done_mu;
    std::condition_variable done_cv;
    bool done = false;
  };

  // Lists the step and wakes up to `helpers` idle workers for it.
  void open(const std::shared_ptr<Step>& step, std::size_t helpers) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      open_.push_back(step);
    }
    for (std::size_t k = 0; k < std::min(helpers, threads_.size()); ++k) wake_.notify_one();
  }

  // Takes a step whose bodies are all claimed off the list.
  void close(const std::shared_ptr<Step>& step) {
    std::lock_guard<std::mutex> lock(mu_);
    const auto at = std::find(open_.begin(), open_.end(), step);
    if (at != open_.end()) open_.erase(at);
  }

  // Runs the step's unclaimed bodies until none is left. A failing body
  // stops the bodies not yet started; its failure is the step's.
  void take_part(Step& step) {
    while (true) {
      const std::size_t i = step.next.fetch_add(1, std::memory_order_relaxed);
      if (i >= step.n) return;
      if (step.queued)
        (*step.body)(i);  // a run's task, which hands back its failure itself
      else
        run_body(*this, step.failure, *step.body, i);
      if (step.unfinished.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        std::lock_guard<std::mutex> lock(step.done_mu);
        step.done = true;
        step.done_cv.notify_all();
      }
    }
  }

  void work(std::size_t index) {
    mark_worker(this, index);
    std::unique_lock<std::mutex> lock(mu_);
    ++marked_;
    marked_cv_.notify_all();
    while (true) {
      wake_.wait(lock, [&] { return stopping_ || !open_.empty(); });
      if (stopping_) return;
      // The newest step first: the innermost of a nested run, whose opener
      // is waiting on it.
      std::shared_ptr<Step> step = open_.back();
      lock.unlock();
      take_part(*step);
      // Its `done` is set by whoever ends its last body.
      close(step);
      step.reset();
      lock.lock();
    }
  }

  void stop() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : threads_) t.join();
    threads_.clear();
  }

  std::mutex mu_;
  std::condition_variable wake_;
  std::vector<std::shared_ptr<Step>> open_;
  bool stopping_ = false;
  std::size_t marked_ = 0;  // workers past mark_worker
  std::condition_variable marked_cv_;
  std::vector<std::thread> threads_;
};

std::unique_ptr<BankPool::Impl> make_workers(std::size_t threads, BankPool::Workers workers) {
  if (workers == BankPool::Workers::Threads) return std::make_unique<OwnThreads>(threads);
  return std::make_unique<ArenaWorkers>(threads);
}

}  // namespace

BankPool::BankPool(std::size_t threads, Workers workers)
    : workers_(workers), impl_(make_workers(threads, workers)), threads_(impl_->threads()) {}

BankPool::~BankPool() = default;

bool BankPool::on_pool() const { return t_pool == impl_.get(); }

void BankPool::run(const std::function<void()>& body) {
  if (on_pool()) {
    body();
    return;
  }
  // Shared with the queued task, which may still be leaving the latch after
  // the caller has woken.
  struct Done {
    std::latch latch{1};
    std::exception_ptr error;
  };
  auto done = std::make_shared<Done>();
  impl_->enqueue([done, &body, impl = impl_.get()] {
    if (!core::thread_ready()) {
      done->error = impl->no_room;
    } else {
      try {
        body();
      } catch (...) {
        done->error = std::current_exception();
      }
    }
    done->latch.count_down();
  });
  done->latch.wait();
  if (done->error) std::rethrow_exception(done->error);
}

void BankPool::for_each_index(std::size_t n, const std::function<void(std::size_t)>& body) {
  if (n == 0) return;
  if (n == 1 && on_pool()) {
    body(0);
    return;
  }
  run([&] { impl_->spread(n, body); });
}

// ---- the process's pool ---------------------------------------------------------------

namespace {

std::atomic<BankPool*> g_pool{nullptr};
std::mutex g_build;
// The pool of a parent process, until this process builds its own.
BankPool* g_forked_from = nullptr;
std::atomic<std::uint32_t> g_generation{0};

// What the last probe of this process found (under g_build).
std::optional<ProbeCounts> g_last_probe;

// A fork copies only the forking thread. The build lock is held across it so
// that no pool is half built in the child; the child then forgets its
// parent's pool, whose workers it lacks. That pool is kept, not destroyed:
// destroying it would wait on threads that do not exist here. oneTBB's
// scheduler state is copied too, with workers it believes asleep, and no
// arena made here would ever run (oneTBB can only have its workers stopped
// before a fork when no other thread has used it, which a caller's threads
// defeat), so once it has started, pools of later generations run on
// threads of their own.
void after_fork_in_child() {
  g_build.unlock();
  g_generation.fetch_add(1, std::memory_order_relaxed);
  if (g_arena_started.load(std::memory_order_relaxed)) g_arena_spent = true;
  // Building a pool empties g_forked_from into it, so the older ones stay
  // reachable from this one.
  if (BankPool* parents = g_pool.exchange(nullptr, std::memory_order_relaxed)) g_forked_from = parents;
  t_pool = nullptr;
  g_last_probe.reset();
}

[[maybe_unused]] const bool g_fork_handlers = [] {
  core::register_fork_handlers(core::ForkSlot::bank_pool,
                               {[] { g_build.lock(); }, [] { g_build.unlock(); }, &after_fork_in_child});
  return true;
}();

// A pool of n threads is built as asked when the system lets the process
// start an eighth more, and one: room for the process's other threads and
// memory.
std::size_t with_room(std::size_t n) { return n + n / 8 + 1; }

// The most threads a pool may have when the system lets `startable` start:
// the largest n whose with_room(n) fits, so that a pool the system limits
// leaves the process the same room as one it does not.
std::size_t fits_with_room(std::size_t startable) {
  std::size_t n = startable - std::min(startable, startable / 9 + 1);
  while (with_room(n + 1) <= startable) ++n;
  while (n > 0 && with_room(n) > startable) --n;
  return n;
}

// The stack a worker gets: oneTBB's for its workers, or the system's default
// for a thread of the pool's own, whichever is larger.
std::size_t worker_stack_bytes() {
  std::size_t bytes = tbb::global_control::active_value(tbb::global_control::thread_stack_size);
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) == 0) {
    std::size_t plain = 0;
    if (pthread_attr_getstacksize(&attr, &plain) == 0) bytes = std::max(bytes, plain);
    pthread_attr_destroy(&attr);
  }
  return bytes;
}

// Probe threads started at one step and not yet checked in: one eighth of
// those already running, and one. A step so bounded can overshoot what the
// system lets start only by a little, and those of its threads that started
// set aside their memory before the next step takes more.
std::size_t probe_step(std::size_t running) { return running / 8 + 1; }

// The address space the process has mapped now (what an address-space limit
// is held against), or none when it cannot be read.
std::optional<std::size_t> mapped_bytes() noexcept {
  try {
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0;
    if (!(statm >> pages)) return std::nullopt;
    return pages * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Under an address-space limit, the share of the room left that the pool's
// threads may take: half of it. Their stacks, and the arenas the allocator
// reserves for them (tens of megabytes each, kept for good), come out of
// the same room as the run's buffers, the DataFrame library's threads and
// everything else the process maps later; a pool that took all the room
// its probe found left those nothing. None without a limit.
std::optional<std::size_t> address_share() {
  rlimit limit{};
  if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
  const std::size_t cap = static_cast<std::size_t>(limit.rlim_cur);
  const std::size_t mapped = mapped_bytes().value_or(cap);
  return (cap - std::min(cap, mapped)) / 2;
}

// The heap the C library reserves for the arena of a thread that allocates
// (the first of each arena, as far as the arena limit allows), whole and
// aligned to its size: 64 MiB on 64-bit systems.
constexpr std::size_t kThreadHeapBytes = 8 * 1024 * 1024 * sizeof(long);

// The C library's heaps as the probe found them when it began: the windows
// of kThreadHeapBytes that held a heap so laid out, and where the main
// heap (the one the program break grows) began.
struct Heaps {
  std::vector<std::uintptr_t> windows;  // in address order
  std::uintptr_t main_from = 0;
};

// What /proc/self/maps shows of the heaps now; none of the windows when it
// cannot be read (nor when there is no memory left to read it).
Heaps heaps_now() noexcept {
  Heaps out;
  out.main_from = reinterpret_cast<std::uintptr_t>(sbrk(0));
  try {
    std::ifstream maps("/proc/self/maps");
    // A window holds a heap when a mapping starts on its first byte and
    // the mappings that follow it without a gap end on its last with room
    // reserved to grow into (no access).
    std::uintptr_t window = 0, reach = 0;
    bool open = false;
    for (std::string line; std::getline(maps, line);) {
      const char* const end = line.data() + line.size();
      std::uintptr_t lo = 0, hi = 0;
      auto at = std::from_chars(line.data(), end, lo, 16);
      if (at.ec != std::errc() || at.ptr == end || *at.ptr != '-') break;
      at = std::from_chars(at.ptr + 1, end, hi, 16);
      if (at.ec != std::errc() || at.ptr == end || *at.ptr != ' ') break;
      const std::string_view rest(at.ptr + 1, static_cast<std::size_t>(end - at.ptr - 1));
      if (rest.ends_with(" [heap]")) out.main_from = std::min(out.main_from, lo);
      if (open && lo == reach && hi <= window + kThreadHeapBytes) {
        reach = hi;
        if (reach == window + kThreadHeapBytes) {
          if (rest.starts_with("---")) out.windows.push_back(window);
          open = false;
        }
        continue;
      }
      open = lo % kThreadHeapBytes == 0 && hi < lo + kThreadHeapBytes;
      window = lo;
      reach = hi;
    }
  } catch (const std::exception&) {
    out.windows.clear();
  }
  return out;
}

// The address space a probe thread's first allocation, at `block`, added:
// the heap of a new arena (its window, charged to the first thread found
// in it), or nothing for a block in a heap that was there when the probe
// began, in one charged already, or in the main heap, which grows in place
// by little. A block elsewhere counts as a new heap: more than it may have
// cost, never less.
std::size_t heap_bytes(std::uintptr_t block, const Heaps& before, std::vector<std::uintptr_t>& charged) {
  if (block == 0) return 0;
  if (block >= before.main_from && block < reinterpret_cast<std::uintptr_t>(sbrk(0))) return 0;
  const std::uintptr_t window = block - block % kThreadHeapBytes;
  if (std::binary_search(before.windows.begin(), before.windows.end(), window)) return 0;
  if (std::find(charged.begin(), charged.end(), window) != charged.end()) return 0;
  charged.push_back(window);
  return kThreadHeapBytes;
}

// How many threads, up to `most`, the system lets the process have at once
// now, within `share` bytes of address space when it is given. They start
// in steps of probe_step() with a worker's stack, each step's threads
// checking in before the next step starts, until one is refused or the next
// step would not fit the share; then all end. Each allocates as a worker
// does first, so that the memory the allocator sets aside for a thread is
// counted too, before the next step's stacks take what is left; the pool's
// workers reuse what these set aside.
//
// What a thread costs is told by the thread itself as the probe goes: its
// stack as it was made, and the heap of a new arena when its first
// allocation made one (heap_bytes). What the process's other threads map
// meanwhile is theirs, not the probe's: taken as the probe's, it made a
// pool built while other banks ran a fraction of one built alone. A
// thread costs no less than its stack; a step is cut to what the share
// still holds at the most a thread has cost, and `fit` is the threads
// started while the probe's own stayed within it.
ProbeCounts startable_threads(std::size_t most, std::optional<std::size_t> share) {
  struct Probe {
    std::atomic<std::size_t> checked{0};
    std::atomic<bool> done{false};
  } probe;
  // What a probe thread tells of itself.
  struct Seen {
    Probe* probe = nullptr;
    std::uintptr_t block = 0;      // its first allocation
    std::size_t stack_bytes = 0;   // its stack and guard, as they were made
  };
  const auto wait = [](void* arg) -> void* {
    auto* me = static_cast<Seen*>(arg);
    void* const block = std::malloc(64);
    me->block = reinterpret_cast<std::uintptr_t>(block);
    std::free(block);
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      void* low = nullptr;
      std::size_t size = 0, guard = 0;
      if (pthread_attr_getstack(&attr, &low, &size) == 0 && pthread_attr_getguardsize(&attr, &guard) == 0)
        me->stack_bytes = size + guard;
      pthread_attr_destroy(&attr);
    }
    Probe* const p = me->probe;
    p->checked.fetch_add(1, std::memory_order_acq_rel);
    p->checked.notify_one();
    p->done.wait(false, std::memory_order_acquire);
    return nullptr;
  };
  ProbeCounts counts;
  counts.asked = most;
  counts.share = share;
  std::vector<pthread_t> started;
  // Reserved before any thread starts: a failure to grow them later would
  // leave started threads waiting for good.
  started.reserve(most);
  std::vector<Seen> seen(most, Seen{&probe});
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return counts;
  const std::size_t stack = worker_stack_bytes();
  pthread_attr_setstacksize(&attr, stack);
  std::size_t guard = 0;
  pthread_attr_getguardsize(&attr, &guard);
  const std::size_t least = std::max<std::size_t>(stack + guard, 1);
  const Heaps heaps = share ? heaps_now() : Heaps{};
  std::vector<std::uintptr_t> charged;
  charged.reserve(most);
  std::size_t held = 0;  // what the probe's threads hold
  std::size_t per_thread = least;
  bool refused = false;
  while (started.size() < most) {
    std::size_t step = std::min(probe_step(started.size()), most - started.size());
    if (share) {
      const std::size_t room = *share - std::min(*share, held);
      step = std::min(step, room / per_thread);
      if (step == 0) break;
    }
    const std::size_t before = started.size();
    for (std::size_t k = 0; k < step; ++k) {
      pthread_t t;
      if (pthread_create(&t, &attr, wait, &seen[started.size()]) != 0) {
        refused = true;
        break;
      }
      started.push_back(t);
    }
    counts.most_at_once = std::max(counts.most_at_once, started.size() - before);
    // At a refusal the process is out of room, for its other threads too:
    // give it back at once.
    if (refused) break;
    for (std::size_t n; (n = probe.checked.load(std::memory_order_acquire)) < started.size();)
      probe.checked.wait(n, std::memory_order_acquire);
    if (share) {
      for (std::size_t k = before; k < started.size(); ++k) {
        const std::size_t cost = std::max(seen[k].stack_bytes, least) + heap_bytes(seen[k].block, heaps, charged);
        per_thread = std::max(per_thread, cost);
        held += cost;
      }
      counts.most_held = std::max(counts.most_held, held);
      if (held > *share) break;
      counts.fit = started.size();
    }
  }
  counts.refused = refused;
  if (!share) counts.fit = started.size();
  counts.thread_bytes = share ? per_thread : 0;
  pthread_attr_destroy(&attr);
  probe.done.store(true, std::memory_order_release);
  probe.done.notify_all();
  for (pthread_t t : started) pthread_join(t, nullptr);
  counts.started = started.size();
  return counts;
}

// The pool of `count` threads when the system has room for them. Else the
// system is at a limit: of threads, where the pool keeps what it could
// start, less the room a pool of that size leaves the rest of the process;
// or of address space, where it keeps what fit its share. Either way on
// threads of the pool's own, whose starts are checked one by one (a oneTBB
// worker that cannot start ends the process). Null when that is none.
BankPool* build_bank_pool(std::size_t count, BankPool::Workers workers) {
  const std::optional<std::size_t> share = address_share();
  g_last_probe = startable_threads(with_room(count), share);
  const ProbeCounts& probe = *g_last_probe;
  if (probe.fit < with_room(count)) {
    // A refusal is the system's limit, which leaves the rest of the process
    // the room a pool of the size kept would leave; the share leaves it the
    // other half of the address space.
    count = std::min(count, probe.refused ? fits_with_room(probe.fit) : probe.fit);
    if (count == 0) {
      if (share && !probe.refused) throw AllocationFailure(std::string(kNoRoomForThreads));
      return nullptr;
    }
    workers = BankPool::Workers::Threads;
  }
  try {
    // Never torn down: the pool lives as long as the process.
    return new BankPool(count, workers);
  } catch (const std::exception&) {
    return nullptr;
  }
}

}  // namespace

BankPool* built_bank_pool() { return g_pool.load(std::memory_order_acquire); }

std::optional<ProbeCounts> last_probe() {
  std::lock_guard<std::mutex> lock(g_build);
  return g_last_probe;
}

std::uint32_t fork_generation() { return g_generation.load(std::memory_order_relaxed); }

Result<BankPool*> bank_pool() {
  if (BankPool* p = g_pool.load(std::memory_order_acquire)) return p;
  std::uint64_t count = 0;
  if (const char* raw = std::getenv(kMaxThreadsVar)) {
    KS_ASSIGN(count, parse_thread_count(raw));
  }
  if (count == 0) count = available_cores().value_or(4);
  count = std::min(count, kMaxPoolThreads);
  std::lock_guard<std::mutex> lock(g_build);
  if (BankPool* p = g_pool.load(std::memory_order_acquire)) return p;
  const BankPool::Workers workers = g_arena_spent ? BankPool::Workers::Threads : BankPool::Workers::Arena;
  BankPool* const built = build_bank_pool(static_cast<std::size_t>(count), workers);
  if (built == nullptr) core::invariant_breach("could not spawn the bank's threads");
  built->forked_from_ = std::exchange(g_forked_from, nullptr);
  g_pool.store(built, std::memory_order_release);
  return built;
}

}  // namespace kestrune::pool
