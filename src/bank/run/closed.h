#pragma once
// What the bank keeps of a stream whose group closed: one report row per
// model instance (or per accumulator of one), with its coefficients, its
// moments (`Gram`), a marginal instance's pair statistics and an rcov
// instance's readout. `gram_rows` also serves the `gram` query.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "bank/group/group_key.h"
#include "bank/stream/live_model.h"
#include "spec/spec.h"

namespace kestrune::bank::stream {
class Stream;
}  // namespace kestrune::bank::stream

namespace kestrune::bank::run {

// The moments of one accumulator of a model instance. Fields in this order.
struct Gram {
  std::optional<std::string> group;  // none for the null group
  std::string instance;
  std::uint64_t k = 0;
  double n_eff = 0.0;
  std::optional<double> n_kish;
  std::vector<double> means;
  std::vector<double> comoments;  // k x k, row-major
  std::vector<std::uint64_t> targets;
  std::vector<std::vector<double>> cross_moments;
  std::vector<std::vector<double>> means_by_target;
  std::vector<std::vector<double>> cross_centred;
  std::vector<double> target_weights;
  std::optional<std::vector<double>> target_means;
  std::optional<std::vector<double>> target_vars;
  std::optional<std::vector<std::optional<double>>> target_n_kish;
  std::optional<std::vector<std::uint64_t>> lags;
  std::optional<std::vector<double>> lag_comoments;
  bool operator==(const Gram&) const = default;
};

// The statistics of one (feature, target) pair of a marginal instance.
// Fields in this order.
struct PairRow {
  std::string feature;
  std::string target;
  double n_eff = 0.0;
  double n_kish = 0.0;
  double mean_x = 0.0;
  double var_x = 0.0;
  double mean_y = 0.0;
  double var_y = 0.0;
  double cov = 0.0;
  double corr = 0.0;
  double beta = 0.0;
  double t = 0.0;
  std::vector<double> lagcorr_xx;
  std::vector<double> lagcorr_yy;
  std::vector<double> lagcorr_xy;
  std::vector<double> lagcorr_yx;
  double n_serial = 0.0;
  double t_serial = 0.0;
  double phi_x = 0.0;
  double phi_y = 0.0;
  std::vector<double> bin_edges;
  std::vector<double> bin_n;
  std::vector<double> bin_mean_y;
  std::vector<double> bin_var_y;
  double split_gain = 0.0;
  double split_at = 0.0;
  double split_gain_t = 0.0;
  bool operator==(const PairRow&) const = default;
};

// The readout of an rcov instance, its matrices packed to their upper
// triangle. Fields in this order.
struct RcovRow {
  std::optional<std::vector<double>> rcov;
  std::optional<std::vector<double>> rcorr;
  std::int64_t n = 0;
  std::string kind;
  std::optional<std::int64_t> bandwidth_used;
  std::optional<std::vector<double>> omega2;
  std::optional<std::vector<double>> iv_sparse;
  std::optional<std::vector<double>> iq;
  bool psd_repaired = false;
  bool operator==(const RcovRow&) const = default;
};

// The report of one model instance (or one accumulator of it) of a closed
// group. Saved fields in this order, spec to rcov; `close_row` is not saved.
struct ClosedRow {
  std::uint64_t spec = 0;
  std::optional<std::string> group;  // none for the null group
  std::string instance;
  std::optional<std::string> session;
  double n_eff = 0.0;
  std::optional<double> n_kish;
  std::optional<std::uint64_t> rows_fed;
  std::optional<std::uint64_t> rows_learned;
  std::optional<double> clock_min;
  std::optional<double> clock_max;
  std::optional<Gram> gram;
  std::optional<std::vector<double>> coef;
  std::optional<std::vector<double>> eig_vals;
  std::optional<std::vector<double>> eig_vecs;
  std::vector<PairRow> pairs;
  std::optional<RcovRow> rcov;
  // The chunk position of the row at which the group closed; orders the rows
  // one run closes.
  std::uint64_t close_row = 0;
  bool operator==(const ClosedRow&) const = default;
};

// The Gram records of one instance: one per accumulator of an ew_ridge or
// lasso instance (over its window when it has one), one for an ew_cov
// instance, none for other kinds. Reads only.
std::vector<Gram> gram_rows(const std::optional<std::string>& group, const std::string& instance,
                            const stream::LiveModel& model);

// The pairs of a marginal instance, target-major: for each target, each
// feature's statistics, named; none for other kinds. Reads only.
std::vector<PairRow> pair_rows_of(const spec::Spec& spec, const stream::LiveModel& model);

// The closed rows of a stream, instance by instance; the stream is read only.
std::vector<ClosedRow> closed_rows(std::uint64_t spec_index, const spec::Spec& spec,
                                   const group::GroupKey& key, const stream::Stream& stream,
                                   std::uint64_t close_row);

// The n(n+1)/2 entries on and above the diagonal of an n x n row-major
// matrix, row by row.
std::vector<double> upper_triangle(std::span<const double> m, std::size_t n);
// values[i] for each i of `indices`, in that order.
std::vector<double> gather_by_index(std::span<const std::uint64_t> indices, std::span<const double> values);
// The lists one after the other.
std::vector<double> collect_target_slices(std::vector<std::vector<double>> slices);

}  // namespace kestrune::bank::run
