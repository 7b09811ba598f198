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
#include "core/kernels/ewcov.h"
#include "core/kernels/solve.h"

namespace kestrune::core {

// The first failing rule of an hmm configuration; last, the refusal of a k
// whose fixed-size state would not fit in memory.
Status check_hmm_cfg(const HmmCfg& cfg);

// Per state, the jittered factor of its covariance, or nothing. An entry is
// emptied whenever its state may have changed. Copies carry the factors;
// record equality ignores them (they follow from the states).
struct HmmFactorCache {
  std::vector<JitteredCholesky> f;
  std::vector<std::uint8_t> filled;
  void clear() { std::fill(filled.begin(), filled.end(), std::uint8_t{0}); }
  bool operator==(const HmmFactorCache&) const { return true; }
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
  std::vector<double> cov;  // n*n covariance being factored
  std::vector<double> xi;   // k*k expected transitions
  JitteredCholesky fac;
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
  HmmFactorCache factors;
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
  double learn(std::span<const double> x, std::span<const std::optional<double>> y, double dt,
               double w, std::vector<double>& values);
  // The filter of the row, nothing changed; returns n_eff. Without targets
  // the exogenous value is absent.
  double score(std::span<const double> x, std::span<const std::optional<double>> y, double dt,
               std::vector<double>& values) const;
  double score(std::span<const double> x, double dt, std::vector<double>& values) const;

  void clear_factors() { factors.clear(); }

  // Each state's mean vector, in state order.
  std::vector<std::vector<double>> coef() const;
  double effective_weight() const { return n_eff; }
  std::uint64_t output_width() const { return 2 * cfg.k + 2; }

  Hmm to_state() const { return *this; }
  // A saved model: the layout version, then every shape a row indexes.
  static Result<Hmm> from_state(std::uint32_t schema_version, Hmm saved);

  bool operator==(const Hmm&) const = default;

 private:
  void prepare_factors();
  void decay_all(double lam);
  void try_seed();
};

}  // namespace kestrune::core
