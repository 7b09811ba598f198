#pragma once
// The pieces of the change-point detector that concern one run-length
// hypothesis: its sufficient statistics and weighted update, the conjugate
// prior, and the Student-t predictive log density of a row under the run.
#include <cstddef>
#include <span>
#include <vector>

#include "core/detectors/bocpd_config.h"
#include "core/kernels/solve.h"

namespace kestrune::core {

// ln Γ(x) by the Lanczos approximation (g = 7, nine terms), with the
// reflection formula below 0.5.
double ln_gamma(double x);

// The prior as numbers: μ0 (D), Ψ0 (D x D, row-major), κ0 and ν0.
struct BocpdPrior {
  std::vector<double> mean;
  std::vector<double> scale;
  double kappa = 1.0;
  double nu = 0.0;

  static BocpdPrior of(const BocpdCfg& cfg);
  bool operator==(const BocpdPrior&) const = default;
};

// D means (the prior mean when absent), and D x D scale values (a scalar on
// the diagonal, the identity when absent).
std::vector<double> bocpd_prior_mean(const BocpdCfg& cfg);
std::vector<double> bocpd_prior_scale(const BocpdCfg& cfg);

// One run-length hypothesis. Saved fields, in record order.
struct BocpdRun {
  double len = 0.0;  // rows learned since the run began (whole number)
  double n = 0.0;    // sum of their learning weights
  std::vector<double> mean;
  std::vector<double> m2;       // D x D for the full emission, else D
  std::vector<double> mean_lo;  // compensation of `mean`; may be empty

  static BocpdRun empty(std::size_t d, bool full);
  // Back to `empty` in place, keeping the storage.
  void reset(std::size_t d, bool full);

  // Learns row x with weight t; `full`: m2 is the D x D matrix.
  void update(std::span<const double> x, double t, bool full);

  bool operator==(const BocpdRun&) const = default;
};

// Buffers of the full-emission density, reused from row to row.
struct BocpdDensityWork {
  std::vector<double> post_mean;
  std::vector<double> scale;
  std::vector<double> resid;
  std::vector<double> solve;
  JitteredCholesky chol;
};

// A row's predictive log density under a run: A, its log normaliser N and
// the robust learning weight B.
struct BocpdDensity {
  double log_density = 0.0;
  double log_norm = 0.0;
  double weight = 1.0;
};

// Posterior mean of the run into `out` (D values).
void bocpd_posterior_mean(const BocpdPrior& prior, const BocpdRun& run, std::span<double> out);

// The density of x under `run`; false when it has none (degrees of freedom
// or a scale that is not positive, or a scale matrix that will not factor).
// `work.post_mean` holds the run's posterior mean afterwards.
bool bocpd_density(const BocpdCfg& cfg, const BocpdPrior& prior, const BocpdRun& run,
                   std::span<const double> x, BocpdDensityWork& work, BocpdDensity& out);

}  // namespace kestrune::core
