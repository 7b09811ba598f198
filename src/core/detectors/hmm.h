#pragma once
// Incremental Gaussian hidden Markov model: k states, each an EwCov emission
// density, a transition matrix from decayed expected transition counts (or a
// logistic rule on one exogenous value), and a forward filter giving every
// row the state probabilities and its log predictive density. The states are
// given, or seeded from the first rows by the cluster seeding.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "codec/result.h"
#include "core/detectors/hmm_config.h"
#include "core/kernels/clock_step.h"
#include "core/kernels/ewcov.h"
#include "core/kernels/solve.h"

namespace kestrune::core {

// The first failing rule of an hmm configuration; last, the refusal of a k
// whose fixed-size state would not fit in memory.
Status check_hmm_cfg(const HmmCfg& cfg);

// What the forward step needs of the states and counts, kept while they stay
// as they are (`valid`; emptied whenever they may have changed, rebuilt from
// them, never saved). Copies carry it; record equality ignores it (it
// follows from the states). The forward step takes the states side by
// side, kQuadLanes (quad_lanes.h) at a time: lane q of group g is state
// g * kQuadLanes + q.
struct HmmFactors {
  bool valid = false;
  bool usable = false;  // every factor exists
  // Full: the lower factor of each state's covariance with its ridge (and
  // the jitter it needed), interleaved by lane (quad_lanes.h) in groups of
  // n * n * kQuadLanes values: entry (i, j) of state g * kQuadLanes + q at
  // ((g * n + i) * n + j) * kQuadLanes + q, i >= j (the upper triangle is
  // never read); a lane past the last state holds the unit matrix.
  std::vector<double> l;
  // Full: each state's log-determinant; shared: the one of the mixture;
  // diagonal: each state's sum of log variances.
  std::vector<double> log_det;
  JitteredCholesky shared;  // shared: the factor of the mixture
  // k*k transition matrix, kept when the counts never change (no learning,
  // no exogenous rule); empty otherwise.
  std::vector<double> t;
  void clear() { valid = false; }
  bool operator==(const HmmFactors&) const { return true; }
};

// Working buffers of one filtered row.
struct HmmWork {
  std::vector<double> t;    // k*k transition matrix
  std::vector<double> pi;   // k predicted probabilities
  std::vector<double> ell;  // k log emission densities
  std::vector<double> h;    // k joint scores, then their exponentials
  std::vector<double> gamma;  // k filtered probabilities
  std::vector<double> d;    // k*n deviations from the state means
  std::vector<double> q;    // k quadratic forms
  std::vector<double> qwork;
  std::vector<const JitteredCholesky*> facs;  // shared: the mixture's factor, once per state
  std::vector<double> cov;  // n*n covariance being factored
  std::vector<double> xi;   // k*k expected transitions
  std::vector<double> e;    // k scaled emission densities
  std::vector<double> ld;   // n*kQuadLanes deviations of a group of states
  std::vector<double> ly;   // n*kQuadLanes their solves
  JitteredCholesky fac;
  HmmFactors own;  // the factors of a model that keeps none
  // Rows seen ahead (look_ahead): their values, n each, and their quadratic
  // forms, k each; `ahead_next` is the next one the filter expects.
  std::vector<double> ahead_x;
  std::vector<double> ahead_q;
  std::size_t ahead_rows = 0;
  std::size_t ahead_next = 0;
};

struct Hmm {
  // Saved fields, in record order.
  HmmCfg cfg;
  std::vector<EwCov> states;
  std::vector<double> p;  // filtered probabilities after the last filtered row
  std::vector<double> a;  // k*k decayed expected transition counts
  double n_eff = 0.0;
  std::vector<std::pair<std::vector<double>, double>> buffer;  // warm rows, decayed weights
  bool seeded = false;
  std::uint64_t solve_failures = 0;

  // Not saved.
  HmmFactors factors;
  Scratch<HmmWork> work;

  static constexpr std::string_view kind = "hmm";

  static Result<Hmm> build(HmmCfg cfg);
  // The output slot names (hmm_output_names).
  static std::vector<std::string> output_names(std::uint64_t k);

  // The covariance of state j with its ridge added (n*n, row-major).
  std::vector<double> state_covariance(std::size_t j) const;
  void state_covariance_into(std::size_t j, std::vector<double>& out) const;
  // k*k row-major transition probabilities from the counts and the prior.
  std::vector<double> transition_matrix() const;
  void transition_matrix_into(std::span<double> out) const;

  // The forward filter of row x with exogenous value z against the model as
  // it stands: the 2k + 2 outputs into `values`, and, when it succeeded on a
  // seeded model, true with the filtered probabilities in work.gamma and the
  // log emission densities in work.ell.
  bool filter(std::span<const double> x, std::optional<double> z, std::vector<double>& values,
              HmmWork& w) const;

  // Filters the row against the model before it, then learns it; returns
  // n_eff before the row. y[0], when present, is the exogenous value.
  double learn(std::span<const double> x, std::span<const std::optional<double>> y,
               const DecayStep& step, double w, std::vector<double>& values);
  double learn(std::span<const double> x, std::span<const std::optional<double>> y, double dt,
               double w, std::vector<double>& values) {
    return learn(x, y, DecayStep::of(cfg.decay, dt), w, values);
  }
  // The filter of the row, nothing changed; returns n_eff. Without targets
  // the exogenous value is absent.
  double score(std::span<const double> x, std::span<const std::optional<double>> y, double dt,
               std::vector<double>& values) const;
  double score(std::span<const double> x, double dt, std::vector<double>& values) const;

  void clear_factors() { factors.clear(); }

  // How many rows ahead the model can use (0: none). Only states that never
  // change from row to row (learn false, full covariances) have forms that
  // can be found before the rows are filtered.
  std::size_t look_ahead_rows() const;
  // The quadratic forms of the coming rows, found two rows at a time: a row's
  // chain of divisions overlaps the other's. The filter takes a row's forms
  // from here only when its values are these rows' to the bit, in order;
  // otherwise it drops them and solves the row itself.
  void look_ahead(std::span<const double* const> rows);

  // Each state's mean vector, in state order.
  std::vector<std::vector<double>> coef() const;
  double effective_weight() const { return n_eff; }
  std::uint64_t output_width() const { return 2 * cfg.k + 2; }

  Hmm to_state() const { return *this; }
  // A saved model: the layout version, then every shape a row indexes.
  static Result<Hmm> from_state(std::uint32_t schema_version, Hmm saved);
  // The same on the decoded record where it lies (a load then moves it once,
  // into its place); a refused record is left half restored.
  static Status restore_in_place(std::uint32_t schema_version, Hmm& saved);

  bool operator==(const Hmm&) const = default;

 private:
  // Fills `factors` from the states as they stand, unless already valid.
  void prepare_factors();
  void factors_into(HmmFactors& f, HmmWork& w) const;
  void shared_covariance_into(std::vector<double>& out) const;
  void decay_all(double lam);
  void try_seed();
};

}  // namespace kestrune::core
