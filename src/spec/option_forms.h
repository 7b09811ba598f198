#pragma once
// Value forms of the model options. Each form names the value it gives
// (`type`), reads it from a buffered JSON value (`read_buffered`) and writes
// it back as one compact JSON value (`write_json`). The plain ones are the
// codec's; the ones here carry the spec's own texts.
//
// The readers judge form only and throw codec::ReadError with the message
// alone: the `model` reader gives every option error its path.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "codec/json_value.h"
#include "codec/record_forms.h"
#include "spec/value_forms.h"

namespace kestrune::spec::form {

namespace expecting {
inline constexpr std::string_view kStringOrMap = "string or map";
inline constexpr std::string_view kSingleKeyMap = "map with a single key";
inline constexpr std::string_view kNewtypeVariant = "newtype variant";
inline constexpr std::string_view kPairLength = "2 elements in sequence";
}  // namespace expecting

// The forms any record has, under the names the options use.
using Boolean = codec::form::Bool;
using PlainNumber = codec::form::F64;  // any number; text ("inf" included) refused
using Count = codec::form::Usize;
using Count32 = codec::form::U32;
using Count64 = codec::form::U64;
using Text = codec::form::Str;

// A number, or a number word such as "inf".
struct SpecNumber {
  using type = double;
  static double read_buffered(const json::Value& v);
  static void write_json(std::string& out, double v);  // "inf"/"-inf"/"nan" as text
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
};
using FeatureSets = codec::form::List<FeatureSetPair>;

// One SpecNumber, or a list of them; the shape given is kept.
struct NumberList {
  using type = spec::NumberList;
  static type read_buffered(const json::Value& v);
  static void write_json(std::string& out, const type& v);
};

// A number of clock units, or a duration text.
struct ClockSpan {
  using type = spec::ClockSpan;
  static type read_buffered(const json::Value& v);
  static void write_json(std::string& out, const type& v);
};

// One ClockSpan, or a list of them; the shape given is kept.
struct ClockSpanList {
  using type = spec::ClockSpanList;
  static type read_buffered(const json::Value& v);
  static void write_json(std::string& out, const type& v);
};

// "auto", or a count of at least 1.
struct Shards {
  using type = spec::Shards;
  static type read_buffered(const json::Value& v);
  static void write_json(std::string& out, const type& v);
};

// "own_rows" / "pairwise", as a text or as a one-key table with a unit value.
struct TargetGaps {
  using type = spec::TargetGaps;
  static type read_buffered(const json::Value& v);
  static void write_json(std::string& out, type v);
};

// {"thin": MiB} or {"refuse": MiB}.
struct WindowBudget {
  using type = spec::WindowBudget;
  static type read_buffered(const json::Value& v);
  static void write_json(std::string& out, const type& v);
};

}  // namespace kestrune::spec::form
