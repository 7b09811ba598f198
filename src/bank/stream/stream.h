#pragma once
// The stream of one (spec, group): its clock state, one `Instance` per decay
// instance of the spec (the live model and, per output slot, the residual
// statistics and trackers), the rows waiting for delayed labels, its data
// summary and its last output row. It learns a group's rows block by block
// through the row loop, scores rows without changing itself, dry-runs its
// window budgets, and is saved to and restored from a `StreamState`.
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "bank/stream/build_models.h"
#include "bank/stream/live_model.h"
#include "bank/stream/packed_row.h"
#include "pool/iface.h"
#include "bank/stream/resid_window.h"
#include "bank/stream/rows.h"
#include "bank/stream/stream_events.h"
#include "bank/stream/summary.h"
#include "codec/result.h"
#include "core/kernels/clock_rules.h"
#include "core/kernels/clock_step.h"
#include "core/kernels/metrics.h"
#include "core/kernels/optional_box.h"
#include "core/kernels/slim_vec.h"
#include "core/kernels/stats.h"
#include "core/kernels/window.h"
#include "spec/spec.h"

namespace kestrune::bank::stream {

// Page-Hinkley drift detector of one slot. Saved fields in order.
struct PageHinkley {
  double delta = 0.5;
  double threshold = 20.0;
  double n = 0.0;
  double mean = 0.0;
  double cum = 0.0;
  double min_cum = 0.0;

  // Takes one standardised absolute residual; true when the detector fires
  // (it then starts over).
  bool push(double x);
  void restart() { n = mean = cum = min_cum = 0.0; }
  bool operator==(const PageHinkley&) const = default;
};

// Which once-only readiness notices an instance already gave. Saved fields
// in order: support, unreachable.
struct Notified {
  bool support = false;
  bool unreachable = false;
  bool operator==(const Notified&) const = default;
};

// Working vectors of the row loop, cleared and refilled every row. Only a
// run needs them: the row loop takes the calling thread's, never a stream's.
struct RowScratch {
  std::vector<std::optional<double>> targets;
  std::vector<double> resid;
  std::vector<double> sigma;
  std::vector<double> resid_z;
  std::vector<double> weights;
  std::vector<double> levels;
  std::vector<double> error_inflation;
  Prediction pred;
  std::vector<double> held;        // the held prediction a released row takes
  std::vector<double> references;  // per target, the hit-rate reference level
  // An emitted row's coefficient and support lists, end to end.
  std::vector<double> coef;
  std::vector<double> support;
  // resid, sigma and resid_z hold NaN in every slot (a kind without residuals).
  bool resid_unset = false;
};

// What the row loop carries for one instance from row to row besides its
// model and residual window. A scoring run works on a copy.
// Its per-slot lists are slim: most are empty, and a stream keeps one loop
// per instance.
struct InstanceLoop {
  // Per output slot: the residual variance and its weight.
  core::SlimVec<double> resid_var;
  core::SlimVec<double> resid_w;
  // Per output slot; empty when the spec keeps no such tracker.
  core::SlimVec<PageHinkley> drift;
  core::SlimVec<std::vector<core::P2Quantile>> resid_q;  // per slot, one per level
  core::SlimVec<core::EwAutoCorr> autocorr;
  core::SlimVec<core::SlotMetrics> metrics;
  core::SlimVec<core::Conformal> conformal;
  // The predictions of the rows held for their labels, oldest first (with
  // the conformal radii appended when the spec keeps conformal intervals).
  SlotRing<std::vector<double>> score_pred;
  double decay_time = 0.0;     // clock units learned
  double pending_clock = 0.0;  // clock units of the rows held for labels
  Notified notified;
  std::vector<std::string> notices;  // new notice texts, taken by the run

  // The copy a scoring run updates: everything but the held predictions and
  // the notices, which start empty.
  InstanceLoop for_scoring() const;
};

// One model instance of a stream: its label, live model, decay, residual
// window (when its spec keeps one) and row-loop state.
struct Instance {
  std::string name;  // e.g. "@h20"
  LiveModel model;
  core::Decay decay;
  // With a window and an output that reads sigma only: boxed, as most
  // instances keep none.
  core::OptionalBox<ResidWindow> resid_win;
  InstanceLoop loop;
  // The spec's model for this instance as it starts, which a reset copies;
  // held by the stream's prepared spec.
  const LiveModel* prototype = nullptr;
};

// Which per-slot trackers a stream's spec keeps (every instance keeps the
// same ones).
struct Trackers {
  bool drift = false;
  bool resid_q = false;
  bool autocorr = false;
  bool metrics = false;
  bool conformal = false;
};

// The saved stream. Fields in declaration order (the codecs' order); the
// per-instance lists hold one entry per instance, in instance order (a
// tracker's list is empty when the spec keeps no such tracker).
struct StreamState {
  core::ClockState clock;
  std::vector<kinds::State> models;
  std::uint64_t rows_seen = 0;
  std::vector<std::vector<double>> resid_var;
  std::vector<std::vector<double>> resid_w;
  std::vector<std::vector<PageHinkley>> drift;
  std::vector<std::vector<std::vector<core::P2Quantile>>> resid_q;
  std::vector<std::vector<core::EwAutoCorr>> autocorr;
  std::vector<std::vector<core::SlotMetrics>> metrics;
  std::vector<std::vector<core::Conformal>> conformal;
  std::optional<LastRow> last_row;
  std::optional<DataSummary> summary;
  std::vector<double> decay_time;
  std::vector<double> pending_clock;  // left out of the written record when empty
  std::vector<Notified> notified;
  std::vector<PendingRow> pending;                        // left out when empty
  std::vector<std::vector<std::vector<double>>> score_pred;  // left out when all empty
  std::vector<std::optional<ResidWindow>> resid_win;      // left out when all absent
  std::optional<std::string> last_session;                // left out when absent
  bool operator==(const StreamState&) const = default;
};

// What the summary query reads of a stream.
struct SummaryReadout {
  std::optional<std::string> min_support_coef_feature;
  double settled_frac = 0.0;
  double error_inflation = 0.0;
  double min_support_coef = 0.0;
  std::uint64_t n_coef = 0;
};

// A chunk the window-budget dry run refuses: the bytes the ring would hold
// and its snapshot spacing.
struct BudgetRefusal {
  std::uint64_t refused_bytes = 0;
  std::uint64_t every = 0;
  bool operator==(const BudgetRefusal&) const = default;
};

// One instance's share of a block's output columns.
struct OutputRange {
  std::span<double> pred, resid, sigma, resid_z, autocorr, metrics, conformal, resid_q;
  std::span<std::uint8_t> drift;
  std::span<double> n_eff, lam_selected;
  CoefRows* coef = nullptr;
  std::span<double> settled;
  std::span<std::uint8_t> reason;
  std::span<double> inflation;
  CoefRows* support_coef = nullptr;
};

// The context of one row-loop call: one instance over one block. A learning
// run updates its instance; a scoring run reads a model and the stream's
// residual window and updates only a working copy of the loop state.
struct InstanceRun {
  const spec::Spec* spec = nullptr;
  Instance* learner = nullptr;  // the learning instance; null for a scoring run
  const LiveModel* model = nullptr;  // the learner's model or the one scored
  core::Decay decay;
  InstanceLoop* loop = nullptr;  // the learner's, or a scoring copy
  const ResidWindow* scored_window = nullptr;  // scoring only; null without a window
  OutputRange out;
  std::uint64_t width = 0;
  std::uint64_t rows = 0;
  std::uint64_t shards = 1;
  pool::Pool* pool = nullptr;  // runs a marginal instance's shard jobs; none: in place
  bool has_residuals = false;
  // The row loop's working vectors; run_rows sets the calling thread's.
  RowScratch* scratch = nullptr;

  bool scoring() const { return learner == nullptr; }
  // The window the residual spread subtracts; null without one.
  const ResidWindow* spread_window() const {
    if (!learner) return scored_window;
    return learner->resid_win ? &*learner->resid_win : nullptr;
  }
};

// The rows of a block stepped through copies of the stream's clock.
struct SteppedRows {
  core::ClockState clock;
  std::uint64_t rows_seen = 0;
  std::vector<RowEvent> events;
};

class Stream {
 public:
  core::ClockState clock;
  std::vector<Instance> instances;
  std::uint64_t rows_seen = 0;
  std::optional<double> label_delay_units;
  std::span<const double> min_periods;  // per target: the prepared spec's
  Trackers trackers;
  SlotRing<PendingRow> pending;
  // The rows the last call released, at the front (not saved: the storage of
  // earlier released rows, reused).
  std::vector<PendingRow> released_rows;
  std::optional<DataSummary> summary;
  LastRowSlot last_row;
  // With group_close = "session" only: boxed.
  core::OptionalBox<std::string> last_session;
  // What the stream's spec settled once, with its prototype models (not saved).
  SharedSpec prepared;

  // A new stream for a prepared spec, its models copied from the
  // prototypes; or the first failure.
  static Result<Stream> make(const spec::Spec& spec, SharedSpec prepared);
  // A new stream of this stream's spec.
  Result<Stream> fresh(const spec::Spec& spec) const { return make(spec, prepared); }
  // The model of instance i of a stream being started, or a refusal.
  using ModelSource = std::function<Result<LiveModel>(std::size_t)>;
  // A new stream for a prepared spec whose models `model_at` gives, asked
  // once per instance in order after the stream's other parts are made;
  // its data summary starts fresh, or absent without `with_summary`.
  static Result<Stream> start(const spec::Spec& spec, SharedSpec prepared, const ModelSource& model_at,
                              bool with_summary = true);

  std::size_t instance_count() const { return instances.size(); }
  // The widest instance's output slots; 0 without instances.
  std::uint64_t max_output_width() const;
  OutputShape output_shape(const spec::Spec& spec) const {
    return OutputShape::of(spec, instance_count(), max_output_width());
  }

  // ---- learning -------------------------------------------------------------

  // Steps the group's rows through a copy of `clock`; the first refused step.
  static std::optional<ClockStepFault> clock_steps(const core::ClockState& clock,
                                                   const core::ClockParams& rules,
                                                   const ChunkColumns& cols,
                                                   std::span<const std::uint64_t> row_numbers,
                                                   std::size_t n, std::size_t start);
  // The block's events as learning will step them, on copies of the clock
  // and rows_seen; or the first refused step.
  std::variant<SteppedRows, ClockStepFault> row_steps(std::uint32_t coef_every,
                                                      const core::ClockParams& rules,
                                                      const ChunkColumns& cols,
                                                      std::span<const std::uint64_t> row_numbers,
                                                      std::size_t n, std::size_t start,
                                                      bool last, std::uint64_t out_row0 = 0) const;
  // The first refused step of the group's rows on a copy of `clock` (no rule
  // taken as unable to refuse).
  static std::optional<ClockStepFault> first_refusal(const core::ClockState& clock,
                                                     const core::ClockParams& rules,
                                                     const ChunkColumns& cols,
                                                     std::span<const std::uint64_t> row_numbers,
                                                     std::size_t n, std::size_t start);
  // first_refusal, told without stepping every row when no reading of the
  // clock column goes back.
  static std::optional<ClockStepFault> refusal_among(const core::ClockState& clock,
                                                     const core::ClockParams& rules,
                                                     const ChunkColumns& cols,
                                                     std::span<const std::uint64_t> row_numbers,
                                                     std::size_t n, std::size_t start);
  // Appends the events of rows [k0, k1) of a block of n rows to `st`,
  // stepping its clock and count; or the first refused step. Row k writes
  // output row out_row0 + k.
  static std::optional<ClockStepFault> step_rows(SteppedRows& st, std::uint32_t coef_every,
                                                 const core::ClockParams& rules, const ChunkColumns& cols,
                                                 std::span<const std::uint64_t> row_numbers,
                                                 std::size_t n, std::size_t start, std::size_t k0,
                                                 std::size_t k1, bool last, std::uint64_t out_row0 = 0);
  // Holds usable rows until their labels are due and releases the pending
  // rows that became due (rewriting `events`); returns the released rows,
  // which sit at the front of `released` (its entries' storage is reused).
  static std::span<const PendingRow> apply_label_delay(std::optional<double> label_delay_units,
                                                       SlotRing<PendingRow>& pending,
                                                       std::vector<RowEvent>& events,
                                                       const ChunkColumns& cols, std::size_t n_targets,
                                                       std::vector<PendingRow>& released);
  // Learns one block of the group's rows into rows [at, at + n) of `out`,
  // which may hold other streams' rows beside them. A refused clock step
  // leaves the stream as it was.
  std::optional<ClockStepFault> learn_chunk(const spec::Spec& spec, const core::ClockParams& rules,
                                            const ChunkColumns& cols,
                                            std::span<const std::uint64_t> row_numbers,
                                            std::size_t n, std::size_t start, OutputRows& out,
                                            bool last, pool::Pool& pool, std::uint64_t at = 0);

  // learn_chunk for a stream of one instance: the rows of a block one
  // stretch (kStretchRows) at a time, a stretch's steps, summary and row loop
  // run while its rows are still in cache. Each row's step, summary entry and
  // learning depend only on earlier rows, so the bits are those of the whole
  // block stepped first.
  std::optional<ClockStepFault> learn_stretches(const spec::Spec& spec, const core::ClockParams& rules,
                                                const ChunkColumns& cols,
                                                std::span<const std::uint64_t> row_numbers,
                                                std::size_t n, std::size_t start, OutputRows& out,
                                                bool last, pool::Pool& pool, std::uint64_t at);

  // ---- the row loop -----------------------------------------------------------

  // The data summary a row loop adds its events to as it goes.
  struct SummaryFeed {
    DataSummary* summary = nullptr;
    std::size_t n_features = 0;
    std::size_t n_targets = 0;
  };
  // One instance over one block's events; true when a drift detector fired.
  // With `feed`, each stretch of events enters the summary just before the
  // loop takes it, while its rows are still in cache (the summary reads
  // nothing the loop writes, so the order between them changes no bit).
  // `block_end` false: more of the block's events follow in another call,
  // and what the model keeps for the block's end waits for them.
  static bool run_rows(InstanceRun& run, std::span<const RowEvent> events, const ChunkColumns& cols,
                       std::span<const PendingRow> released, std::span<const double> min_periods,
                       bool reset_on_drift, const SummaryFeed* feed = nullptr, bool block_end = true);
  // Starts a learning run's instance over: a copy of its prototype, zero
  // residual statistics, restarted trackers.
  static void reset_instance(InstanceRun& run);

  // ---- scoring ------------------------------------------------------------------

  // Scores the group's n rows (from position q of the columns) into rows
  // [at, at + n) of `out` without changing the stream.
  void score_chunk(const spec::Spec& spec, const core::ClockParams& rules, const ChunkColumns& cols,
                   std::span<const std::uint64_t> row_numbers, std::size_t n, std::size_t q,
                   OutputRows& out, pool::Pool& pool, std::uint64_t at = 0) const;
  // Runs the row loop in scoring mode for `models` (one per instance) over
  // `events`, with working copies of this stream's trackers.
  void score_blocks(const spec::Spec& spec, std::span<const RowEvent> events,
                    std::span<const LiveModel* const> models, const ChunkColumns& cols,
                    OutputRows& out, pool::Pool& pool) const;

  // ---- window budgets -------------------------------------------------------------

  // The bookkeeping of every snapshot ring: the models' windows in instance
  // order, then the residual windows.
  std::vector<core::WindowForecast> window_holdings() const;
  // Dry-runs the group's rows of a chunk against copies of those rings; the
  // first ring a refuse budget would stop.
  std::optional<BudgetRefusal> run_group(const spec::Spec& spec, const core::ClockParams& rules,
                                         const ChunkColumns& cols,
                                         std::span<const std::uint64_t> row_numbers, std::size_t n,
                                         std::size_t start) const;

  // ---- saving -------------------------------------------------------------------

  StreamState state() const;
  // The stream a state saved for a prepared spec holds: its models read
  // straight from the state and held against the prototypes. A state handed
  // over is moved from, not copied.
  static Result<Stream> restore(const spec::Spec& spec, SharedSpec prepared, StreamState state);
  // The same from a state that stays where it was read: what the stream
  // keeps as it is saved (its models, windows and summary) is moved out of
  // `state`, the rest copied; `state` is left to be freed or read into anew.
  static Result<Stream> restore_from(const spec::Spec& spec, SharedSpec prepared, StreamState& state);

  // ---- readouts -------------------------------------------------------------------

  SummaryReadout summary_readout(const spec::Spec& spec) const;
};

// Internal errors of the stream code: a state the callers never produce.
[[noreturn]] void stream_internal_error(std::string_view what);
inline constexpr std::string_view kScoringNeverUpdatesModel =
    "internal error: entered unreachable code: a scoring instance never updates its model";
inline constexpr std::string_view kScoringNeverUpdatesSpread =
    "internal error: entered unreachable code: a scoring instance never updates its spread";

// The number of the spec's marginal shards for one instance (1 for every
// other kind).
std::uint64_t shards_of(const spec::Spec& spec, const LiveModel& model, const pool::Pool& pool);

// The learning context of `inst` over a block of `rows` rows (the stride of
// its columns), as learn_chunk hands it to the row loop.
InstanceRun learning_run(Instance& inst, const spec::Spec& spec, const OutputRange& out,
                         std::uint64_t width, std::uint64_t rows, pool::Pool& pool);

// The share of an instance's decay that `t` clock units of learning have
// settled: 1 - lam^t (lam < 1) or 1 - 2^(-t/h) (finite h); NaN otherwise.
double settled_fraction(const core::Decay& decay, double t);

// Splits every column of `out` into one range per instance; an empty column
// gives every instance an empty range.
std::vector<OutputRange> split_output(OutputRows& out, std::size_t instances);
// The range of one instance of `instances`, as split_output gives it.
OutputRange output_range(OutputRows& out, std::size_t instance, std::size_t instances);

}  // namespace kestrune::bank::stream
