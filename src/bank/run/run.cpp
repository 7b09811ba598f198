#include "bank/run/run.h"

#include <cstdint>
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bank/run/run_inputs.h"
#include "bank/run/run_monotone.h"
#include "bank/run/run_outputs.h"
#include "bank/run/run_process.h"
#include "bank/run/run_streams.h"
#include "bank/run/run_timing.h"
#include "codec/alloc_failure.h"
#include "pool/pool.h"

namespace kestrune::bank::run {

using Arrays = std::vector<arrow::OwnedArray>;

namespace {

// Room for the text a stop names, taken before the streams learn.
constexpr std::size_t kStopTextRoom = 256;

// What a learning run records in the bank before its first row is learned:
// the key kinds the "monotone" checks set and the streams it made. Taken
// back however the run leaves before then (a refusal, a failed allocation),
// so a run that learned nothing leaves the bank as it was.
class UntilLearning {
 public:
  UntilLearning(Bank& bank, const Made& made) : bank_(bank), made_(made) {
    kinds_.reserve(bank.specs.size());
    for (const PerSpec& s : bank.specs) kinds_.push_back(s.key_integer);
  }
  UntilLearning(const UntilLearning&) = delete;
  UntilLearning& operator=(const UntilLearning&) = delete;
  ~UntilLearning() {
    if (learning_) return;
    forget_new_streams(bank_, made_);
    for (std::size_t i = 0; i < kinds_.size(); ++i) bank_.specs[i].key_integer = kinds_[i];
  }
  // The streams begin to learn: what the run recorded stays.
  void learning() { learning_ = true; }

 private:
  Bank& bank_;
  const Made& made_;
  std::vector<std::uint8_t> kinds_;
  bool learning_ = false;
};

// `text` into `room`, cut to the room's storage when more cannot be had.
void put_text(std::string& room, std::string_view text) {
  try {
    room.assign(text);
  } catch (const std::bad_alloc&) {
    room.assign(text.substr(0, room.capacity()));
  }
}

// The specs' inputs once every stream that reads them has learned or scored:
// given back before the outputs are assembled, so a long chunk never holds
// its readings, its blocks and its columns at once. A comparison spec's
// second phase reads them again.
void release_inputs(const Bank& bank, Inputs& in) {
  if (!has_comparisons(bank)) in = Inputs{};
}

// What a run's failed allocation was for, by stage.
constexpr std::string_view kLearning = "the streams' state and working memory as they learned the chunk";
constexpr std::string_view kOutputs = "the outputs of the chunk";
constexpr std::string_view kClosing = "the chunk's notices and the rows of the groups it closed";

// A failure once the chunk's streams began to learn: the bank's state then
// holds rows whose output is never returned, so it stops, naming the
// failure as the user reads it (a stop recorded first stands), and the
// chunk's new streams are taken back.
void stop_bank(Bank& bank, const Made& made, std::string& text) {
  if (bank.stopped) return;
  forget_new_streams(bank, made);
  bank.stopped = std::move(text);
}

}  // namespace

Result<Arrays> run_fit(Bank& bank, const input::ChunkColumns& chunk, pool::Pool& pool) {
  RunTimes times(timing_requested());
  Splits splits;
  Inputs in;
  {
    const PhaseTimer timer(times, &RunTimes::group_ms);
    KS_ASSIGN(splits, enter_run(bank, chunk, pool));
  }
  // Up to the first row learned, everything the run needs is taken: a
  // refusal or a failed allocation until then leaves the bank as it was.
  Made made;
  UntilLearning until_learning(bank, made);
  Phases<StreamTask> phases;
  RunOutputs out;
  LearnResults ordinary, compared;
  Learned learned;
  // What a failed allocation was for, and the stop's text, in storage taken
  // now: reporting a failed allocation must not need memory of its own.
  std::string stop_text, reported;
  {
    stop_text.reserve(kStopTextRoom);
    reported.reserve(kStopTextRoom);
    {
      const PhaseTimer timer(times, &RunTimes::group_ms);
      KS_TRY(check_monotone(bank, chunk, splits));
      in = gather_orders(bank, splits);
    }
    {
      const PhaseTimer timer(times, &RunTimes::extract_ms);
      KS_TRY(read_inputs(bank, chunk, false, in, pool));
    }
    const PhaseTimer timer(times, &RunTimes::process_ms);
    Found<stream::Stream> found = find_streams(bank, splits, pool);
    KS_ASSIGN(made, make_new_streams(bank, splits, found, pool));
    std::vector<StreamTask> tasks = order_tasks<StreamTask>(splits, found, pool);
    KS_TRY(precheck(tasks, in.contexts, pool));
    phases = plan_phases(bank, std::move(tasks), in.contexts, pool.thread_count());
    const TaskJobs* jobs[] = {&phases.ordinary_jobs, &phases.compared_jobs};
    prepare_outputs(out, bank, phases.blocks, jobs, chunk.height, pool);
    ordinary = learn_results(phases.ordinary_jobs);
    compared = learn_results(phases.compared_jobs);
  }
  // From here on a failure stops the bank.
  until_learning.learning();
  std::string_view doing = kLearning;
  try {
    {
      const PhaseTimer timer(times, &RunTimes::process_ms);
      KS_TRY(learn_tasks(bank, phases.ordinary, phases.ordinary_jobs, in.contexts, out, ordinary, learned, made,
                         pool));
    }
    release_inputs(bank, in);
    doing = kOutputs;
    const Status assembled = assemble_phases(bank, chunk, in, out, times, pool, [&] {
      doing = kLearning;
      Status learnt = learn_tasks(bank, phases.compared, phases.compared_jobs, in.contexts, out, compared, learned,
                                  made, pool);
      doing = kOutputs;
      return learnt;
    });
    if (!assembled.ok()) {
      put_text(stop_text, assembled.error().display());
      stop_bank(bank, made, stop_text);
      return assembled.error();
    }
    doing = kClosing;
    // Before the closing: a group the chunk closes takes its stream, and the
    // notices it queued, with it.
    move_notices(bank, learned.noticed);
    close_passed_groups(bank, splits, learned.closed);
    bank.file_closed_rows(std::move(learned.closed));
    report_timing(times, chunk.height);
    bank.rows_fed += chunk.height;
    doing = kOutputs;
    return hand_back(out, std::move(splits), pool);
  } catch (const AllocationFailure& e) {
    put_text(stop_text, e.what());
    stop_bank(bank, made, stop_text);
    throw;
  } catch (const std::bad_alloc&) {
    stop_text.assign("out of memory while allocating ").append(doing);
    reported.assign(stop_text);
    stop_bank(bank, made, stop_text);
    throw AllocationFailure(std::move(reported));
  } catch (const std::exception& e) {
    put_text(stop_text, e.what());
    stop_bank(bank, made, stop_text);
    throw;
  } catch (...) {
    stop_text.assign("internal failure of unknown kind");
    stop_bank(bank, made, stop_text);
    throw;
  }
}

Result<Arrays> run_predict(const Bank& bank, const input::ChunkColumns& chunk, pool::Pool& pool) {
  RunTimes untimed(false);
  KS_ASSIGN(Splits splits, enter_run(bank, chunk, pool));
  Inputs in = gather_orders(bank, splits);
  KS_TRY(read_inputs(bank, chunk, true, in, pool));
  const Found<const stream::Stream> found = find_streams(bank, splits, pool);
  Phases<ScoreTask> phases =
      plan_phases(bank, order_tasks<ScoreTask>(splits, found, pool), in.contexts, pool.thread_count());
  RunOutputs out;
  const TaskJobs* jobs[] = {&phases.ordinary_jobs, &phases.compared_jobs};
  prepare_outputs(out, bank, phases.blocks, jobs, chunk.height, pool);
  score_tasks(phases.ordinary, phases.ordinary_jobs, in.contexts, out, pool);
  release_inputs(bank, in);
  KS_TRY(assemble_phases(bank, chunk, in, out, untimed, pool, [&] {
    score_tasks(phases.compared, phases.compared_jobs, in.contexts, out, pool);
    return Status{};
  }));
  return hand_back(out, std::move(splits), pool);
}

Result<Arrays> run_fit_on_bank_pool(Bank& bank, const input::ChunkColumns& chunk) {
  KS_ASSIGN(pool::BankPool* const pool, pool::bank_pool());
  std::optional<Result<Arrays>> out;
  pool->run([&] { out.emplace(run_fit(bank, chunk, *pool)); });
  return std::move(*out);
}

Result<Arrays> run_predict_on_bank_pool(const Bank& bank, const input::ChunkColumns& chunk) {
  KS_ASSIGN(pool::BankPool* const pool, pool::bank_pool());
  std::optional<Result<Arrays>> out;
  pool->run([&] { out.emplace(run_predict(bank, chunk, *pool)); });
  return std::move(*out);
}

namespace {

// The frame's columns read on the pool, then the run there: a long key
// column is read in parallel. A pool that cannot be built is refused after
// the reading's own refusals, as when the columns were read first.
template <class Run>
Result<Arrays> read_and_run(const Bank& bank, const arrow::ArrowFrame& frame, std::uint64_t row_base, Run&& run) {
  Result<pool::BankPool*> pool = pool::bank_pool();
  if (!pool.ok()) {
    KS_TRY(input::extract_columns(frame, bank.spec_list(), row_base));
    return std::move(pool).error();
  }
  pool::BankPool& p = *pool.value();
  std::optional<Result<Arrays>> out;
  p.run([&] {
    Result<input::ChunkColumns> chunk = input::extract_columns(frame, bank.spec_list(), row_base, p);
    if (!chunk.ok()) {
      out.emplace(std::move(chunk).error());
      return;
    }
    out.emplace(run(chunk.value(), p));
  });
  return std::move(*out);
}

}  // namespace

Result<Arrays> fit_predict(Bank& bank, const arrow::ArrowFrame& frame, std::uint64_t row_base) {
  KS_TRY(check_run_entry(bank, row_base, static_cast<std::uint64_t>(frame.height)));
  return read_and_run(bank, frame, row_base, [&](const input::ChunkColumns& chunk, pool::Pool& pool) {
    return run_fit(bank, chunk, pool);
  });
}

Result<Arrays> predict(const Bank& bank, const arrow::ArrowFrame& frame, std::uint64_t row_base) {
  KS_TRY(check_run_entry(bank, row_base, static_cast<std::uint64_t>(frame.height)));
  return read_and_run(bank, frame, row_base, [&](const input::ChunkColumns& chunk, pool::Pool& pool) {
    return run_predict(bank, chunk, pool);
  });
}

// These forms extract before the run refuses a stopped bank, so a column the
// frame lacks is reported before the stop too, not only a column extraction
// itself refuses; the lookups that find it otherwise run inside the run.
Result<Arrays> fit_predict_arrow(Bank& bank, const arrow::ArrowFrame& frame) {
  return read_and_run(bank, frame, 0, [&](const input::ChunkColumns& chunk, pool::Pool& pool) -> Result<Arrays> {
    if (bank.stopped) KS_TRY(input::look_up_spec_columns(chunk, bank.spec_list(), false));
    return run_fit(bank, chunk, pool);
  });
}

Result<Arrays> predict_arrow(const Bank& bank, const arrow::ArrowFrame& frame) {
  return read_and_run(bank, frame, 0, [&](const input::ChunkColumns& chunk, pool::Pool& pool) -> Result<Arrays> {
    if (bank.stopped) KS_TRY(input::look_up_spec_columns(chunk, bank.spec_list(), true));
    return run_predict(bank, chunk, pool);
  });
}

}  // namespace kestrune::bank::run
