#pragma once
// Exponentially weighted Gaussian classifier: one mean and co-moment
// accumulator per class, fed only with that class's rows; a row is classified
// by the class posteriors under a Gaussian density per class (own, pooled or
// diagonal covariance) before it is learned. With a window, the classes are
// compared over a trailing window of the stream clock: the oldest kept
// snapshot of every class, decayed to now, is subtracted from the live class.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "codec/result.h"
#include "core/kernels/clock_rules.h"
#include "core/kernels/ewcov.h"
#include "core/kernels/scratch.h"
#include "core/kernels/solve.h"
#include "core/kernels/window.h"
#include "core/learners/ew_class_config.h"

namespace kestrune::core {

struct EwClassCfg {
  // Saved fields, in record order.
  std::uint64_t n_features = 0;
  std::uint64_t n_classes = 0;
  Decay decay;
  double min_periods = 0.0;
  Covariance covariance = Covariance::full;
  double precision_prior = 0.0;
  std::optional<double> window;               // clock units
  std::optional<std::uint64_t> window_every;  // rows between snapshots

  // The first failing rule as an error; ok when all pass. Last, the
  // refusal of a state that would not fit in memory.
  Status check() const;
  bool operator==(const EwClassCfg&) const = default;
};

// One window snapshot: every class's moments and the model's n_eff, decayed
// to the snapshot's clock.
struct ClassMoments {
  std::vector<Moments> classes;
  double n_eff = 0.0;
  bool operator==(const ClassMoments&) const = default;
};
// 8 + sum over the classes of (24 + 8 (|m| + |c|)).
std::uint64_t held_bytes(const ClassMoments& s);

struct EwClass {
  // Saved fields, in record order.
  EwClassCfg cfg;
  std::vector<EwCov> classes;
  double n_eff = 0.0;  // decayed weight of the usable rows, labelled or not
  std::uint64_t solve_failures = 0;
  std::optional<Windowed<ClassMoments>> win;

  // Not saved. A class's factor stays valid until the class learns a row
  // (with a window: until any row is learned); it remembers a failure.
  struct Factor {
    enum class State : std::uint8_t { empty, failed, ready };
    State state = State::empty;
    JitteredCholesky fac;
  };
  struct Work {
    std::vector<Factor> cache;   // learning only
    std::vector<EwCov> window;   // the classes over the window
    std::vector<double> mat;     // n*n: a class or the pooled covariance
    std::vector<double> dev;     // deviations from the class means, n per class
    std::vector<double> forms;   // quadratic forms, one per class
    std::vector<double> logl;    // log scores, one per class
    std::vector<double> solve;   // n
    std::vector<std::size_t> taking;
    std::vector<const JitteredCholesky*> facs;  // each taking class's factor
    JitteredCholesky fac;        // a factor not kept
    std::vector<JitteredCholesky> read_facs;  // a reader's factors, one per taking class
  };
  Scratch<Work> work;

  static constexpr std::string_view kind = "ew_class";

  static Result<EwClass> build(EwClassCfg cfg);

  // Classifies the row (into `values`: the predicted class, then one
  // posterior per class; NaN when not ready) with the model before the row,
  // then learns it: y[0] is the row's class index (none for a null label).
  // Returns the effective weight before the row.
  double learn(std::span<const double> x, std::span<const std::optional<double>> y, double dt,
               double w, std::vector<double>& values);
  // The same classification without learning; the clock step is not
  // applied (the classes as they stand). Returns the effective weight.
  double score(std::span<const double> x, double dt, std::vector<double>& values) const;

  // Per class, its mean vector, or NaN where the class has no weight.
  std::vector<std::vector<double>> coef() const;
  double effective_weight() const;
  std::size_t output_width() const { return static_cast<std::size_t>(cfg.n_classes) + 1; }

  std::optional<WindowForecast> window_held() const;
  // The bytes a new snapshot is assumed to hold (a window's only).
  std::uint64_t window_snapshot_bytes() const;
  void set_window_budget(BudgetMode mode, double mib);

  EwClass to_state() const { return *this; }
  // A saved model: the schema version, the configuration, the shapes of the
  // classes and of the window, and the window's run trackers. The dispatch
  // has matched the kind.
  static Result<EwClass> from_state(std::uint32_t schema_version, EwClass saved);

  bool operator==(const EwClass&) const = default;

 private:
  // The posterior into `values`; true when a factorisation failed.
  bool posterior(std::span<const double> x, bool ready, std::vector<double>& values, Work& wk,
                 bool cached) const;
};

}  // namespace kestrune::core
