#pragma once
// The spec as a record of the state file and the JSON export: its 37 fields
// in declaration order, every one always written (an absent value as null);
// the model as one map tagged by "type" followed by the kind's options;
// each target bare or as a table.
#include <string_view>
#include <tuple>
#include <variant>

#include "codec/record_writer.h"
#include "spec/model_kind.h"
#include "spec/option_forms.h"
#include "spec/options.h"
#include "spec/spec.h"
#include "spec/spec_readers.h"
#include "spec/target.h"
#include "spec/value_forms.h"

namespace kestrune::spec::form {

// The spec's own values are read as the spec JSON reader reads them: the
// value is buffered from the source (its nesting counted there) and handed
// to that reader as text, so both give the same values and messages.
template <class R, class Read>
auto read_as_spec_json(R& r, Read&& read) {
  const std::string text = codec::json_text_of(r.read_buffered_value());
  json::Reader jr(text);
  return read(jr);
}

// {"type": word, options...}: one map whose first entry names the kind
// (where records are arrays, [word, options...]).
struct ModelKindForm {
  using type = ModelKind;
  template <class W>
  static void write(W& w, const ModelKind& m) {
    std::visit(
        [&](const auto& rec) {
          const std::size_t n = 1 + codec::written_field_count(rec);
          if (w.records_as_maps()) {
            w.begin_map(n);
            w.key("type");
          } else {
            // Without keys: the word first, then the options in order.
            w.begin_array(n);
          }
          w.str_value(m.type_word());
          codec::write_record_fields(w, rec);
          if (w.records_as_maps()) {
            w.end_map();
          } else {
            w.end_array();
          }
        },
        m.options);
  }
  template <class R>
  static ModelKind read(R& r) {
    return read_as_spec_json(r, [](json::Reader& jr) { return ModelKind::read_json(jr, codec::Path()); });
  }
};

// A plain target (no relative_to, its name its column) as the bare column;
// any other as a table: column, then relative_to and relative when
// relative_to is given, then name when it differs from the column.
struct TargetForm {
  using type = Target;
  template <class W>
  static void write(W& w, const Target& t) {
    if (!t.relative_to && t.name == t.column) {
      w.str_value(t.column);
      return;
    }
    const bool named = t.name != t.column;
    w.begin_map(1 + (t.relative_to ? 2 : 0) + (named ? 1 : 0));
    w.key("column");
    w.str_value(t.column);
    if (t.relative_to) {
      w.key("relative_to");
      w.str_value(*t.relative_to);
      w.key("relative");
      w.str_value(word_of(t.relative));
    }
    if (named) {
      w.key("name");
      w.str_value(t.name);
    }
    w.end_map();
  }
  // One target, with the checks the spec reader makes of a target list.
  template <class R>
  static Target read(R& r) {
    const std::string text = "[" + codec::json_text_of(r.read_buffered_value()) + "]";
    json::Reader jr(text);
    return std::move(Target::read_json(jr, codec::Path()).targets.front());
  }
};

// A span, or the word "reset".
struct SessionGapForm {
  using type = SessionGap;
  template <class W>
  static void write(W& w, const SessionGap& g) {
    switch (g.kind) {
      case SessionGap::Kind::Number: write_spec_number(w, g.number); return;
      case SessionGap::Kind::Duration: w.str_value(g.duration.text); return;
      case SessionGap::Kind::Reset: w.str_value("reset"); return;
    }
  }
  template <class R>
  static SessionGap read(R& r) {
    return read_as_spec_json(r, [](json::Reader& jr) {
      std::optional<SessionGap> gap = read_session_gap_json(jr, codec::Path());
      // Null is the optional field's business and never comes here.
      if (!gap) throw codec::ReadError(codec::msg_invalid_type(codec::Unexpected::null(), "a session gap"));
      return *gap;
    });
  }
};

struct OnClockResetForm {
  using type = OnClockReset;
  template <class W>
  static void write(W& w, OnClockReset v) {
    w.str_value(word_of(v));
  }
  template <class R>
  static OnClockReset read(R& r) {
    return read_as_spec_json(r, [](json::Reader& jr) { return read_on_clock_reset_json(jr, codec::Path()); });
  }
};

}  // namespace kestrune::spec::form

namespace kestrune::codec {

template <>
struct RecordTraits<spec::Spec> {
  using R = spec::Spec;
  static constexpr std::string_view name = "struct Spec";
  static constexpr auto fields = std::tuple{
      required_field<spec::form::Text>(&R::name, "name"),
      required_field<spec::form::ModelKindForm>(&R::model, "model"),
      default_field<form::Vec<spec::form::TargetForm>>(&R::targets, "targets"),
      required_field<spec::form::TextList>(&R::features, "features"),
      default_field<spec::form::Boolean>(&R::add_intercept, "add_intercept"),
      defaulted_optional_field<spec::form::Text>(&R::clock, "clock"),
      defaulted_optional_field<spec::form::ClockSpanList>(&R::halflife, "halflife"),
      defaulted_optional_field<spec::form::PlainNumber>(&R::lam, "lam"),
      defaulted_optional_field<spec::form::ClockSpan>(&R::max_dclock, "max_dclock"),
      default_field<spec::form::OnClockResetForm>(&R::on_clock_reset, "on_clock_reset"),
      defaulted_optional_field<spec::form::ClockSpan>(&R::min_backwards_jump, "min_backwards_jump"),
      defaulted_optional_field<spec::form::Text>(&R::session, "session"),
      defaulted_optional_field<spec::form::SessionGapForm>(&R::session_gap, "session_gap"),
      defaulted_optional_field<spec::form::Text>(&R::weight, "weight"),
      defaulted_optional_field<spec::form::NumberList>(&R::min_periods, "min_periods"),
      defaulted_optional_field<spec::form::SpecNumber>(&R::min_settled_frac, "min_settled_frac"),
      defaulted_optional_field<spec::form::SpecNumber>(&R::max_error_inflation, "max_error_inflation"),
      default_field<spec::form::Boolean>(&R::emit_error_inflation, "emit_error_inflation"),
      default_field<spec::form::Count32>(&R::coef_every, "coef_every"),
      default_field<spec::form::Boolean>(&R::emit_sigma, "emit_sigma"),
      default_field<spec::form::Boolean>(&R::emit_resid_z, "emit_resid_z"),
      default_field<spec::form::Boolean>(&R::emit_metrics, "emit_metrics"),
      defaulted_optional_field<spec::form::PlainNumber>(&R::conformal, "conformal"),
      defaulted_optional_field<spec::form::PlainNumber>(&R::conformal_rate, "conformal_rate"),
      defaulted_optional_field<spec::form::PlainNumberList>(&R::resid_quantiles, "resid_quantiles"),
      default_field<spec::form::Boolean>(&R::emit_autocorr, "emit_autocorr"),
      defaulted_optional_field<spec::form::Count64>(&R::resid_autocorr_lag, "resid_autocorr_lag"),
      default_field<spec::form::Boolean>(&R::emit_drift, "emit_drift"),
      defaulted_optional_field<spec::form::PlainNumber>(&R::drift_delta, "drift_delta"),
      defaulted_optional_field<spec::form::PlainNumber>(&R::drift_threshold, "drift_threshold"),
      defaulted_optional_field<spec::form::Text>(&R::drift_action, "drift_action"),
      default_field<spec::form::Boolean>(&R::emit_averaged, "emit_averaged"),
      defaulted_optional_field<spec::form::SpecNumber>(&R::average_eta, "average_eta"),
      default_field<spec::form::Boolean>(&R::emit_selected, "emit_selected"),
      defaulted_optional_field<spec::form::ClockSpan>(&R::label_delay, "label_delay"),
      defaulted_optional_field<spec::form::Text>(&R::group, "group"),
      defaulted_optional_field<spec::form::Text>(&R::group_close, "group_close")};
  // Optional fields may also be left off the end of the array form.
  static_assert(std::tuple_size_v<decltype(fields)> == spec::Spec::kKeyCount);
  // A spec names every key it knows: any other is refused, as in spec JSON.
  static constexpr UnknownKeys unknown_keys = UnknownKeys::refuse;
};

}  // namespace kestrune::codec
