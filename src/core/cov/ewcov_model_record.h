#pragma once
// Saved-field declarations of the ew_cov model, its configuration and its
// principal-component record. min_periods may be infinite (never ready): a
// tagged float, so the JSON export can carry it.
#include <string_view>
#include <tuple>

#include "codec/record_writer.h"
#include "codec/record_extern.h"
#include "core/cov/ew_cov_names.h"
#include "core/cov/ewcov_model.h"
#include "core/kernels/kernel_records.h"

namespace kestrune::codec {

template <>
struct form::EnumWords<core::EwCovStat> {
  static constexpr std::string_view name = "enum EwCovStat";
  static constexpr std::array<std::string_view, 8> words{"mean", "var",          "std",   "cov",
                                                         "corr", "partial_corr", "mahal", "lag_corr"};
};

template <>
struct RecordTraits<core::EwCovCfg> {
  using R = core::EwCovCfg;
  static constexpr std::string_view name = "struct EwCovCfg";
  static constexpr auto fields = std::tuple{
      required_field<form::Usize>(&R::n_features, "n_features"),
      required_field<core::form::DecayForm>(&R::decay, "decay"),
      required_field<form::Vec<form::Word<core::EwCovStat>>>(&R::stats, "stats"),
      required_field<form::TaggedF64>(&R::min_periods, "min_periods"),
      // The options after the four settings every model has may be left out.
      defaulted_optional_field<form::F64>(&R::precision_prior, "precision_prior"),
      default_field<core::form::F64List>(&R::mahal_quantiles, "mahal_quantiles"),
      default_field<form::Usize>(&R::pca, "pca"),
      default_field<form::Usize>(&R::pca_every, "pca_every"),
      default_field<core::form::U64List>(&R::lags, "lags"),
      defaulted_optional_field<form::F64>(&R::window, "window", WhenAbsent::leave_out),
      defaulted_optional_field<form::Usize>(&R::window_every, "window_every", WhenAbsent::leave_out)};
  // Left out, the recomputation spacing is 0 (the built default is 1); the
  // restore's own check refuses it where principal components are asked for.
  static core::EwCovCfg blank() {
    core::EwCovCfg c;
    c.pca_every = 0;
    return c;
  }
};

template <>
struct RecordTraits<core::Pca> {
  using R = core::Pca;
  static constexpr std::string_view name = "struct Pca";
  static constexpr auto fields = std::tuple{required_field<core::form::F64List>(&R::eig, "eig"),
                                            required_field<form::F64>(&R::trace, "trace"),
                                            required_field<core::form::F64List>(&R::loadings, "loadings")};
};

template <>
struct RecordTraits<core::EwCovModel> {
  using R = core::EwCovModel;
  static constexpr std::string_view name = "struct EwCovModel";
  static constexpr auto fields = std::tuple{
      required_field<form::Record<core::EwCovCfg>>(&R::cfg, "cfg"),
      required_field<form::Record<core::EwCov>>(&R::cov, "cov"),
      default_field<form::Vec<form::Record<core::P2Quantile>>>(&R::mahal_q, "mahal_q"),
      defaulted_optional_field<form::Record<core::Pca>>(&R::pca, "pca"),
      default_field<form::Usize>(&R::since_pca, "since_pca"),
      core::form::defaulted_boxed_field<form::Record<core::EwLagCov>>(&R::lag, "lag"),
      core::form::defaulted_boxed_field<form::Record<core::Windowed<core::Moments>>>(&R::win, "win",
                                                                                   WhenAbsent::leave_out)};
};

}  // namespace kestrune::codec

// Compiled once, in ewcov_model_record.cpp.
#define KESTRUNE_EWCOV_RECORDS(X) \
  X(kestrune::core::EwCovCfg) \
  X(kestrune::core::Pca) \
  X(kestrune::core::EwCovModel)
KESTRUNE_EWCOV_RECORDS(KESTRUNE_EXTERN_RECORD)
