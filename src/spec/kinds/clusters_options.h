/*
 * Holds plain data: each options struct has a table beside it that ties every member to its JSON
 * key and to the form its value takes. Generic code can walk the tuple at compile time, so the
 * structs need no reading code of their own. No defaults or range checks are applied here.
 */
#pragma once
// Options records of the clusterers: kmeans and micro, each with its
// OptionsTable (spec/kinds/options_table.h says what they hold; the kinds'
// KindTraits rows are in spec/kinds/kind_traits.h). Included where one of
// these records is read; a visit over every kind includes spec/options.h.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "spec/kinds/options_table.h"

namespace kestrune::spec {

// `kmeans`: streaming k-means.
struct KMeansOptions {
  // Required, hence not an optional. The braces make it 0 until a value is stored.
  std::uint64_t k{};
  // An empty optional means the key was not given; from here to the end of the struct, the choice
  // of a default is left to the code that uses the record.
  std::optional<std::uint64_t> warm_rows;
  std::optional<std::string> seed_rule;
  // The same C++ type as k, but its table row uses form::Count64 instead of form::Count.
  std::optional<std::uint64_t> seed;
  std::optional<std::uint32_t> update_every;
  std::optional<double> split_merge;
  std::optional<std::uint32_t> split_merge_every;
  std::optional<double> dead_frac;
  std::optional<bool> standardize;
  std::optional<double> scale_floor;
  // An absent option is not equal to one given explicitly with its default value.
  bool operator==(const KMeansOptions&) const = default;
};
template <>
struct OptionsTable<KMeansOptions> {
  static constexpr std::string_view name = "struct variant ModelKind::KMeans";
  // Rows follow the order of the members. A new member needs its own row: without one the code
  // still compiles, but the table does not know the key.
  static constexpr auto fields = std::tuple{
      required_field<form::Count>(&KMeansOptions::k, "k"),
      optional_field<form::Count>(&KMeansOptions::warm_rows, "warm_rows"),
      optional_field<form::Text>(&KMeansOptions::seed_rule, "seed_rule"),
      optional_field<form::Count64>(&KMeansOptions::seed, "seed"),
      optional_field<form::Count32>(&KMeansOptions::update_every, "update_every"),
      optional_field<form::PlainNumber>(&KMeansOptions::split_merge, "split_merge"),
      optional_field<form::Count32>(&KMeansOptions::split_merge_every, "split_merge_every"),
      optional_field<form::PlainNumber>(&KMeansOptions::dead_frac, "dead_frac"),
      optional_field<form::Boolean>(&KMeansOptions::standardize, "standardize"),
      optional_field<form::PlainNumber>(&KMeansOptions::scale_floor, "scale_floor")};
};

// `micro`: micro-clusters linked into macro-clusters.
struct MicroOptions {
  // The one required option of this kind; the others may be left out.
  double eps{};
  std::optional<double> beta_mu;
  std::optional<std::uint64_t> max_clusters;
  std::optional<std::uint32_t> prune_every;
  std::optional<double> macro_link;
  std::optional<bool> standardize;
  std::optional<double> scale_floor;
  bool operator==(const MicroOptions&) const = default;
};
template <>
struct OptionsTable<MicroOptions> {
  static constexpr std::string_view name = "struct variant ModelKind::Micro";
  // The form has to suit the member's type, as with Count32 for the std::uint32_t prune_every.
  static constexpr auto fields = std::tuple{
      required_field<form::PlainNumber>(&MicroOptions::eps, "eps"),
      optional_field<form::PlainNumber>(&MicroOptions::beta_mu, "beta_mu"),
      optional_field<form::Count>(&MicroOptions::max_clusters, "max_clusters"),
      optional_field<form::Count32>(&MicroOptions::prune_every, "prune_every"),
      optional_field<form::PlainNumber>(&MicroOptions::macro_link, "macro_link"),
      optional_field<form::Boolean>(&MicroOptions::standardize, "standardize"),
      optional_field<form::PlainNumber>(&MicroOptions::scale_floor, "scale_floor")};
};

}  // namespace kestrune::spec
