#pragma once
// What the two clusterers (kmeans, micro) share: per-feature moments of the
// learned rows, whose spreads set the feature weights of every distance, and
// the summary of one cluster (centre, weight, mean squared radius).
#include <cstdint>
#include <span>
#include <vector>

namespace kestrune::core {

// Feature-weighted squared distance sum_{j < |c|} w_j (x_j - c_j)^2, in order.
double weighted_d2(std::span<const double> x, std::span<const double> c, std::span<const double> w);
// The same distance, not squared, computed so that it does not overflow: the
// largest term factored out. Ranks rows whose squared distances overflowed.
double safe_distance(std::span<const double> x, std::span<const double> c, std::span<const double> w);

struct FeatureMoments {
  // Saved fields, in record order.
  double w = 0.0;
  std::vector<double> mean;          // short run
  std::vector<double> var;           // short run, divisor w
  std::vector<double> mean_lo;       // compensation of mean
  std::vector<double> w_long;        // long run, per feature
  std::vector<double> mean_long;     // long run, winsorised
  std::vector<double> mean_long_lo;  // compensation of mean_long
  std::vector<double> var_long;
  std::vector<double> start;         // 5 first values per feature
  std::vector<double> start_w;       // their weights
  std::vector<std::uint32_t> n_start;

  static FeatureMoments make(std::size_t n);

  // One row of n finite values with a positive weight.
  void update(std::span<const double> x, double weight);
  // The owner's decay before every row: f on w, f_long on each long-run weight.
  void decay(double f, double f_long);
  // Distance weights: 1 / max(scale_floor * var_long, var) per feature with
  // `standardize` (1 where that is not a positive finite inverse), else 1.
  void feature_weights(bool standardize, double scale_floor, std::span<double> mw) const;

  bool operator==(const FeatureMoments&) const = default;

 private:
  void repair();
};

struct ClusterSummary {
  // Saved fields, in record order.
  double n = 0.0;         // decayed weight
  std::vector<double> c;  // centre, raw feature units
  double r2 = 0.0;        // weighted mean squared distance to the centre

  void push(std::span<const double> x, std::span<const double> mw, double weight);
  void merge(const ClusterSummary& other, std::span<const double> mw);
  // Weight and radius 0, centre all zeros (its length kept).
  void clear();

  bool operator==(const ClusterSummary&) const = default;
};

}  // namespace kestrune::core
