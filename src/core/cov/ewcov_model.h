#pragma once
// The ew_cov model: exponentially weighted means and covariances of a row of
// features, read out per row (before the row is learned) as the statistics
// its configuration lists, optionally over a sliding clock window, with lagged
// correlations, running quantiles of the Mahalanobis distance and principal
// components.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "codec/result.h"
#include "core/kernels/clock_rules.h"
#include "core/kernels/clock_step.h"
#include "core/cov/ew_cov_names.h"
#include "core/kernels/ewcov.h"
#include "core/kernels/ewlagcov.h"
#include "core/kernels/optional_box.h"
#include "core/kernels/scratch.h"
#include "core/kernels/solve.h"
#include "core/kernels/stats.h"
#include "core/kernels/window.h"

namespace kestrune::core {

struct EwCovCfg {
  // Saved fields, in record order.
  Decay decay;
  std::uint64_t n_features = 0;
  std::vector<EwCovStat> stats;
  double min_periods = 0.0;
  std::optional<double> precision_prior;
  std::vector<std::uint64_t> lags;
  std::optional<std::uint64_t> window_every;
  std::uint64_t pca_every = 1;
  std::optional<double> window;
  std::uint64_t pca = 0;
  std::vector<double> mahal_quantiles;

  // The first failing rule as an "ew_cov: ..." error; ok when all
  // pass.
  Status check() const;
  // Values per row: the width of every statistic, the quantiles, the components.
  std::size_t output_width() const;
  bool operator==(const EwCovCfg&) const = default;
};

// Principal components: the n largest eigenpairs of a covariance matrix,
// largest first, each unit eigenvector with a fixed sign.
struct Pca {
  std::vector<double> eig;
  double trace = 0.0;
  std::vector<double> loadings;  // n * k, component after component
  bool operator==(const Pca&) const = default;
};

struct EwCovModel {
  // Saved fields, in record order.
  EwCovCfg cfg;
  EwCov cov;
  std::vector<P2Quantile> mahal_q;
  std::optional<Pca> pca;
  std::uint64_t since_pca = 0;
  // With a window, and with lagged correlations, only: boxed.
  OptionalBox<Windowed<Moments>> win;
  OptionalBox<EwLagCov> lag;

  // Working buffers, not saved: the calling thread's, for learning and
  // readouts alike, so concurrent readers of one model share nothing and a
  // model keeps none of them. Every use overwrites what it reads.
  struct EigenWork;
  struct Work {
    JitteredCholesky fac;
    std::vector<double> s;     // k: standard deviations
    std::vector<double> prec;  // k*k: the regularised co-moments, then their inverse
    std::vector<double> e;     // k: a row's deviation from the mean
    std::vector<double> z;     // k: its solve against the regularised co-moments
    Pca next;                  // the components being computed
    EwCov window;              // the window's accumulator
    std::shared_ptr<EigenWork> eigen;
  };

  static constexpr std::string_view kind = "ew_cov";

  static Result<EwCovModel> build(const EwCovCfg& cfg);

  // The output field names in output order.
  static std::vector<std::string> output_names(std::span<const std::string> features,
                                               std::span<const EwCovStat> stats,
                                               std::span<const double> mahal_quantiles,
                                               std::uint64_t pca,
                                               std::span<const std::uint64_t> lags);

  // Reads the row against the model as it stands: `values` gets the
  // output_width() readout values; returns the effective weight.
  double score(std::span<const double> x, std::vector<double>& values) const;
  // Reads the row out (into `values`, returning the weight before the row),
  // then learns it with clock step dt and weight w.
  double learn(std::span<const double> x, const DecayStep& step, double w, std::vector<double>& values);
  double learn(std::span<const double> x, double dt, double w, std::vector<double>& values) {
    return learn(x, DecayStep::of(cfg.decay, dt), w, values);
  }
  // The same in the shape every kind learns a row in: ew_cov has no targets.
  double learn(std::span<const double> x, std::span<const std::optional<double>> /*y*/, double dt,
               double w, std::vector<double>& values) {
    return learn(x, dt, w, values);
  }
  double learn(std::span<const double> x, std::span<const std::optional<double>> /*y*/,
               const DecayStep& step, double w, std::vector<double>& values) {
    return learn(x, step, w, values);
  }
  double score(std::span<const double> x, double /*dt*/, std::vector<double>& values) const {
    return score(x, values);
  }
  std::uint64_t output_width() const { return cfg.output_width(); }
  // A break in the clock: lagged products never pair rows across it.
  void clock_break() {
    if (lag) lag->ring.clear();
  }
  EwCovModel to_state() const { return *this; }

  // The weight the readouts stand on: the window's when the window holds a
  // snapshot of some weight, else the accumulator's.
  double effective_weight() const;

  // The accumulator a readout uses: the window's own (kept in `holder`) or
  // the live one.
  const EwCov& windowed_cov(std::optional<EwCov>& holder) const;
  // The same with the window's accumulator written into `holder`, whose
  // buffers are reused: nothing is allocated once they have their size.
  const EwCov& windowed_cov(EwCov& holder) const;

  // The eigendecomposition behind the components: none unless `s` holds k*k
  // finite values and 1 <= n <= k. `prev`, when given, fixes each component's
  // sign so that it follows the previous one.
  static std::optional<Pca> pca_of(std::span<const double> s, std::size_t k, std::size_t n,
                                   const Pca* prev);

  std::optional<WindowForecast> window_held() const;
  // The bytes a new snapshot is assumed to hold (a window's only).
  std::uint64_t window_snapshot_bytes() const;
  void set_window_budget(BudgetMode mode, double mib);

  // A saved model, checked: the schema version, the configuration, the lag
  // part (rebuilt empty when the state has none), every shape a later row
  // indexes, and the window's run tracker. The dispatch has matched the kind.
  static Result<EwCovModel> from_state(std::uint32_t schema_version, EwCovModel saved);
  // The same on the decoded record where it lies (a load then moves it once,
  // into its place); a refused record is left half restored.
  static Status restore_in_place(std::uint32_t schema_version, EwCovModel& saved);

  bool operator==(const EwCovModel&) const = default;

 private:
  double readout(std::span<const double> x, std::vector<double>& values, Work& w) const;
};

// The regularised precision matrix of an accumulator: the symmetrised inverse
// of c + precision_prior * precision_scale * I, or none when the prior is not
// > 0, the factorisation fails or an entry is not finite.
std::optional<std::vector<double>> precision(const EwCov& acc);

}  // namespace kestrune::core
