#pragma once
// Dynamic equicorrelation: the columns are standardised by an exponentially
// weighted diagonal scaler and grouped into blocks; every block and every
// pair of blocks keeps one correlation level, smoothed from a per-row proxy.
// Each row reports the proxies, the levels and the Gaussian log-likelihood
// of its standardised values under the block-equicorrelation matrix the
// levels describe. Test-then-train: a row's output uses the state before it.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "codec/result.h"
#include "core/detectors/deco_config.h"
#include "core/kernels/scaler.h"
#include "core/kernels/scratch.h"
#include "core/kernels/solve.h"

namespace kestrune::core {

// The first failing rule of a deco configuration.
Status check_deco_cfg(const DecoCfg& cfg);

// Working buffers of one row.
struct DecoWork {
  std::vector<double> z;                  // standardised row
  std::vector<double> s, q, c;            // per block: sum, sum of squares, count of finite z
  std::vector<double> u;                  // M proxies
  std::vector<double> b;                  // K x K reduced matrix
  std::vector<double> v;                  // K projected sums
  std::vector<double> sd;                 // K block scales
  std::vector<double> qwork;
  JitteredCholesky fac;
};

struct Deco {
  // Saved fields, in record order.
  DecoCfg cfg;
  EwDiag diag;
  std::vector<std::vector<std::uint64_t>> blocks;
  std::vector<double> rho;         // M dynamic correlations
  std::vector<double> rho_bar;     // M weighted means of the proxies
  std::vector<double> rho_w;       // M decayed weights behind rho_bar
  std::vector<double> rho_bar_lo;  // compensation of rho_bar (rebuilt when short)

  // Not saved.
  Scratch<DecoWork> work;

  static constexpr std::string_view kind = "deco";

  // The configured blocks, or one block of every column.
  static std::vector<std::vector<std::uint64_t>> blocks_of(const DecoCfg& cfg);
  static Result<Deco> build(DecoCfg cfg);

  // Per block: the sum S, the sum of squares Q and the count C of the
  // block's finite values of z; false when any value is not finite.
  static bool block_sums(std::span<const std::vector<std::uint64_t>> blocks,
                         std::span<const double> z, std::span<double> s, std::span<double> q,
                         std::span<double> c);
  // The M = K(K + 1)/2 proxies: within each block, then each pair a < b.
  static void row_u(std::span<const double> s, std::span<const double> q,
                    std::span<const double> c, std::span<double> u);

  // Scores the row against the model before it, then learns it with clock
  // step dt and weight w; returns the scaler's weight before the row. The
  // model has no targets: `y` is not read.
  double learn(std::span<const double> x, std::span<const std::optional<double>> y, double dt,
               double w, std::vector<double>& values);
  // The output of the row, nothing changed; returns the scaler's weight.
  double score(std::span<const double> x, double dt, std::vector<double>& values) const;

  std::size_t slots() const { return rho.size(); }
  // The dynamic correlations, in slot order.
  std::vector<std::vector<double>> coef() const { return {rho}; }
  double effective_weight() const { return diag.w_sum; }
  std::uint64_t output_width() const { return 2 * rho.size() + 1; }

  Deco to_state() const { return *this; }
  // A saved model: the layout version, a one-number rho_w spread over the
  // slots, then every shape a row indexes.
  static Result<Deco> from_state(std::uint32_t schema_version, Deco saved);

  bool operator==(const Deco&) const = default;

 private:
  // Standardises x and fills the block sums and proxies into `w`; the
  // outputs into `values`.
  void readout(std::span<const double> x, std::vector<double>& values, DecoWork& w) const;
};

}  // namespace kestrune::core
