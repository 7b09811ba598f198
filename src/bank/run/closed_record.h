/*
 * Describes how closed-group rows are saved and read back. Each RecordTraits specialisation ties
 * saved field names to struct members and states what happens when a field is absent, and the row
 * record nests the Gram, pair and rcov records. A group key has its own form, which keeps the null
 * group visible as nil. The macro at the end lists the record types once, for the extern
 * declarations here and for the instantiations in the one source file that compiles them.
 */
#pragma once
// Saved-field declarations of the closed-group report rows and the moment,
// pair and realised-covariance records they carry.
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "bank/run/closed.h"
#include "codec/record_writer.h"
#include "codec/record_extern.h"

namespace kestrune::bank::run::state_form {

// A group key held as its text, none for the null group: nil or a text, and
// never left out (the null group is a key like any other).
struct GroupText {
  using type = std::optional<std::string>;
  // Names the expected type in the error raised for a payload byte; other wrong kinds are reported
  // against the text wording passed to read_string.
  static constexpr std::string_view expecting = "tuple struct GroupKey";
  template <class W>
  static void write(W& w, const type& v) {
    // Both branches write a value, so the null group is saved as an explicit nil and an empty
    // optional never makes the field vanish.
    if (v) {
      w.str_value(*v);
    } else {
      w.null_value();
    }
  }
  template <class R>
  static type read(R& r) {
    // As a group key: a payload byte is refused as the key's record, another kind as a text.
    if constexpr (requires { r.peek_marker().byte_element; }) {
      // Compiled only for readers whose marker can tell a payload byte; for other readers this
      // test drops out and reading starts at the nil check.
      if (r.peek_marker().byte_element) r.fail_invalid_type_next(expecting);
    }
    // Tried before the text, because nil is a valid key here and read_string is asked for a
    // string.
    if (r.take_nil()) return std::nullopt;
    return r.read_string("a string");
  }
};

}  // namespace kestrune::bank::run::state_form

namespace kestrune::codec {

// The saved form of one accumulator's moments. Fields follow the struct's declared order, and the
// quoted names are part of the saved form, so renaming one changes what older data can be matched
// to.
template <>
struct RecordTraits<bank::run::Gram> {
  using R = bank::run::Gram;
  using F64s = form::Vec<form::NanNullF64>;
  static constexpr std::string_view name = "struct Gram";
  // Three kinds of field are used: required ones, optional ones that pair with a std::optional
  // member, and the two lag fields, which are left out when empty of a value. `target_n_kish`
  // wraps each element in Opt because single entries may be missing inside a present list.
  static constexpr auto fields = std::tuple{
      required_field<bank::run::state_form::GroupText>(&R::group, "group"),
      required_field<form::Str>(&R::instance, "instance"),
      required_field<form::Usize>(&R::k, "k"),
      required_field<form::NanNullF64>(&R::n_eff, "n_eff"),
      optional_field<form::NanNullF64>(&R::n_kish, "n_kish"),
      required_field<F64s>(&R::means, "means"),
      required_field<F64s>(&R::comoments, "comoments"),
      required_field<form::Vec<form::Usize>>(&R::targets, "targets"),
      required_field<form::Vec<F64s>>(&R::cross_moments, "cross_moments"),
      required_field<form::Vec<F64s>>(&R::means_by_target, "means_by_target"),
      required_field<form::Vec<F64s>>(&R::cross_centred, "cross_centred"),
      required_field<F64s>(&R::target_weights, "target_weights"),
      optional_field<F64s>(&R::target_means, "target_means"),
      optional_field<F64s>(&R::target_vars, "target_vars"),
      optional_field<form::Vec<form::Opt<form::F64>>>(&R::target_n_kish, "target_n_kish"),
      defaulted_optional_field<form::Vec<form::Usize>>(&R::lags, "lags", WhenAbsent::leave_out),
      defaulted_optional_field<F64s>(&R::lag_comoments, "lag_comoments", WhenAbsent::leave_out)};
};

// The saved form of one feature and target pair. The fields from `feature` to `t` are required;
// the lag, serial, bin and split fields may be absent, and `blank` supplies the values they then
// have.
template <>
struct RecordTraits<bank::run::PairRow> {
  using R = bank::run::PairRow;
  using F64s = form::Vec<form::NanNullF64>;
  static constexpr std::string_view name = "struct PairRow";
  // The serial and split figures read as not available when absent.
  static R blank() {
    // The members start at 0.0, which would pass for a measured figure, so these seven are set to
    // NaN instead. The lag and bin lists need no such step: they start out empty.
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    R r;
    r.n_serial = r.t_serial = r.phi_x = r.phi_y = nan;
    r.split_gain = r.split_at = r.split_gain_t = nan;
    return r;
  }
  // The order matches PairRow, as it must also match the positional fill in pair_rows_of; a new
  // field belongs in all three places.
  static constexpr auto fields = std::tuple{
      required_field<form::Str>(&R::feature, "feature"),
      required_field<form::Str>(&R::target, "target"),
      required_field<form::NanNullF64>(&R::n_eff, "n_eff"),
      required_field<form::NanNullF64>(&R::n_kish, "n_kish"),
      required_field<form::NanNullF64>(&R::mean_x, "mean_x"),
      required_field<form::NanNullF64>(&R::var_x, "var_x"),
      required_field<form::NanNullF64>(&R::mean_y, "mean_y"),
      required_field<form::NanNullF64>(&R::var_y, "var_y"),
      required_field<form::NanNullF64>(&R::cov, "cov"),
      required_field<form::NanNullF64>(&R::corr, "corr"),
      required_field<form::NanNullF64>(&R::beta, "beta"),
      required_field<form::NanNullF64>(&R::t, "t"),
      default_field<F64s>(&R::lagcorr_xx, "lagcorr_xx"),
      default_field<F64s>(&R::lagcorr_yy, "lagcorr_yy"),
      default_field<F64s>(&R::lagcorr_xy, "lagcorr_xy"),
      default_field<F64s>(&R::lagcorr_yx, "lagcorr_yx"),
      default_field<form::NanNullF64>(&R::n_serial, "n_serial"),
      default_field<form::NanNullF64>(&R::t_serial, "t_serial"),
      default_field<form::NanNullF64>(&R::phi_x, "phi_x"),
      default_field<form::NanNullF64>(&R::phi_y, "phi_y"),
      default_field<F64s>(&R::bin_edges, "bin_edges"),
      default_field<F64s>(&R::bin_n, "bin_n"),
      default_field<F64s>(&R::bin_mean_y, "bin_mean_y"),
      default_field<F64s>(&R::bin_var_y, "bin_var_y"),
      default_field<form::NanNullF64>(&R::split_gain, "split_gain"),
      default_field<form::NanNullF64>(&R::split_at, "split_at"),
      default_field<form::NanNullF64>(&R::split_gain_t, "split_gain_t")};
};

// The saved form of an rcov readout. The count, kind and repair flag are required, while the
// matrices and diagnostics are optional, mirroring the std::optional members that rcov_row fills
// only when the readout has them.
template <>
struct RecordTraits<bank::run::RcovRow> {
  using R = bank::run::RcovRow;
  using F64s = form::Vec<form::NanNullF64>;
  static constexpr std::string_view name = "struct RcovRow";
  // `n` and `bandwidth_used` are signed here, matching the members that as_i64 clamps into range.
  static constexpr auto fields = std::tuple{
      optional_field<F64s>(&R::rcov, "rcov"),
      optional_field<F64s>(&R::rcorr, "rcorr"),
      required_field<form::I64>(&R::n, "n"),
      required_field<form::Str>(&R::kind, "kind"),
      optional_field<form::I64>(&R::bandwidth_used, "bandwidth_used"),
      optional_field<F64s>(&R::omega2, "omega2"),
      optional_field<F64s>(&R::iv_sparse, "iv_sparse"),
      optional_field<F64s>(&R::iq, "iq"),
      required_field<form::Bool>(&R::psd_repaired, "psd_repaired")};
};

// The saved form of a whole report row. `close_row` has no entry, so a row read back holds its
// initial 0 there; as the defaulted comparison includes that member, a row closed at position 7
// does not equal its reloaded self.
template <>
struct RecordTraits<bank::run::ClosedRow> {
  using R = bank::run::ClosedRow;
  using F64s = form::Vec<form::NanNullF64>;
  static constexpr std::string_view name = "struct ClosedRow";
  // Parts that depend on the model kind or on the spec, such as the session, Gram, coefficients
  // and readout, are left out when absent, so a row carries only what it has. `pairs` is a plain
  // vector without an absent state, hence the explicit skip when it is empty; a missing field
  // reads back as an empty list.
  static constexpr auto fields = std::tuple{
      required_field<form::Usize>(&R::spec, "spec"),
      required_field<bank::run::state_form::GroupText>(&R::group, "group"),
      required_field<form::Str>(&R::instance, "instance"),
      defaulted_optional_field<form::Str>(&R::session, "session", WhenAbsent::leave_out),
      required_field<form::NanNullF64>(&R::n_eff, "n_eff"),
      defaulted_optional_field<form::NanNullF64>(&R::n_kish, "n_kish", WhenAbsent::leave_out),
      defaulted_optional_field<form::U64>(&R::rows_fed, "rows_fed", WhenAbsent::leave_out),
      defaulted_optional_field<form::U64>(&R::rows_learned, "rows_learned", WhenAbsent::leave_out),
      defaulted_optional_field<form::NanNullF64>(&R::clock_min, "clock_min", WhenAbsent::leave_out),
      defaulted_optional_field<form::NanNullF64>(&R::clock_max, "clock_max", WhenAbsent::leave_out),
      defaulted_optional_field<form::Record<bank::run::Gram>>(&R::gram, "gram", WhenAbsent::leave_out),
      defaulted_optional_field<F64s>(&R::coef, "coef", WhenAbsent::leave_out),
      defaulted_optional_field<F64s>(&R::eig_vals, "eig_vals", WhenAbsent::leave_out),
      defaulted_optional_field<F64s>(&R::eig_vecs, "eig_vecs", WhenAbsent::leave_out),
      default_field<form::Vec<form::Record<bank::run::PairRow>>>(&R::pairs, "pairs")
          .skip_when([](const std::vector<bank::run::PairRow>& v) { return v.empty(); }),
      defaulted_optional_field<form::Record<bank::run::RcovRow>>(&R::rcov, "rcov", WhenAbsent::leave_out)};
};

}  // namespace kestrune::codec

// Compiled once, in closed_record.cpp.
#define KESTRUNE_CLOSED_RECORDS(X) \
  X(kestrune::bank::run::Gram) \
  X(kestrune::bank::run::PairRow) \
  X(kestrune::bank::run::RcovRow) \
  X(kestrune::bank::run::ClosedRow)
// Declares the instantiations as external, so files including this header do not each compile
// them. A record type added to the list is picked up by both uses of it.
KESTRUNE_CLOSED_RECORDS(KESTRUNE_EXTERN_RECORD)
