#pragma once
// A live stream written as its saved record without copying its state: the
// view's declaration lists the stream record's fields (stream_record.h) under
// the same keys, in the same order, with the same rules for leaving them out,
// each read straight from the stream, its instances and their models. The
// bytes and text are the stream record's; nothing is copied but a model
// whose saved record is not the live one. Write-only: reading gives a
// StreamState.
#include <algorithm>
#include <cstdint>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "bank/kinds/model_state_record.h"
#include "bank/stream/stream.h"
#include "bank/stream/stream_record.h"
#include "codec/record_writer.h"
#include "core/kernels/kernel_records.h"
#include "core/kernels/thread_scratch.h"

namespace kestrune::bank::stream {

// One stream, read in place; the stream must outlive the view and stay unchanged.
struct StreamView {
  const Stream* stream = nullptr;
};

// One live model, read in place, as its saved `State`.
struct ModelView {
  std::uint32_t schema_version = core::kModelStateSchema;
  const LiveModel* model = nullptr;
};

namespace view_form {

// Whether a kind's live record is its saved record as it stands. A kind whose
// to_state builds another record, or adjusts its copy in a way the writer
// does not, is written from that copy (one model at a time). EwRidge's
// pending readiness is folded in by its record's writer, as in its copy.
template <class T>
inline constexpr bool saved_in_place = std::is_same_v<typename kinds::SavedOf<T>::type, T>;
// The saved lag ring starts at its oldest row; the live one at any row.
template <>
inline constexpr bool saved_in_place<core::marginal::Marginal> = false;

// The model under its saved variant's name, as the saved variant writes it.
struct ModelPayload {
  using type = const LiveModel*;
  template <class W>
  static void write(W& w, const LiveModel* m) {
    w.begin_map(1);
    w.key(kinds::kModelStateNames[m->kind() + 1]);
    m->visit([&](const auto& model) {
      using T = std::remove_cvref_t<decltype(model)>;
      if constexpr (saved_in_place<T>) {
        codec::write_value<typename kinds::state_form::SavedForm<T>::type>(w, model);
      } else {
        using Saved = typename kinds::SavedOf<T>::type;
        codec::write_value<typename kinds::state_form::SavedForm<Saved>::type>(w, model.to_state());
      }
    });
    w.end_map();
  }
};

struct Model {
  using type = LiveModel;
  template <class W>
  static void write(W& w, const LiveModel& m) {
    codec::write_record(w, ModelView{core::kModelStateSchema, &m});
  }
};

// The stream's packed last row, written as its optional LastRow (unpacked
// into lists the writing thread keeps from stream to stream).
struct LastRowOf {
  using type = LastRowSlot;
  template <class W>
  static void write(W& w, const LastRowSlot& slot) {
    if (!slot) {
      w.null_value();
      return;
    }
    LastRow& row = core::thread_scratch<LastRow>();
    (*slot).unpack_into(row);
    codec::write_value<codec::form::Record<LastRow>>(w, row);
  }
};

// A part of the stream, written by `Elem`.
template <class Elem, auto Part>
struct StreamPart {
  using type = const Stream*;
  template <class W>
  static void write(W& w, const Stream* s) {
    codec::write_value<Elem>(w, Part(*s));
  }
};

// One entry per instance, each a part of it written by `Elem`; none when
// `Kept` (if given) says the stream keeps no such part.
template <class Elem, auto Part, auto Kept = nullptr>
struct EachInstance {
  using type = const Stream*;
  template <class W>
  static void write(W& w, const Stream* s) {
    std::size_t n = s->instances.size();
    if constexpr (!std::is_null_pointer_v<decltype(Kept)>) {
      if (!Kept(*s)) n = 0;
    }
    w.begin_array(n);
    for (std::size_t i = 0; i < n; ++i) codec::write_value<Elem>(w, Part(s->instances[i]));
    w.end_array();
  }
};

}  // namespace view_form
}  // namespace kestrune::bank::stream

namespace kestrune::codec {

template <>
struct RecordTraits<bank::stream::ModelView> {
  using R = bank::stream::ModelView;
  static constexpr std::string_view name = "struct State";
  static constexpr auto fields = std::tuple{required_field<form::U32>(&R::schema_version, "schema_version"),
                                            required_field<bank::stream::view_form::ModelPayload>(&R::model, "model")};
};

// The fields of RecordTraits<bank::StreamState>, read from the live stream.
template <>
struct RecordTraits<bank::stream::StreamView> {
  using R = bank::stream::StreamView;
  using S = bank::stream::Stream;
  using I = bank::stream::Instance;
  template <class Elem, auto Part>
  using Part_ = bank::stream::view_form::StreamPart<Elem, Part>;
  template <class Elem, auto Part, auto Kept = nullptr>
  using Each = bank::stream::view_form::EachInstance<Elem, Part, Kept>;
  // An instance's per-slot list, written as the saved list it is.
  template <class Elem>
  using Slim = form::Seq<Elem, core::SlimVec<typename Elem::type>>;
  using Ptr = const S*;

  static constexpr std::string_view name = "struct StreamState";
  static constexpr auto fields = std::tuple{
      required_field<Part_<form::Record<core::ClockState>, [](const S& s) -> const auto& { return s.clock; }>>(
          &R::stream, "clock"),
      required_field<Each<bank::stream::view_form::Model, [](const I& i) -> const auto& { return i.model; }>>(
          &R::stream, "models"),
      required_field<Part_<form::U64, [](const S& s) -> const auto& { return s.rows_seen; }>>(&R::stream,
                                                                                             "rows_seen"),
      default_field<Each<Slim<form::F64>, [](const I& i) -> const auto& { return i.loop.resid_var; }>>(&R::stream,
                                                                                              "resid_var"),
      default_field<Each<Slim<form::F64>, [](const I& i) -> const auto& { return i.loop.resid_w; }>>(&R::stream,
                                                                                            "resid_w"),
      default_field<Each<Slim<form::Record<bank::stream::PageHinkley>>,
                         [](const I& i) -> const auto& { return i.loop.drift; },
                         [](const S& s) { return s.trackers.drift; }>>(&R::stream, "drift"),
      default_field<Each<Slim<form::Vec<form::Record<core::P2Quantile>>>,
                         [](const I& i) -> const auto& { return i.loop.resid_q; },
                         [](const S& s) { return s.trackers.resid_q; }>>(&R::stream, "resid_q"),
      default_field<Each<Slim<form::Record<core::EwAutoCorr>>,
                         [](const I& i) -> const auto& { return i.loop.autocorr; },
                         [](const S& s) { return s.trackers.autocorr; }>>(&R::stream, "autocorr"),
      default_field<Each<Slim<form::Record<core::SlotMetrics>>,
                         [](const I& i) -> const auto& { return i.loop.metrics; },
                         [](const S& s) { return s.trackers.metrics; }>>(&R::stream, "metrics"),
      default_field<Each<Slim<form::Record<core::Conformal>>,
                         [](const I& i) -> const auto& { return i.loop.conformal; },
                         [](const S& s) { return s.trackers.conformal; }>>(&R::stream, "conformal"),
      default_field<Part_<bank::stream::view_form::LastRowOf,
                          [](const S& s) -> const auto& { return s.last_row; }>>(&R::stream, "last_row"),
      default_field<Part_<form::Opt<form::Record<bank::stream::DataSummary>>,
                          [](const S& s) -> const auto& { return s.summary; }>>(&R::stream, "summary"),
      default_field<Each<form::F64, [](const I& i) -> const auto& { return i.loop.decay_time; }>>(&R::stream,
                                                                                                 "decay_time"),
      // Kept per instance only while the spec delays labels.
      default_field<Each<form::F64, [](const I& i) -> const auto& { return i.loop.pending_clock; },
                         [](const S& s) { return s.label_delay_units.has_value(); }>>(&R::stream, "pending_clock")
          .skip_when([](const Ptr& s) { return !s->label_delay_units || s->instances.empty(); }),
      default_field<Each<form::Record<bank::stream::Notified>,
                         [](const I& i) -> const auto& { return i.loop.notified; }>>(&R::stream, "notified"),
      default_field<Part_<form::Seq<form::Record<bank::stream::PendingRow>,
                                    bank::stream::SlotRing<bank::stream::PendingRow>>,
                          [](const S& s) -> const auto& { return s.pending; }>>(&R::stream, "pending")
          .skip_when([](const Ptr& s) { return s->pending.empty(); }),
      default_field<Each<form::Seq<form::Vec<form::NanNullF64>, bank::stream::SlotRing<std::vector<double>>>,
                         [](const I& i) -> const auto& { return i.loop.score_pred; }>>(&R::stream, "score_pred")
          .skip_when([](const Ptr& s) {
            return std::all_of(s->instances.begin(), s->instances.end(),
                               [](const I& i) { return i.loop.score_pred.empty(); });
          }),
      default_field<Each<core::form::BoxedOpt<form::Record<bank::stream::ResidWindow>>,
                         [](const I& i) -> const auto& { return i.resid_win; }>>(&R::stream, "resid_win")
          .skip_when([](const Ptr& s) {
            return std::none_of(s->instances.begin(), s->instances.end(),
                                [](const I& i) { return i.resid_win.has_value(); });
          }),
      default_field<Part_<core::form::BoxedOpt<form::Str>, [](const S& s) -> const auto& { return s.last_session; }>>(
          &R::stream, "last_session")
          .skip_when([](const Ptr& s) { return !s->last_session.has_value(); })};
};
static_assert(field_keys<bank::stream::StreamView> == field_keys<bank::stream::StreamState>,
              "the view writes the stream record's fields in its order");
static_assert(field_keys<bank::stream::ModelView> == field_keys<bank::kinds::State>,
              "the view writes the saved model's fields in its order");

}  // namespace kestrune::codec

// Compiled once, in stream_view.cpp: the writers only (nothing reads a view).
#define KESTRUNE_VIEW_WRITERS_(kw, Rec)                                                    \
  kw template void kestrune::codec::write_record<Rec, kestrune::codec::MsgpackWriter>(     \
      kestrune::codec::MsgpackWriter&, const Rec&);                                        \
  kw template void kestrune::codec::write_record<Rec, kestrune::codec::JsonTreeWriter>(    \
      kestrune::codec::JsonTreeWriter&, const Rec&);
KESTRUNE_VIEW_WRITERS_(extern, kestrune::bank::stream::StreamView)
KESTRUNE_VIEW_WRITERS_(extern, kestrune::bank::stream::ModelView)
