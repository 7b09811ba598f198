#include "spec/forms/option_forms.h"

#include <cstddef>
#include <span>

#include <fmt/format.h>

#include "codec/json_writer.h"
#include "codec/msgpack_reader.h"
#include "codec/read_error.h"

namespace kestrune::spec::form {

namespace {

using json::Value;
using Kind = json::Value::Kind;
namespace cx = codec::expecting;
namespace sx = spec::expecting;

[[noreturn]] void invalid_type(const Value& v, std::string_view expected) {
  throw codec::ReadError(codec::msg_invalid_type(v.unexpected(), expected));
}
[[noreturn]] void invalid_value(const Value& v, std::string_view expected) {
  throw codec::ReadError(codec::msg_invalid_value(v.unexpected(), expected));
}

// The value naming a word: a bare text, or the one key of a table (whose
// value is then the word's). Anything else, and a table of more or fewer
// keys, is refused.
const Value& word_key(const Value& v) {
  if (v.kind == Kind::String) return v;
  if (v.kind != Kind::Object) invalid_type(v, expecting::kStringOrMap);
  if (v.entries.size() != 1) {
    throw codec::ReadError(codec::msg_invalid_value(codec::Unexpected::map(), expecting::kSingleKeyMap));
  }
  return v.entries.front().first;
}

// The position among `words` that a key names: text by its name, bytes by
// the same bytes, an unsigned integer stored in 8 or 64 bits by position
// (JSON keys are always text, so only the state file gives the others).
std::size_t word_index(const Value& key, std::span<const std::string_view> words) {
  if (key.kind == Kind::String || key.kind == Kind::Bytes) {
    for (std::size_t k = 0; k < words.size(); ++k) {
      if (words[k] == key.s) return k;
    }
    const std::string shown = key.kind == Kind::Bytes ? codec::utf8_lossy(key.s) : key.s;
    throw codec::ReadError(codec::msg_unknown_variant(shown, words));
  }
  if (key.kind == Kind::U64 && (key.bits == 8 || key.bits == 64)) {
    if (key.u < words.size()) return static_cast<std::size_t>(key.u);
    invalid_value(key, fmt::format("variant index 0 <= i < {}", words.size()));
  }
  invalid_type(key, cx::kVariantIdentifier);
}

}  // namespace

// --- spec numbers and lists -------------------------------------------------------

double SpecNumber::read_buffered(const Value& v) {
  if (v.is_number()) return v.as_f64();
  if (v.kind == Kind::String) return spec_number_from_text(v.s, sx::kSpecNumber);
  invalid_type(v, sx::kSpecNumber);
}
void SpecNumber::write_json(std::string& out, double v) { write_spec_number_json(out, v); }

// [name, [columns...]]: the name and the columns are read before the length
// is judged, so a bad column list wins over an extra element.
FeatureSetPair::type FeatureSetPair::read_buffered(const Value& v) {
  if (v.kind != Kind::Array) invalid_type(v, cx::kTuple2);
  const auto& items = v.items;
  if (items.empty()) throw codec::ReadError(codec::msg_invalid_length(0, cx::kTuple2));
  type out;
  out.name = Text::read_buffered(items[0]);
  if (items.size() < 2) throw codec::ReadError(codec::msg_invalid_length(1, cx::kTuple2));
  out.columns = TextList::read_buffered(items[1]);
  if (items.size() > 2) {
    throw codec::ReadError(codec::msg_invalid_length(items.size(), expecting::kPairLength));
  }
  return out;
}
void FeatureSetPair::write_json(std::string& out, const type& v) {
  out.push_back('[');
  Text::write_json(out, v.name);
  out.push_back(',');
  TextList::write_json(out, v.columns);
  out.push_back(']');
}

// --- forms shared with the spec's own keys ------------------------------------------

NumberList::type NumberList::read_buffered(const Value& v) {
  type out;
  if (v.is_number()) {
    out.items.push_back(v.as_f64());
  } else if (v.kind == Kind::String) {
    out.items.push_back(spec_number_from_text(v.s, sx::kNumberList));
  } else if (v.kind == Kind::Array) {
    out.is_list = true;
    out.items = SpecNumberList::read_buffered(v);
  } else {
    invalid_type(v, sx::kNumberList);
  }
  return out;
}
void NumberList::write_json(std::string& out, const type& v) { write_number_list_json(out, v); }

ClockSpan::type ClockSpan::read_buffered(const Value& v) {
  if (v.is_number()) return type{v.as_f64()};
  if (v.kind == Kind::String) return clock_span_from_text(v.s);
  invalid_type(v, sx::kClockSpan);
}
void ClockSpan::write_json(std::string& out, const type& v) { write_clock_span_json(out, v); }

ClockSpanList::type ClockSpanList::read_buffered(const Value& v) {
  type out;
  if (v.is_number() || v.kind == Kind::String) {
    out.items.push_back(ClockSpan::read_buffered(v));
  } else if (v.kind == Kind::Array) {
    out.is_list = true;
    out.items = codec::form::List<ClockSpan>::read_buffered(v);
  } else {
    invalid_type(v, sx::kClockSpanList);
  }
  return out;
}
void ClockSpanList::write_json(std::string& out, const type& v) { write_clock_span_or_list_json(out, v); }

// --- option-only forms ------------------------------------------------------------

Shards::type Shards::read_buffered(const Value& v) {
  switch (v.kind) {
    case Kind::String:
      if (v.s == "auto") return type{true, 0};
      invalid_value(v, sx::kShards);
    case Kind::U64:
      if (v.u == 0) invalid_value(v, sx::kShards);
      return type{false, v.u};
    case Kind::I64:
      if (v.i <= 0) invalid_value(v, sx::kShards);
      return type{false, static_cast<std::uint64_t>(v.i)};
    default:
      invalid_type(v, sx::kShards);
  }
}
void Shards::write_json(std::string& out, const type& v) {
  if (v.is_auto) {
    json::write_string(out, "auto");
  } else {
    json::write_u64(out, v.count);
  }
}

TargetGaps::type TargetGaps::read_buffered(const Value& v) {
  static constexpr std::string_view kWords[] = {"own_rows", "pairwise"};
  const type out = word_index(word_key(v), kWords) == 0 ? type::own_rows : type::pairwise;
  if (v.kind == Kind::Object) {
    // The word carries no value: null or an empty table only.
    const Value& unit = v.entries.front().second;
    const bool is_unit = unit.is_null() || (unit.kind == Kind::Object && unit.entries.empty());
    if (!is_unit) invalid_type(unit, cx::kUnit);
  }
  return out;
}
void TargetGaps::write_json(std::string& out, type v) { json::write_string(out, word_of(v)); }

WindowBudget::type WindowBudget::read_buffered(const Value& v) {
  static constexpr std::string_view kWords[] = {"thin", "refuse"};
  type out;
  out.mode = word_index(word_key(v), kWords) == 0 ? type::Mode::thin : type::Mode::refuse;
  if (v.kind == Kind::String) {
    throw codec::ReadError(
        codec::msg_invalid_type(codec::Unexpected::unit_variant(), expecting::kNewtypeVariant));
  }
  out.mib = SpecNumber::read_buffered(v.entries.front().second);
  return out;
}
void WindowBudget::write_json(std::string& out, const type& v) {
  write_one_entry_object_json(out, word_of(v.mode), v.mib);
}

}  // namespace kestrune::spec::form
