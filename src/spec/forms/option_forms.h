#pragma once
// Value forms of the model options. Each form names the value it gives
// (`type`), reads it from a buffered JSON value (`read_buffered`) and writes
// it back as one compact JSON value (`write_json`). The plain ones are the
// codec's; the ones here carry the spec's own texts.
//
// The readers judge form only and throw codec::ReadError with the message
// alone: the `model` reader gives every option error its path.
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "codec/json_value.h"
#include "codec/record_forms.h"
#include "spec/forms/value_forms.h"

namespace kestrune::spec {
class SpecTextReader;  // spec_text_reader.h
}  // namespace kestrune::spec

namespace kestrune::spec::form {

namespace expecting {
inline constexpr std::string_view kStringOrMap = "string or map";
inline constexpr std::string_view kSingleKeyMap = "map with a single key";
inline constexpr std::string_view kNewtypeVariant = "newtype variant";
inline constexpr std::string_view kPairLength = "2 elements in sequence";
}  // namespace expecting

// Tree writers (record_writer.h) of the spec's number-or-text values.

// A spec number: finite as a float; +inf, -inf and NaN of either sign as the
// texts "inf", "-inf" and "nan" in every output, state files included.
template <class W>
void write_spec_number(W& w, double v) {
  if (std::isfinite(v)) {
    w.f64_value(v);
  } else if (std::isnan(v)) {
    w.str_value("nan");
  } else {
    w.str_value(v > 0 ? "inf" : "-inf");
  }
}

// A span: its number as a spec number, a duration as its text.
template <class W>
void write_clock_span(W& w, const spec::ClockSpan& v) {
  if (v.is_number()) {
    write_spec_number(w, v.number());
  } else {
    w.str_value(v.duration().text);
  }
}

// The forms any record has, under the names the options use.
using Boolean = codec::form::Bool;
using PlainNumber = codec::form::F64;  // any number; text ("inf" included) refused
using Count = codec::form::Usize;
using Count32 = codec::form::U32;
using Count64 = codec::form::U64;
using Text = codec::form::Str;

// The forms of the spec's own values read the spec text by hand
// (`read(SpecTextReader&)`, spec_readers.cpp): a list's element is named by
// its index there, and a value is judged before it is all read.

// A number, or a number word such as "inf".
struct SpecNumber {
  using type = double;
  static double read(SpecTextReader& r);
  static double read_buffered(const json::Value& v);
  static void write_json(std::string& out, double v);  // "inf"/"-inf"/"nan" as text
  template <class W>
  static void write(W& w, double v) {
    write_spec_number(w, v);
  }
};

using SpecNumberList = codec::form::List<SpecNumber>;
using PlainNumberList = codec::form::List<PlainNumber>;
using PlainNumberRows = codec::form::List<PlainNumberList>;  // rows may differ in length
using CountList = codec::form::List<Count>;
using TextList = codec::form::List<Text>;

// One [name, [column, ...]] pair.
struct FeatureSetPair {
  using type = spec::FeatureSet;
  static type read_buffered(const json::Value& v);
  static void write_json(std::string& out, const type& v);
  template <class W>
  static void write(W& w, const type& v) {
    w.begin_array(2);
    w.str_value(v.name);
    w.begin_array(v.columns.size());
    for (const std::string& c : v.columns) w.str_value(c);
    w.end_array();
    w.end_array();
  }
};
using FeatureSets = codec::form::List<FeatureSetPair>;

// One value of form `Item`, or a list of them, the shape given kept: a
// single value stands alone only when it was given alone (as write_json).
template <class Item, class List>
struct OneOrList {
  using type = List;
  template <class W>
  static void write(W& w, const type& v) {
    if (!v.is_list && v.items.size() == 1) {
      Item::write(w, v.items[0]);
      return;
    }
    w.begin_array(v.items.size());
    for (const auto& x : v.items) Item::write(w, x);
    w.end_array();
  }
};

// One SpecNumber, or a list of them.
struct NumberList : OneOrList<SpecNumber, spec::NumberList> {
  static type read(SpecTextReader& r);
  static type read_buffered(const json::Value& v);
  static void write_json(std::string& out, const type& v);
};

// A number of clock units, or a duration text.
struct ClockSpan {
  using type = spec::ClockSpan;
  static type read(SpecTextReader& r);
  static type read_buffered(const json::Value& v);
  static void write_json(std::string& out, const type& v);
  template <class W>
  static void write(W& w, const type& v) {
    write_clock_span(w, v);
  }
};

// One ClockSpan, or a list of them.
struct ClockSpanList : OneOrList<ClockSpan, spec::ClockSpanList> {
  static type read(SpecTextReader& r);
  static type read_buffered(const json::Value& v);
  static void write_json(std::string& out, const type& v);
};

// "auto", or a count of at least 1.
struct Shards {
  using type = spec::Shards;
  static type read_buffered(const json::Value& v);
  static void write_json(std::string& out, const type& v);
  template <class W>
  static void write(W& w, const type& v) {
    if (v.is_auto) {
      w.str_value("auto");
    } else {
      w.u64_value(v.count);
    }
  }
};

// "own_rows" / "pairwise", as a text or as a one-key table with a unit value.
struct TargetGaps {
  using type = spec::TargetGaps;
  static type read_buffered(const json::Value& v);
  static void write_json(std::string& out, type v);
  template <class W>
  static void write(W& w, type v) {
    w.str_value(word_of(v));
  }
};

// {"thin": MiB} or {"refuse": MiB}.
struct WindowBudget {
  using type = spec::WindowBudget;
  static type read_buffered(const json::Value& v);
  static void write_json(std::string& out, const type& v);
  template <class W>
  static void write(W& w, const type& v) {
    w.begin_map(1);
    w.key(word_of(v.mode));
    write_spec_number(w, v.mib);
    w.end_map();
  }
};

}  // namespace kestrune::spec::form
