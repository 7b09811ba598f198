/*
 * Ties the learners' structs to their saved form: each specialisation lists a record's name and,
 * in order, its members with their keys and value forms, while the two hand-written forms handle
 * enums whose variants may carry a number. Required fields are told apart from those an older save
 * may lack, and the gaps are then filled by a hook after reading or by the model's from_state.
 * Work buffers are left out, being rebuilt on use. At the end, one macro lists the records and is
 * expanded here to declare them and in a single source file to define them.
 */
#pragma once
// Saved-field declarations of the incremental learners (ftrl, sgd, pa, holt)
// and the EW classifier. Settings a spec may make infinite (min_periods:
// never ready; pa's c: no clipping; sgd's huber delta) are tagged floats, so
// the JSON export can carry them.
#include <string_view>
#include <tuple>

#include "codec/record_writer.h"
#include "codec/record_extern.h"
#include "core/kernels/kernel_records.h"
#include "core/learners/ew_class.h"
#include "core/learners/ew_class_config.h"
#include "core/learners/ftrl.h"
#include "core/learners/holt.h"
#include "core/learners/pa.h"
#include "core/learners/sgd.h"

namespace kestrune::core::form {

// A variant that carries one named value: {name: {field: value}} (the inner
// record an array of the value where records are arrays), the value in
// `Value`'s form.
template <class Value = F64, class W>
void write_one_field_variant(W& w, std::string_view name, std::string_view field, double value) {
  // The outer map is written in both layouts, since its key is what names the variant; only the
  // inner part changes. A huber loss with delta 1.5 becomes {huber: {delta: 1.5}} with records as
  // maps and {huber: [1.5]} otherwise.
  w.begin_map(1);
  w.key(name);
  if (w.records_as_maps()) {
    w.begin_map(1);
    w.key(field);
    Value::write(w, value);
    w.end_map();
  } else {
    // Without a key the number is known only by its position, so this must stay an array of
    // exactly one.
    w.begin_array(1);
    Value::write(w, value);
    w.end_array();
  }
  w.end_map();
}

// The payload of a struct variant holding one number, read back by its own
// record (`Name` the variant's expecting text, `Key` the number's key) in
// `Value`'s form.
template <const std::string_view& Name, const std::string_view& Key, class Value = F64>
struct OneNumber {
  // Name and Key are part of the type, so each variant reads through its own record and can report
  // errors under its own name.
  double value = 0.0;
};

// These are named objects, not literals, because OneNumber takes references to them as template
// arguments and those need static storage. Being inline, each is one object across all source
// files, so the types built on it are the same everywhere.
inline constexpr std::string_view kSgdHuber = "struct variant SgdLoss::Huber";
inline constexpr std::string_view kSgdQuantile = "struct variant SgdLoss::Quantile";
inline constexpr std::string_view kSgdEpsilon = "struct variant SgdLoss::EpsilonInsensitive";
inline constexpr std::string_view kInvScaling = "struct variant LearningRate::InvScaling";
// The keys from here on must match the literals the write functions pass: delta, tau, eps and
// power. A mismatch would write maps that the reader's required field cannot find.
inline constexpr std::string_view kDelta = "delta";
inline constexpr std::string_view kTau = "tau";
inline constexpr std::string_view kEps = "eps";
inline constexpr std::string_view kPower = "power";

// A struct variant's number; refused when the variant came bare.
template <const std::string_view& Name, const std::string_view& Key, class Value = F64, class R>
double read_one_number(R& r, bool tagged) {
  // A bare word such as huber, without its number, is refused rather than given a default.
  if (!tagged) throw codec::ReadError(codec::msg_invalid_type(codec::Unexpected::unit_variant(), "struct variant"));
  return codec::read_record<OneNumber<Name, Key, Value>>(r).value;
}

// The two halves must stay in step: each kind needs the same word, the same shape (bare or with a
// number) and the same number form in write and in read.
struct SgdLossForm {
  using type = SgdLoss;
  template <class W>
  static void write(W& w, const SgdLoss& l) {
    using K = SgdLoss::Kind;
    switch (l.kind) {
      case K::squared: w.str_value("squared"); return;
      // Only huber's number is tagged, because an infinite delta is a legal setting; the read side
      // has to use the same form.
      case K::huber: write_one_field_variant<TaggedF64>(w, "huber", "delta", l.value); return;
      case K::quantile: write_one_field_variant(w, "quantile", "tau", l.value); return;
      case K::epsilon_insensitive: write_one_field_variant(w, "epsilon_insensitive", "eps", l.value); return;
      case K::poisson: w.str_value("poisson"); return;
      case K::logistic: w.str_value("logistic"); return;
    }
  }
  template <class R>
  static SgdLoss read(R& r) {
    // The position in this list is cast straight to SgdLoss::Kind, so the order must be that of
    // the enumerators. Swapping two words would load a saved model with another loss and raise no
    // error.
    static constexpr std::array<std::string_view, 6> kNames{"squared",  "huber",   "quantile",
                                                            "epsilon_insensitive", "poisson", "logistic"};
    // The callback gets the index of the matched word and whether a payload came with it; each
    // branch must deal with that payload before the loss is returned.
    return codec::read_variant(r, kNames, "enum SgdLoss", [&](std::size_t i, bool tagged) {
      const auto kind = static_cast<SgdLoss::Kind>(i);
      switch (kind) {
        case SgdLoss::Kind::huber:
          return SgdLoss::huber(read_one_number<kSgdHuber, kDelta, TaggedF64>(r, tagged));
        case SgdLoss::Kind::quantile: return SgdLoss::quantile(read_one_number<kSgdQuantile, kTau>(r, tagged));
        case SgdLoss::Kind::epsilon_insensitive:
          return SgdLoss::epsilon_insensitive(read_one_number<kSgdEpsilon, kEps>(r, tagged));
        // The remaining kinds carry no number, so the payload is read as a unit and the value is
        // set to 0.
        default: codec::read_unit_payload(r, tagged); return SgdLoss{kind, 0.0};
      }
    });
  }
};

// Works like SgdLossForm, with inv_scaling the one variant that carries a number.
struct LearningRateForm {
  using type = LearningRate;
  template <class W>
  static void write(W& w, const LearningRate& r) {
    using K = LearningRate::Kind;
    switch (r.kind) {
      case K::constant: w.str_value("constant"); return;
      case K::inv_scaling: write_one_field_variant(w, "inv_scaling", "power", r.power); return;
      case K::ada_grad: w.str_value("ada_grad"); return;
    }
  }
  template <class R>
  static LearningRate read(R& r) {
    // Here too the index becomes the enum value by a cast, so a new schedule needs its word at the
    // position of its enumerator.
    static constexpr std::array<std::string_view, 3> kNames{"constant", "inv_scaling", "ada_grad"};
    return codec::read_variant(r, kNames, "enum LearningRate", [&](std::size_t i, bool tagged) {
      const auto kind = static_cast<LearningRate::Kind>(i);
      if (kind == LearningRate::Kind::inv_scaling) {
        return LearningRate::inv_scaling(read_one_number<kInvScaling, kPower>(r, tagged));
      }
      // Reached for constant and ada_grad alike, which have no number; their power is set to 0.
      codec::read_unit_payload(r, tagged);
      return LearningRate{kind, 0.0};
    });
  }
};


}  // namespace kestrune::core::form

namespace kestrune::codec {

// One partial specialisation covers every one-number variant. The field is required, so a payload
// without its number is an error and the 0 default of OneNumber never stands in for it.
template <const std::string_view& Name, const std::string_view& Key, class Value>
struct RecordTraits<core::form::OneNumber<Name, Key, Value>> {
  static constexpr std::string_view name = Name;
  static constexpr auto fields =
      std::tuple{required_field<Value>(&core::form::OneNumber<Name, Key, Value>::value, Key)};
};

// The words follow FtrlLoss's enumerators, logistic 0 and squared 1. Position is the only link
// between word and value here, so a new loss goes at the same place in both lists.
template <>
struct form::EnumWords<core::FtrlLoss> {
  static constexpr std::string_view name = "enum FtrlLoss";
  static constexpr std::array<std::string_view, 2> words{"logistic", "squared"};
};
template <>
struct form::EnumWords<core::PaMode> {
  static constexpr std::string_view name = "enum PaMode";
  static constexpr std::array<std::string_view, 3> words{"pa", "pa1", "pa2"};
};
// These are the words parse_covariance accepts, but the two lists are separate: a new structure
// has to be added to both, and here in enumerator order.
template <>
struct form::EnumWords<core::Covariance> {
  static constexpr std::string_view name = "enum Covariance";
  static constexpr std::array<std::string_view, 3> words{"full", "shared", "diagonal"};
};

// loss is the one field that may be absent, and such a configuration is read as logistic, the
// first enumerator and the struct's own default. min_periods is tagged because infinity is a legal
// way to never be ready.
template <>
struct RecordTraits<core::FtrlCfg> {
  using R = core::FtrlCfg;
  static constexpr std::string_view name = "struct FtrlCfg";
  static constexpr auto fields = std::tuple{
      required_field<form::Usize>(&R::n_features, "n_features"),
      required_field<form::Usize>(&R::n_targets, "n_targets"),
      required_field<form::Bool>(&R::add_intercept, "add_intercept"),
      required_field<core::form::DecayForm>(&R::decay, "decay"),
      required_field<form::F64>(&R::alpha, "alpha"),
      required_field<form::F64>(&R::beta, "beta"),
      required_field<form::F64>(&R::l1, "l1"),
      required_field<form::F64>(&R::l2, "l2"),
      required_field<form::TaggedF64>(&R::min_periods, "min_periods"),
      required_field<form::Bool>(&R::strict_binary, "strict_binary"),
      default_field<form::Word<core::FtrlLoss>>(&R::loss, "loss")};
};

// Ftrl::from_state completes what the optional lists leave open: target weights come from w_sum,
// and scale, w_taught and pending are filled only when all three are absent. The work buffers are
// not listed; prepare sizes them again.
template <>
struct RecordTraits<core::Ftrl> {
  using R = core::Ftrl;
  static constexpr std::string_view name = "struct Ftrl";
  static constexpr auto fields = std::tuple{
      required_field<form::Record<core::FtrlCfg>>(&R::cfg, "cfg"),
      required_field<core::form::F64Rows>(&R::n, "n"),
      required_field<core::form::F64Rows>(&R::zz, "zz"),
      default_field<core::form::F64Rows>(&R::prox, "prox"),
      required_field<form::F64>(&R::w_sum, "w_sum"),
      default_field<core::form::F64List>(&R::w_target, "w_target"),
      default_field<core::form::F64List>(&R::scale, "scale"),
      default_field<core::form::F64List>(&R::w_taught, "w_taught"),
      default_field<core::form::F64List>(&R::pending, "pending")};
};

// min_periods and clip_gradient are tagged so that an infinite setting survives the JSON export.
template <>
struct RecordTraits<core::SgdCfg> {
  using R = core::SgdCfg;
  static constexpr std::string_view name = "struct SgdCfg";
  static constexpr auto fields = std::tuple{
      required_field<form::Usize>(&R::n_features, "n_features"),
      required_field<form::Usize>(&R::n_targets, "n_targets"),
      required_field<form::Bool>(&R::add_intercept, "add_intercept"),
      required_field<core::form::DecayForm>(&R::decay, "decay"),
      required_field<core::form::SgdLossForm>(&R::loss, "loss"),
      required_field<form::F64>(&R::learning_rate, "learning_rate"),
      required_field<core::form::LearningRateForm>(&R::schedule, "schedule"),
      required_field<form::F64>(&R::l2, "l2"),
      required_field<form::TaggedF64>(&R::min_periods, "min_periods"),
      default_field<form::Bool>(&R::scale_features, "scale_features"),
      required_field<form::TaggedF64>(&R::clip_gradient, "clip_gradient"),
      core::form::defaulted_boxed_field<form::Record<core::Constraint>>(&R::constraint, "constraint")};
};

// The shape checks are made in after_read, so a state that contradicts its own configuration fails
// as a read error.
template <>
struct RecordTraits<core::SgdV3> {
  using R = core::SgdV3;
  static constexpr std::string_view name = "struct SgdV3";
  static constexpr auto fields = std::tuple{
      required_field<form::Record<core::SgdCfg>>(&R::cfg, "cfg"),
      defaulted_optional_field<core::form::ScalerForm>(&R::scaler, "scaler"),
      required_field<core::form::F64Rows>(&R::beta, "beta"),
      required_field<core::form::F64Rows>(&R::g2, "g2"),
      required_field<form::F64>(&R::w_sum, "w_sum"),
      default_field<core::form::F64List>(&R::w_target, "w_target")};
  // The state must fit its configuration; an empty target-weight list
  // stands for one weight sum per target.
  static void after_read(R& s) {
    const std::size_t p = s.cfg.width();
    const std::size_t T = s.cfg.n_targets;
    // Checked in both directions: a scaler nobody asked for is refused just like a missing one.
    if (s.scaler.has_value() != s.cfg.scale_features) {
      throw ReadError("sgd: the state's scaler does not match its cfg's scale_features");
    }
    const bool ada = s.cfg.schedule.kind == core::LearningRate::Kind::ada_grad;
    // Squared-gradient sums belong to the ada_grad schedule alone. With three targets, g2 must
    // have three rows under ada_grad and none under any other schedule.
    if (s.g2.size() != (ada ? T : 0)) throw ReadError("sgd: the state's AdaGrad sums do not match its cfg's schedule");
    // The row loops need no index and so are harmless on a wrong row count; all mismatches are
    // gathered into one flag and give one message. Every beta and g2 row must be p wide, the
    // intercept included.
    bool fits = (!s.scaler || s.scaler->k == p) && s.beta.size() == T;
    for (const auto& row : s.beta) fits = fits && row.size() == p;
    for (const auto& row : s.g2) fits = fits && row.size() == p;
    if (!fits) throw ReadError("sgd: state has the wrong shape");
    // Filling comes after the shape test, so T has already been matched against the rows of beta
    // before a list is sized from it. The test that follows then catches only lists that are
    // present but of the wrong length.
    if (s.w_target.empty()) s.w_target.assign(T, s.w_sum);
    if (s.w_target.size() != T) throw ReadError("sgd: the state's target weights have the wrong shape");
  }
};

// c and min_periods are the tagged fields here, because both may be infinite: no clipping and
// never ready.
template <>
struct RecordTraits<core::PaCfg> {
  using R = core::PaCfg;
  static constexpr std::string_view name = "struct PaCfg";
  static constexpr auto fields = std::tuple{
      required_field<form::Usize>(&R::n_features, "n_features"),
      required_field<form::Usize>(&R::n_targets, "n_targets"),
      required_field<form::Bool>(&R::add_intercept, "add_intercept"),
      required_field<core::form::DecayForm>(&R::decay, "decay"),
      required_field<form::Word<core::PaMode>>(&R::mode, "mode"),
      required_field<form::TaggedF64>(&R::c, "c"),
      required_field<form::F64>(&R::eps, "eps"),
      required_field<form::TaggedF64>(&R::min_periods, "min_periods"),
      defaulted_optional_field<form::Record<core::Constraint>>(&R::constraint, "constraint")};
};

// w_target is the only field that may be absent.
template <>
struct RecordTraits<core::Pa> {
  using R = core::Pa;
  static constexpr std::string_view name = "struct Pa";
  static constexpr auto fields = std::tuple{
      required_field<form::Record<core::PaCfg>>(&R::cfg, "cfg"), required_field<core::form::F64Rows>(&R::beta, "beta"),
      required_field<form::F64>(&R::w_sum, "w_sum"), default_field<core::form::F64List>(&R::w_target, "w_target")};
};

// Both half-lives are tagged because +inf is a valid setting that HoltCfg::check lets through: the
// level or the slope then forgets nothing.
template <>
struct RecordTraits<core::HoltCfg> {
  using R = core::HoltCfg;
  static constexpr std::string_view name = "struct HoltCfg";
  static constexpr auto fields = std::tuple{
      required_field<form::Usize>(&R::n_targets, "n_targets"),
      required_field<form::TaggedF64>(&R::level_halflife, "level_halflife"),
      required_field<form::TaggedF64>(&R::trend_halflife, "trend_halflife"),
      required_field<form::TaggedF64>(&R::min_periods, "min_periods"),
      default_field<form::Bool>(&R::trend, "trend")};
};

// The last three lists may be absent. Holt::from_state then sets since to zeros and takes w_level
// and w_trend from w_sum, whereas level, trend and seen have no substitute and must be there.
template <>
struct RecordTraits<core::Holt> {
  using R = core::Holt;
  static constexpr std::string_view name = "struct Holt";
  static constexpr auto fields = std::tuple{
      required_field<form::Record<core::HoltCfg>>(&R::cfg, "cfg"),
      required_field<core::form::F64List>(&R::level, "level"),
      required_field<core::form::F64List>(&R::trend, "trend"),
      required_field<form::Vec<form::Bool>>(&R::seen, "seen"),
      required_field<form::F64>(&R::w_sum, "w_sum"),
      default_field<core::form::F64List>(&R::since, "since"),
      default_field<core::form::F64List>(&R::w_level, "w_level"),
      default_field<core::form::F64List>(&R::w_trend, "w_trend")};
};

// window and window_every are marked to be left out when unset, so a configuration without a
// window does not mention them.
template <>
struct RecordTraits<core::EwClassCfg> {
  using R = core::EwClassCfg;
  static constexpr std::string_view name = "struct EwClassCfg";
  static constexpr auto fields = std::tuple{
      required_field<form::Usize>(&R::n_features, "n_features"),
      required_field<form::Usize>(&R::n_classes, "n_classes"),
      required_field<core::form::DecayForm>(&R::decay, "decay"),
      required_field<form::TaggedF64>(&R::min_periods, "min_periods"),
      required_field<form::Word<core::Covariance>>(&R::covariance, "covariance"),
      required_field<form::F64>(&R::precision_prior, "precision_prior"),
      defaulted_optional_field<form::F64>(&R::window, "window", WhenAbsent::leave_out),
      defaulted_optional_field<form::Usize>(&R::window_every, "window_every", WhenAbsent::leave_out)};
};

// n_eff comes before classes, the reverse of the struct's declaration. The order of this tuple is
// the record's order, so it must not be rearranged to match the struct.
template <>
struct RecordTraits<core::ClassMoments> {
  using R = core::ClassMoments;
  static constexpr std::string_view name = "struct ClassMoments";
  static constexpr auto fields = std::tuple{required_field<form::F64>(&R::n_eff, "n_eff"),
                                            required_field<form::Vec<form::Record<core::Moments>>>(&R::classes, "classes")};
};

// win is treated like the window settings and left out when unset. The cached factors and other
// work buffers are not listed, as they can be computed again from the classes.
template <>
struct RecordTraits<core::EwClass> {
  using R = core::EwClass;
  static constexpr std::string_view name = "struct EwClass";
  static constexpr auto fields = std::tuple{
      required_field<form::Record<core::EwClassCfg>>(&R::cfg, "cfg"),
      required_field<form::Vec<form::Record<core::EwCov>>>(&R::classes, "classes"),
      required_field<form::F64>(&R::n_eff, "n_eff"),
      required_field<form::U64>(&R::solve_failures, "solve_failures"),
      defaulted_optional_field<form::Record<core::Windowed<core::ClassMoments>>>(&R::win, "win",
                                                                                 WhenAbsent::leave_out)};
};

}  // namespace kestrune::codec

// Compiled once, in learner_records.cpp.
#define KESTRUNE_LEARNER_RECORDS(X) \
  X(kestrune::core::FtrlCfg) \
  X(kestrune::core::Ftrl) \
  X(kestrune::core::SgdCfg) \
  X(kestrune::core::SgdV3) \
  X(kestrune::core::PaCfg) \
  X(kestrune::core::Pa) \
  X(kestrune::core::HoltCfg) \
  X(kestrune::core::Holt) \
  X(kestrune::core::EwClassCfg) \
  X(kestrune::core::ClassMoments) \
  X(kestrune::core::EwClass) \
  X(kestrune::core::Snapshots<kestrune::core::ClassMoments>) \
  X(kestrune::core::Windowed<kestrune::core::ClassMoments>)
// Expands the list into extern declarations, so files that include this header use the copies from
// learner_records.cpp. It has to follow the specialisations above, which must be declared before
// anything instantiates them. A new record of this family belongs in the list as well, and the
// window templates are there because ClassMoments is this family's own snapshot type.
KESTRUNE_LEARNER_RECORDS(KESTRUNE_EXTERN_RECORD)
