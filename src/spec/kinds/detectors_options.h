/*
 * Keeps the options of each detector as given, paired with a compile-time table of member pointer,
 * key text and value form. Except for two numbers of the hmm record, each member is an optional,
 * so a spec that leaves a key out can be told from one that states the default. Words are held as
 * plain text: the parse functions in spec/kind_options.cpp check them, fill in defaults and refuse
 * combinations, for the kinds they cover. Equality is member by member.
 */
#pragma once
// Options records of the detectors: seqtest, deco, rcov, hmm, corrchange and
// bocpd, each with its OptionsTable (spec/kinds/options_table.h says what they
// hold; the kinds' KindTraits rows are in spec/kinds/kind_traits.h). Included
// where one of these records is read; a visit over every kind includes
// spec/options.h.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "spec/kinds/options_table.h"

namespace kestrune::spec {

// `seqtest`: sequential test.
struct SeqTestOptions {
  // All four are free text and may be missing; neither the record nor its table demands that a and
  // b come together.
  std::optional<std::string> a;
  std::optional<std::string> b;
  std::optional<std::string> a_suffix;
  std::optional<std::string> b_suffix;
  bool operator==(const SeqTestOptions&) const = default;
};
template <>
struct OptionsTable<SeqTestOptions> {
  static constexpr std::string_view name = "struct variant ModelKind::SeqTest";
  // The tuple is constexpr, so the rows can be visited without building anything at run time.
  static constexpr auto fields = std::tuple{
      optional_field<form::Text>(&SeqTestOptions::a, "a"),
      optional_field<form::Text>(&SeqTestOptions::b, "b"),
      optional_field<form::Text>(&SeqTestOptions::a_suffix, "a_suffix"),
      optional_field<form::Text>(&SeqTestOptions::b_suffix, "b_suffix")};
};

// `deco`: dynamic equicorrelation.
struct DecoOptions {
  // Any text fits the table; parse_deco_options accepts "ew" and "linear" and takes "ew" when
  // absent.
  std::optional<std::string> dynamics;
  // alpha and beta get no default in parse_deco_options, which hands them on even when empty.
  std::optional<double> alpha;
  std::optional<double> beta;
  // Absent means no blocks. A list that is present must name at least one block, with distinct
  // names and known features, or parse_deco_options refuses it.
  std::optional<std::vector<FeatureSet>> blocks;
  bool operator==(const DecoOptions&) const = default;
};
template <>
struct OptionsTable<DecoOptions> {
  static constexpr std::string_view name = "struct variant ModelKind::Deco";
  static constexpr auto fields = std::tuple{
      optional_field<form::Text>(&DecoOptions::dynamics, "dynamics"),
      optional_field<form::PlainNumber>(&DecoOptions::alpha, "alpha"),
      optional_field<form::PlainNumber>(&DecoOptions::beta, "beta"),
      optional_field<form::FeatureSets>(&DecoOptions::blocks, "blocks")};
};

// `rcov`: realised covariance.
struct RcovOptions {
  // Which estimator to use; this word is checked against a fixed list when the options are parsed,
  // the kernel word below is not.
  std::optional<std::string> kind;
  std::optional<std::string> kernel;
  std::optional<std::uint64_t> bandwidth;
  // An explicit 0 is kept; only an absent jitter becomes 2.
  std::optional<std::uint64_t> jitter;
  std::optional<double> theta;
  // Absent is read as true, so it takes an explicit false to switch it off.
  std::optional<bool> psd;
  std::optional<std::uint64_t> block_rows;
  std::optional<std::uint64_t> max_bandwidth;
  std::optional<std::uint64_t> preavg_rows;
  // Both strides get defaults in parse_rcov_options, 1 here and 20 for iv_stride, while the three
  // row and bandwidth limits above stay empty.
  std::optional<std::uint64_t> noise_stride;
  std::optional<std::uint64_t> iv_stride;
  bool operator==(const RcovOptions&) const = default;
};
template <>
struct OptionsTable<RcovOptions> {
  static constexpr std::string_view name = "struct variant ModelKind::Rcov";
  // Counts and strides share form::Count, and theta is the only number that may have a fraction.
  static constexpr auto fields = std::tuple{
      optional_field<form::Text>(&RcovOptions::kind, "kind"),
      optional_field<form::Text>(&RcovOptions::kernel, "kernel"),
      optional_field<form::Count>(&RcovOptions::bandwidth, "bandwidth"),
      optional_field<form::Count>(&RcovOptions::jitter, "jitter"),
      optional_field<form::PlainNumber>(&RcovOptions::theta, "theta"),
      optional_field<form::Boolean>(&RcovOptions::psd, "psd"),
      optional_field<form::Count>(&RcovOptions::block_rows, "block_rows"),
      optional_field<form::Count>(&RcovOptions::max_bandwidth, "max_bandwidth"),
      optional_field<form::Count>(&RcovOptions::preavg_rows, "preavg_rows"),
      optional_field<form::Count>(&RcovOptions::noise_stride, "noise_stride"),
      optional_field<form::Count>(&RcovOptions::iv_stride, "iv_stride")};
};

// `hmm`: Gaussian hidden Markov model.
struct HmmOptions {
  // Number of states, and so the K in the sizes of the matrices below. Required, as is
  // precision_prior; a value-initialised record holds 0 for both.
  std::uint64_t k{};
  std::optional<std::string> covariance;
  double precision_prior{};
  // Absent is read as true, so a model with fixed parameters needs an explicit false.
  std::optional<bool> learn;
  std::optional<double> transition_prior;
  // Matrices are given as flat lists of numbers, not as nested rows.
  std::optional<std::vector<double>> transition;
  std::optional<std::vector<double>> means;
  std::optional<std::vector<double>> covs;
  std::optional<std::uint64_t> warm_rows;
  std::optional<std::string> seed_rule;
  std::optional<std::uint64_t> seed;
  // Names the column that tvtp_coef applies to. Giving one of the two without the other is refused
  // by parse_hmm_options.
  std::optional<std::string> exog_tvtp;
  // Two inner lists, A and B, each a K x K matrix laid out row by row: with k = 2, index 2 is row
  // 1, column 0, counting from 0.
  std::optional<std::vector<std::vector<double>>> tvtp_coef;
  bool operator==(const HmmOptions&) const = default;
};
template <>
struct OptionsTable<HmmOptions> {
  static constexpr std::string_view name = "struct variant ModelKind::Hmm";
  // k and precision_prior are the required rows; tvtp_coef is the one row with a nested list form.
  static constexpr auto fields = std::tuple{
      required_field<form::Count>(&HmmOptions::k, "k"),
      optional_field<form::Text>(&HmmOptions::covariance, "covariance"),
      required_field<form::PlainNumber>(&HmmOptions::precision_prior, "precision_prior"),
      optional_field<form::Boolean>(&HmmOptions::learn, "learn"),
      optional_field<form::PlainNumber>(&HmmOptions::transition_prior, "transition_prior"),
      optional_field<form::PlainNumberList>(&HmmOptions::transition, "transition"),
      optional_field<form::PlainNumberList>(&HmmOptions::means, "means"),
      optional_field<form::PlainNumberList>(&HmmOptions::covs, "covs"),
      optional_field<form::Count>(&HmmOptions::warm_rows, "warm_rows"),
      optional_field<form::Text>(&HmmOptions::seed_rule, "seed_rule"),
      optional_field<form::Count64>(&HmmOptions::seed, "seed"),
      optional_field<form::Text>(&HmmOptions::exog_tvtp, "exog_tvtp"),
      optional_field<form::PlainNumberRows>(&HmmOptions::tvtp_coef, "tvtp_coef")};
};

// `corrchange`: test for a change in correlations.
struct CorrChangeOptions {
  // Decides which of the options below may be given at all; parse_corrchange_options refuses those
  // that belong to another kind.
  std::optional<std::string> kind;
  // Optional in the table, yet parse_corrchange_options fails without it. That lets the message
  // say what the rows mean for the chosen kind.
  std::optional<std::uint64_t> span_rows;
  std::optional<double> alpha;
  std::optional<std::string> alpha_adjust;
  // For "monitor" and "sequential" only, and passed on empty when absent.
  std::optional<std::uint64_t> bandwidth;
  std::optional<bool> scalar;
  // For "window" and "sequential"; a "monitor" spec that sets it is refused.
  std::optional<double> crit;
  // This and the next two are accepted under "window" alone, even if the value given equals the
  // default.
  std::optional<std::uint64_t> n_perm;
  std::optional<std::uint64_t> permute_every;
  std::optional<std::uint64_t> perm_block;
  // Outside "window" only "l1" is let through, which is also the default.
  std::optional<std::string> norm;
  std::optional<std::uint64_t> seed;
  // An explicit false is accepted for all kinds; true needs "window".
  std::optional<bool> reset;
  // Read for "sequential" only, where a missing value falls back to span_rows.
  std::optional<std::uint64_t> monitor_rows;
  std::optional<double> boundary_gamma;
  bool operator==(const CorrChangeOptions&) const = default;
};
template <>
struct OptionsTable<CorrChangeOptions> {
  static constexpr std::string_view name = "struct variant ModelKind::CorrChange";
  // All rows are optional, so rules that depend on the kind can't be told from this table; they
  // are in parse_corrchange_options.
  static constexpr auto fields = std::tuple{
      optional_field<form::Text>(&CorrChangeOptions::kind, "kind"),
      optional_field<form::Count>(&CorrChangeOptions::span_rows, "span_rows"),
      optional_field<form::PlainNumber>(&CorrChangeOptions::alpha, "alpha"),
      optional_field<form::Text>(&CorrChangeOptions::alpha_adjust, "alpha_adjust"),
      optional_field<form::Count>(&CorrChangeOptions::bandwidth, "bandwidth"),
      optional_field<form::Boolean>(&CorrChangeOptions::scalar, "scalar"),
      optional_field<form::PlainNumber>(&CorrChangeOptions::crit, "crit"),
      optional_field<form::Count>(&CorrChangeOptions::n_perm, "n_perm"),
      optional_field<form::Count>(&CorrChangeOptions::permute_every, "permute_every"),
      optional_field<form::Count>(&CorrChangeOptions::perm_block, "perm_block"),
      optional_field<form::Text>(&CorrChangeOptions::norm, "norm"),
      optional_field<form::Count64>(&CorrChangeOptions::seed, "seed"),
      optional_field<form::Boolean>(&CorrChangeOptions::reset, "reset"),
      optional_field<form::Count>(&CorrChangeOptions::monitor_rows, "monitor_rows"),
      optional_field<form::PlainNumber>(&CorrChangeOptions::boundary_gamma, "boundary_gamma")};
};

// `bocpd`: Bayesian change-point detection.
struct BocpdOptions {
  // Still given its default of 250 when hazard_col is set, so both can be present in one spec
  // without an error from parse_bocpd_options.
  std::optional<double> hazard;
  // Naming a column sets hazard_from_row in the configuration; the name itself stays in this
  // record.
  std::optional<std::string> hazard_col;
  std::optional<std::string> emission;
  // Left empty when not given, as are prior_nu and prior_scale; prior_kappa alone among the priors
  // gets a default, 1.0.
  std::optional<std::vector<double>> prior_mean;
  std::optional<double> prior_kappa;
  std::optional<double> prior_nu;
  std::optional<std::vector<double>> prior_scale;
  // The default follows the emission word, so an absent value can't be read without looking at
  // emission too.
  std::optional<double> robust_beta;
  std::optional<double> prune_below;
  // Absent becomes 10000 and prune_below 1e-6; a given value is copied without a range check in
  // parse_bocpd_options.
  std::optional<std::uint64_t> max_run;
  bool operator==(const BocpdOptions&) const = default;
};
template <>
struct OptionsTable<BocpdOptions> {
  static constexpr std::string_view name = "struct variant ModelKind::Bocpd";
  // prior_mean and prior_scale take lists of plain numbers, while kappa and nu are single numbers.
  static constexpr auto fields = std::tuple{
      optional_field<form::PlainNumber>(&BocpdOptions::hazard, "hazard"),
      optional_field<form::Text>(&BocpdOptions::hazard_col, "hazard_col"),
      optional_field<form::Text>(&BocpdOptions::emission, "emission"),
      optional_field<form::PlainNumberList>(&BocpdOptions::prior_mean, "prior_mean"),
      optional_field<form::PlainNumber>(&BocpdOptions::prior_kappa, "prior_kappa"),
      optional_field<form::PlainNumber>(&BocpdOptions::prior_nu, "prior_nu"),
      optional_field<form::PlainNumberList>(&BocpdOptions::prior_scale, "prior_scale"),
      optional_field<form::PlainNumber>(&BocpdOptions::robust_beta, "robust_beta"),
      optional_field<form::PlainNumber>(&BocpdOptions::prune_below, "prune_below"),
      optional_field<form::Count>(&BocpdOptions::max_run, "max_run")};
};

}  // namespace kestrune::spec
