/*
 * Maps each clusterer type to the members that are saved, pairing a member pointer with a text key
 * and a form for its value. The records nest: KMeans and Micro hold their configuration, the
 * feature moments and lists of cluster records through the traits of those types, which are
 * declared ahead of them. One macro lists the types, and serves both the extern declarations here
 * and the single instantiation in cluster_records.cpp. A new struct member is not saved until it
 * is added to the tuple of its type.
 */
#pragma once
// Saved-field declarations of the clusterers (kmeans, micro) and the
// feature moments and cluster summaries they keep. min_periods may be
// infinite (never ready), and micro's squared radii overflow to infinity for
// huge radii: they are tagged floats, so the JSON export can carry them.
#include <string_view>
#include <tuple>

#include "codec/record_writer.h"
#include "codec/record_extern.h"
#include "core/clusters/kmeans.h"
#include "core/clusters/micro.h"
#include "core/clusters/moments.h"
#include "core/kernels/kernel_records.h"

namespace kestrune::codec {

// w, mean and var must be present; the other lists may be left out of a saved record.
// KMeans::from_state compares the lengths of mean and var with n_features, but not those of the
// optional lists.
template <>
struct RecordTraits<core::FeatureMoments> {
  using R = core::FeatureMoments;
  static constexpr std::string_view name = "struct FeatureMoments";
  // The key is text of its own, so renaming a member leaves the key as it was.
  static constexpr auto fields = std::tuple{
      required_field<form::F64>(&R::w, "w"),
      required_field<core::form::F64List>(&R::mean, "mean"),
      required_field<core::form::F64List>(&R::var, "var"),
      default_field<core::form::F64List>(&R::mean_lo, "mean_lo"),
      default_field<core::form::F64List>(&R::w_long, "w_long"),
      default_field<core::form::F64List>(&R::mean_long, "mean_long"),
      default_field<core::form::F64List>(&R::mean_long_lo, "mean_long_lo"),
      default_field<core::form::F64List>(&R::var_long, "var_long"),
      default_field<core::form::F64List>(&R::start, "start"),
      default_field<core::form::F64List>(&R::start_w, "start_w"),
      default_field<form::Vec<form::U32>>(&R::n_start, "n_start")};
};

// In KMeans, n is a decayed weight, c a centre and r2 a weighted mean of squared distances. KMeans
// saves three lists of this record and MicroCluster nests one, so a change to these fields changes
// the saved form of both clusterers.
template <>
struct RecordTraits<core::ClusterSummary> {
  using R = core::ClusterSummary;
  static constexpr std::string_view name = "struct ClusterSummary";
  static constexpr auto fields = std::tuple{required_field<form::F64>(&R::n, "n"),
                                            required_field<core::form::F64List>(&R::c, "c"),
                                            required_field<form::F64>(&R::r2, "r2")};
};

// Only scale_floor may be left out. The record sets no ranges of its own: KMeans::from_state runs
// KMeansCfg::check() on what was read before it relies on any size.
template <>
struct RecordTraits<core::KMeansCfg> {
  using R = core::KMeansCfg;
  static constexpr std::string_view name = "struct KMeansCfg";
  static constexpr auto fields = std::tuple{
      required_field<form::Usize>(&R::n_features, "n_features"),
      required_field<form::Usize>(&R::k, "k"),
      required_field<core::form::DecayForm>(&R::decay, "decay"),
      required_field<form::TaggedF64>(&R::min_periods, "min_periods"),
      required_field<form::Usize>(&R::warm_rows, "warm_rows"),
      required_field<form::Word<core::SeedRule>>(&R::seed_rule, "seed_rule"),
      required_field<form::U64>(&R::seed, "seed"),
      required_field<form::U32>(&R::update_every, "update_every"),
      required_field<form::F64>(&R::split_merge, "split_merge"),
      required_field<form::U32>(&R::split_merge_every, "split_merge_every"),
      required_field<form::F64>(&R::dead_frac, "dead_frac"),
      required_field<form::Bool>(&R::standardize, "standardize"),
      default_field<form::F64>(&R::scale_floor, "scale_floor")};
  // Left out, the scale floor is 0 (the built default is another).
  static core::KMeansCfg blank() {
    // The other fields of this record are required, so the built defaults they start with are
    // replaced by a complete read; only scale_floor needs a chosen starting value.
    core::KMeansCfg c;
    c.scale_floor = 0.0;
    return c;
  }
};

// clusters, batch, far, rows and far_rows are parallel lists: entry i of each belongs to cluster
// i, and they stay empty until seeding. buf and buf_w hold the warm rows before that and are empty
// afterwards. The lengths are compared in KMeans::from_state, not by these declarations.
template <>
struct RecordTraits<core::KMeans> {
  using R = core::KMeans;
  using Summaries = form::Vec<form::Record<core::ClusterSummary>>;
  // since, since_sm and window_w are saved so that a restored model folds its batches and runs its
  // split-merge pass at the same row as one that was not stopped. far_factor follows from
  // n_features in build(), yet it is saved too, and from_state keeps the saved value.
  static constexpr std::string_view name = "struct KMeans";
  static constexpr auto fields = std::tuple{
      required_field<form::Record<core::KMeansCfg>>(&R::cfg, "cfg"),
      required_field<form::Record<core::FeatureMoments>>(&R::moments, "moments"),
      required_field<core::form::F64List>(&R::mw, "mw"),
      required_field<Summaries>(&R::clusters, "clusters"),
      required_field<core::form::U64List>(&R::rows, "rows"),
      required_field<Summaries>(&R::batch, "batch"),
      required_field<core::form::F64Rows>(&R::buf, "buf"),
      required_field<core::form::F64List>(&R::buf_w, "buf_w"),
      required_field<Summaries>(&R::far, "far"),
      required_field<core::form::U64List>(&R::far_rows, "far_rows"),
      required_field<form::F64>(&R::far_factor, "far_factor"),
      required_field<form::F64>(&R::r2_typical, "r2_typical"),
      // +inf while no far cut is set: kept readable in JSON.
      required_field<form::TaggedF64>(&R::far_cut, "far_cut"),
      required_field<form::F64>(&R::window_w, "window_w"),
      required_field<form::U32>(&R::since, "since"),
      required_field<form::U32>(&R::since_sm, "since_sm"),
      required_field<form::U64>(&R::n_merges, "n_merges"),
      required_field<form::U64>(&R::n_dead, "n_dead")};
};

// eps is a plain float although Micro tags eps2: 1e200 is a finite double, but its square is not.
// macro_link is the one field in this header declared through optional_field.
template <>
struct RecordTraits<core::MicroCfg> {
  using R = core::MicroCfg;
  static constexpr std::string_view name = "struct MicroCfg";
  static constexpr auto fields = std::tuple{
      required_field<form::Usize>(&R::n_features, "n_features"),
      required_field<core::form::DecayForm>(&R::decay, "decay"),
      required_field<form::TaggedF64>(&R::min_periods, "min_periods"),
      required_field<form::F64>(&R::eps, "eps"),
      required_field<form::F64>(&R::beta_mu, "beta_mu"),
      required_field<form::Usize>(&R::max_clusters, "max_clusters"),
      required_field<form::U32>(&R::prune_every, "prune_every"),
      optional_field<form::F64>(&R::macro_link, "macro_link"),
      required_field<form::Bool>(&R::standardize, "standardize"),
      default_field<form::F64>(&R::scale_floor, "scale_floor")};
  // Left out, the scale floor is 0 (the built default is another).
  static core::MicroCfg blank() {
    // Same rule as for KMeansCfg: start from the built defaults, then clear the one value whose
    // absence has to read as 0.
    core::MicroCfg c;
    c.scale_floor = 0.0;
    return c;
  }
};

// The summary sits under its own key, s, as a nested record, so its fields do not mix with those
// of the cluster around it.
template <>
struct RecordTraits<core::MicroCluster> {
  using R = core::MicroCluster;
  static constexpr std::string_view name = "struct MicroCluster";
  static constexpr auto fields = std::tuple{
      required_field<form::U64>(&R::id, "id"), required_field<form::Record<core::ClusterSummary>>(&R::s, "s"),
      required_field<form::F64>(&R::age, "age"), required_field<form::Bool>(&R::potential, "potential"),
      required_field<form::U64>(&R::label, "label")};
};

// Unlike KMeans, this keeps what belongs to a cluster in one nested record, so there are no
// parallel lists whose lengths must agree. n_clusters is a saved field of its own and is not taken
// from the length of mc.
template <>
struct RecordTraits<core::Micro> {
  using R = core::Micro;
  static constexpr std::string_view name = "struct Micro";
  static constexpr auto fields = std::tuple{
      required_field<form::Record<core::MicroCfg>>(&R::cfg, "cfg"),
      required_field<form::Record<core::FeatureMoments>>(&R::moments, "moments"),
      required_field<core::form::F64List>(&R::mw, "mw"),
      required_field<form::TaggedF64>(&R::eps2, "eps2"),
      required_field<form::Vec<form::Record<core::MicroCluster>>>(&R::mc, "mc"),
      required_field<form::U64>(&R::next_id, "next_id"),
      required_field<form::U32>(&R::since, "since"),
      required_field<form::Usize>(&R::n_clusters, "n_clusters"),
      required_field<form::TaggedF64>(&R::link2, "link2"),
      required_field<form::U64>(&R::n_evicted, "n_evicted"),
      required_field<form::U64>(&R::n_pruned, "n_pruned")};
};

}  // namespace kestrune::codec

// Compiled once, in cluster_records.cpp.
#define KESTRUNE_CLUSTER_RECORDS(X) \
  X(kestrune::core::FeatureMoments) \
  X(kestrune::core::ClusterSummary) \
  X(kestrune::core::KMeansCfg) \
  X(kestrune::core::KMeans) \
  X(kestrune::core::MicroCfg) \
  X(kestrune::core::MicroCluster) \
  X(kestrune::core::Micro)
// Keeps files that include this header from instantiating the readers and writers again. A type
// given traits above but left off the list would get neither the extern declaration nor the shared
// copy.
KESTRUNE_CLUSTER_RECORDS(KESTRUNE_EXTERN_RECORD)
