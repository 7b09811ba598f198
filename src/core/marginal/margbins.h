#pragma once
// Bins of a marginal model: per feature and target, the weight, mean and
// spread of the target among the rows whose feature value falls in each bin.
// Edges are fixed by the spec or learned once from a warm-up of held rows.
// The decay is lazy: every slot decays alike, so only `scale` moves and a
// new row enters with weight w / scale.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "codec/result.h"
#include "core/marginal/marginal_config.h"

namespace kestrune::core::marginal {

// A warm-up row: its values, the decay to apply before it and its weight.
struct HeldRow {
  std::vector<double> x;
  std::vector<std::optional<double>> y;
  double lam = 1.0;
  double w = 0.0;
  bool operator==(const HeldRow&) const = default;
};

struct MarginalBins {
  // Saved fields, in record order.
  std::uint64_t p = 0;
  std::uint64_t n_targets = 0;
  std::vector<std::vector<double>> edges;  // per feature, finite and strictly increasing
  std::vector<std::uint64_t> off;          // p + 1 slot offsets
  std::vector<double> w;                   // t*S, in scale units
  std::vector<double> mean;                // t*S
  std::vector<double> m2;                  // t*S, in scale units
  double scale = 1.0;
  bool empty = true;
  std::vector<double> mean_lo;  // t*S

  static Result<MarginalBins> from_edges(std::vector<std::vector<double>> edges, std::uint64_t t);

  std::uint64_t slots() const { return off.empty() ? 0 : off.back(); }
  // The bin of x among feature i's edges: the count of edges at or below it.
  std::size_t bin_of(std::size_t i, double x) const;
  // Adds one row with its weight in scale units `e` to the slots of the
  // features [f0, f1), for every target with a finite value.
  void add_range(std::span<const double> x, std::span<const double> y, std::span<const std::uint8_t> y_has,
                 double e, std::size_t f0, std::size_t f1);
  // The same into copies of the slots: per target `stride` slots, the first
  // being slot `first` of the histogram.
  struct Slots {
    double* w;
    double* mean;
    double* m2;
    double* mean_lo;
    std::size_t stride;
    std::size_t first;
  };
  void add_range(std::span<const double> x, std::span<const double> y, std::span<const std::uint8_t> y_has,
                 double e, std::size_t f0, std::size_t f1, const Slots& into) const;
  // The whole push of one row of weight w (nothing unless w is a positive
  // finite number and some target has a finite value).
  void push(std::span<const double> x, std::span<const double> y, std::span<const std::uint8_t> y_has, double w);
  // Multiplies in a decay factor; renormalises before `scale` underflows.
  // Returns false when it would renormalise and `may_renormalise` is false.
  void decay(double lam);
  bool would_renormalise(double lam) const;
  void fit_mean_lo() {
    if (mean_lo.size() != w.size()) mean_lo.assign(w.size(), 0.0);
  }
  bool operator==(const MarginalBins&) const = default;
};

struct Binned {
  // Saved fields, in record order.
  std::optional<MarginalBins> hist;  // absent during the warm-up
  std::vector<HeldRow> held;         // warm-up rows, oldest first
  double pending_lam = 1.0;
  bool operator==(const Binned&) const = default;
};

// Each feature's learned edges from the held warm-up rows.
std::vector<std::vector<double>> edges_from(const std::vector<HeldRow>& held, std::uint64_t p,
                                            std::uint64_t n_bins, BinRule rule);

}  // namespace kestrune::core::marginal
