#pragma once
// The saved model as records: `ModelState` is an enum whose variant names
// the saved layout ("EwRidge", "Pa", ...) and carries the model's record,
// and `State` pairs it with its layout version. Every kind of the kind list
// is written through its model's declared record; the variant names follow
// the list's order.
#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "bank/kinds/live_kinds.h"
#include "bank/stream/live_model.h"
#include "codec/record_writer.h"
#include "codec/result.h"
#include "codec/record_extern.h"
#include "core/clusters/cluster_records.h"
#include "core/cov/ewcov_model_record.h"
#include "core/detectors/detector_records.h"
#include "core/kernels/kernel_records.h"
#include "core/learners/learner_records.h"
#include "core/marginal/marginal_records.h"
#include "core/regression/regression_records.h"

namespace kestrune::bank::kinds {

// Variant names in ModelState order: the bare accumulator, then the kind
// list's rows.
inline constexpr std::array<std::string_view, kLiveKindCount + 1> kModelStateNames = Kinds::saved_names;

namespace state_form {

// A placeholder kind's saved form: it never has an instance, so nothing is
// written for it, and its saved states are refused when read.
template <class T>
struct UnbuiltForm {
  using type = T;
  template <class W>
  static void write(W& w, const T&) {
    if constexpr (requires { w.fail(); }) {
      w.fail();
    } else {
      w.null_value();
    }
  }
  template <class R>
  static T read(R&) {
    throw codec::ReadError("this build has no saved layout for this model");
  }
};

// The form a saved model's record is written in: its declared record, or
// for a model saved in another layout the transform to it. A built kind's
// saved record must be declared: its `*_record.h` included above.
template <class T>
struct SavedForm {
  static_assert(is_unbuilt_v<T>,
                "a built kind's saved record is not declared: include its *_record.h "
                "(RecordTraits of what its to_state gives) in bank/kinds/model_state_record.h");
  using type = UnbuiltForm<T>;
};
template <class T>
  requires requires { codec::RecordTraits<T>::fields; }
struct SavedForm<T> {
  using type = codec::form::Record<T>;
};
template <>
struct SavedForm<core::Kalman> {
  using type = core::form::KalmanForm;
};

template <class List>
struct ModelStateFormOf;
template <class... K, KindName... SavedName>
struct ModelStateFormOf<KindList<Kind<K, SavedName>...>> {
  using type =
      codec::form::Variant<kModelStateNames, codec::form::Record<core::EwCov>,
                           typename SavedForm<typename SavedOf<typename RowModel<K, SavedName>::type>::type>::type...>;
};

}  // namespace state_form

// A saved model: {variant name: record}.
using ModelStateForm = state_form::ModelStateFormOf<LiveKinds>::type;

}  // namespace kestrune::bank::kinds

template <>
inline constexpr std::string_view kestrune::codec::form::variant_expecting<kestrune::bank::kinds::kModelStateNames> =
    "enum ModelState";
// Every saved model carries its record: a bare variant name lacks it.
template <>
inline constexpr std::string_view
    kestrune::codec::form::variant_payload_expecting<kestrune::bank::kinds::kModelStateNames> =
    "newtype variant";

namespace kestrune::bank::kinds {
static_assert(std::is_same_v<ModelStateForm::type, ModelState>);

// The saved bytes of one model (the state file's MessagePack form of its
// `State`), or the write failure.
Result<std::string> state_msgpack(const State& state);
// The JSON form of one model's `State`; pretty output continues at `depth`.
std::string state_json(const State& state, codec::JsonLayout layout = codec::JsonLayout::compact,
                       std::size_t depth = 0);
// One live model's saved bytes.
Result<std::string> model_state_msgpack(const stream::LiveModel& model);

}  // namespace kestrune::bank::kinds

namespace kestrune::codec {

template <>
struct RecordTraits<bank::kinds::State> {
  using R = bank::kinds::State;
  static constexpr std::string_view name = "struct State";
  static constexpr auto fields = std::tuple{required_field<form::U32>(&R::schema_version, "schema_version"),
                                            required_field<bank::kinds::ModelStateForm>(&R::model, "model")};
};

}  // namespace kestrune::codec

// Compiled once, in model_state_record.cpp.
#define KESTRUNE_MODEL_STATE_RECORDS(X) \
  X(kestrune::bank::kinds::State)
KESTRUNE_MODEL_STATE_RECORDS(KESTRUNE_EXTERN_RECORD)
