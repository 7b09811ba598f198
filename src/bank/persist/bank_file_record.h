#pragma once
// The saved-field declaration of the bank state file record.
#include <string_view>
#include <tuple>

#include "bank/persist/bank_file.h"
#include "bank/run/closed_record.h"
#include "bank/stream/stream_record.h"
#include "codec/record_writer.h"
#include "codec/record_extern.h"
#include "core/cov/ewcov_model_record.h"
#include "spec/forms/spec_record.h"

namespace kestrune::codec {

template <>
struct RecordTraits<bank::BankFile> {
  using R = bank::BankFile;
  using Key = bank::GroupKeyForm;
  template <class T>
  static bool empty(const std::vector<T>& v) {
    return v.empty();
  }
  static constexpr std::string_view name = "struct BankFile";
  static constexpr auto fields = std::tuple{
      required_field<form::Str>(&R::magic, "magic"),
      default_field<form::U32>(&R::format_version, "format_version").absent_as([](std::uint32_t& v) { v = 1; }),
      required_field<form::U32>(&R::schema_version, "schema_version"),
      required_field<form::Str>(&R::package_version, "package_version"),
      required_field<form::Vec<form::Record<spec::Spec>>>(&R::specs, "specs"),
      required_field<form::Vec<form::Vec<bank::GroupStreamForm>>>(&R::states, "states"),
      default_field<form::U64>(&R::rows_fed, "rows_fed"),
      // The bank's own lists: left out while empty.
      default_field<form::Vec<form::Record<bank::ClosedRow>>>(&R::closed, "closed").skip_when(empty),
      default_field<form::Vec<form::Pair<form::Usize, Key>>>(&R::high_water, "high_water").skip_when(empty),
      default_field<form::Vec<form::Tuple<form::Usize, form::Str, form::Record<core::Pca>>>>(&R::pca_prev, "pca_prev")
          .skip_when(empty),
      default_field<form::Vec<form::Tuple<form::Usize, Key, form::Str, form::Record<core::Pca>>>>(
          &R::pca_prev_by_group, "pca_prev_by_group")
          .skip_when(empty),
      default_field<form::Vec<form::Pair<form::Usize, form::Bool>>>(&R::key_integer, "key_integer").skip_when(empty)};
};

}  // namespace kestrune::codec

// Compiled once, in bank_file_record.cpp.
#define KESTRUNE_BANK_FILE_RECORDS(X) \
  X(kestrune::bank::BankFile)
KESTRUNE_BANK_FILE_RECORDS(KESTRUNE_EXTERN_RECORD)
