/*
 * Maps accumulators to their saved form and back. Forms in core::form handle values whose saved
 * shape differs from the member's type; the traits in kestrune::codec then tie each member to a
 * key, a form and a rule for a missing value. Records nest (Acc holds Grams, which holds EwCov,
 * which holds Runs and Pending), so a change to an inner record changes the outer ones too. Keys
 * and field order are both part of the format, because a record can also be read from an array, by
 * position. One macro list at the end names the record types compiled once.
 */
#pragma once
// Saved-field declarations of the shared accumulators and settings: the
// decay setting, the EW accumulator with its run tracker, held rows and
// window snapshot, the gram store of the regressions and its snapshot, the
// P-squared estimator, the diagonal scaler's saved form, the lag
// co-moments, coefficient bounds and the window ring.
#include <string_view>
#include <tuple>

#include "codec/record_writer.h"
#include "codec/record_extern.h"
#include "core/kernels/clock_rules.h"
#include "core/kernels/clock_step.h"
#include "core/kernels/constraint.h"
#include "core/kernels/ewcov.h"
#include "core/kernels/ewlagcov.h"
#include "core/kernels/gaps.h"
#include "core/kernels/metrics.h"
#include "core/kernels/optional_box.h"
#include "core/kernels/scaler.h"
#include "core/kernels/seed_rule.h"
#include "core/kernels/stats.h"
#include "core/kernels/window.h"

namespace kestrune::core::form {

using namespace kestrune::codec::form;

using F64List = Vec<F64>;
using F64Rows = Vec<Vec<F64>>;
using U64List = Vec<U64>;
// Sizes and positions: "usize" in messages.
using UsizeList = Vec<Usize>;

// A part kept in an OptionalBox, read and written as std::optional's form
// writes it: null when absent.
template <class Elem>
struct BoxedOpt {
  using type = OptionalBox<typename Elem::type>;
  template <class W>
  static void write(W& w, const type& v) {
    // The box is opened here and its content goes through Elem, so a file does not show whether
    // the member was a box or a std::optional.
    if (v)
      codec::write_value<Elem>(w, *v);
    else
      w.null_value();
  }
  template <class R>
  static type read(R& r) {
    // Reading goes through the std::optional form, which settles what null means; only a present
    // value is then moved into a box.
    std::optional<typename Elem::type> v = codec::read_value<Opt<Elem>>(r);
    if (!v) return type();
    return type(std::move(*v));
  }
};

// defaulted_optional_field for a boxed part.
template <class Form, class Rec>
constexpr auto defaulted_boxed_field(OptionalBox<typename Form::type> Rec::*member, std::string_view key,
                                     codec::WhenAbsent when_absent = codec::WhenAbsent::write_null) {
  using M = OptionalBox<typename Form::type>;
  codec::Field<Rec, BoxedOpt<Form>, M> f{member, key, codec::Presence::defaulted, when_absent};
  // Only leave_out gets the skip test. Under write_null an empty box still reaches BoxedOpt::write
  // and is saved as null, so the key stays visible in the file.
  if (when_absent == codec::WhenAbsent::leave_out) f = f.skip_when([](const M& v) { return !v.has_value(); });
  return f;
}

// The decay setting: a one-entry map, "Halflife" or "Lam", the value a
// tagged float (an infinite half-life stays readable in JSON).
struct DecayForm {
  using type = Decay;
  template <class W>
  static void write(W& w, const Decay& d) {
    w.begin_map(1);
    // The key carries the kind, so the same number under the other key is a different decay. Kinds
    // other than Halflife are saved as "Lam".
    w.key(d.kind == Decay::Kind::Halflife ? "Halflife" : "Lam");
    w.tagged_f64_value(d.value);
    w.end_map();
  }
  template <class R>
  static Decay read(R& r) {
    // The position in this list is the `i` handed to the lambda, where 0 means Halflife.
    // Reordering the names without the lambda would swap the two kinds on reading.
    static constexpr std::array<std::string_view, 2> kNames{"Halflife", "Lam"};
    return codec::read_variant(r, kNames, "enum Decay", [&](std::size_t i, bool tagged) {
      // A bare name without a value, such as "Lam" alone, names a kind but gives no number to
      // decay by, so it is refused.
      if (!tagged) {
        throw codec::ReadError(codec::msg_invalid_type(codec::Unexpected::unit_variant(), "newtype variant"));
      }
      return Decay{i == 0 ? Decay::Kind::Halflife : Decay::Kind::Lam, r.read_tagged_f64()};
    });
  }
};

// A signed 64-bit value saved as the unsigned integer of the same bits.
struct SignedAsU64Form {
  using type = std::int64_t;
  template <class W>
  static void write(W& w, std::int64_t v) {
    // The cast wraps modulo 2^64: -1 becomes 18446744073709551615 and -2 becomes
    // 18446744073709551614, while values from 0 up are unchanged.
    w.u64_value(static_cast<std::uint64_t>(v));
  }
  template <class R>
  static std::int64_t read(R& r) {
    // The limit is the full unsigned range, since a saved negative lies in its upper half. The
    // cast back undoes the one in `write`: 2^64 - 1 gives -1 again.
    return static_cast<std::int64_t>(r.read_unsigned(UINT64_MAX, codec::expecting::kU64));
  }
};
// A row number held signed with -1 for none: none is 2^64 - 1 (all bits set).
using RowNumberForm = SignedAsU64Form;
// A session key: the 64 bits of its hash, held signed, saved as the
// unsigned key they are. Files of earlier versions hold a key with its top
// bit set as the negative integer of the same bits: either reads.
struct SessionKeyForm : SignedAsU64Form {
  // Hides the base reader while the inherited `write` stays in use. A key read from a negative
  // integer is therefore saved as its unsigned equal the next time: -1 comes back out as 2^64 - 1.
  template <class R>
  static std::int64_t read(R& r) {
    return static_cast<std::int64_t>(r.read_bits64(codec::expecting::kU64));
  }
};

// A clock reading: {"F64": float} for a numeric clock, {"Ns": signed
// nanoseconds} for a temporal one.
struct ClockInstantForm {
  using type = ClockInstant;
  template <class W>
  static void write(W& w, const ClockInstant& c) {
    w.begin_map(1);
    // The two kinds keep separate number types because a double holds every integer only up to
    // 2^53, about 9.0e15. Nanoseconds pass that after roughly 104 days, so a temporal reading sent
    // through the float branch could lose its last digits.
    if (c.kind == ClockInstant::Kind::F64) {
      w.key("F64");
      w.f64_value(c.f64);
    } else {
      w.key("Ns");
      w.i64_value(c.ns);
    }
    w.end_map();
  }
  template <class R>
  static ClockInstant read(R& r) {
    // As for the decay names, the position decides the kind: index 0 reads a float, index 1 a
    // signed integer.
    static constexpr std::array<std::string_view, 2> kNames{"F64", "Ns"};
    return codec::read_variant(r, kNames, "enum ClockInstant", [&](std::size_t i, bool tagged) {
      if (!tagged) {
        throw codec::ReadError(codec::msg_invalid_type(codec::Unexpected::unit_variant(), "newtype variant"));
      }
      return i == 0 ? ClockInstant::from_f64(r.read_f64()) : ClockInstant::from_ns(r.read_i64("i64"));
    });
  }
};

// A diagonal scaler's saved form, refused as it is read when its vectors do
// not fit its `k` (a reader meets the fault where it lies).
inline const EwDiagWire& scaler_wire(const EwDiagWire& w) { return w; }
inline Result<EwDiagWire> checked_scaler(EwDiagWire w) {
  // The scaler is built only for the checks made on the way and is then dropped; an error returns
  // from here. What the caller gets is the wire form itself, unchanged.
  KS_TRY(EwDiag::from_wire(w));
  return w;
}
using ScalerForm = Transformed<Record<EwDiagWire>, EwDiagWire, scaler_wire, checked_scaler>;

// Older names some fields are still read under.
inline constexpr std::string_view kCoMomentNames[] = {"s"};
// Applies to reading only: the field is written under its present key, so a file that is loaded
// and saved again moves to the new name.
inline constexpr std::string_view kPrecisionPriorNames[] = {"inv_prior"};
inline constexpr std::string_view kPrecisionScaleNames[] = {"inv_scale"};
inline constexpr std::string_view kCrossMomentNames[] = {"d"};

}  // namespace kestrune::core::form

namespace kestrune::codec {

// Specialised from kestrune::codec because an explicit specialisation has to sit in a namespace
// enclosing its template. The words are what files hold: an enumerator can be renamed freely, a
// word cannot without losing old files.
template <>
struct form::EnumWords<core::TargetGaps> {
  static constexpr std::string_view name = "enum TargetGaps";
  static constexpr std::array<std::string_view, 2> words{"own_rows", "pairwise"};
};
template <>
struct form::EnumWords<core::SeedRule> {
  static constexpr std::string_view name = "enum SeedRule";
  static constexpr std::array<std::string_view, 4> words{"first", "farthest", "kmeanspp", "lloyd"};
};

template <>
struct RecordTraits<core::Runs> {
  using R = core::Runs;
  static constexpr std::string_view name = "struct Runs";
  // Every field has a default: a shorter array or a smaller map still reads.
  static constexpr auto fields = std::tuple{default_field<core::form::F64List>(&R::x, "x"),
                                            default_field<form::Vec<core::form::RowNumberForm>>(&R::start, "start"),
                                            default_field<form::Bool>(&R::off, "off")};
};

template <>
struct RecordTraits<core::Pending> {
  using R = core::Pending;
  static constexpr std::string_view name = "struct Pending";
  // All five are required: a Pending that is present must be complete. Having no held rows is
  // expressed one level up, where EwCov leaves the whole field out.
  static constexpr auto fields = std::tuple{
      required_field<form::Usize>(&R::block_rows, "block_rows"), required_field<core::form::F64List>(&R::x, "x"),
      required_field<core::form::F64List>(&R::lam, "lam"), required_field<core::form::F64List>(&R::w, "w"),
      required_field<form::F64>(&R::w_open, "w_open")};
};

template <>
struct RecordTraits<core::EwCov> {
  using R = core::EwCov;
  static constexpr std::string_view name = "struct EwCov";
  // The fields from `runs` on have defaults, so files without them still load. `q_sum` and
  // `precision_scale` state outright what a missing value becomes, no value and 0.0, instead of
  // relying on what the member held before. New fields belong at the end with a default, or arrays
  // saved earlier would be read into the wrong members.
  static constexpr auto fields = std::tuple{
      required_field<form::Usize>(&R::k, "k"),
      required_field<form::F64>(&R::w_sum, "w_sum"),
      defaulted_optional_field<form::F64>(&R::q_sum, "q_sum").absent_as([](std::optional<double>& v) { v.reset(); }),
      required_field<form::F64>(&R::prior_scale, "prior_scale"),
      required_field<core::form::F64List>(&R::m, "m"),
      required_field<core::form::F64List>(&R::c, "c").also_read_as(core::form::kCoMomentNames),
      default_field<form::F64>(&R::precision_prior, "precision_prior").also_read_as(core::form::kPrecisionPriorNames),
      default_field<form::F64>(&R::precision_scale, "precision_scale")
          .also_read_as(core::form::kPrecisionScaleNames)
          .absent_as([](double& v) { v = 0.0; }),
      default_field<form::Record<core::Runs>>(&R::runs, "runs"),
      default_field<form::U64>(&R::rows_learned, "rows_learned"),
      default_field<core::form::F64List>(&R::m_lo, "m_lo"),
      // Left out while rows are folded one by one and none is held.
      default_field<form::Record<core::Pending>>(&R::pending, "pending").skip_when([](const core::Pending& p) {
        // A nonzero `block_rows` alone keeps the field in the file, so an accumulator that folds
        // in blocks keeps that setting across a save even when no row is held.
        return p.block_rows == 0 && p.x.empty() && p.lam.empty() && p.w.empty();
      })};
};

template <>
struct RecordTraits<core::Moments> {
  using R = core::Moments;
  static constexpr std::string_view name = "struct Moments";
  // `rows` and `q` differ when empty: `q` is left out of the file altogether. Both come last,
  // which is what lets a short array stop before them.
  static constexpr auto fields = std::tuple{
      required_field<form::F64>(&R::w, "w"), required_field<core::form::F64List>(&R::m, "m"),
      required_field<core::form::F64List>(&R::c, "c"),
      // The array form may end after `c`: the two counts are then absent.
      defaulted_optional_field<form::U64>(&R::rows, "rows"),
      defaulted_optional_field<form::F64>(&R::q, "q", WhenAbsent::leave_out)};
};

template <>
struct RecordTraits<core::Grams> {
  using R = core::Grams;
  static constexpr std::string_view name = "struct Grams";
  // Entry t of `of` is the index in `grams` of the matrix that target t reads. Targets may share a
  // matrix, so the two lists need not have the same length, and the order of `grams` has to
  // survive a save.
  static constexpr auto fields = std::tuple{required_field<form::Vec<form::Record<core::EwCov>>>(&R::grams, "grams"),
                                            required_field<form::Vec<form::Usize>>(&R::of, "of")};
};

// The per-target regressor means were once saved under `d`.
inline constexpr std::array<std::string_view, 1> kCrossMjAliases{"d"};

template <>
struct RecordTraits<core::Cross> {
  using R = core::Cross;
  static constexpr std::string_view name = "struct Cross";
  // The old name "d" can stand for `mj` because no other field of this record uses that key; a new
  // field called "d" would make old files ambiguous. `mj` and `c` hold one row per target.
  static constexpr auto fields = std::tuple{
      required_field<form::F64>(&R::w, "w"), required_field<core::form::F64List>(&R::m, "m"),
      required_field<core::form::F64Rows>(&R::mj, "mj").also_read_as(kCrossMjAliases),
      required_field<core::form::F64List>(&R::my, "my"), required_field<core::form::F64Rows>(&R::c, "c"),
      // Compensation terms: empty stands for all zeros (a snapshot keeps none).
      default_field<core::form::F64List>(&R::m_lo, "m_lo"), default_field<core::form::F64List>(&R::my_lo, "my_lo"),
      default_field<core::form::F64Rows>(&R::mj_lo, "mj_lo")};
};

template <>
struct RecordTraits<core::TargetMoments> {
  using R = core::TargetMoments;
  static constexpr std::string_view name = "struct TargetMoments";
  // `mean_lo` has a default and stands last, so an array of just the three required lists still
  // reads.
  static constexpr auto fields = std::tuple{
      required_field<core::form::F64List>(&R::mean, "mean"), required_field<core::form::F64List>(&R::var, "var"),
      required_field<core::form::F64List>(&R::q, "q"), default_field<core::form::F64List>(&R::mean_lo, "mean_lo")};
};

template <>
struct RecordTraits<core::Acc> {
  using R = core::Acc;
  static constexpr std::string_view name = "struct Acc";
  // All four parts are required, since they describe the same rows: a store with fresh weights
  // beside old matrices would be inconsistent. `wj` holds one weight per target, as do the rows
  // inside `cross`.
  static constexpr auto fields = std::tuple{
      required_field<form::Record<core::Grams>>(&R::grams, "grams"),
      required_field<core::form::F64List>(&R::wj, "wj"), required_field<form::Record<core::Cross>>(&R::cross, "cross"),
      required_field<form::Record<core::TargetMoments>>(&R::tm, "tm")};
};

template <>
struct RecordTraits<core::GramsSnap> {
  using R = core::GramsSnap;
  static constexpr std::string_view name = "struct GramsSnap";
  // Holds Moments where the live Grams holds EwCov, so a snapshot carries no run tracker, held
  // rows or precision terms. `of` keeps the same meaning as in the live store.
  static constexpr auto fields = std::tuple{
      required_field<form::Vec<form::Record<core::Moments>>>(&R::grams, "grams"),
      required_field<form::Vec<form::Usize>>(&R::of, "of")};
};

template <>
struct RecordTraits<core::AccSnap> {
  using R = core::AccSnap;
  static constexpr std::string_view name = "struct AccSnap";
  // `tm` is required in Acc but may be missing here, so code that compares a snapshot with the
  // live store has to allow for a snapshot without target moments.
  static constexpr auto fields = std::tuple{
      required_field<form::Record<core::GramsSnap>>(&R::grams, "grams"),
      required_field<core::form::F64List>(&R::wj, "wj"), required_field<form::Record<core::Cross>>(&R::cross, "cross"),
      defaulted_optional_field<form::Record<core::TargetMoments>>(&R::tm, "tm")};
};

template <>
struct RecordTraits<core::P2Quantile> {
  using R = core::P2Quantile;
  using Five = form::Array<form::F64, 5>;
  static constexpr std::string_view name = "struct P2Quantile";
  // The P-squared method keeps five markers however many rows it has seen, hence arrays of fixed
  // length here and not lists.
  static constexpr auto fields = std::tuple{
      required_field<form::F64>(&R::p, "p"), required_field<Five>(&R::q, "q"), required_field<Five>(&R::n, "n"),
      required_field<Five>(&R::np, "np"),    required_field<Five>(&R::dn, "dn"), required_field<form::Usize>(&R::count, "count")};
};

template <>
struct RecordTraits<core::EwDiagWire> {
  using R = core::EwDiagWire;
  static constexpr std::string_view name = "struct EwDiagWire";
  // The scaler's saved form names every key it takes.
  static constexpr UnknownKeys unknown_keys = UnknownKeys::refuse;
  // This record alone does not compare the vectors with `k`. That check sits in ScalerForm, so a
  // field that holds a scaler should use that form and not the bare record.
  static constexpr auto fields = std::tuple{
      required_field<form::Usize>(&R::k, "k"), required_field<form::F64>(&R::w_sum, "w_sum"),
      required_field<core::form::F64List>(&R::m, "m"), required_field<core::form::F64List>(&R::c, "c"),
      default_field<core::form::F64List>(&R::m_lo, "m_lo")};
};

template <>
struct RecordTraits<core::EwLagCov> {
  using R = core::EwLagCov;
  static constexpr std::string_view name = "struct EwLagCov";
  // No field has a default: `lags`, `ring` and `c` only make sense together, and a lag matrix
  // cannot be rebuilt without its ring of past rows.
  static constexpr auto fields = std::tuple{
      required_field<form::Usize>(&R::k, "k"), required_field<core::form::UsizeList>(&R::lags, "lags"),
      required_field<core::form::F64Rows>(&R::ring, "ring"), required_field<core::form::F64List>(&R::c, "c")};
};

template <>
struct RecordTraits<core::Constraint> {
  using R = core::Constraint;
  static constexpr std::string_view name = "struct Constraint";
  // Bounds use tagged floats because a side without a limit is infinite, and JSON has no number
  // for infinity. `sum` is a plain float that may be absent.
  static constexpr auto fields = std::tuple{required_field<form::TaggedF64Seq>(&R::lo, "lo"),
                                            required_field<form::TaggedF64Seq>(&R::hi, "hi"),
                                            optional_field<form::F64>(&R::sum, "sum")};
};

template <>
struct RecordTraits<core::ClockState> {
  using R = core::ClockState;
  static constexpr std::string_view name = "struct ClockState";
  // The two previous readings are optional, as a clock that has seen no row has neither. The
  // session key takes SessionKeyForm, not RowNumberForm, so that keys saved as negative integers
  // still load.
  static constexpr auto fields = std::tuple{
      optional_field<core::form::ClockInstantForm>(&R::prev_clock, "prev_clock"),
      optional_field<core::form::SessionKeyForm>(&R::prev_session, "prev_session"),
      required_field<form::F64>(&R::pending, "pending"), required_field<form::Bool>(&R::started, "started")};
};

template <>
struct RecordTraits<core::EwAutoCorr> {
  using R = core::EwAutoCorr;
  static constexpr std::string_view name = "struct EwAutoCorr";
  // `buf` is saved with the moments because the rows it holds are still to be paired with later
  // ones; `mean_lo` comes last so that arrays without it read.
  static constexpr auto fields = std::tuple{
      required_field<form::Usize>(&R::lag, "lag"), required_field<core::form::F64List>(&R::buf, "buf"),
      required_field<form::F64>(&R::w, "w"),       required_field<form::F64>(&R::mean, "mean"),
      required_field<form::F64>(&R::var, "var"),   required_field<form::F64>(&R::cross, "cross"),
      default_field<form::F64>(&R::mean_lo, "mean_lo")};
};

template <>
struct RecordTraits<core::Conformal> {
  using R = core::Conformal;
  static constexpr std::string_view name = "struct Conformal";
  // `q` has a form of its own because it can be NaN, which JSON numbers cannot express; the other
  // four are plain floats.
  static constexpr auto fields = std::tuple{
      required_field<form::F64>(&R::alpha, "alpha"), required_field<form::F64>(&R::rate, "rate"),
      required_field<form::NanNullF64>(&R::q, "q"), required_field<form::F64>(&R::cov, "cov"),
      required_field<form::F64>(&R::cov_w, "cov_w")};
};

template <>
struct RecordTraits<core::SlotMetrics> {
  using R = core::SlotMetrics;
  static constexpr std::string_view name = "struct SlotMetrics";
  // `joint` is a whole EwCov, so its older key names, defaults and skipped `pending` apply here
  // too.
  static constexpr auto fields = std::tuple{
      required_field<form::Record<core::EwCov>>(&R::joint, "joint"), required_field<form::F64>(&R::mse, "mse"),
      required_field<form::F64>(&R::hits, "hits"), required_field<form::F64>(&R::hit_w, "hit_w")};
};

template <class T>
struct RecordTraits<core::Snapshots<T>> {
  using R = core::Snapshots<T>;
  static constexpr std::string_view name = "struct Snapshots";
  // Each ring entry pairs a number with a snapshot, so T must have RecordTraits of its own. The
  // order of entries carries meaning: sorting or reversing them would change which one counts as
  // the oldest.
  static constexpr auto fields = std::tuple{
      required_field<form::F64>(&R::window, "window"), required_field<form::Usize>(&R::every, "every"),
      required_field<form::Usize>(&R::since, "since"),
      // Queue order: the oldest snapshot first.
      required_field<form::Ring<form::Pair<form::F64, form::Record<T>>>>(&R::ring, "ring")};
};

template <class T>
struct RecordTraits<core::Windowed<T>> {
  using R = core::Windowed<T>;
  static constexpr std::string_view name = "struct Windowed";
  // The clock is saved beside the ring because the age of a snapshot is measured against it;
  // restoring one without the other would decay the snapshots by the wrong amount.
  static constexpr auto fields = std::tuple{required_field<form::F64>(&R::clock, "clock"),
                                            required_field<form::Record<core::Snapshots<T>>>(&R::snaps, "snaps")};
};

}  // namespace kestrune::codec

// Compiled once, in kernel_records.cpp.
#define KESTRUNE_KERNEL_RECORDS(X) \
  X(kestrune::core::Runs) \
  X(kestrune::core::Pending) \
  X(kestrune::core::EwCov) \
  X(kestrune::core::Moments) \
  X(kestrune::core::Grams) \
  X(kestrune::core::Cross) \
  X(kestrune::core::TargetMoments) \
  X(kestrune::core::Acc) \
  X(kestrune::core::GramsSnap) \
  X(kestrune::core::AccSnap) \
  X(kestrune::core::P2Quantile) \
  X(kestrune::core::EwDiagWire) \
  X(kestrune::core::EwLagCov) \
  X(kestrune::core::Constraint) \
  X(kestrune::core::ClockState) \
  X(kestrune::core::EwAutoCorr) \
  X(kestrune::core::Conformal) \
  X(kestrune::core::SlotMetrics) \
  X(kestrune::core::Snapshots<kestrune::core::Moments>) \
  X(kestrune::core::Windowed<kestrune::core::Moments>)
// The same list is expanded here with the extern macro and in the source file with the
// instantiating one, so a type added to it gets both and the two cannot drift apart. The list
// stays defined after this line because that source file uses it.
KESTRUNE_KERNEL_RECORDS(KESTRUNE_EXTERN_RECORD)
