#pragma once
// Density-based stream clusterer with fading weights: a bounded list of
// micro-clusters (centre, decayed weight, mean squared radius). A row joins
// the nearest micro-cluster when that keeps its radius within eps per
// feature, else starts a new one. Micro-clusters that reach beta_mu weight
// turn potential; potential ones within the link distance form macro
// clusters named by a label. Light micro-clusters are pruned periodically;
// at the cap the lightest is evicted.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "codec/result.h"
#include "core/clusters/moments.h"
#include "core/kernels/clock_rules.h"
#include "core/kernels/scratch.h"

namespace kestrune::core {

struct MicroCfg {
  // Saved fields, in record order.
  std::uint64_t n_features = 0;
  Decay decay;
  double min_periods = 0.0;
  double eps = 0.0;  // absorption radius per feature, weighted units
  double beta_mu = 3.0;
  std::uint64_t max_clusters = 200;
  std::uint32_t prune_every = 100;
  std::optional<double> macro_link;  // in absorption radii; none: automatic
  bool standardize = true;
  double scale_floor = 0.1;

  // The first failing rule as an error; ok when all pass. Last, the
  // refusal of a max_clusters whose state would not fit in memory.
  Status check() const;
  bool operator==(const MicroCfg&) const = default;
};

struct MicroCluster {
  // Saved fields, in record order.
  std::uint64_t id = 0;
  ClusterSummary s;
  double age = 0.0;  // clock time since creation
  bool potential = false;
  std::uint64_t label = 0;  // id of a potential micro-cluster of its macro cluster
  bool operator==(const MicroCluster&) const = default;
};

// Where a row goes: the micro-cluster that takes it, the nearest potential
// micro-cluster with the row's distance to it, and whether no potential one
// takes it.
struct MicroPlacement {
  std::optional<std::size_t> absorb;
  std::optional<std::pair<std::size_t, double>> nearest_potential;
  bool outlier = false;
};

struct Micro {
  // Saved fields, in record order.
  MicroCfg cfg;
  FeatureMoments moments;
  std::vector<double> mw;
  double eps2 = 0.0;  // n_features * eps^2
  std::vector<MicroCluster> mc;  // creation order
  std::uint64_t next_id = 0;
  std::uint32_t since = 0;  // learned rows since the last prune pass
  std::uint64_t n_clusters = 0;
  double link2 = 0.0;
  std::uint64_t n_evicted = 0;
  std::uint64_t n_pruned = 0;

  // Not saved: centres of removed micro-clusters kept for the next ones, and
  // the prune pass's lists.
  struct Work {
    std::vector<std::vector<double>> spare;
    std::vector<std::size_t> pos;
    std::vector<double> nn;
    std::vector<std::size_t> parent;
  };
  Scratch<Work> work;

  static constexpr std::string_view kind = "micro";
  static constexpr std::size_t width = 6;  // cluster, dist, micro, outlier, n_clusters, n_micro

  static Result<Micro> build(MicroCfg cfg);

  // Places and answers the row (into `values`) before learning it with clock
  // step dt and weight w; returns the weight before the row. The model has no
  // targets: `y` is not read.
  double learn(std::span<const double> x, std::span<const std::optional<double>> y, double dt,
               double w, std::vector<double>& values);
  // The answer without learning; the candidates' weights are faded by the
  // clock step first, as the next learn would. Returns the model's weight.
  double score(std::span<const double> x, double dt, std::vector<double>& values) const;

  struct Nearest {
    std::size_t index = 0;
    double d2 = 0.0;
    double distance = 0.0;
  };
  std::optional<Nearest> nearest(std::span<const double> x, bool potential) const;
  MicroPlacement place(std::span<const double> x, double f) const;

  // Per potential micro-cluster: id, label, weight, radius, centre.
  std::optional<std::vector<std::vector<double>>> coef() const;
  double effective_weight() const { return moments.w; }
  std::size_t output_width() const { return width; }

  Micro to_state() const { return *this; }
  // A saved model: the schema version, the configuration, the shapes, and
  // the counts and ids the learning relies on. The dispatch has matched the kind.
  static Result<Micro> from_state(std::uint32_t schema_version, Micro saved);

  bool operator==(const Micro&) const = default;

 private:
  void readout(const std::optional<MicroPlacement>& p, double weight_before,
               std::vector<double>& values) const;
  void link(std::size_t i);
  void remove(std::size_t i);
  void evict();
  void prune();
};

}  // namespace kestrune::core
