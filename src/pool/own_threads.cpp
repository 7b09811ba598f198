// A fork-join pool on threads of the pool's own.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "pool/readiness.h"
#include "pool/workers.h"

namespace kestrune::pool {

namespace {

// A fork-join pool on plain threads. A step's bodies are claimed by index by
// the thread that opened it and by idle workers; the opener only ever works
// on its own step (as the arena's isolation does), so a nested step waits
// only on bodies that running threads are finishing.
class OwnThreads final : public BankPool::Impl {
 public:
  // Starts up to `threads` workers and keeps those the system lets start;
  // throws when it lets none. Returns once every worker has made itself
  // ready (mark_worker), while the room the build found is still there;
  // throws std::bad_alloc, with none left running, when one could not.
  explicit OwnThreads(std::size_t threads) : kept_(threads, 0) {
    start_threads(threads_, threads, [this](std::size_t i) { work(i); }, [this] { stop(); });
    bool unready = false;
    {
      std::unique_lock<std::mutex> lock(mu_);
      marked_cv_.wait(lock, [&] { return marked_ == threads_.size(); });
      unready = unready_;
    }
    if (unready) {
      stop();
      throw std::bad_alloc();
    }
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
    const WorkerStart start = mark_worker(this, index);
    std::unique_lock<std::mutex> lock(mu_);
    ++marked_;
    if (start != WorkerStart::ready) unready_ = true;
    if (start == WorkerStart::kept) kept_[index] = 1;
    marked_cv_.notify_all();
    if (start == WorkerStart::kept) {
      // Nothing of the pool's is touched past here: it may be gone by the
      // time the worker is ready.
      lock.unlock();
      wait_until_ready();
      return;
    }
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
      // Once every worker started has made itself ready or failed to, which
      // of them are kept is known.
      std::unique_lock<std::mutex> lock(mu_);
      marked_cv_.wait(lock, [&] { return marked_ == threads_.size(); });
      stopping_ = true;
    }
    wake_.notify_all();
    end_threads(threads_, kept_);
  }

  std::mutex mu_;
  std::condition_variable wake_;
  std::vector<std::shared_ptr<Step>> open_;
  bool stopping_ = false;
  std::size_t marked_ = 0;  // workers past mark_worker
  bool unready_ = false;    // ... one of which could not make itself ready
  std::vector<char> kept_;  // by index: the worker waits until ready
  std::condition_variable marked_cv_;
  std::vector<std::thread> threads_;
};

}  // namespace

std::unique_ptr<BankPool::Impl> make_own_threads(std::size_t threads) {
  return std::make_unique<OwnThreads>(threads);
}

}  // namespace kestrune::pool
