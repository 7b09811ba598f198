#pragma once
// The lasso model: an exponentially weighted elastic-net regression of one or
// more targets on a shared feature row, solved for a decreasing path of
// penalties; per target it keeps a decayed out-of-sample error per penalty
// and predicts with the penalty whose error is smallest. An optional clock
// window restricts moments and errors to recent rows.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "codec/result.h"
#include "core/kernels/clock_rules.h"
#include "core/kernels/clock_step.h"
#include "core/kernels/gaps.h"
#include "core/kernels/gram.h"
#include "core/regression/lasso_path.h"
#include "core/kernels/scratch.h"
#include "core/kernels/stats.h"
#include "core/kernels/window.h"

namespace kestrune::core {

struct LassoCfg {
  // Saved fields, in record order.
  std::uint64_t n_features = 0;
  std::uint64_t n_targets = 0;
  bool add_intercept = false;
  Decay decay;
  double l1_ratio = 1.0;
  std::vector<double> lasso_path;
  double min_periods = 0.0;
  double solve_every = 0.0;
  std::uint32_t max_rows_between_solves = 4294967295u;
  std::uint32_t max_cd_iters = 100;
  double cd_tol = 1e-10;
  TargetGaps target_gaps = TargetGaps::own_rows;
  std::optional<std::uint64_t> window_every;
  std::optional<double> solve_share;
  std::optional<double> select_halflife;
  std::optional<double> window;

  // The first failing rule as an error; ok when all pass.
  Status check() const;
  // Coefficients per target: the features, plus the intercept.
  std::size_t dim() const { return static_cast<std::size_t>(n_features) + (add_intercept ? 1 : 0); }
  bool operator==(const LassoCfg&) const = default;
};

// One window snapshot: the store and the selection errors as of a row's
// clock, without the row.
struct LassoMoments {
  AccSnap acc;
  std::vector<double> sel_w;
  std::vector<std::vector<double>> sel_err;
  bool operator==(const LassoMoments&) const = default;
};

std::uint64_t held_bytes(const LassoMoments& s);

struct Lasso {
  // Saved fields, in record order.
  LassoCfg cfg;
  Acc acc;
  std::optional<PathCoefs> beta;  // n_targets x P x p, once solved
  std::vector<std::vector<double>> sel_err;
  std::vector<double> sel_w;
  std::vector<std::uint64_t> sel_idx;
  double clock_since_solve = 0.0;
  std::uint32_t rows_since_solve = 0;
  double weight_since_solve = 0.0;
  std::uint64_t solve_failures = 0;
  std::optional<Windowed<LassoMoments>> win;

  // Working buffers, not saved.
  struct Work {
    std::vector<double> x_buf;  // the learned row: [1, x] or x
    std::vector<double> pred;   // the row's prediction
    std::vector<double> errs;   // a target's windowed selection errors
    std::vector<double> weights;  // per-target weights of a readout
    PathCoefs next;
    PathWork path;
    AccView view;  // the window's moments a solve reads
  };
  Scratch<Work> work;

  static constexpr std::string_view kind = "lasso";

  static Result<Lasso> build(const LassoCfg& cfg);

  // Predicts the row without learning it: `values` gets n_targets x P values,
  // target-major (slot t*P + k is target t with penalty k), `selected` the
  // selected penalty of each target. Returns the readiness weight.
  double score(std::span<const double> x, std::vector<double>& values,
               std::vector<double>& selected) const;
  double score(std::span<const double> x, double /*dt*/, std::vector<double>& values,
               std::vector<double>& selected) const {
    return score(x, values, selected);
  }
  // The prediction made before the row (as score), then the row learned with
  // target values y (one per target), clock step dt and weight w.
  double learn(std::span<const double> x, std::span<const std::optional<double>> y,
               const DecayStep& step, double w, std::vector<double>& values,
               std::vector<double>& selected);
  double learn(std::span<const double> x, std::span<const std::optional<double>> y, double dt,
               double w, std::vector<double>& values, std::vector<double>& selected) {
    return learn(x, y, DecayStep::of(cfg.decay, dt), w, values, selected);
  }

  // The penalty each target predicts with.
  void selected_penalties(std::vector<double>& out) const;
  // The readiness weight: the window's when the ring holds a snapshot of
  // some weight, else the store's total weight.
  double effective_weight() const;
  // Replaces `out` with the per-target weights read the same way; always true.
  bool target_weights_into(std::vector<double>& out) const;
  // Output slots per row: n_targets x penalties.
  std::uint64_t output_width() const { return cfg.n_targets * cfg.lasso_path.size(); }
  // Every target's path coefficients in turn; none before the first solve.
  std::optional<std::vector<std::vector<double>>> coef() const;
  Lasso to_state() const { return *this; }

  // One solve over the path from the given moments (see solve_lasso_path).
  static std::uint64_t solve_path(const LassoCfg& cfg, const PathMoments& mo, const PathCoefs* prev,
                                  PathCoefs& out, PathWork& work);

  // Gram export rows of the bank's gram query: from the window view when the
  // ring holds a snapshot that gives one, else from the live store.
  GramExport gram_rows() const;

  std::optional<WindowForecast> window_held() const;
  // The bytes a new snapshot is assumed to hold (a window's only).
  std::uint64_t window_snapshot_bytes() const;
  void set_window_budget(BudgetMode mode, double mib);

  // A saved model, checked: schema version, configuration, every shape a
  // later row indexes (store, coefficients, selection lists, every window
  // snapshot), the window's run trackers. The dispatch has matched the kind.
  static Result<Lasso> from_state(std::uint32_t schema_version, Lasso saved);

  bool operator==(const Lasso&) const = default;

 private:
  // T and, into `w`, the per-target weights.
  double weights(std::vector<double>& w) const;
  double predict(std::span<const double> x, std::vector<double>& values,
                 std::vector<double>& selected) const;
  bool solve_due(double T) const;
  void solve();
};

}  // namespace kestrune::core
