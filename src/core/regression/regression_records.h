/*
 * Binds the saved members of the ridge, rls, lasso, Kalman and robust models to field names and
 * forms, one tuple per type, which the codec's record reader and writer work from. Model records
 * nest: each starts with its configuration, and then holds its moments and coefficients, with
 * solve counters and a window of snapshots for the models that have them. Two types take a detour:
 * Readiness is settled on a copy before a write when results are waiting, and Kalman passes
 * through KalmanV3 both ways. The macro lists at the end name the types to compile once, and they
 * must follow the specialisations they rely on.
 */
#pragma once
// Saved-field declarations of the regression models and their
// configurations, window snapshots and readiness records. Settings a spec
// may make infinite (min_periods: never ready; a huber delta: squared loss
// throughout; lasso's select_halflife and ew_ridge's long_halflife: no
// forgetting) are tagged floats, so the JSON export can carry them.
#include <algorithm>
#include <string_view>
#include <tuple>

#include "codec/record_writer.h"
#include "codec/record_extern.h"
#include "core/kernels/kernel_records.h"
#include "core/regression/ewridge.h"
#include "core/regression/kalman.h"
#include "core/regression/lasso.h"
#include "core/regression/rls.h"
#include "core/regression/robust.h"

namespace kestrune::core::form {

// The readiness record as written: waiting solve results are taken into a
// copy first (the model keeps them waiting), so a save shows them.
struct ReadinessForm {
  using type = Readiness;
  // Takes the record by const reference and leaves it as it was, so saving in the middle of a run
  // does not alter when the model takes in its waiting results.
  template <class W>
  static void write(W& w, const Readiness& r) {
    // Null entries and an empty list both count as nothing waiting, so pending = {null, null} is
    // written straight from `r`, while a single non-null job is enough to take the copying path.
    const bool waiting = std::any_of(r.pending.begin(), r.pending.end(), [](const auto& job) { return job != nullptr; });
    if (!waiting) {
      codec::write_record(w, r);
      return;
    }
    // The waiting jobs are not among the fields of the Readiness record, so writing `r` itself
    // here would leave their results out of the save. The copy carries the systems and support
    // rows with it, a cost the branch above avoids when no job waits.
    Readiness settled = r;
    settled.settle();
    codec::write_record(w, settled);
  }
  // Nothing has to be settled on the way in: the record carries no jobs, so a model saved while
  // results were waiting comes back with them already taken in.
  template <class R>
  static Readiness read(R& r) {
    return codec::read_record<Readiness>(r);
  }
};

inline KalmanV3 kalman_wire(const Kalman& k) { return k.to_wire(); }
// Reading can fail after the fields themselves have parsed, hence the Result: from_wire has the
// last word on whether the values form a model. The wire form is taken by value so that it can be
// moved into that call.
inline Result<Kalman> kalman_from_wire(KalmanV3 wire) { return Kalman::from_wire(std::move(wire)); }

// The saved Kalman record is its wire form (the scaler in its saved layout),
// read back through the wire form's checks.
using KalmanForm = Transformed<Record<KalmanV3>, Kalman, kalman_wire, kalman_from_wire>;

// The names pair by position with the forms in RobustLossForm: "huber" with HuberLoss, "quantile"
// with QuantileLoss. A further loss needs its name and its form at the same place in both lists,
// and the array size raised from 2. Being inline, the array is one object across all units, which
// matters because templates are specialised on it.
inline constexpr std::array<std::string_view, 2> kRobustLossNames{"huber", "quantile"};
using RobustLossForm = Variant<kRobustLossNames, Record<HuberLoss>, Record<QuantileLoss>>;

// Solved coefficients, one row per slot: NaN marks a coefficient the slot
// does not fit (outside its feature set, or no weight in its window), so
// JSON's null reads back as NaN here.
using CoefRows = Vec<Vec<NanNullF64>>;

}  // namespace kestrune::core::form

// This text and the next are keyed on the name list itself, so another variant with its own list
// is not affected by them. They stand at global scope because C++ lets a template be specialised
// only from a namespace that encloses it, which core::form does not do for codec::form.
template <>
inline constexpr std::string_view kestrune::codec::form::variant_expecting<kestrune::core::form::kRobustLossNames> =
    "enum RobustLoss";
template <>
inline constexpr std::string_view kestrune::codec::form::variant_payload_expecting<kestrune::core::form::kRobustLossNames> =
    "struct variant";

namespace kestrune::codec {

// EwRidgeCfg stores each set through AsTuple, so position carries the meaning there: the name must
// stay first and the indices second. The expected-shape text states the size, so a third field
// would have to change it too.
template <>
struct RecordTraits<core::RidgeFeatureSet> {
  using R = core::RidgeFeatureSet;
  static constexpr std::string_view name = "a tuple of size 2";
  static constexpr auto fields = std::tuple{required_field<form::Str>(&R::name, "name"),
                                            required_field<form::Vec<form::Usize>>(&R::indices, "indices")};
};

template <>
struct RecordTraits<core::EwRidgeCfg> {
  using R = core::EwRidgeCfg;
  static constexpr std::string_view name = "struct EwRidgeCfg";
  // The member pointers tie each name to its member, so renaming a C++ member leaves the saved
  // name alone, while changing a string here changes the format. The two window settings are left
  // out when unset, so the record of a model without a window does not mention them.
  static constexpr auto fields = std::tuple{
      required_field<form::Usize>(&R::n_features, "n_features"),
      required_field<form::Usize>(&R::n_targets, "n_targets"),
      required_field<form::Bool>(&R::add_intercept, "add_intercept"),
      required_field<core::form::DecayForm>(&R::decay, "decay"),
      required_field<core::form::F64List>(&R::ridge, "ridge"),
      // Each set as a pair: its name, then its feature indexes.
      required_field<form::Vec<form::AsTuple<core::RidgeFeatureSet>>>(&R::feature_sets, "feature_sets"),
      required_field<form::Bool>(&R::standardize, "standardize"),
      required_field<form::Bool>(&R::ridge_decay, "ridge_decay"),
      defaulted_optional_field<core::form::F64Rows>(&R::coef_prior, "coef_prior"),
      defaulted_optional_field<form::F64>(&R::session_shrink, "session_shrink"),
      defaulted_optional_field<form::TaggedF64>(&R::long_halflife, "long_halflife"),
      required_field<form::TaggedF64>(&R::min_periods, "min_periods"),
      required_field<form::F64>(&R::solve_every, "solve_every"),
      required_field<form::U32>(&R::max_rows_between_solves, "max_rows_between_solves"),
      defaulted_optional_field<form::F64>(&R::solve_share, "solve_share"),
      default_field<form::Usize>(&R::gram_block_rows, "gram_block_rows"),
      default_field<form::Word<core::TargetGaps>>(&R::target_gaps, "target_gaps"),
      defaulted_optional_field<form::F64>(&R::window, "window", WhenAbsent::leave_out),
      defaulted_optional_field<form::Usize>(&R::window_every, "window_every", WhenAbsent::leave_out)};
};

template <>
struct RecordTraits<core::RidgeSystem> {
  using R = core::RidgeSystem;
  // The name is free text, not derived from the C++ type: here it reads System although the type
  // is RidgeSystem. Renaming the type therefore does not change it.
  static constexpr std::string_view name = "struct System";
  static constexpr auto fields = std::tuple{
      required_field<core::form::F64List>(&R::a, "a"),     required_field<core::form::UsizeList>(&R::z, "z"),
      required_field<core::form::F64List>(&R::s, "s"),     required_field<core::form::F64List>(&R::mean, "mean"),
      required_field<form::Bool>(&R::centred, "centred"), required_field<form::F64>(&R::scale, "scale"),
      required_field<form::Usize>(&R::gram, "gram")};
};

template <>
struct RecordTraits<core::Readiness> {
  using R = core::Readiness;
  static constexpr std::string_view name = "struct Readiness";
  // An entry of `systems` may be empty and still keeps its place in the list, so positions survive
  // a save. The waiting jobs are deliberately no field here; ReadinessForm has to settle them
  // first, which is why EwRidge stores `ready` through that form and not as a plain record.
  static constexpr auto fields = std::tuple{
      default_field<form::TaggedF64Seq>(&R::edf, "edf"),
      default_field<form::TaggedF64Rows>(&R::support, "support"),
      required_field<form::Vec<form::Opt<form::Record<core::RidgeSystem>>>>(&R::systems, "systems"),
      required_field<form::Vec<form::Usize>>(&R::system_of, "system_of")};
};

// A snapshot repeats the `wsig` and `sig2` lists of the live model beside a snapshot of its store,
// since a window needs all three as of the same row.
template <>
struct RecordTraits<core::RidgeMoments> {
  using R = core::RidgeMoments;
  static constexpr std::string_view name = "struct RidgeMoments";
  static constexpr auto fields = std::tuple{required_field<form::Record<core::AccSnap>>(&R::acc, "acc"),
                                            required_field<core::form::F64List>(&R::wsig, "wsig"),
                                            required_field<core::form::F64List>(&R::sig2, "sig2")};
};

template <>
struct RecordTraits<core::EwRidge> {
  using R = core::EwRidge;
  static constexpr std::string_view name = "struct EwRidge";
  // `beta` is optional, so a model that has no solution yet is a valid save. `slow` and `win` are
  // boxed members and need the boxed variant of the field helper. The since-solve counters are
  // saved with the coefficients, so a loaded model carries on from the same point between two
  // solves instead of starting the count again.
  static constexpr auto fields = std::tuple{
      required_field<form::Record<core::EwRidgeCfg>>(&R::cfg, "cfg"),
      required_field<form::Record<core::Acc>>(&R::acc, "acc"),
      required_field<core::form::F64List>(&R::wsig, "wsig"),
      required_field<core::form::F64List>(&R::sig2, "sig2"),
      optional_field<core::form::CoefRows>(&R::beta, "beta"),
      core::form::defaulted_boxed_field<form::Record<core::Acc>>(&R::slow, "slow"),
      required_field<form::F64>(&R::clock_since_solve, "clock_since_solve"),
      required_field<form::U32>(&R::rows_since_solve, "rows_since_solve"),
      default_field<form::F64>(&R::weight_since_solve, "weight_since_solve"),
      required_field<form::U64>(&R::solve_failures, "solve_failures"),
      default_field<core::form::ReadinessForm>(&R::ready, "ready"),
      default_field<form::Bool>(&R::keep_factor, "keep_factor"),
      core::form::defaulted_boxed_field<form::Record<core::Windowed<core::RidgeMoments>>>(&R::win, "win",
                                                                                        WhenAbsent::leave_out)};
};

template <>
struct RecordTraits<core::RlsCfg> {
  using R = core::RlsCfg;
  static constexpr std::string_view name = "struct RlsCfg";
  static constexpr auto fields = std::tuple{
      required_field<form::Usize>(&R::n_features, "n_features"),
      required_field<form::Usize>(&R::n_targets, "n_targets"),
      required_field<form::Bool>(&R::add_intercept, "add_intercept"),
      required_field<core::form::DecayForm>(&R::decay, "decay"),
      required_field<form::F64>(&R::ridge, "ridge"),
      optional_field<core::form::F64Rows>(&R::coef_prior, "coef_prior"),
      required_field<form::TaggedF64>(&R::min_periods, "min_periods")};
};

template <>
struct RecordTraits<core::Rls> {
  using R = core::Rls;
  static constexpr std::string_view name = "struct Rls";
  // Unlike the records of EwRidge, Lasso and Robust, this one has a required `beta` and no
  // since-solve counters: there is no unsolved state to express.
  static constexpr auto fields = std::tuple{
      required_field<form::Record<core::RlsCfg>>(&R::cfg, "cfg"), required_field<core::form::F64List>(&R::r, "r"),
      required_field<core::form::F64Rows>(&R::u, "u"),           required_field<core::form::F64Rows>(&R::beta, "beta"),
      required_field<form::F64>(&R::w_sum, "w_sum"),             default_field<core::form::F64List>(&R::w_target, "w_target"),
      required_field<form::Bool>(&R::seen, "seen")};
};

template <>
struct RecordTraits<core::LassoCfg> {
  using R = core::LassoCfg;
  static constexpr std::string_view name = "struct LassoCfg";
  // Follows its own order, not that of the struct: LassoCfg declares l1_ratio before lasso_path,
  // and here the path comes first. The solver splits each penalty by l1_ratio, so a penalty of 0.5
  // with a ratio of 0.8 gives a threshold of 0.4 and a ridge term of 0.1; both fields are needed
  // to repeat a solve. The default of max_rows_between_solves, 4294967295, is the largest value
  // the U32 form can hold, so a wider member would need another form.
  static constexpr auto fields = std::tuple{
      required_field<form::Usize>(&R::n_features, "n_features"),
      required_field<form::Usize>(&R::n_targets, "n_targets"),
      required_field<form::Bool>(&R::add_intercept, "add_intercept"),
      required_field<core::form::DecayForm>(&R::decay, "decay"),
      required_field<core::form::F64List>(&R::lasso_path, "lasso_path"),
      required_field<form::F64>(&R::l1_ratio, "l1_ratio"),
      optional_field<form::TaggedF64>(&R::select_halflife, "select_halflife"),
      required_field<form::TaggedF64>(&R::min_periods, "min_periods"),
      required_field<form::F64>(&R::solve_every, "solve_every"),
      required_field<form::U32>(&R::max_rows_between_solves, "max_rows_between_solves"),
      defaulted_optional_field<form::F64>(&R::solve_share, "solve_share"),
      required_field<form::U32>(&R::max_cd_iters, "max_cd_iters"),
      required_field<form::F64>(&R::cd_tol, "cd_tol"),
      default_field<form::Word<core::TargetGaps>>(&R::target_gaps, "target_gaps"),
      defaulted_optional_field<form::F64>(&R::window, "window", WhenAbsent::leave_out),
      defaulted_optional_field<form::Usize>(&R::window_every, "window_every", WhenAbsent::leave_out)};
};

template <>
struct RecordTraits<core::LassoMoments> {
  using R = core::LassoMoments;
  static constexpr std::string_view name = "struct LassoMoments";
  // Holds the selection weights and errors next to the store because a windowed model limits both
  // the moments and the choice of penalty to recent rows; the two must come from the same row's
  // clock.
  static constexpr auto fields = std::tuple{required_field<form::Record<core::AccSnap>>(&R::acc, "acc"),
                                            required_field<core::form::F64List>(&R::sel_w, "sel_w"),
                                            required_field<core::form::F64Rows>(&R::sel_err, "sel_err")};
};

template <>
struct RecordTraits<core::Lasso> {
  using R = core::Lasso;
  static constexpr std::string_view name = "struct Lasso";
  // `beta` has three levels, target by penalty by coefficient: 2 targets, 3 penalties and 4
  // features with an intercept make 2 x 3 x 5 = 30 numbers. Its innermost lists go through
  // CoefRows because a windowed solve fills a target without weight with NaN. The `work` buffers
  // are not listed; the path solver sizes its own buffers at each call, so it needs nothing from
  // them after a load.
  static constexpr auto fields = std::tuple{
      required_field<form::Record<core::LassoCfg>>(&R::cfg, "cfg"),
      required_field<form::Record<core::Acc>>(&R::acc, "acc"),
      optional_field<form::Vec<core::form::CoefRows>>(&R::beta, "beta"),
      required_field<core::form::F64Rows>(&R::sel_err, "sel_err"),
      required_field<core::form::F64List>(&R::sel_w, "sel_w"),
      required_field<form::Vec<form::Usize>>(&R::sel_idx, "sel_idx"),
      required_field<form::F64>(&R::clock_since_solve, "clock_since_solve"),
      required_field<form::U32>(&R::rows_since_solve, "rows_since_solve"),
      default_field<form::F64>(&R::weight_since_solve, "weight_since_solve"),
      required_field<form::U64>(&R::solve_failures, "solve_failures"),
      defaulted_optional_field<form::Record<core::Windowed<core::LassoMoments>>>(&R::win, "win", WhenAbsent::leave_out)};
};

template <>
struct RecordTraits<core::KalmanCfg> {
  using R = core::KalmanCfg;
  static constexpr std::string_view name = "struct KalmanCfg";
  static constexpr auto fields = std::tuple{
      required_field<form::Usize>(&R::n_features, "n_features"),
      required_field<form::Usize>(&R::n_targets, "n_targets"),
      required_field<form::Bool>(&R::add_intercept, "add_intercept"),
      required_field<core::form::DecayForm>(&R::decay, "decay"),
      required_field<form::TaggedF64Seq>(&R::halflife, "halflife"),
      optional_field<core::form::F64List>(&R::q, "q"),
      optional_field<form::F64>(&R::obs_var, "obs_var"),
      required_field<form::F64>(&R::p0, "p0"),
      required_field<form::Bool>(&R::share_p, "share_p"),
      required_field<form::TaggedF64>(&R::min_periods, "min_periods"),
      // Left out: no reversion (one infinite half-life) and standardized
      // features.
      default_field<form::TaggedF64Seq>(&R::revert_halflife, "revert_halflife"),
      default_field<form::Bool>(&R::standardize, "standardize")};
  // Gives the starting values for a record whose optional fields are absent. Just `standardize` is
  // set here, so the default for `revert_halflife` has to come from the initialisers of KalmanCfg
  // itself; changing those changes what a save without that field means.
  static core::KalmanCfg blank() {
    core::KalmanCfg c;
    c.standardize = true;
    return c;
  }
};

template <>
struct RecordTraits<core::KalmanV3> {
  using R = core::KalmanV3;
  static constexpr std::string_view name = "struct KalmanV3";
  // Stands in for Kalman, which has no field list of its own in this header. A new saved member
  // must therefore be added to KalmanV3 and carried by to_wire and from_wire as well as listed
  // here.
  static constexpr auto fields = std::tuple{
      required_field<form::Record<core::KalmanCfg>>(&R::cfg, "cfg"),
      required_field<core::form::ScalerForm>(&R::stats, "stats"),
      required_field<core::form::F64Rows>(&R::beta, "beta"), required_field<core::form::F64Rows>(&R::p, "p"),
      required_field<core::form::F64List>(&R::sig2, "sig2"), required_field<core::form::F64List>(&R::wsig, "wsig"),
      required_field<core::form::F64List>(&R::wj, "wj")};
};

// Both loss records are specialised ahead of RobustCfg, whose `loss` field reaches them through
// RobustLossForm. The alias further up may name them earlier, since naming a type as a template
// argument does not instantiate it.
template <>
struct RecordTraits<core::HuberLoss> {
  static constexpr std::string_view name = "struct variant RobustLoss::Huber";
  static constexpr auto fields = std::tuple{required_field<form::TaggedF64>(&core::HuberLoss::delta, "delta")};
};
template <>
struct RecordTraits<core::QuantileLoss> {
  static constexpr std::string_view name = "struct variant RobustLoss::Quantile";
  static constexpr auto fields = std::tuple{required_field<form::F64>(&core::QuantileLoss::tau, "tau")};
};

template <>
struct RecordTraits<core::RobustCfg> {
  using R = core::RobustCfg;
  static constexpr std::string_view name = "struct RobustCfg";
  static constexpr auto fields = std::tuple{
      required_field<form::Usize>(&R::n_features, "n_features"),
      required_field<form::Usize>(&R::n_targets, "n_targets"),
      required_field<form::Bool>(&R::add_intercept, "add_intercept"),
      required_field<core::form::DecayForm>(&R::decay, "decay"),
      required_field<core::form::RobustLossForm>(&R::loss, "loss"),
      required_field<form::F64>(&R::ridge, "ridge"),
      required_field<form::Bool>(&R::standardize, "standardize"),
      required_field<form::TaggedF64>(&R::min_periods, "min_periods"),
      required_field<form::F64>(&R::solve_every, "solve_every"),
      required_field<form::U32>(&R::max_rows_between_solves, "max_rows_between_solves"),
      defaulted_optional_field<form::F64>(&R::solve_share, "solve_share"),
      required_field<form::F64>(&R::quantile_eps, "quantile_eps")};
};

template <>
struct RecordTraits<core::Robust> {
  using R = core::Robust;
  static constexpr std::string_view name = "struct Robust";
  // `cov` is a list of full covariance records, while `cross` and `beta` are plain rows. `ybar_lo`
  // and `weight_since_solve` are default fields, so a record without them can still be read.
  static constexpr auto fields = std::tuple{
      required_field<form::Record<core::RobustCfg>>(&R::cfg, "cfg"),
      required_field<form::Vec<form::Record<core::EwCov>>>(&R::cov, "cov"),
      required_field<core::form::F64List>(&R::wj, "wj"),
      required_field<core::form::F64List>(&R::wobs, "wobs"),
      required_field<core::form::F64Rows>(&R::cross, "cross"),
      required_field<core::form::F64List>(&R::ybar, "ybar"),
      required_field<core::form::F64List>(&R::sig2, "sig2"),
      required_field<core::form::F64List>(&R::wsig, "wsig"),
      required_field<form::F64>(&R::w_raw, "w_raw"),
      optional_field<core::form::F64Rows>(&R::beta, "beta"),
      required_field<form::F64>(&R::clock_since_solve, "clock_since_solve"),
      required_field<form::U32>(&R::rows_since_solve, "rows_since_solve"),
      default_field<form::F64>(&R::weight_since_solve, "weight_since_solve"),
      required_field<form::U64>(&R::solve_failures, "solve_failures"),
      default_field<core::form::F64List>(&R::ybar_lo, "ybar_lo")};
};

}  // namespace kestrune::codec

// Compiled once, in two units (regression_records.cpp, robust_records.cpp):
// the family in one unit was the slowest compile of the sanitized build.
#define KESTRUNE_REGRESSION_RECORDS(X) \
  KESTRUNE_LEAST_SQUARES_RECORDS(X) \
  KESTRUNE_KALMAN_ROBUST_RECORDS(X)
// The same list produces the instantiations in regression_records.cpp and the declarations below,
// so the two cannot drift apart. The snapshot and window templates are listed once per moments
// type, as each is a separate type with its own reader and writer. An entry with a comma between
// template arguments would be split into two macro arguments, so such a type needs an alias first.
#define KESTRUNE_LEAST_SQUARES_RECORDS(X) \
  X(kestrune::core::RidgeFeatureSet) \
  X(kestrune::core::EwRidgeCfg) \
  X(kestrune::core::RidgeSystem) \
  X(kestrune::core::Readiness) \
  X(kestrune::core::RidgeMoments) \
  X(kestrune::core::EwRidge) \
  X(kestrune::core::RlsCfg) \
  X(kestrune::core::Rls) \
  X(kestrune::core::LassoCfg) \
  X(kestrune::core::LassoMoments) \
  X(kestrune::core::Lasso) \
  X(kestrune::core::Snapshots<kestrune::core::RidgeMoments>) \
  X(kestrune::core::Windowed<kestrune::core::RidgeMoments>) \
  X(kestrune::core::Snapshots<kestrune::core::LassoMoments>) \
  X(kestrune::core::Windowed<kestrune::core::LassoMoments>)
// A type belongs in one of the two lists, not both: C++ allows a single explicit instantiation
// definition of a template per program. Kalman is absent because its saved record is KalmanV3.
#define KESTRUNE_KALMAN_ROBUST_RECORDS(X) \
  X(kestrune::core::KalmanCfg) \
  X(kestrune::core::KalmanV3) \
  X(kestrune::core::HuberLoss) \
  X(kestrune::core::QuantileLoss) \
  X(kestrune::core::RobustCfg) \
  X(kestrune::core::Robust)
// Both inner lists are expanded at this point, not where the combined macro is defined, so their
// definitions may follow it. This line has to stay last: each specialisation must be visible
// before a reader or writer that uses it is named.
KESTRUNE_REGRESSION_RECORDS(KESTRUNE_EXTERN_RECORD)
