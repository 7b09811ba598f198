#pragma once
// Bayesian online change-point detection over the run length: one hypothesis
// per possible age of the current segment, each with conjugate statistics of
// its rows, weighed by how well it explains them. Per row it answers, from
// what it knew before the row, the probability that a change has just
// occurred, the most probable and the expected run length, the predicted
// column means and the row's log predictive density. No clock decay.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "codec/result.h"
#include "core/detectors/bocpd_config.h"
#include "core/detectors/bocpd_run.h"
#include "core/kernels/scratch.h"

namespace kestrune::core {

struct BocpdStepWork;

// ln Σ exp(v): the largest non-NaN value m (-inf when there is none), then
// m + ln Σ exp(v - m) when m is finite, else m.
double log_sum_exp(std::span<const double> v);

struct Bocpd {
  // Saved fields, in record order.
  BocpdCfg cfg;
  std::vector<BocpdRun> runs;   // newest first: entry 0 began at the last row
  std::vector<double> logjoint; // per run, ln P(run length, rows seen), unnormalised
  double n_eff = 0.0;           // weight of the rows learned
  std::uint64_t solve_failures = 0;

  static constexpr std::string_view kind = "bocpd";

  // The model as configured, or the configuration check's message.
  static Result<Bocpd> build(BocpdCfg cfg);

  // The row's outputs from the state before it (NaN while fewer than
  // min_periods of weight were learned, or when the step fails), then learns
  // it; returns n_eff before the row. y's first value is the row's hazard
  // when the configuration takes it from the row. dt is not used.
  double learn(std::span<const double> x, std::span<const std::optional<double>> y, double dt,
               double w, std::vector<double>& values);
  // The outputs without learning, with the row's hazard from y as learn
  // takes it; returns n_eff. Reads the model only.
  double score_row(std::span<const double> x, std::span<const std::optional<double>> y,
                   std::vector<double>& values) const;
  // The same in the form every kind that scores with the row's targets
  // offers (dt is not used).
  double score(std::span<const double> x, std::span<const std::optional<double>> y, double /*dt*/,
               std::vector<double>& values) const {
    return score_row(x, y, values);
  }
  // The same at the configured hazard.
  double score(std::span<const double> x, double dt, std::vector<double>& values) const;

  // The posterior over run lengths, one probability per run, into `out`.
  void run_probs(std::vector<double>& out) const;

  double effective_weight() const { return n_eff; }
  std::uint64_t output_width() const { return cfg.n_features + 4; }

  // The saved form: the record itself.
  Bocpd to_state() const { return *this; }
  // A saved model: the layout version, then at least one run, one log joint
  // entry per run, and runs shaped for the configuration.
  static Result<Bocpd> from_state(std::uint32_t schema_version, Bocpd saved);

  bool operator==(const Bocpd& o) const {
    return cfg == o.cfg && runs == o.runs && logjoint == o.logjoint && n_eff == o.n_eff &&
           solve_failures == o.solve_failures;
  }

 private:
  // The terms exp(v_i - m) of the last log_sum_exp over the log joint, by
  // the value v_i they were taken of, with its m: the next row's posterior
  // takes the ones whose value and m are unchanged instead of computing
  // them again. Not saved.
  struct LseMemo {
    std::vector<double> key;
    std::vector<double> term;
    double max = 0.0;
  };

  bool full() const { return cfg.emission == BocpdEmission::gaussian; }
  double row_hazard(std::span<const std::optional<double>> y) const;
  // One row's step against the state before it: the outputs into `values`
  // (left NaN when not ready), G, B and ln Σ exp G into `work`. False when
  // the step fails.
  bool step(std::span<const double> x, double h, BocpdStepWork& work,
            std::vector<double>& values) const;
  // The terms of whole-number weight sums up to the longest run's and the
  // run list's capacity, within max_run + 2.
  void cover_terms(double longest);
  // Adds as many spare runs as are live (within max_run + 1 in all): a run
  // list that keeps growing allocates when its pool doubles, not at every
  // row that needs a new run.
  void grow_pool();
  BocpdPrior prior_;                      // derived from cfg; not saved
  Scratch<BocpdTermTable> terms_;         // derived from cfg; not saved
  Scratch<LseMemo> memo_;
  Scratch<std::vector<BocpdRun>> spare_;  // dropped runs, reused for new ones
};

}  // namespace kestrune::core
