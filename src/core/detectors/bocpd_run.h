#pragma once
// The pieces of the change-point detector that concern one run-length
// hypothesis: its sufficient statistics and weighted update, the conjugate
// prior, and the Student-t predictive log density of a row under the run.
#include <cmath>
#include <cstddef>
#include <numbers>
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
  // The same with g = n t / (n + t) and share = t / (n + t) given.
  void update(std::span<const double> x, double t, double g, double share, bool full);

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

// What a run's density needs that depends on its weight sum n alone: the
// prior's pull c = nκ/(κ+n), the posterior mean's share n/(κ+n) of the run
// mean, and the log-gamma part of the log normaliser (per column for the
// per-column emissions; with the degrees-of-freedom term for the full one);
// and what learning a row of weight 1 takes: n / (n + 1) and 1 / (n + 1).
struct BocpdRunTerms {
  double c = 0.0;
  double share = 0.0;
  double norm = 0.0;
  double learn_g = 0.0;
  double learn_share = 0.0;
};
BocpdRunTerms bocpd_run_terms(const BocpdCfg& cfg, const BocpdPrior& prior, double n);

// bocpd_run_terms by whole-number n, computed once per n and kept while the
// configuration is (a run's n is its row count when rows weigh 1); other n
// are computed as asked. Not saved.
class BocpdTermTable {
 public:
  // The terms of n: the kept ones when n is a whole number in the table.
  BocpdRunTerms of(const BocpdCfg& cfg, const BocpdPrior& prior, double n) const {
    if (const BocpdRunTerms* t = find(n)) return *t;
    return bocpd_run_terms(cfg, prior, n);
  }
  // The kept terms of n, or null.
  const BocpdRunTerms* find(double n) const {
    if (!(n >= 0 && n < static_cast<double>(terms_.size()))) return nullptr;
    const auto k = static_cast<std::size_t>(n);
    return static_cast<double>(k) == n ? &terms_[k] : nullptr;
  }
  // Keeps n = 0 .. want - 1 (at most `most` of them), growing by at least
  // doubling so that a growing run list extends it at a few rows only.
  void cover(const BocpdCfg& cfg, const BocpdPrior& prior, std::size_t want, std::size_t most);

 private:
  std::vector<BocpdRunTerms> terms_;
};

// Posterior mean of the run into `out` (D values).
void bocpd_posterior_mean(const BocpdPrior& prior, const BocpdRun& run, std::span<double> out);

// The density of x under `run`; false when it has none (degrees of freedom
// or a scale that is not positive, or a scale matrix that will not factor).
// `work.post_mean` holds the run's posterior mean afterwards.
bool bocpd_density(const BocpdCfg& cfg, const BocpdPrior& prior, const BocpdRun& run,
                   std::span<const double> x, BocpdDensityWork& work, BocpdDensity& out);
// The same with the run's terms given (bocpd_run_terms of its n).
bool bocpd_density(const BocpdCfg& cfg, const BocpdPrior& prior, const BocpdRun& run,
                   const BocpdRunTerms& terms, std::span<const double> x, BocpdDensityWork& work,
                   BocpdDensity& out);

// The per-column emissions' density of x under `run` (diag, or robust when
// the configuration says so), its posterior mean into `post_mean` (D
// values); false as bocpd_density. In two halves around its logarithms, so
// that the detector's row loop can take the logarithms of every run in one
// pass: `prepare` writes the arguments s² ν π and 1 + z²/ν of each column's
// two logarithms (false when there is no density), `finish` reads their
// logarithms.
inline bool bocpd_column_prepare(const BocpdPrior& prior, const BocpdRun& run,
                                 const BocpdRunTerms& terms, std::span<const double> x,
                                 double* post_mean, double* scale_arg, double* dev_arg) {
  const std::size_t d = x.size();
  const double n = run.n;
  const double kn = prior.kappa + n;
  const double nun = prior.nu + n;
  const double c = terms.c;
  if (nun <= 0) return false;
  const double* mean = run.mean.data();
  const double* m2 = run.m2.data();
  for (std::size_t f = 0; f < d; ++f) {
    post_mean[f] = prior.mean[f] + (mean[f] - prior.mean[f]) * terms.share;
    const double delta = mean[f] - prior.mean[f];
    const double s2 = (c * delta * delta + prior.scale[f * d + f] + m2[f]) * (kn + 1.0) / (nun * kn);
    if (s2 <= 0) return false;
    const double z = (x[f] - post_mean[f]) / std::sqrt(s2);
    scale_arg[f] = s2 * nun * std::numbers::pi;
    dev_arg[f] = 1.0 + z * z / nun;
  }
  return true;
}

inline void bocpd_column_finish(const BocpdCfg& cfg, const BocpdPrior& prior, const BocpdRun& run,
                                double norm0, std::size_t d, const double* log_scale_arg,
                                const double* log_dev_arg, BocpdDensity& out) {
  const double nun = prior.nu + run.n;
  double a_sum = 0.0;
  double n_sum = 0.0;
  for (std::size_t f = 0; f < d; ++f) {
    const double nf = norm0 - 0.5 * log_scale_arg[f];
    n_sum += nf;
    a_sum += nf - ((nun + 1.0) / 2.0) * log_dev_arg[f];
  }
  out.log_norm = n_sum;
  out.log_density = a_sum;
  out.weight = 1.0;
  if (cfg.emission == BocpdEmission::robust) {
    const double b = std::exp(cfg.robust_beta * (a_sum - n_sum));
    out.weight = b <= 1.0 ? b : 1.0;
  }
}

}  // namespace kestrune::core
