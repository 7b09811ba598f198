#pragma once
// The stream of one (spec, group): its clock state, one live model per decay
// instance of the spec, per output slot the residual statistics and
// trackers, the rows waiting for delayed labels, its data summary and its
// last output row. It learns a group's rows block by block through the row
// loop, scores rows without changing itself, dry-runs its window budgets,
// and is saved to and restored from a `StreamState`.
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "bank/stream/build_models.h"
#include "bank/stream/live_model.h"
#include "pool/iface.h"
#include "bank/stream/resid_window.h"
#include "bank/stream/rows.h"
#include "bank/stream/stream_events.h"
#include "bank/stream/summary.h"
#include "core/kernels/clock_rules.h"
#include "core/kernels/clock_step.h"
#include "core/kernels/metrics.h"
#include "core/kernels/stats.h"
#include "core/kernels/window.h"
#include "spec/spec.h"

namespace kestrune::bank {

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

// Working vectors of the row loop, cleared and refilled every row.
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
};

// The saved stream. Fields in declaration order (the codecs' order).
struct StreamState {
  core::ClockState clock;
  std::vector<State> models;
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
  CoefList* coef = nullptr;
  std::span<double> settled;
  std::span<std::uint8_t> reason;
  std::span<double> inflation;
  CoefList* support_coef = nullptr;
};

// The context of one row-loop call: one instance over one block. Everything
// belongs to the stream (or a scoring copy) and to the block's buffer.
struct InstanceRun {
  enum class WindowMode : std::uint8_t { none, owned, read_only };

  bool scoring = false;
  const LiveModel* model = nullptr;
  LiveModel* model_mut = nullptr;  // null for a scoring instance
  core::Decay decay;
  WindowMode window_mode = WindowMode::none;
  const ResidWindow* window = nullptr;
  std::optional<ResidWindow>* window_mut = nullptr;  // owned mode only
  const spec::Spec* spec = nullptr;
  std::vector<double>* resid_var = nullptr;
  std::vector<double>* resid_w = nullptr;
  RowScratch* scratch = nullptr;
  std::deque<std::vector<double>>* score_pred = nullptr;
  OutputRange out;
  double* decay_time = nullptr;
  double* pending_clock = nullptr;
  std::vector<std::string>* notices = nullptr;
  Notified* notified = nullptr;
  std::vector<PageHinkley>* drift = nullptr;
  std::vector<std::vector<core::P2Quantile>>* resid_q = nullptr;
  std::vector<core::EwAutoCorr>* autocorr = nullptr;
  std::vector<core::SlotMetrics>* metrics = nullptr;
  std::vector<core::Conformal>* conformal = nullptr;
  std::uint64_t width = 0;
  std::uint64_t rows = 0;
  std::uint64_t shards = 1;
  bool has_residuals = false;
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
  LabelledModels models;
  std::vector<core::Decay> decays;
  std::uint64_t rows_seen = 0;
  std::optional<double> label_delay_units;
  std::vector<double> min_periods;
  std::vector<std::vector<double>> resid_var;
  std::vector<std::vector<double>> resid_w;
  std::vector<std::vector<PageHinkley>> drift;
  std::vector<std::vector<std::vector<core::P2Quantile>>> resid_q;
  std::vector<std::vector<core::EwAutoCorr>> autocorr;
  std::vector<std::vector<core::SlotMetrics>> metrics;
  std::vector<std::vector<core::Conformal>> conformal;
  std::vector<std::optional<ResidWindow>> resid_win;
  std::vector<RowScratch> scratch;
  std::vector<std::deque<std::vector<double>>> score_pred;
  std::vector<double> decay_time;
  std::vector<double> pending_clock;
  std::vector<std::vector<std::string>> notices;
  std::vector<Notified> notified;
  std::deque<PendingRow> pending;
  std::optional<DataSummary> summary;
  std::optional<LastRow> last_row;
  std::optional<std::string> last_session;

  // A new stream for a filled, checked spec, or the first failure's text.
  static std::variant<Stream, std::string> make(const spec::Spec& spec);

  std::size_t instance_count() const { return models.size(); }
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
                                                      bool last) const;
  // Holds usable rows until their labels are due and releases the pending
  // rows that became due (rewriting `events`); returns the released rows.
  static std::vector<PendingRow> apply_label_delay(std::optional<double> label_delay_units,
                                                   std::deque<PendingRow>& pending,
                                                   std::vector<RowEvent>& events,
                                                   const ChunkColumns& cols, std::size_t n_targets);
  // Learns one block of the group's rows into `out` (built for n rows). A
  // refused clock step leaves the stream as it was.
  std::optional<ClockStepFault> learn_chunk(const spec::Spec& spec, const core::ClockParams& rules,
                                            const ChunkColumns& cols,
                                            std::span<const std::uint64_t> row_numbers,
                                            std::size_t n, std::size_t start, OutputRows& out,
                                            bool last, Pool& pool);

  // ---- the row loop -----------------------------------------------------------

  // One instance over one block's events; true when a drift detector fired.
  static bool run_rows(InstanceRun& run, std::span<const RowEvent> events, const ChunkColumns& cols,
                       std::span<const PendingRow> released, std::span<const double> min_periods,
                       bool reset_on_drift);
  // Starts one instance over: a fresh model, zero residual statistics,
  // restarted trackers.
  static void reset_instance(InstanceRun& run);

  // ---- scoring ------------------------------------------------------------------

  // Scores the group's n rows (from position q of the columns) into `out`
  // without changing the stream.
  void score_chunk(const spec::Spec& spec, const core::ClockParams& rules, const ChunkColumns& cols,
                   std::span<const std::uint64_t> row_numbers, std::size_t n, std::size_t q,
                   OutputRows& out, Pool& pool) const;
  // Runs the row loop in scoring mode for `instances` over `events`, with
  // working copies of this stream's trackers.
  void score_blocks(const spec::Spec& spec, std::span<const RowEvent> events,
                    std::span<const LiveModel* const> instances, const ChunkColumns& cols,
                    OutputRows& out, std::size_t n, Pool& pool) const;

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
  static std::variant<Stream, std::string> restore(const spec::Spec& spec, const StreamState& state);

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
std::uint64_t shards_of(const spec::Spec& spec, const LiveModel& model, const Pool& pool);

// The learning context of instance i of `s` over a block of `rows` rows, as
// learn_chunk hands it to the row loop.
InstanceRun learning_run(Stream& s, std::size_t i, const spec::Spec& spec, const OutputRange& out,
                         std::uint64_t width, std::uint64_t rows, const Pool& pool);

// The share of an instance's decay that `t` clock units of learning have
// settled: 1 - lam^t (lam < 1) or 1 - 2^(-t/h) (finite h); NaN otherwise.
double settled_fraction(const core::Decay& decay, double t);

// Splits every column of `out` into one range per instance; an empty column
// gives every instance an empty range.
std::vector<OutputRange> split_output(OutputRows& out, std::size_t instances);

}  // namespace kestrune::bank
