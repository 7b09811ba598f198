/*
 * Maps the detector structs to saved records. Each RecordTraits specialisation gives a record name
 * and a tuple that ties member pointers to their keys and to the forms that read and write them;
 * configurations and other inner structs nest through form::Record. EnumWords supplies the saved
 * spelling of enum values, and core::form adds one form for weights and one for the diagonal
 * scaler. The field lists do not relate members to each other, so list lengths in Deco, for
 * example, are tested by its from_state. The type list at the end is expanded both here and in
 * detector_records.cpp.
 */
#pragma once
// Saved-field declarations of the change and regime detectors (seqtest,
// deco, rcov, hmm, corrchange, bocpd) and their configurations. Floats that
// may be infinite (min_periods: never ready) or NaN (the monitoring cycle's
// level and scale) are tagged, so the JSON export can carry them.
#include <algorithm>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "codec/json_stream_reader.h"
#include "codec/json_value.h"
#include "codec/record_writer.h"
#include "codec/record_extern.h"
#include "core/detectors/bocpd.h"
#include "core/detectors/bocpd_config.h"
#include "core/detectors/bocpd_run.h"
#include "core/detectors/corrchange.h"
#include "core/detectors/corrchange_config.h"
#include "core/detectors/deco.h"
#include "core/detectors/deco_config.h"
#include "core/detectors/hmm.h"
#include "core/detectors/hmm_config.h"
#include "core/detectors/rcov.h"
#include "core/detectors/rcov_config.h"
#include "core/detectors/seqtest.h"
#include "core/kernels/kernel_records.h"
#include "core/learners/learner_records.h"

namespace kestrune::core::form {

// A named function, because Transformed below takes both conversions as template arguments.
inline EwDiagWire diag_wire(const EwDiag& d) { return d.to_wire(); }
// Returns a Result, so a wire value that from_wire refuses comes back as an error and not as a
// scaler.
inline Result<EwDiag> diag_from_wire(EwDiagWire wire) { return EwDiag::from_wire(wire); }
// Weights written as a list; a single number reads as a list of one (the
// restore widens it).
struct Weights {
  using type = std::vector<double>;
  // Writing has one shape whatever was read: a Deco with three slots restored from the single
  // number 4 is saved again as the list 4, 4, 4.
  template <class W>
  static void write(W& w, const type& v) {
    F64List::write(w, v);
  }
  // One number or a list of numbers, tried in turn on the value read whole.
  template <class R>
  static type read(R& r) {
    // The value is taken whole because its kind decides how to read it, and both tests below look
    // at the same value.
    const json::Value v = r.read_buffered_value();
    // The braces choose the vector's list constructor, so 3.0 gives one element holding 3.0.
    // Deco::from_state then copies that element to every slot when the model has two or more.
    if (v.is_number()) return {v.as_f64()};
    if (v.kind == json::Value::Kind::Array) {
      type out;
      // Reserves at most 2^17 = 131072 numbers up front, 1 MiB of doubles; a longer list is still
      // read in full, growing as it goes.
      out.reserve(std::min<std::size_t>(v.items.size(), std::size_t{1} << 17));
      bool numbers = true;
      for (const json::Value& e : v.items) {
        // Once an element is not a number the flag stays false and nothing more is added. A list
        // of 1, "x", 2 therefore ends in the error below and never as a shortened list. An empty
        // list passes and comes back empty, which Deco::from_state then refuses.
        numbers = numbers && e.is_number();
        if (numbers) out.push_back(e.as_f64());
      }
      if (numbers) return out;
    }
    // Reached by a value that is neither a number nor an array, and by an array with a non-number
    // in it.
    throw codec::ReadError("data did not match any variant of untagged enum Weights");
  }
};

// The live diagonal scaler, written in its saved layout and read back
// through its shape check.
using EwDiagForm = Transformed<Record<EwDiagWire>, EwDiag, diag_wire, diag_from_wire>;

}  // namespace kestrune::core::form

namespace kestrune::codec {

// These specialisations stand ahead of the records that use them: C++ wants an explicit
// specialisation declared before any use that would instantiate the template.
template <>
struct form::EnumWords<core::DecoDynamics> {
  static constexpr std::string_view name = "enum DecoDynamics";
  // The words stand in the order of the enumerators, ew then linear. They are part of the saved
  // format, so respelling one changes what existing records have to contain.
  static constexpr std::array<std::string_view, 2> words{"ew", "linear"};
};
template <>
struct form::EnumWords<core::RcovKind> {
  static constexpr std::string_view name = "enum RcovKind";
  // The array length is written by hand. A longer list of words than that does not compile, but a
  // shorter one does and leaves empty words at the end, so both have to change together.
  static constexpr std::array<std::string_view, 3> words{"plain", "kernel", "preavg"};
};
template <>
struct form::EnumWords<core::CorrChangeKind> {
  static constexpr std::string_view name = "enum CorrChangeKind";
  static constexpr std::array<std::string_view, 3> words{"monitor", "window", "sequential"};
};
template <>
struct form::EnumWords<core::ChangeNorm> {
  static constexpr std::string_view name = "enum ChangeNorm";
  static constexpr std::array<std::string_view, 2> words{"l1", "l_inf"};
};
template <>
struct form::EnumWords<core::BocpdEmission> {
  static constexpr std::string_view name = "enum BocpdEmission";
  static constexpr std::array<std::string_view, 3> words{"gaussian", "diag", "robust"};
};

template <>
struct RecordTraits<core::SeqTestCfg> {
  using R = core::SeqTestCfg;
  static constexpr std::string_view name = "struct SeqTestCfg";
  // min_periods is tagged because infinity is a legal value for it, while n_targets is a plain
  // count.
  static constexpr auto fields = std::tuple{required_field<form::Usize>(&R::n_targets, "n_targets"),
                                            required_field<form::TaggedF64>(&R::min_periods, "min_periods")};
};

template <>
struct RecordTraits<core::SeqTest> {
  using R = core::SeqTest;
  static constexpr std::string_view name = "struct SeqTest";
  static constexpr auto fields = std::tuple{
      required_field<form::Record<core::SeqTestCfg>>(&R::cfg, "cfg"),
      required_field<core::form::F64List>(&R::n_pos, "n_pos"),
      required_field<core::form::F64List>(&R::n_neg, "n_neg"),
      required_field<core::form::F64List>(&R::log_e_pos, "log_e_pos"),
      required_field<core::form::F64List>(&R::log_e_neg, "log_e_neg"),
      required_field<form::F64>(&R::w_sum, "w_sum")};
};

template <>
struct RecordTraits<core::DecoCfg> {
  using R = core::DecoCfg;
  static constexpr std::string_view name = "struct DecoCfg";
  // The keys follow the member order of DecoCfg. alpha and beta are optional here because they
  // depend on dynamics: check_deco_cfg refuses them with "ew" and demands both with "linear". An
  // empty blocks list is meaningful and stands for one block of all columns.
  static constexpr auto fields = std::tuple{
      required_field<form::Usize>(&R::n_features, "n_features"),
      required_field<core::form::DecayForm>(&R::decay, "decay"),
      required_field<form::Word<core::DecoDynamics>>(&R::dynamics, "dynamics"),
      optional_field<form::F64>(&R::alpha, "alpha"),
      optional_field<form::F64>(&R::beta, "beta"),
      required_field<form::Vec<core::form::UsizeList>>(&R::blocks, "blocks"),
      required_field<form::TaggedF64>(&R::min_periods, "min_periods")};
};

template <>
struct RecordTraits<core::Deco> {
  using R = core::Deco;
  static constexpr std::string_view name = "struct Deco";
  // blocks is saved twice: in cfg as configured and here as resolved. With three features and no
  // configured blocks, cfg holds an empty list and this one holds 0, 1, 2; from_state refuses a
  // record in which the two disagree. rho and rho_bar use the NaN-aware form because a slot is NaN
  // until its first usable proxy. rho_bar_lo is a default field, since learn can start it again
  // from zeros, and the work buffers are not saved at all.
  static constexpr auto fields = std::tuple{
      required_field<form::Record<core::DecoCfg>>(&R::cfg, "cfg"),
      required_field<core::form::EwDiagForm>(&R::diag, "diag"),
      required_field<form::Vec<core::form::UsizeList>>(&R::blocks, "blocks"),
      required_field<form::Vec<form::NanNullF64>>(&R::rho, "rho"),
      required_field<form::Vec<form::NanNullF64>>(&R::rho_bar, "rho_bar"),
      required_field<core::form::Weights>(&R::rho_w, "rho_w"),
      default_field<core::form::F64List>(&R::rho_bar_lo, "rho_bar_lo")};
};

template <>
struct RecordTraits<core::RcovCfg> {
  using R = core::RcovCfg;
  static constexpr std::string_view name = "struct RcovCfg";
  // kind is limited to the words of RcovKind, whereas kernel is a plain string at this level. The
  // four optional fields, bandwidth, block_rows, max_bandwidth and preavg_rows, keep "not set"
  // distinct from a value of zero.
  static constexpr auto fields = std::tuple{
      required_field<form::Usize>(&R::n_features, "n_features"),
      required_field<form::Word<core::RcovKind>>(&R::kind, "kind"),
      required_field<form::Str>(&R::kernel, "kernel"),
      optional_field<form::Usize>(&R::bandwidth, "bandwidth"),
      required_field<form::Usize>(&R::jitter, "jitter"),
      required_field<form::F64>(&R::theta, "theta"),
      required_field<form::Bool>(&R::psd, "psd"),
      optional_field<form::Usize>(&R::block_rows, "block_rows"),
      optional_field<form::Usize>(&R::max_bandwidth, "max_bandwidth"),
      optional_field<form::Usize>(&R::preavg_rows, "preavg_rows"),
      required_field<form::Usize>(&R::noise_stride, "noise_stride"),
      required_field<form::Usize>(&R::iv_stride, "iv_stride")};
};

template <>
struct RecordTraits<core::StridedRv> {
  using R = core::StridedRv;
  static constexpr std::string_view name = "struct StridedRv";
  // One layout serves two members of RcovState, dense and sparse, so a change to a key here
  // changes both. counts and t are integers and use the unsigned forms; the sums beside them are
  // doubles.
  static constexpr auto fields = std::tuple{
      required_field<form::Usize>(&R::stride, "stride"), required_field<form::Usize>(&R::k, "k"),
      required_field<core::form::F64List>(&R::partial, "partial"), required_field<core::form::F64List>(&R::rv, "rv"),
      required_field<core::form::F64List>(&R::rq, "rq"), required_field<core::form::U64List>(&R::counts, "counts"),
      required_field<form::U64>(&R::t, "t")};
};

template <>
struct RecordTraits<core::RcovState> {
  using R = core::RcovState;
  // The record name is Rcov although the C++ type is RcovState, so the string must not be derived
  // from the type's name.
  static constexpr std::string_view name = "struct Rcov";
  // Both StridedRv members are nested records with their own stride and k, and therefore do not
  // rely on cfg to be read.
  static constexpr auto fields = std::tuple{
      required_field<form::Record<core::RcovCfg>>(&R::cfg, "cfg"),
      required_field<form::U64>(&R::n, "n"),
      required_field<form::F64>(&R::w_sum, "w_sum"),
      required_field<core::form::F64List>(&R::raw, "raw"),
      required_field<core::form::F64Rows>(&R::head, "head"),
      required_field<core::form::F64Rows>(&R::tail, "tail"),
      required_field<core::form::F64Rows>(&R::fin, "fin"),
      required_field<core::form::F64List>(&R::gamma, "gamma"),
      required_field<form::U64>(&R::emitted, "emitted"),
      required_field<core::form::F64Rows>(&R::pre_ring, "pre_ring"),
      required_field<core::form::F64List>(&R::pre_sum, "pre_sum"),
      required_field<form::U64>(&R::pre_count, "pre_count"),
      required_field<form::Record<core::StridedRv>>(&R::dense, "dense"),
      required_field<form::Record<core::StridedRv>>(&R::sparse, "sparse")};
};

template <>
struct RecordTraits<core::HmmCfg> {
  using R = core::HmmCfg;
  static constexpr std::string_view name = "struct HmmCfg";
  // transition, means and covs are each optional on their own, but tvtp is one optional pair: its
  // two lists are present together or absent together. The matrices among these settings are flat
  // lists of numbers, with no row structure in the record. covariance and seed_rule take their
  // word tables from the included headers.
  static constexpr auto fields = std::tuple{
      required_field<form::Usize>(&R::n_features, "n_features"),
      required_field<form::Usize>(&R::k, "k"),
      required_field<core::form::DecayForm>(&R::decay, "decay"),
      required_field<form::Word<core::Covariance>>(&R::covariance, "covariance"),
      required_field<form::F64>(&R::precision_prior, "precision_prior"),
      required_field<form::TaggedF64>(&R::min_periods, "min_periods"),
      required_field<form::Bool>(&R::learn, "learn"),
      required_field<form::F64>(&R::transition_prior, "transition_prior"),
      optional_field<core::form::F64List>(&R::transition, "transition"),
      optional_field<core::form::F64List>(&R::means, "means"),
      optional_field<core::form::F64List>(&R::covs, "covs"),
      required_field<form::Usize>(&R::warm_rows, "warm_rows"),
      required_field<form::Word<core::SeedRule>>(&R::seed_rule, "seed_rule"),
      required_field<form::U64>(&R::seed, "seed"),
      optional_field<form::Pair<core::form::F64List, core::form::F64List>>(&R::tvtp, "tvtp")};
};

template <>
struct RecordTraits<core::Hmm> {
  using R = core::Hmm;
  static constexpr std::string_view name = "struct Hmm";
  // solve_failures is a required field here, unlike in Bocpd below, where the same key is left out
  // at zero. Moving one record to the other's rule changes which saved records can be read.
  static constexpr auto fields = std::tuple{
      required_field<form::Record<core::HmmCfg>>(&R::cfg, "cfg"),
      required_field<form::Vec<form::Record<core::EwCov>>>(&R::states, "states"),
      required_field<core::form::F64List>(&R::p, "p"),
      required_field<core::form::F64List>(&R::a, "a"),
      required_field<form::F64>(&R::n_eff, "n_eff"),
      // Each held row with its weight.
      required_field<form::Vec<form::Pair<core::form::F64List, form::F64>>>(&R::buffer, "buffer"),
      required_field<form::Bool>(&R::seeded, "seeded"),
      required_field<form::U64>(&R::solve_failures, "solve_failures")};
};

template <>
struct RecordTraits<core::CorrChangeCfg> {
  using R = core::CorrChangeCfg;
  static constexpr std::string_view name = "struct CorrChangeCfg";
  // monitor_rows and boundary_gamma are default fields, the only two in this record, so a record
  // without these keys can still be read and the members keep their defaults. A setting added as a
  // required field would not allow that.
  static constexpr auto fields = std::tuple{
      required_field<form::Usize>(&R::n_features, "n_features"),
      required_field<form::Word<core::CorrChangeKind>>(&R::kind, "kind"),
      required_field<form::Usize>(&R::span_rows, "span_rows"),
      required_field<form::F64>(&R::alpha, "alpha"),
      required_field<form::Str>(&R::alpha_adjust, "alpha_adjust"),
      optional_field<form::Usize>(&R::bandwidth, "bandwidth"),
      required_field<form::Bool>(&R::scalar, "scalar"),
      required_field<core::form::DecayForm>(&R::decay, "decay"),
      optional_field<form::F64>(&R::crit, "crit"),
      required_field<form::Usize>(&R::n_perm, "n_perm"),
      required_field<form::Usize>(&R::permute_every, "permute_every"),
      required_field<form::Usize>(&R::perm_block, "perm_block"),
      required_field<form::Word<core::ChangeNorm>>(&R::norm, "norm"),
      required_field<form::U64>(&R::seed, "seed"),
      required_field<form::Bool>(&R::reset, "reset"),
      default_field<form::Usize>(&R::monitor_rows, "monitor_rows"),
      default_field<form::F64>(&R::boundary_gamma, "boundary_gamma")};
};

template <>
struct RecordTraits<core::CorrChangeMonitoring> {
  using R = core::CorrChangeMonitoring;
  // The saved name drops the CorrChange prefix of the C++ type; the same holds for Run below.
  static constexpr std::string_view name = "struct Monitoring";
  static constexpr auto fields = std::tuple{
      // NaN for a constant column's level and where a scale is not positive.
      required_field<form::TaggedF64Seq>(&R::level, "level"),
      required_field<form::TaggedF64Seq>(&R::scale, "scale"),
      required_field<core::form::F64Rows>(&R::rows, "rows"),
      required_field<core::form::F64List>(&R::mean, "mean"),
      required_field<core::form::F64List>(&R::m2, "m2"),
      required_field<core::form::F64List>(&R::cross, "cross")};
};

template <>
struct RecordTraits<core::CorrChangeState> {
  using R = core::CorrChangeState;
  static constexpr std::string_view name = "struct CorrChange";
  // since_flag and perm_crit are optional, which keeps "none yet" apart from zero. monitoring
  // combines both rules: the cycle may be unset, and its key may be missing. The scaler here uses
  // ScalerForm and not the EwDiagForm that Deco uses, so the two diag fields are not
  // interchangeable.
  static constexpr auto fields = std::tuple{
      required_field<form::Record<core::CorrChangeCfg>>(&R::cfg, "cfg"),
      required_field<core::form::F64Rows>(&R::ring, "ring"),
      required_field<core::form::ScalerForm>(&R::diag, "diag"),
      required_field<form::F64>(&R::n_eff, "n_eff"),
      optional_field<form::U64>(&R::since_flag, "since_flag"),
      optional_field<form::F64>(&R::perm_crit, "perm_crit"),
      required_field<form::Usize>(&R::since_perm, "since_perm"),
      // The generator's one word, bare.
      required_field<form::U64>(&R::rng, "rng"),
      defaulted_optional_field<form::Record<core::CorrChangeMonitoring>>(&R::monitoring, "monitoring")};
};

template <>
struct RecordTraits<core::BocpdCfg> {
  using R = core::BocpdCfg;
  static constexpr std::string_view name = "struct BocpdCfg";
  // hazard_from_row may be missing from a record, while hazard itself is required. The prior's
  // mean, nu and scale are optional, but prior_kappa is not. min_periods is tagged for the same
  // reason as in the other configurations.
  static constexpr auto fields = std::tuple{
      required_field<form::Usize>(&R::n_features, "n_features"),
      required_field<form::F64>(&R::hazard, "hazard"),
      default_field<form::Bool>(&R::hazard_from_row, "hazard_from_row"),
      required_field<form::Word<core::BocpdEmission>>(&R::emission, "emission"),
      optional_field<core::form::F64List>(&R::prior_mean, "prior_mean"),
      required_field<form::F64>(&R::prior_kappa, "prior_kappa"),
      optional_field<form::F64>(&R::prior_nu, "prior_nu"),
      optional_field<core::form::F64List>(&R::prior_scale, "prior_scale"),
      required_field<form::F64>(&R::robust_beta, "robust_beta"),
      required_field<form::F64>(&R::prune_below, "prune_below"),
      required_field<form::Usize>(&R::max_run, "max_run"),
      required_field<form::TaggedF64>(&R::min_periods, "min_periods")};
};

template <>
struct RecordTraits<core::BocpdRun> {
  using R = core::BocpdRun;
  static constexpr std::string_view name = "struct Run";
  // len and n are both stored as doubles, not as integer counts. mean_lo is the one default field,
  // so a run saved without it still loads.
  static constexpr auto fields = std::tuple{
      required_field<form::F64>(&R::len, "len"), required_field<form::F64>(&R::n, "n"),
      required_field<core::form::F64List>(&R::mean, "mean"), required_field<core::form::F64List>(&R::m2, "m2"),
      default_field<core::form::F64List>(&R::mean_lo, "mean_lo")};
};

template <>
struct RecordTraits<core::Bocpd> {
  using R = core::Bocpd;
  static constexpr std::string_view name = "struct Bocpd";
  // runs holds complete nested records, one per run, while logjoint is a separate list beside
  // them; the record does not store the two as pairs.
  static constexpr auto fields = std::tuple{
      required_field<form::Record<core::BocpdCfg>>(&R::cfg, "cfg"),
      required_field<form::Vec<form::Record<core::BocpdRun>>>(&R::runs, "runs"),
      required_field<core::form::F64List>(&R::logjoint, "logjoint"),
      required_field<form::F64>(&R::n_eff, "n_eff"),
      // Left out while no solve has failed.
      default_field<form::U64>(&R::solve_failures, "solve_failures").skip_when([](const std::uint64_t& n) {
        // Zero is also what a missing key has to mean on reading, so the test here and the
        // member's default must stay in step.
        return n == 0;
      })};
};

}  // namespace kestrune::codec

// Compiled once, in detector_records.cpp.
#define KESTRUNE_DETECTOR_RECORDS(X) \
  X(kestrune::core::SeqTestCfg) \
  X(kestrune::core::SeqTest) \
  X(kestrune::core::DecoCfg) \
  X(kestrune::core::Deco) \
  X(kestrune::core::RcovCfg) \
  X(kestrune::core::StridedRv) \
  X(kestrune::core::RcovState) \
  X(kestrune::core::HmmCfg) \
  X(kestrune::core::Hmm) \
  X(kestrune::core::CorrChangeCfg) \
  X(kestrune::core::CorrChangeMonitoring) \
  X(kestrune::core::CorrChangeState) \
  X(kestrune::core::BocpdCfg) \
  X(kestrune::core::BocpdRun) \
  X(kestrune::core::Bocpd)
// Expands the list with the extern macro, while detector_records.cpp expands the same list with
// the instantiating one, so both name the same types. A new record needs its RecordTraits above
// and a line in the list; without that line it gets neither expansion.
KESTRUNE_DETECTOR_RECORDS(KESTRUNE_EXTERN_RECORD)
