#pragma once
// Exponentially weighted ridge regression of one or more targets on one
// feature row, solved for a grid of (feature set, ridge value) instances.
// The model keeps decayed Gram moments (`Acc`), re-solves on a cadence, and
// keeps per slot the readiness of its fit: effective degrees of freedom and
// per-coefficient data shares, computed lazily from the solve's factors.
//
// Slots are target-major: slot = target * I + instance, instance =
// set * R + ridge position (R ridge values, I = max(1, sets) * R).
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "codec/result.h"
#include "core/kernels/clock_rules.h"
#include "core/kernels/clock_step.h"
#include "core/kernels/gaps.h"
#include "core/kernels/gram.h"
#include "core/kernels/optional_box.h"
#include "core/kernels/scratch.h"
#include "core/kernels/solve.h"
#include "core/kernels/stats.h"
#include "core/kernels/window.h"

namespace kestrune::core {

struct RidgeFeatureSet {
  std::string name;
  std::vector<std::uint64_t> indices;  // feature positions, intercept not counted
  bool operator==(const RidgeFeatureSet&) const = default;
};

// Saved fields in declaration order.
struct EwRidgeCfg {
  std::uint64_t n_features = 0;
  std::uint64_t n_targets = 0;
  bool add_intercept = false;
  Decay decay;
  std::vector<double> ridge;
  std::vector<RidgeFeatureSet> feature_sets;
  bool standardize = false;
  bool ridge_decay = false;
  std::optional<std::vector<std::vector<double>>> coef_prior;
  std::optional<double> session_shrink;
  std::optional<double> long_halflife;
  double min_periods = 0.0;
  double solve_every = 0.0;
  std::uint32_t max_rows_between_solves = std::numeric_limits<std::uint32_t>::max();
  std::optional<double> solve_share;
  std::uint64_t gram_block_rows = 0;
  TargetGaps target_gaps = TargetGaps::own_rows;
  std::optional<double> window;
  std::optional<std::uint64_t> window_every;

  // Coefficients per target (saturating), and grid instances per target.
  std::uint64_t coefs() const;
  std::uint64_t instances() const;

  // Ok, or the first failing rule as an error.
  Status check() const;
  bool operator==(const EwRidgeCfg&) const = default;
};

// The linear system one solve factored, kept so that its factor can be
// rebuilt after a restore. Saved fields in declaration order.
struct RidgeSystem {
  std::vector<double> a;        // k*k row-major, before any jitter
  std::vector<std::uint64_t> z; // per system column, the coefficient position
  std::vector<double> s;        // per system column, its scale (1 unscaled)
  std::vector<double> mean;     // per system column, the mean taken off (0 raw)
  bool centred = false;
  double scale = 1.0;           // the gram's weight under ridge_decay, else 1
  std::uint64_t gram = 0;
  bool operator==(const RidgeSystem&) const = default;
};

// What a readiness computation yields.
struct EdfResult {
  double edf = 0.0;
  std::vector<double> support;  // p values
};

// A value computed once, by whichever holder asks first; holders on other
// threads that ask meanwhile wait for it and then read the same value. The
// value is filled in place, so a cell reused after `reset` keeps its storage.
template <class T>
class ComputeOnce {
 public:
  ComputeOnce() = default;
  ComputeOnce(const ComputeOnce&) = delete;
  ComputeOnce& operator=(const ComputeOnce&) = delete;

  // `fill(value)` overwrites every part of the value.
  template <class F>
  const T& get(F&& fill) const {
    if (!ready_.load(std::memory_order_acquire)) {
      std::lock_guard<std::mutex> lock(mu_);
      if (!ready_.load(std::memory_order_relaxed)) {
        fill(value_);
        ready_.store(true, std::memory_order_release);
      }
    }
    return value_;
  }
  bool done() const { return ready_.load(std::memory_order_acquire); }
  // Only by the one holder of the cell: nobody else may be reading it.
  void reset() { ready_.store(false, std::memory_order_relaxed); }

 private:
  mutable std::mutex mu_;
  mutable T value_{};
  mutable std::atomic<bool> ready_{false};
};

// The deferred readiness computation of one solved system, shared by the
// slots it solved and by every copy of the model. The model reuses a job
// (its factor and lists) for the next solve of the same system once nothing
// else holds it.
struct ReadinessJob {
  JitteredCholesky factor;
  double lambda_eff = 0.0;  // penalty the factor carries on its diagonal, jitter included
  double base = 0.0;        // 1 when the intercept was handled by centring
  std::size_t k = 0;
  static constexpr std::uint64_t kNoPosition = std::numeric_limits<std::uint64_t>::max();
  std::vector<std::uint64_t> position;  // per system column; kNoPosition: none
  std::vector<double> support_template;
  bool well_conditioned = false;
  ComputeOnce<EdfResult> cell;
  // The inverse diagonal's rows, used under the cell's lock only.
  mutable std::vector<double> work;
  mutable std::vector<double> diag;

  const EdfResult& result() const;
  bool computed() const { return cell.done(); }
};

struct Readiness {
  static constexpr std::uint64_t kNoSystem = std::numeric_limits<std::uint64_t>::max();
  // Saved fields in declaration order.
  std::vector<double> edf;                    // per slot
  std::vector<std::vector<double>> support;   // per slot, p values
  std::vector<std::optional<RidgeSystem>> systems;
  std::vector<std::uint64_t> system_of;       // per slot; kNoSystem: none
  // Not saved: per slot the pending computation, shared with copies.
  std::vector<std::shared_ptr<const ReadinessJob>> pending;

  // Folds every pending result into edf and support and lets the jobs go.
  void settle();
  bool operator==(const Readiness& o) const {
    return edf == o.edf && support == o.support && systems == o.systems && system_of == o.system_of;
  }
};

// One window snapshot. Saved fields in declaration order.
struct RidgeMoments {
  AccSnap acc;
  std::vector<double> wsig;
  std::vector<double> sig2;
  bool operator==(const RidgeMoments&) const = default;
};
std::uint64_t held_bytes(const RidgeMoments& s);

struct EwRidge {
  // Saved fields in declaration order.
  EwRidgeCfg cfg;
  Acc acc;
  std::vector<double> wsig;
  std::vector<double> sig2;
  std::optional<std::vector<std::vector<double>>> beta;  // per slot, p values
  OptionalBox<Acc> slow;  // with session_shrink only: boxed, as few models keep one
  double clock_since_solve = 0.0;
  std::uint32_t rows_since_solve = 0;
  double weight_since_solve = 0.0;
  std::uint64_t solve_failures = 0;
  Readiness ready;
  bool keep_factor = false;
  OptionalBox<Windowed<RidgeMoments>> win;  // with a window only: boxed

  // Not saved: one factor per system (shared, immutable). What a row and a
  // solve work in is the calling thread's (ewridge.cpp, ewridge_solve.cpp).
  std::vector<std::shared_ptr<const JitteredCholesky>> cache;
  // Per feature set, one flag per feature: whether the set lists it.
  std::vector<std::uint8_t> set_mask;

  static constexpr std::string_view kind = "ew_ridge";

  static Result<EwRidge> build(const EwRidgeCfg& cfg);
  // Whether solves keep their systems and factors for score_grid. Support and
  // edf do not depend on it: every solve leaves its readiness jobs, so the
  // readiness gate and the support readout always see the real data shares.
  void set_keep_factor(bool keep);

  std::size_t p() const;
  std::size_t grid() const;   // instances per target
  std::size_t slots() const;  // n_targets * grid()

  // Learns one row; `values` gets the prediction made before it (slots()
  // values, NaN where not ready). Returns the weight before the row. x:
  // n_features values; y: at least n_targets optional values; dt: the clock
  // step; w: the row weight.
  double learn(std::span<const double> x, std::span<const std::optional<double>> y,
               const DecayStep& step, double w, std::vector<double>& values);
  double learn(std::span<const double> x, std::span<const std::optional<double>> y, double dt,
               double w, std::vector<double>& values) {
    return learn(x, y, DecayStep::of(cfg.decay, dt), w, values);
  }
  // The same prediction without learning; returns the weight.
  double score(std::span<const double> x, std::vector<double>& values) const;
  double score(std::span<const double> x, double /*dt*/, std::vector<double>& values) const {
    return score(x, values);
  }
  // Output slots per row: n_targets x penalties x feature sets.
  std::uint64_t output_width() const;
  // The coefficients per slot; none before the first solve.
  const std::optional<std::vector<std::vector<double>>>& coef() const { return beta; }

  // Weight the model stands on (the window's when it has one).
  double effective_weight() const;
  // Per-target weights: `out` is replaced by n_targets values; always true.
  bool target_weights_into(std::vector<double>& out) const;
  // Per gram of `acc`, its Kish effective size when it has one.
  std::vector<std::optional<double>> gram_n_kish() const;

  // Error inflation sqrt(1 + edf / n) per slot, +inf where there is none.
  // A pending value that is certainly below `level` may be written as an
  // upper bound of it that is below `level` instead: compare such a list with
  // `level` only, never emit it. error_inflation_exact computes every value.
  void error_inflation(double level, std::vector<double>& out) const;
  void error_inflation_exact(std::vector<double>& out) const;
  // Row-dependent error inflation per slot (the `error_inflation` output).
  void score_grid(std::span<const double> x, std::vector<double>& out) const;
  // The support list of every slot (p() values each); none before the first
  // solve.
  std::optional<std::vector<std::vector<double>>> grid_support() const;
  // The same lists end to end into `out` (replaced); false, `out` empty,
  // before the first solve. Nothing is allocated once `out` has its size.
  bool grid_support_into(std::vector<double>& out) const;

  // Solves every system and resets the cadence.
  void update();
  // Blends the grams towards the slow twin at a session change.
  void session_shrink();
  // Folds the readiness jobs left pending by a block of rows.
  void settle_readiness() { ready.settle(); }

  // Gram export rows of the bank's gram query.
  GramExport gram_rows() const;

  // Window ring bookkeeping for the stream's budget dry run; none without a window.
  std::optional<WindowForecast> window_held() const;
  // The bytes a new snapshot is assumed to hold (a window's only).
  std::uint64_t window_snapshot_bytes() const;
  void set_window_budget(BudgetMode mode, double mib);

  // A copy to save: pending readiness folded in, nothing deferred.
  EwRidge to_state() const;
  // Restores a saved model (`saved` is the decoded record, its run-time parts
  // empty); refuses versions outside 14..20 and malformed shapes.
  static Result<EwRidge> from_state(std::uint32_t schema_version, EwRidge saved);
  // The same on the decoded record where it lies, so that a load moves the
  // model once, into its place; a refused record is left half restored.
  static Status restore_in_place(std::uint32_t schema_version, EwRidge& saved);
  void refactor_systems();
  void rebuild_set_mask();

  bool operator==(const EwRidge& o) const {
    return cfg == o.cfg && acc == o.acc && wsig == o.wsig && sig2 == o.sig2 && beta == o.beta &&
           slow == o.slow && clock_since_solve == o.clock_since_solve &&
           rows_since_solve == o.rows_since_solve && weight_since_solve == o.weight_since_solve &&
           solve_failures == o.solve_failures && ready == o.ready && keep_factor == o.keep_factor &&
           win == o.win;
  }

 private:
  // The oldest window snapshot with its decay factor to the ring's clock.
  std::optional<WindowOrigin<RidgeMoments>> origin() const;
  double target_weight(std::size_t t) const;
  double target_weight_at(const std::optional<WindowOrigin<RidgeMoments>>& o, std::size_t t) const;
  std::optional<double> kish_of_gram(std::size_t g) const;
  // The same two readings against an origin already taken.
  double effective_weight_at(const std::optional<WindowOrigin<RidgeMoments>>& o) const;
  std::optional<double> kish_of_gram_at(const std::optional<WindowOrigin<RidgeMoments>>& o,
                                        std::size_t g) const;
  void error_inflation_impl(double level, bool exact, std::vector<double>& out) const;
  // The support list of one slot: its pending result, or the settled one.
  const std::vector<double>& support_of(std::size_t slot) const;
};

// Empties the run tracker of every gram and switches it off.
void reset_runs_of_grams(std::vector<EwCov>& grams);

}  // namespace kestrune::core
