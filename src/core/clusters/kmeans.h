#pragma once
// Streaming k-means: buffers the first rows, seeds k centres from them, then
// assigns every row to its nearest centre and moves the centres in
// mini-batches; every few rows a pass merges the two most overlapping
// clusters while re-spawning one where rows fall far from every centre, or
// re-spawns a dead cluster there. Distances weigh features by their inverse
// spread (with `standardize`); centres stay in raw units.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "codec/result.h"
#include "core/clusters/moments.h"
#include "core/clusters/seeding.h"
#include "core/kernels/clock_rules.h"

namespace kestrune::core {

struct KMeansCfg {
  // Saved fields, in record order.
  std::uint64_t n_features = 0;
  std::uint64_t k = 0;
  Decay decay;
  double min_periods = 0.0;
  std::uint64_t warm_rows = 500;
  SeedRule seed_rule = SeedRule::lloyd;
  std::uint64_t seed = 0;
  std::uint32_t update_every = 1;
  double split_merge = 0.5;  // 0: no far rows, merges or re-spawns
  std::uint32_t split_merge_every = 100;
  double dead_frac = 0.05;  // 0: no re-spawn of dead clusters
  bool standardize = true;
  double scale_floor = 0.1;

  // The first failing rule as an error; ok when all pass. Last, the
  // refusal of a k or warm_rows whose fixed state would not fit in memory.
  Status check() const;
  bool operator==(const KMeansCfg&) const = default;
};

// "first", "farthest", "kmeanspp" or "lloyd"; otherwise
// "unknown kmeans seed_rule {quoted}".
Result<SeedRule> parse_seed_rule(std::string_view word);

struct KMeansAssignment {
  std::size_t nearest = 0;
  double d2 = 0.0;
  double second_d2 = 0.0;  // NaN with one cluster
  std::optional<std::size_t> second;
};

struct KMeans {
  // Saved fields, in record order. k' = clusters.size() is 0 or cfg.k.
  KMeansCfg cfg;
  FeatureMoments moments;
  std::vector<double> mw;
  std::vector<ClusterSummary> clusters;
  std::vector<std::uint64_t> rows;
  std::vector<ClusterSummary> batch;
  std::vector<std::vector<double>> buf;
  std::vector<double> buf_w;
  std::vector<ClusterSummary> far;
  std::vector<std::uint64_t> far_rows;
  double far_factor = 0.0;
  double r2_typical = 0.0;
  double far_cut = 0.0;
  double window_w = 0.0;
  std::uint32_t since = 0;
  std::uint32_t since_sm = 0;
  std::uint64_t n_merges = 0;
  std::uint64_t n_dead = 0;

  static constexpr std::string_view kind = "kmeans";
  static constexpr std::size_t width = 3;  // cluster, dist, dist2

  static Result<KMeans> build(KMeansCfg cfg);

  // Scores the row (into `values`, NaN where not ready) against the model
  // before the row, then learns it with clock step dt and weight w; returns
  // the weight before the row. The model has no targets: `y` is not read.
  double learn(std::span<const double> x, std::span<const std::optional<double>> y, double dt,
               double w, std::vector<double>& values);
  // The same readout without learning; the clock step is not applied (no
  // decay changes an assignment). Returns the model's weight.
  double score(std::span<const double> x, double dt, std::vector<double>& values) const;

  KMeansAssignment assign(std::span<const double> x) const;
  // The centres in cluster order; none before the seeding.
  std::optional<std::vector<std::vector<double>>> coef() const;
  double effective_weight() const { return moments.w; }
  std::size_t output_width() const { return width; }

  KMeans to_state() const { return *this; }
  // A saved model: the schema version, the configuration's check, then every
  // shape a later row indexes. The dispatch has matched the kind.
  static Result<KMeans> from_state(std::uint32_t schema_version, KMeans saved);

  bool operator==(const KMeans&) const = default;

 private:
  void readout(std::span<const double> x, bool all_finite, double weight_before,
               std::vector<double>& values) const;
  void absorb(std::size_t i, std::span<const double> x, bool is_far, double weight, double d2);
  void respawn(std::size_t i, std::size_t donor);
  void fold();
  void typical_radius();
  void split_merge_pass();
  void try_seed();
};

}  // namespace kestrune::core
