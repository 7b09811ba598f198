#pragma once
// Saved-field declarations of a stream's state: the stream record with the
// rules by which five of its fields are left out, its residual trackers,
// last output row, data summary, notices and held rows; and the writers of
// one stream's state (with its group key) as bytes or JSON.
#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "bank/group/group_key_form.h"
#include "bank/kinds/model_state_record.h"
#include "bank/stream/resid_window.h"
#include "bank/stream/rows.h"
#include "bank/stream/stream.h"
#include "bank/stream/stream_events.h"
#include "bank/stream/summary.h"
#include "codec/record_writer.h"
#include "codec/result.h"
#include "codec/record_extern.h"
#include "core/kernels/kernel_records.h"
#include "core/kernels/thread_scratch.h"

namespace kestrune::bank::stream::state_form {

using namespace kestrune::codec::form;
using F64List = Vec<F64>;
using TaggedList = TaggedF64Seq;

}  // namespace kestrune::bank::stream::state_form

namespace kestrune::codec {

template <>
struct RecordTraits<bank::stream::PageHinkley> {
  using R = bank::stream::PageHinkley;
  static constexpr std::string_view name = "struct PageHinkley";
  static constexpr auto fields = std::tuple{
      required_field<form::F64>(&R::delta, "delta"), required_field<form::F64>(&R::threshold, "threshold"),
      required_field<form::F64>(&R::n, "n"),         required_field<form::F64>(&R::mean, "mean"),
      required_field<form::F64>(&R::cum, "cum"),     required_field<form::F64>(&R::min_cum, "min_cum")};
};

template <>
struct RecordTraits<bank::stream::Notified> {
  using R = bank::stream::Notified;
  static constexpr std::string_view name = "struct Notified";
  static constexpr auto fields = std::tuple{required_field<form::Bool>(&R::support, "support"),
                                            required_field<form::Bool>(&R::unreachable, "unreachable")};
};

template <>
struct RecordTraits<bank::stream::Spread> {
  using R = bank::stream::Spread;
  static constexpr std::string_view name = "struct Spread";
  static constexpr auto fields = std::tuple{required_field<bank::stream::state_form::F64List>(&R::w, "w"),
                                            required_field<bank::stream::state_form::F64List>(&R::var, "var")};
};

template <>
struct RecordTraits<bank::stream::PendingRow> {
  using R = bank::stream::PendingRow;
  static constexpr std::string_view name = "struct PendingRow";
  static constexpr auto fields = std::tuple{
      required_field<form::F64>(&R::remaining, "remaining"),
      required_field<form::F64>(&R::d_clock, "d_clock"),
      required_field<form::F64>(&R::w, "w"),
      required_field<bank::stream::state_form::F64List>(&R::xs, "xs"),
      required_field<form::Vec<form::Opt<form::F64>>>(&R::ys, "ys")};
};

template <>
struct RecordTraits<bank::stream::ColumnStats> {
  using R = bank::stream::ColumnStats;
  static constexpr std::string_view name = "struct ColumnStats";
  static constexpr auto fields = std::tuple{
      required_field<form::U64>(&R::count, "count"), required_field<form::U64>(&R::nulls, "nulls"),
      required_field<form::F64>(&R::mean, "mean"),    required_field<form::F64>(&R::m2, "m2"),
      // +inf and -inf while no value was seen: kept readable in JSON.
      required_field<form::TaggedF64>(&R::min, "min"), required_field<form::TaggedF64>(&R::max, "max")};
};

template <>
struct RecordTraits<bank::stream::DataSummary> {
  using R = bank::stream::DataSummary;
  static constexpr std::string_view name = "struct DataSummary";
  static constexpr auto fields = std::tuple{
      required_field<form::U64>(&R::rows_fed, "rows_fed"),
      required_field<form::U64>(&R::rows_learned, "rows_learned"),
      required_field<form::U64>(&R::rows_zero_weight, "rows_zero_weight"),
      required_field<form::F64>(&R::weight_sum, "weight_sum"),
      optional_field<form::F64>(&R::clock_min, "clock_min"),
      optional_field<form::F64>(&R::clock_max, "clock_max"),
      required_field<form::U64>(&R::session_changes, "session_changes"),
      required_field<form::U64>(&R::clock_backwards, "clock_backwards"),
      required_field<form::U64>(&R::resets, "resets"),
      required_field<form::Vec<form::Record<bank::stream::ColumnStats>>>(&R::columns, "columns")};
};

template <>
struct RecordTraits<bank::stream::LastRow> {
  using R = bank::stream::LastRow;
  using Tagged = bank::stream::state_form::TaggedList;
  static constexpr std::string_view name = "struct LastRow";
  static constexpr auto fields = std::tuple{
      required_field<Tagged>(&R::pred, "pred"),
      required_field<Tagged>(&R::resid, "resid"),
      required_field<Tagged>(&R::sigma, "sigma"),
      required_field<Tagged>(&R::resid_z, "resid_z"),
      required_field<Tagged>(&R::autocorr, "autocorr"),
      required_field<Tagged>(&R::metrics, "metrics"),
      required_field<Tagged>(&R::conformal, "conformal"),
      required_field<Tagged>(&R::resid_q, "resid_q"),
      required_field<form::Vec<form::Bool>>(&R::drift, "drift"),
      required_field<Tagged>(&R::n_eff, "n_eff"),
      required_field<Tagged>(&R::lam_selected, "lam_selected"),
      required_field<form::Vec<form::Opt<form::Vec<form::NanNullF64>>>>(&R::coef, "coef"),
      default_field<Tagged>(&R::settled, "settled"),
      default_field<form::Vec<form::U8>>(&R::reason, "reason"),
      default_field<Tagged>(&R::inflation, "inflation"),
      default_field<form::TaggedF64OptRows>(&R::support_coef, "support_coef")};
};

}  // namespace kestrune::codec

namespace kestrune::bank::stream {

// A stream's saved last row, read into the lists this thread keeps from
// stream to stream, where a restore gives them back (give_back_last_row): a
// load then allocates for them only while they grow, as a save does.
struct LastRowIn : codec::form::Record<LastRow> {
  template <class R>
  static void read_in_place(R& r, LastRow& fresh) {
    fresh = std::move(core::thread_scratch<LastRow>());
    // Every member is a field: emptied, the row is the record's blank.
    codec::for_each_field<LastRow>([&](const auto& f) { (fresh.*f.member).clear(); });
    codec::read_record_into(r, fresh);
  }
};
static_assert(codec::blank_is_fresh<LastRow> && [] {
  std::size_t bytes = 0;
  codec::for_each_field<LastRow>(
      [&](const auto& f) { bytes += sizeof(std::remove_cvref_t<decltype(std::declval<LastRow&>().*f.member)>); });
  return bytes;
}() == sizeof(LastRow), "a member of LastRow that is no field would outlive the clearing");

// After a restore has packed the state's last row: its lists go back to this
// thread for the next stream's.
inline void give_back_last_row(StreamState& st) {
  if (st.last_row) core::thread_scratch<LastRow>() = std::move(*st.last_row);
}

}  // namespace kestrune::bank::stream

namespace kestrune::codec {

// A stream's residual window: the generic window ring under its own name.
template <>
struct RecordTraits<bank::stream::ResidWindow> {
  using R = bank::stream::ResidWindow;
  static constexpr std::string_view name = "struct ResidWindow";
  static constexpr auto fields = std::tuple{required_field<form::F64>(&R::clock, "clock"),
                                            required_field<form::Record<core::Snapshots<bank::stream::Spread>>>(&R::snaps, "snaps")};
};

template <>
struct RecordTraits<bank::stream::StreamState> {
  using R = bank::stream::StreamState;
  template <class Elem>
  using PerSlot = form::Vec<form::Vec<Elem>>;
  static constexpr std::string_view name = "struct StreamState";
  static constexpr auto fields = std::tuple{
      required_field<form::Record<core::ClockState>>(&R::clock, "clock"),
      required_field<form::Vec<form::Record<bank::kinds::State>>>(&R::models, "models"),
      required_field<form::U64>(&R::rows_seen, "rows_seen"),
      default_field<PerSlot<form::F64>>(&R::resid_var, "resid_var"),
      default_field<PerSlot<form::F64>>(&R::resid_w, "resid_w"),
      default_field<PerSlot<form::Record<bank::stream::PageHinkley>>>(&R::drift, "drift"),
      default_field<PerSlot<form::Vec<form::Record<core::P2Quantile>>>>(&R::resid_q, "resid_q"),
      default_field<PerSlot<form::Record<core::EwAutoCorr>>>(&R::autocorr, "autocorr"),
      default_field<PerSlot<form::Record<core::SlotMetrics>>>(&R::metrics, "metrics"),
      default_field<PerSlot<form::Record<core::Conformal>>>(&R::conformal, "conformal"),
      defaulted_optional_field<bank::stream::LastRowIn>(&R::last_row, "last_row"),
      defaulted_optional_field<form::Record<bank::stream::DataSummary>>(&R::summary, "summary"),
      default_field<bank::stream::state_form::F64List>(&R::decay_time, "decay_time"),
      default_field<bank::stream::state_form::F64List>(&R::pending_clock, "pending_clock")
          .skip_when([](const std::vector<double>& v) { return v.empty(); }),
      default_field<form::Vec<form::Record<bank::stream::Notified>>>(&R::notified, "notified"),
      default_field<form::Vec<form::Record<bank::stream::PendingRow>>>(&R::pending, "pending")
          .skip_when([](const std::vector<bank::stream::PendingRow>& v) { return v.empty(); }),
      // Written whole once any instance holds a queued prediction.
      default_field<form::Vec<form::Vec<form::Vec<form::NanNullF64>>>>(&R::score_pred, "score_pred")
          .skip_when([](const std::vector<std::vector<std::vector<double>>>& v) {
            return std::all_of(v.begin(), v.end(), [](const auto& q) { return q.empty(); });
          }),
      // Written whole once any instance keeps a window.
      default_field<form::Vec<form::Opt<form::Record<bank::stream::ResidWindow>>>>(&R::resid_win, "resid_win")
          .skip_when([](const std::vector<std::optional<bank::stream::ResidWindow>>& v) {
            return std::none_of(v.begin(), v.end(), [](const auto& e) { return e.has_value(); });
          }),
      defaulted_optional_field<form::Str>(&R::last_session, "last_session", WhenAbsent::leave_out)};
};

}  // namespace kestrune::codec

namespace kestrune::bank::stream {

// One stream with its group key: the two-element array [key, state].
using GroupStreamForm = codec::form::Pair<group::GroupKeyForm, codec::form::Record<StreamState>>;

// The state-file bytes of one stream's state, or the write failure.
Result<std::string> stream_state_msgpack(const StreamState& state);
// The JSON form of one stream's state; pretty output continues at `depth`.
std::string stream_state_json(const StreamState& state, codec::JsonLayout layout = codec::JsonLayout::compact,
                              std::size_t depth = 0);

}  // namespace kestrune::bank::stream

// Compiled once: the parts in stream_parts_record.cpp, the stream record in
// stream_record.cpp (apart, so neither unit holds the whole tree).
#define KESTRUNE_STREAM_PART_RECORDS(X) \
  X(kestrune::bank::stream::PageHinkley) \
  X(kestrune::bank::stream::Notified) \
  X(kestrune::bank::stream::Spread) \
  X(kestrune::bank::stream::PendingRow) \
  X(kestrune::bank::stream::ColumnStats) \
  X(kestrune::bank::stream::DataSummary) \
  X(kestrune::bank::stream::LastRow) \
  X(kestrune::bank::stream::ResidWindow) \
  X(kestrune::core::Snapshots<kestrune::bank::stream::Spread>)
#define KESTRUNE_STREAM_RECORDS(X) \
  KESTRUNE_STREAM_PART_RECORDS(X) \
  X(kestrune::bank::stream::StreamState)
KESTRUNE_STREAM_RECORDS(KESTRUNE_EXTERN_RECORD)
