#pragma once
// The saved-field declaration of the bank state file record.
#include <string_view>
#include <tuple>

#include "bank/persist/bank_file.h"
#include "bank/run/closed_record.h"
#include "bank/stream/stream_record.h"
#include "bank/stream/stream_view.h"
#include "codec/record_writer.h"
#include "codec/record_extern.h"
#include "core/cov/ewcov_model_record.h"
#include "spec/forms/spec_record.h"

namespace kestrune::codec {

namespace bank_file_detail {

template <class T>
bool empty(const std::vector<T>& v) {
  return v.empty();
}

// The file's fields, over the record `R` whose states are written by `StatesForm`.
template <class R, class StatesForm>
constexpr auto fields() {
  using Key = bank::group::GroupKeyForm;
  return std::tuple{
      required_field<form::Str>(&R::magic, "magic"),
      default_field<form::U32>(&R::format_version, "format_version").absent_as([](std::uint32_t& v) { v = 1; }),
      required_field<form::U32>(&R::schema_version, "schema_version"),
      required_field<form::Str>(&R::package_version, "package_version"),
      required_field<form::Vec<form::Record<spec::Spec>>>(&R::specs, "specs"),
      required_field<StatesForm>(&R::states, "states"),
      default_field<form::U64>(&R::rows_fed, "rows_fed"),
      // The bank's own lists: left out while empty.
      default_field<form::Vec<form::Record<bank::run::ClosedRow>>>(&R::closed, "closed").skip_when(empty),
      default_field<form::Vec<form::Pair<form::Usize, Key>>>(&R::high_water, "high_water").skip_when(empty),
      default_field<form::Vec<form::Tuple<form::Usize, form::Str, form::Record<core::Pca>>>>(&R::pca_prev, "pca_prev")
          .skip_when(empty),
      default_field<form::Vec<form::Tuple<form::Usize, Key, form::Str, form::Record<core::Pca>>>>(
          &R::pca_prev_by_group, "pca_prev_by_group")
          .skip_when(empty),
      default_field<form::Vec<form::Pair<form::Usize, form::Bool>>>(&R::key_integer, "key_integer").skip_when(empty)};
}

// The live streams written as the held lists are, each read in place
// through its view, so a save copies no stream's state. Write-only: reading
// gives held lists.
struct LiveStatesForm {
  using type = bank::persist::LiveStates;
  template <class W>
  static void write(W& w, const bank::persist::LiveStates& v) {
    w.begin_array(v.lists.size());
    for (const auto& list : v.lists) {
      w.begin_array(list.size());
      for (const auto* entry : list) {
        w.begin_array(2);
        write_value<bank::group::GroupKeyForm>(w, entry->first);
        write_record(w, bank::stream::StreamView{&entry->second});
        w.end_array();
      }
      w.end_array();
    }
    w.end_array();
  }
};

}  // namespace bank_file_detail

template <>
struct RecordTraits<bank::persist::BankFile> {
  static constexpr std::string_view name = "struct BankFile";
  static constexpr auto fields =
      bank_file_detail::fields<bank::persist::BankFile, form::Vec<form::Vec<bank::stream::GroupStreamForm>>>();
};

template <>
struct RecordTraits<bank::persist::LiveBankFile> {
  static constexpr std::string_view name = "struct BankFile";
  static constexpr auto fields =
      bank_file_detail::fields<bank::persist::LiveBankFile, bank_file_detail::LiveStatesForm>();
};

}  // namespace kestrune::codec

// Compiled once, in bank_file_record.cpp.
#define KESTRUNE_BANK_FILE_RECORDS(X) \
  X(kestrune::bank::persist::BankFile)
KESTRUNE_BANK_FILE_RECORDS(KESTRUNE_EXTERN_RECORD)
