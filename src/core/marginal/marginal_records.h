/*
 * Ties the members of the model's saved types to named fields, so that the codec can read and
 * write them from one declaration. Enums get a list of words, and structs get a tuple of member
 * pointers, each with its form and its rule for absence. The records nest: the model holds its
 * configuration, lags, bins, run trackers and window, and the window holds snapshots. The shapes
 * of the lists are not checked here but in the restore, which compares them with the
 * configuration. The macro at the end names the types once, for both the extern declarations and
 * the single instantiation.
 */
#pragma once
// Saved-field declarations of the marginal statistics model: its
// configuration, lags, bins with their held warm-up rows, run trackers and
// window snapshots. min_periods and the bin budget may be infinite (never
// ready; no budget): tagged floats, so the JSON export can carry them.
#include <array>
#include <string_view>
#include <tuple>

#include "codec/record_writer.h"
#include "codec/record_extern.h"
#include "core/kernels/kernel_records.h"
#include "core/marginal/marginal.h"

namespace kestrune::codec {

// The words stand without their enumerators, so position is what links them: keep this order in
// step with the enum. The pair readout weights lag products equally for truncated, by falling
// weights for bartlett, and fits one decay rate per series for geometric.
template <>
struct form::EnumWords<core::marginal::SerialRule> {
  static constexpr std::string_view name = "enum SerialRule";
  static constexpr std::array<std::string_view, 3> words{"truncated", "geometric", "bartlett"};
};
// The word decides how long mx and sxx must be. With 3 features and 2 targets, shared needs 3
// entries and per_target needs 6; sxy has 6 either way.
template <>
struct form::EnumWords<core::marginal::FeatureMomentLayout> {
  static constexpr std::string_view name = "enum FeatureMomentLayout";
  static constexpr std::array<std::string_view, 2> words{"per_target", "shared"};
};
// These words are the values of the required rule field in BinCfg.
template <>
struct form::EnumWords<core::marginal::BinRule> {
  static constexpr std::string_view name = "enum BinRule";
  static constexpr std::array<std::string_view, 2> words{"quantile", "fixed"};
};

// An unset budget_mib is left out of the written record altogether instead of being written as an
// empty value.
template <>
struct RecordTraits<core::marginal::BinCfg> {
  using R = core::marginal::BinCfg;
  static constexpr std::string_view name = "struct BinCfg";
  static constexpr auto fields = std::tuple{
      required_field<form::Usize>(&R::n_bins, "n_bins"),
      optional_field<core::form::F64Rows>(&R::edges, "edges"),
      required_field<form::Word<core::marginal::BinRule>>(&R::rule, "rule"),
      required_field<form::Usize>(&R::warm_rows, "warm_rows"),
      defaulted_optional_field<form::TaggedF64>(&R::budget_mib, "budget_mib", WhenAbsent::leave_out)};
};

// The restore holds the rest of the model against these settings: n_features and n_targets fix the
// list lengths, and min_periods needs one entry per target.
template <>
struct RecordTraits<core::marginal::MarginalCfg> {
  using R = core::marginal::MarginalCfg;
  static constexpr std::string_view name = "struct MarginalCfg";
  // A new option belongs at the end and needs a default, since the array form goes by position and
  // older records will lack it. An unset window or window_every is left out when written.
  static constexpr auto fields = std::tuple{
      required_field<form::Usize>(&R::n_features, "n_features"),
      required_field<form::Usize>(&R::n_targets, "n_targets"),
      required_field<core::form::DecayForm>(&R::decay, "decay"),
      required_field<form::TaggedF64Seq>(&R::min_periods, "min_periods"),
      // The options after the four settings every model has may be left out.
      default_field<core::form::UsizeList>(&R::lags, "lags"),
      defaulted_optional_field<form::Word<core::marginal::SerialRule>>(&R::serial_rule, "serial_rule"),
      defaulted_optional_field<form::Record<core::marginal::BinCfg>>(&R::bins, "bins"),
      defaulted_optional_field<core::form::UsizeList>(&R::cross_lags, "cross_lags"),
      default_field<form::Word<core::marginal::FeatureMomentLayout>>(&R::feature_moments, "feature_moments"),
      defaulted_optional_field<form::F64>(&R::window, "window", WhenAbsent::leave_out),
      defaulted_optional_field<form::Usize>(&R::window_every, "window_every", WhenAbsent::leave_out)};
};

// ring_head is not a field, so it reads back as 0 and the first row is taken as the oldest. A ring
// stored as rows 4, 2, 3 with head 1 must therefore be written as 2, 3, 4, or the lags would pair
// the wrong rows.
template <>
struct RecordTraits<core::marginal::MarginalLags> {
  using R = core::marginal::MarginalLags;
  static constexpr std::string_view name = "struct MarginalLags";
  // Written from a normalised copy: the ring's oldest row stands first.
  static constexpr auto fields = std::tuple{
      required_field<form::Usize>(&R::p, "p"),
      required_field<form::Usize>(&R::t, "t"),
      required_field<core::form::UsizeList>(&R::lags, "lags"),
      required_field<core::form::F64Rows>(&R::cyy, "cyy"),
      required_field<core::form::F64Rows>(&R::cxx, "cxx"),
      required_field<core::form::F64Rows>(&R::cxy, "cxy"),
      required_field<core::form::F64Rows>(&R::cyx, "cyx"),
      required_field<core::form::F64Rows>(&R::ring_x, "ring_x"),
      required_field<form::Vec<form::Vec<form::Opt<form::F64>>>>(&R::ring_y, "ring_y"),
      defaulted_optional_field<core::form::UsizeList>(&R::cross_lags, "cross_lags"),
      default_field<form::Bool>(&R::shared, "shared")};
};

// Targets are optional values because a row may lack some of them, while the features are plain
// numbers. The restore requires x to have one entry per feature and y one per target.
template <>
struct RecordTraits<core::marginal::HeldRow> {
  using R = core::marginal::HeldRow;
  static constexpr std::string_view name = "struct HeldRow";
  static constexpr auto fields = std::tuple{
      required_field<core::form::F64List>(&R::x, "x"),
      required_field<form::Vec<form::Opt<form::F64>>>(&R::y, "y"),
      required_field<form::F64>(&R::lam, "lam"), required_field<form::F64>(&R::w, "w")};
};

// The slot lists are flat, with off as the running total of bins per feature. Features with 3 and
// 1 edges have 4 and 2 bins, so off is 0, 4, 6, and two targets need 12 entries in each of w, mean
// and m2.
template <>
struct RecordTraits<core::marginal::MarginalBins> {
  using R = core::marginal::MarginalBins;
  static constexpr std::string_view name = "struct MarginalBins";
  // mean_lo has a default, and the restore accepts it either empty or at full length.
  static constexpr auto fields = std::tuple{
      required_field<form::Usize>(&R::p, "p"),
      required_field<form::Usize>(&R::n_targets, "n_targets"),
      required_field<core::form::F64Rows>(&R::edges, "edges"),
      required_field<core::form::UsizeList>(&R::off, "off"),
      required_field<core::form::F64List>(&R::w, "w"),
      required_field<core::form::F64List>(&R::mean, "mean"),
      required_field<core::form::F64List>(&R::m2, "m2"),
      required_field<form::F64>(&R::scale, "scale"),
      required_field<form::Bool>(&R::empty, "empty"),
      default_field<core::form::F64List>(&R::mean_lo, "mean_lo")};
};

// hist may be empty. The pair readout then reports no bins and leaves the split results at NaN.
template <>
struct RecordTraits<core::marginal::Binned> {
  using R = core::marginal::Binned;
  static constexpr std::string_view name = "struct Binned";
  static constexpr auto fields = std::tuple{
      optional_field<form::Record<core::marginal::MarginalBins>>(&R::hist, "hist"),
      required_field<form::Vec<form::Record<core::marginal::HeldRow>>>(&R::held, "held"),
      required_field<form::F64>(&R::pending_lam, "pending_lam")};
};

// A tracker that reads back empty or short does no harm to the pair readout, which tests its size
// with fits before indexing it. x_runs is sized per pair and y_runs per target.
template <>
struct RecordTraits<core::marginal::Runs> {
  using R = core::marginal::Runs;
  static constexpr std::string_view name = "struct Runs";
  // Every field has a default: a shorter array or a smaller map still reads.
  static constexpr auto fields = std::tuple{default_field<core::form::F64List>(&R::x, "x"),
                                            default_field<core::form::U64List>(&R::start, "start"),
                                            default_field<form::Bool>(&R::off, "off")};
};

// Only the co-moments are kept, without a ring or a lag list. The restore compares each list's
// length with the live model's, so those lags also apply to the snapshot.
template <>
struct RecordTraits<core::marginal::LagMoments> {
  using R = core::marginal::LagMoments;
  static constexpr std::string_view name = "struct LagMoments";
  static constexpr auto fields = std::tuple{
      required_field<form::Usize>(&R::p, "p"), required_field<core::form::F64Rows>(&R::cyy, "cyy"),
      required_field<core::form::F64Rows>(&R::cxx, "cxx"), required_field<core::form::F64Rows>(&R::cxy, "cxy"),
      required_field<core::form::F64Rows>(&R::cyx, "cyx")};
};

// Must carry every moment that the pair readout subtracts from the live ones, in the same layout
// as the model itself.
template <>
struct RecordTraits<core::marginal::MarginalMoments> {
  using R = core::marginal::MarginalMoments;
  static constexpr std::string_view name = "struct MarginalMoments";
  // Without rows the readout skips its test for constant columns, and without lag the windowed lag
  // correlations come out as NaN.
  static constexpr auto fields = std::tuple{
      required_field<form::F64>(&R::w_sum, "w_sum"),
      required_field<core::form::F64List>(&R::wt, "wt"),
      required_field<core::form::F64List>(&R::qt, "qt"),
      required_field<core::form::F64List>(&R::my, "my"),
      required_field<core::form::F64List>(&R::syy, "syy"),
      required_field<core::form::F64List>(&R::mx, "mx"),
      required_field<core::form::F64List>(&R::sxx, "sxx"),
      required_field<core::form::F64List>(&R::sxy, "sxy"),
      // Both may end the array form early.
      defaulted_optional_field<core::form::U64List>(&R::rows, "rows"),
      defaulted_optional_field<form::Record<core::marginal::LagMoments>>(&R::lag, "lag")};
};

// Held rows outside the bins are not part of the record: to_state refuses a model that has them,
// and the restore starts with an empty box.
template <>
struct RecordTraits<core::marginal::Marginal> {
  using R = core::marginal::Marginal;
  static constexpr std::string_view name = "struct Marginal";
  // The moments follow the order used in MarginalMoments. An unset win is left out when written,
  // and the restore requires it to be present exactly when the configuration has a window.
  static constexpr auto fields = std::tuple{
      required_field<form::Record<core::marginal::MarginalCfg>>(&R::cfg, "cfg"),
      required_field<form::F64>(&R::w_sum, "w_sum"),
      required_field<core::form::F64List>(&R::wt, "wt"),
      required_field<core::form::F64List>(&R::qt, "qt"),
      required_field<core::form::F64List>(&R::my, "my"),
      required_field<core::form::F64List>(&R::syy, "syy"),
      required_field<core::form::F64List>(&R::mx, "mx"),
      required_field<core::form::F64List>(&R::sxx, "sxx"),
      required_field<core::form::F64List>(&R::sxy, "sxy"),
      defaulted_optional_field<form::Record<core::marginal::MarginalLags>>(&R::lag, "lag"),
      defaulted_optional_field<form::Record<core::marginal::Binned>>(&R::bins, "bins"),
      default_field<core::form::F64List>(&R::mx_lo, "mx_lo"),
      default_field<core::form::F64List>(&R::my_lo, "my_lo"),
      default_field<form::Record<core::marginal::Runs>>(&R::x_runs, "x_runs"),
      default_field<form::Record<core::marginal::Runs>>(&R::y_runs, "y_runs"),
      default_field<core::form::U64List>(&R::rows_t, "rows_t"),
      defaulted_optional_field<form::Record<core::Windowed<core::marginal::MarginalMoments>>>(
          &R::win, "win", WhenAbsent::leave_out)};
};

}  // namespace kestrune::codec

// Compiled once, in marginal_records.cpp.
#define KESTRUNE_MARGINAL_RECORDS(X) \
  X(kestrune::core::marginal::BinCfg) \
  X(kestrune::core::marginal::MarginalCfg) \
  X(kestrune::core::marginal::MarginalLags) \
  X(kestrune::core::marginal::HeldRow) \
  X(kestrune::core::marginal::MarginalBins) \
  X(kestrune::core::marginal::Binned) \
  X(kestrune::core::marginal::Runs) \
  X(kestrune::core::marginal::LagMoments) \
  X(kestrune::core::marginal::MarginalMoments) \
  X(kestrune::core::marginal::Marginal) \
  X(kestrune::core::Snapshots<kestrune::core::marginal::MarginalMoments>) \
  X(kestrune::core::Windowed<kestrune::core::marginal::MarginalMoments>)
// Declares the listed records as extern, so units that include this header share the one compiled
// copy. A new record type must join the list to be covered by both expansions.
KESTRUNE_MARGINAL_RECORDS(KESTRUNE_EXTERN_RECORD)
