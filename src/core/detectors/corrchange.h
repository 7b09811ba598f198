#pragma once
// Correlation-change detector: watches the correlations between the feature
// columns and flags when they change. Three tests share the record:
// `monitor` (a CUSUM maximum over consecutive spans against a Kolmogorov
// quantile), `window` (first against second half of a sliding window, with a
// fixed or block-permutation critical value) and `sequential` (a history
// fixes each pair's level and long-run scale, then rows are monitored one by
// one against a boundary). Every row answers "stat", "crit", "flag",
// "since_flag", "since_change".
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "codec/result.h"
#include "core/clusters/seeding.h"
#include "core/detectors/corrchange_config.h"
#include "core/detectors/corrchange_stats.h"
#include "core/kernels/scaler.h"

namespace kestrune::core {

// The first failing configuration rule.
Status check_corrchange_cfg(const CorrChangeCfg& cfg);

// One sequential monitoring cycle, fields in saved order.
struct CorrChangeMonitoring {
  std::vector<double> level;  // per pair the history's correlation (scalar: its mean ratio)
  std::vector<double> scale;  // per pair its long-run deviation, NaN where not positive
  std::vector<std::vector<double>> rows;  // this cycle's observations, oldest first
  std::vector<double> mean;   // running mean of those observations
  std::vector<double> m2;     // running sums of squared deviations
  std::vector<double> cross;  // per pair running cross deviations; empty when scalar
  bool operator==(const CorrChangeMonitoring&) const = default;
};

// The saved record, fields in saved order.
struct CorrChangeState {
  CorrChangeCfg cfg;
  std::vector<std::vector<double>> ring;  // oldest first
  EwDiagWire diag;
  double n_eff = 0.0;
  std::optional<std::uint64_t> since_flag;
  std::optional<double> perm_crit;
  std::uint64_t since_perm = 0;
  std::uint64_t rng = 0;  // the generator's one word
  std::optional<CorrChangeMonitoring> monitoring;
  bool operator==(const CorrChangeState&) const = default;
};

class CorrChange {
 public:
  static constexpr std::string_view kind = "corrchange";
  static constexpr std::uint64_t kWidth = 5;

  CorrChangeCfg cfg;

  // The model as configured, or the configuration check's message.
  static Result<CorrChange> build(CorrChangeCfg cfg);

  // The five slots for the row on the state before it, then learns the row;
  // returns n_eff before the row. y is not read.
  double learn(std::span<const double> x, std::span<const std::optional<double>> y, double dt,
               double w, std::vector<double>& values);
  // The five slots for the row without learning; returns n_eff. Reads the
  // model only and allocates nothing.
  double score(std::span<const double> x, double dt, std::vector<double>& values) const;

  // A session change or a capped clock step breaks the sequence of rows:
  // the span, window or history starts again (the permutation value and a
  // running cycle go with it); n_eff, since_flag, the scaler and the
  // generator are kept.
  void clock_break();

  double effective_weight() const { return n_eff_; }
  std::uint64_t output_width() const { return kWidth; }

  CorrChangeState to_state() const;
  // A saved model: the layout version, then every list's shape against the
  // saved configuration ("corrchange: the state has the wrong shape").
  static Result<CorrChange> from_state(std::uint32_t schema_version, CorrChangeState saved);

  // The critical value of the sequential test (NaN for the other kinds).
  double sequential_crit() const { return seq_crit_; }

 private:
  std::size_t d() const { return cfg.scalar ? 1 : static_cast<std::size_t>(cfg.n_features); }
  std::size_t ring_rows() const { return ring_.size() / d(); }
  std::size_t pairs() const;
  // The row's observation into `obs` (d values); false when it has none.
  bool observe(std::span<const double> x, double& ratio, std::span<const double>& obs) const;
  void score_obs(std::span<const double> obs, std::vector<double>& values) const;
  void score_monitor(std::span<const double> obs, std::vector<double>& values) const;
  void score_window(std::span<const double> obs, std::vector<double>& values) const;
  void score_sequential(std::span<const double> obs, std::vector<double>& values) const;
  void learn_window(std::span<const double> obs, bool flagged);
  void learn_sequential(std::span<const double> obs, bool flagged);
  void start_cycle();

  std::vector<double> ring_;  // flat, d values per observation, oldest first
  EwDiag diag_;
  double n_eff_ = 0.0;
  std::optional<std::uint64_t> since_flag_;
  std::optional<double> perm_crit_;
  std::uint64_t since_perm_ = 0;
  SplitMix64 rng_;
  // The monitoring cycle, flat (present while `monitoring_`).
  bool monitoring_ = false;
  std::vector<double> level_;
  std::vector<double> scale_;
  std::vector<double> mon_rows_;  // d values per observation
  std::vector<double> mean_;
  std::vector<double> m2_;
  std::vector<double> cross_;
  // Derived, not saved: the tabulated critical value (monitor, sequential).
  double tab_crit_ = 0.0;
  double seq_crit_ = 0.0;
  // Learning-only buffers, kept between rows so a row allocates nothing.
  std::vector<double> delta_;
  PermScratch perm_;
};

}  // namespace kestrune::core
