#pragma once
// The spec as a record: the one list of its 37 fields, read from the spec
// text (spec_text_reader.h), the state file and the JSON export, in declaration
// order, every one always written (an absent value as null);
// the model as one map tagged by "type" followed by the kind's options;
// each target bare or as a table.
#include <cstddef>
#include <cstdint>
#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "codec/msgpack_reader.h"
#include "codec/record_json.h"
#include "codec/record_writer.h"
#include "codec/record_extern.h"
#include "spec/model_kind.h"
#include "spec/forms/model_kind_msgpack.h"
#include "spec/forms/option_forms.h"
#include "spec/options.h"
#include "spec/spec.h"
#include "spec/forms/spec_text_reader.h"
#include "spec/target.h"
#include "spec/forms/value_forms.h"

namespace kestrune::spec::form {

// A failure in a value read from its buffered copy is placed where the
// source stands, right after that value: positions in the copy's own text
// mean nothing to whoever reads the source (and MessagePack has none).
template <class R, class Read>
auto placed_at_source(R& r, Read&& read) {
  try {
    return read();
  } catch (codec::ReadError& e) {
    if constexpr (requires { r.reader().fail(e); }) r.reader().fail(e);
    e.has_position = false;
    throw;
  }
}

// The spec's own values are read as the spec text reads them: the value is
// buffered from the source (its nesting counted there) and handed to the
// spec text's reader as text, so both give the same values and messages.
template <class Form, class R>
typename Form::type read_as_spec_text(R& r) {
  const std::string text = codec::json_text_of(r.read_buffered_value());
  SpecTextReader sr(text);
  return placed_at_source(r, [&] { return Form::read(sr); });
}

// Whether a marker is one of the unsigned integer forms.
inline bool unsigned_marker(const codec::Marker& m) {
  using codec::Mk;
  return m.byte_element || m.kind == Mk::FixPos || m.kind == Mk::U8 || m.kind == Mk::U16 || m.kind == Mk::U32 ||
         m.kind == Mk::U64;
}

// A word of `names` in the state file: its text or bytes, its index, or a
// map of one entry from either to nil. Returns the index.
inline std::size_t read_word_variant(codec::MsgpackReader& r, std::span<const std::string_view> names) {
  codec::Marker m = r.take_marker();
  const bool tagged = !m.byte_element && m.is_map();
  // The one-entry map names the variant; it takes no nesting level.
  if (tagged) {
    const std::uint64_t n = r.length_after(m);
    if (n != 1) throw codec::ReadError(codec::msgpack_error::array_length(n));
    m = r.take_marker();
  }
  std::size_t i = 0;
  if (!m.byte_element && (m.is_str() || m.is_bin())) {
    std::string_view word;
    std::string shown;
    if (m.is_str()) {
      word = r.take_text(r.length_after(m));
      shown = word;
    } else {
      const auto b = r.take_payload(r.length_after(m));
      word = {reinterpret_cast<const char*>(b.data()), b.size()};
      shown = codec::utf8_lossy(word);
    }
    while (i < names.size() && names[i] != word) ++i;
    if (i == names.size()) throw codec::ReadError(codec::msg_unknown_variant(shown, names));
  } else if (m.byte_element || m.is_int()) {
    const codec::MsgNumber n = r.number_after(m);
    if (!unsigned_marker(m)) {
      throw codec::ReadError(codec::msg_invalid_type(n.unexpected(), codec::expecting::kVariantIdentifier));
    }
    if (n.u >= names.size()) {
      throw codec::ReadError(
          codec::msg_invalid_value(n.unexpected(), "variant index 0 <= i < " + std::to_string(names.size())));
    }
    i = static_cast<std::size_t>(n.u);
  } else {
    r.fail_invalid_type(m, codec::expecting::kVariantIdentifier);
  }
  if (tagged && !r.take_nil()) r.fail_invalid_type_next(codec::expecting::kUnit);
  return i;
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
        m.options());
  }
  static ModelKind read(SpecTextReader& r);
  template <class R>
  static ModelKind read(R& r) {
    if constexpr (std::is_same_v<R, codec::MsgpackReader>) {
      // Keys by position or as bytes, and floats the JSON text cannot hold.
      return read_model_kind_msgpack(r);
    } else {
      return read_as_spec_text<ModelKindForm>(r);
    }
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
};

// The whole `targets` list: every element is read first, then the targets'
// rules run in list order (as the spec reader does), so a malformed late
// element is reported before an earlier target's rule.
struct TargetListForm {
  using type = std::vector<Target>;
  template <class W>
  static void write(W& w, const type& v) {
    w.begin_array(v.size());
    for (const Target& t : v) TargetForm::write(w, t);
    w.end_array();
  }
  static type read(SpecTextReader& r);
  template <class R>
  static type read(R& r) {
    if constexpr (std::is_same_v<R, codec::MsgpackReader>) {
      const std::string text = stored_targets_json(r);
      SpecTextReader sr(text);
      return read(sr);
    } else {
      return read_as_spec_text<TargetListForm>(r);
    }
  }

  // The first pass over the state file: every element checked for form and
  // set down as spec JSON (keys by name, `relative` by its word, nil left out).
  static std::string stored_targets_json(codec::MsgpackReader& r) {
    static constexpr std::string_view kKeys[] = {"column", "relative_to", "relative", "name"};
    static constexpr std::string_view kRelatives[] = {"difference", "ratio", "log_ratio"};
    auto c = r.open_seq(codec::expecting::kSequence);
    std::string out = "[";
    while (r.next_item(c)) {
      if (out.size() > 1) out.push_back(',');
      const codec::Marker m = r.take_marker();
      if (!m.byte_element && m.is_str()) {
        json::write_string(out, r.take_text(r.length_after(m)));
        continue;
      }
      if (m.byte_element || !m.is_map()) r.fail_invalid_type(m, spec::expecting::kTarget);
      const std::uint64_t n = r.length_after(m);
      r.enter();
      json::ObjectWriter o(out);
      std::array<bool, 4> seen{};
      for (std::uint64_t e = 0; e < n; ++e) {
        const codec::Marker km = r.take_marker();
        std::size_t k = 0;
        if (km.is_str() || km.is_bin()) {
          // A text key must be UTF-8 (no key is anything else); bytes are
          // matched as they are.
          std::string_view key;
          if (km.is_str()) {
            key = r.take_text(r.length_after(km));
          } else {
            const auto b = r.take_payload(r.length_after(km));
            key = {reinterpret_cast<const char*>(b.data()), b.size()};
          }
          while (k < 4 && kKeys[k] != key) ++k;
          if (k == 4) throw codec::ReadError(codec::msg_unknown_field(codec::utf8_lossy(key), kKeys));
        } else if (km.is_int() && unsigned_marker(km)) {
          const codec::MsgNumber idx = r.number_after(km);
          if (idx.u >= 4) throw codec::ReadError(codec::msg_invalid_value(idx.unexpected(), "field index 0 <= i < 4"));
          k = static_cast<std::size_t>(idx.u);
        } else {
          r.fail_invalid_type(km, "field identifier");
        }
        // Refused before its value is read.
        if (seen[k]) throw codec::ReadError(codec::msg_duplicate_field(kKeys[k]));
        seen[k] = true;
        if (k != 0 && r.take_nil()) continue;
        if (k == 2) {
          json::write_string(o.key(kKeys[k]), kRelatives[read_word_variant(r, kRelatives)]);
        } else {
          json::write_string(o.key(kKeys[k]), r.read_string());
        }
      }
      o.close();
      r.leave();
    }
    r.close(c);
    out.push_back(']');
    return out;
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
  static SessionGap read(SpecTextReader& r);
  template <class R>
  static SessionGap read(R& r) {
    if constexpr (std::is_same_v<R, codec::MsgpackReader>) {
      // Any number as it is held (not through text, which has no infinity).
      const json::Value v = r.read_buffered_value();
      if (v.is_number()) return SessionGap{SessionGap::Kind::Number, v.as_f64(), {}};
      if (v.kind == json::Value::Kind::String) return session_gap_from_text(v.s);
      throw codec::ReadError(codec::msg_invalid_type(v.unexpected(), spec::expecting::kSessionGap));
    }
    return read_as_spec_text<SessionGapForm>(r);
  }
};

struct OnClockResetForm {
  using type = OnClockReset;
  template <class W>
  static void write(W& w, OnClockReset v) {
    w.str_value(word_of(v));
  }
  static OnClockReset read(SpecTextReader& r);
  template <class R>
  static OnClockReset read(R& r) {
    static constexpr std::string_view kWords[] = {"error", "reset_state"};
    if constexpr (std::is_same_v<R, codec::MsgpackReader>) return static_cast<OnClockReset>(read_word_variant(r, kWords));
    return read_as_spec_text<OnClockResetForm>(r);
  }
};

// A count the spec text names "usize" and the state file "u64".
struct LagCount : Count64 {
  using Count64::read;
  static std::uint64_t read(SpecTextReader& r);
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
      default_field<spec::form::TargetListForm>(&R::targets, "targets"),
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
      defaulted_optional_field<spec::form::LagCount>(&R::resid_autocorr_lag, "resid_autocorr_lag"),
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

// Compiled once, in spec_record.cpp; the spec text too.
KESTRUNE_EXTERN_RECORD(kestrune::spec::Spec)
extern template kestrune::spec::Spec kestrune::codec::read_record<kestrune::spec::Spec, kestrune::spec::SpecTextReader>(
    kestrune::spec::SpecTextReader&);
