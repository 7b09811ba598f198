/*
 * Turns JSON string values into typed spec values and writes typed values back as compact JSON
 * text. The readers try fixed words and number words first, leave duration text for last, and
 * throw codec::ReadError when nothing fits. The writers append to a string owned by the caller and
 * are stacked: list writers call a scalar writer per element, and optional-entry writers put down
 * the key, then call a value writer or append null. Non-finite numbers travel as words in both
 * directions, because JSON has no literal for them.
 */
#include "spec/forms/value_forms.h"

#include <array>
#include <cmath>

#include "codec/read_error.h"

namespace kestrune::spec {
namespace {

// A word's position equals the value of its enumerator, since word_of indexes the array with the
// cast enum: reset_state = 1 picks the second word. Reordering the words or the enum alone would
// read and write the wrong choice.
constexpr std::array<std::string_view, 2> kOnClockResetWords{"error", "reset_state"};
// Kept in step with Relative in the same way: difference 0, ratio 1, log_ratio 2.
constexpr std::array<std::string_view, 3> kRelativeWords{"difference", "ratio", "log_ratio"};

void write_null(std::string& out) { out += "null"; }

// Every element of a list in the given element form, "," between them.
template <class T, class F>
void write_array(std::string& out, const std::vector<T>& items, F&& write_one) {
  out.push_back('[');
  bool first = true;
  for (const T& item : items) {
    // The comma goes before each element but the first, so an empty list gives [] and no comma is
    // left at the end.
    if (!first) out.push_back(',');
    first = false;
    write_one(out, item);
  }
  out.push_back(']');
}

}  // namespace

// --- decisions on a JSON string value ---------------------------------------

double spec_number_from_text(std::string_view text, std::string_view expected) {
  // Text that is no number word is refused with the caller's own expecting text, so one function
  // serves keys with different wording.
  if (auto v = is_number_word(text)) return *v;
  throw codec::ReadError(codec::msg_invalid_value(codec::Unexpected::str(text), expected));
}

ClockSpan clock_span_from_text(std::string_view text) {
  // Number words are settled before the duration reader sees the text, so a refusal carries the
  // duration reader's message and not one about numbers.
  if (auto v = is_number_word(text)) return ClockSpan{*v};
  auto read = read_duration_text(text);
  if (!read.ok()) throw codec::ReadError(std::move(read).error().message);
  return ClockSpan{std::move(read).value()};
}

SessionGap session_gap_from_text(std::string_view text) {
  SessionGap gap;
  // The match is exact. "Reset" is not taken here and goes on to the number and duration readers.
  if (text == "reset") {
    gap.kind = SessionGap::Kind::Reset;
    return gap;
  }
  if (auto v = is_number_word(text)) {
    gap.kind = SessionGap::Kind::Number;
    gap.number = *v;
    return gap;
  }
  auto read = read_duration_text(text);
  // The duration reader knows nothing of "reset", so its message is extended to name the word this
  // key also takes.
  if (!read.ok()) throw codec::ReadError(reset_word_error(read.error().message));
  gap.kind = SessionGap::Kind::Duration;
  gap.duration = std::move(read).value();
  return gap;
}

std::string reset_word_error(std::string_view duration_message) {
  std::string out(duration_message);
  out += ", or the word \"reset\"";
  return out;
}

OnClockReset on_clock_reset_from_word(std::string_view word) {
  // The comparisons use the same array that the error message lists, so the accepted and the
  // advertised words can't drift apart.
  if (word == kOnClockResetWords[0]) return OnClockReset::error;
  if (word == kOnClockResetWords[1]) return OnClockReset::reset_state;
  throw codec::ReadError(codec::msg_unknown_variant(word, kOnClockResetWords));
}

Relative relative_from_word(std::string_view word) {
  if (word == kRelativeWords[0]) return Relative::difference;
  if (word == kRelativeWords[1]) return Relative::ratio;
  if (word == kRelativeWords[2]) return Relative::log_ratio;
  throw codec::ReadError(codec::msg_unknown_variant(word, kRelativeWords));
}

// Holds for the declared enumerators only; the index is not range-checked, so a new enumerator
// needs its word in the array.
std::string_view word_of(OnClockReset v) { return kOnClockResetWords[static_cast<std::size_t>(v)]; }
std::string_view word_of(Relative v) { return kRelativeWords[static_cast<std::size_t>(v)]; }
std::string_view word_of(TargetGaps v) { return v == TargetGaps::own_rows ? "own_rows" : "pairwise"; }
std::string_view word_of(WindowBudget::Mode v) { return v == WindowBudget::Mode::thin ? "thin" : "refuse"; }

// --- value writers ----------------------------------------------------------

void write_spec_number_json(std::string& out, double v) {
  // NaN needs its own branch: isinf is false for it, so it would otherwise reach write_f64 as a
  // bare number.
  if (std::isnan(v)) {
    json::write_string(out, "nan");
  } else if (std::isinf(v)) {
    json::write_string(out, v > 0 ? "inf" : "-inf");
  } else {
    json::write_f64(out, v);
  }
}

void write_clock_span_json(std::string& out, const ClockSpan& v) {
  if (v.is_number()) {
    write_spec_number_json(out, v.number());
  } else {
    // Writes the text held in the Duration as it stands; nothing is formatted from a parsed
    // amount.
    json::write_string(out, v.duration().text);
  }
}

namespace {

// A single value stands alone only when it is one; a list of any length stays
// an array (and a malformed "single" of another size is written as an array
// rather than losing values).
template <class List, class WriteItem>
void write_one_or_list_json(std::string& out, const List& v, WriteItem write_item) {
  // With items = [5], is_list = false writes 5 and is_list = true writes [5], so the form survives
  // a round trip.
  if (!v.is_list && v.items.size() == 1) {
    write_item(out, v.items.front());
  } else {
    write_array(out, v.items, write_item);
  }
}

}  // namespace

void write_clock_span_or_list_json(std::string& out, const ClockSpanList& v) {
  write_one_or_list_json(out, v, write_clock_span_json);
}

void write_number_list_json(std::string& out, const NumberList& v) {
  write_one_or_list_json(out, v, write_spec_number_json);
}

void write_str_list_json(std::string& out, const std::vector<std::string>& v) {
  write_array(out, v, [](std::string& o, const std::string& s) { json::write_string(o, s); });
}

void write_one_entry_object_json(std::string& out, std::string_view key, double spec_number) {
  // close() ends the object, so it has to come after the value. Key "a" with infinity gives
  // {"a":"inf"}.
  json::ObjectWriter o(out);
  write_spec_number_json(o.key(key), spec_number);
  o.close();
}

void write_session_gap_json(std::string& out, const SessionGap& v) {
  // kind alone says which member counts; the others just hold their defaults. A new Kind without a
  // case here would append nothing and leave the entry without a value.
  switch (v.kind) {
    case SessionGap::Kind::Number: write_spec_number_json(out, v.number); break;
    case SessionGap::Kind::Duration: json::write_string(out, v.duration.text); break;
    case SessionGap::Kind::Reset: json::write_string(out, "reset"); break;
  }
}

// --- object-entry writers ---------------------------------------------------

namespace {

template <class T, class F>
void write_entry_opt(json::ObjectWriter& o, std::string_view key, const std::optional<T>& v, F&& write_one) {
  // The key is written before the value is looked at, so an absent option still appears, as
  // "key":null.
  std::string& out = o.key(key);
  if (v) {
    write_one(out, *v);
  } else {
    write_null(out);
  }
}

void write_bool(std::string& out, bool v) { out += v ? "true" : "false"; }

}  // namespace

void write_entry_bool_json(json::ObjectWriter& o, std::string_view key, bool v) { write_bool(o.key(key), v); }

void write_entry_u64_json(json::ObjectWriter& o, std::string_view key, std::uint64_t v) {
  json::write_u64(o.key(key), v);
}

void write_entry_opt_u64_json(json::ObjectWriter& o, std::string_view key, const std::optional<std::uint64_t>& v) {
  write_entry_opt(o, key, v, json::write_u64);
}

void write_entry_opt_f64_json(json::ObjectWriter& o, std::string_view key, const std::optional<double>& v) {
  // Plain write_f64, without the words for non-finite values; write_entry_opt_f64_tagged_json is
  // the variant that writes them.
  write_entry_opt(o, key, v, json::write_f64);
}

void write_entry_opt_f64_tagged_json(json::ObjectWriter& o, std::string_view key, const std::optional<double>& v) {
  write_entry_opt(o, key, v, write_spec_number_json);
}

void write_entry_opt_str_json(json::ObjectWriter& o, std::string_view key, const std::optional<std::string>& v) {
  write_entry_opt(o, key, v, [](std::string& out, const std::string& s) { json::write_string(out, s); });
}

void write_entry_opt_f64_list_json(json::ObjectWriter& o, std::string_view key,
                                   const std::optional<std::vector<double>>& v) {
  // An absent list and an empty one stay apart: the first gives null, the second [].
  write_entry_opt(o, key, v, [](std::string& out, const std::vector<double>& xs) {
    write_array(out, xs, json::write_f64);
  });
}

void write_entry_opt_clock_span_json(json::ObjectWriter& o, std::string_view key, const std::optional<ClockSpan>& v) {
  write_entry_opt(o, key, v, write_clock_span_json);
}

void write_entry_opt_clock_span_list_json(json::ObjectWriter& o, std::string_view key,
                                          const std::optional<ClockSpanList>& v) {
  // Three outcomes: null when absent, a bare value for a single span, an array for a list.
  write_entry_opt(o, key, v, write_clock_span_or_list_json);
}

void write_entry_opt_number_list_json(json::ObjectWriter& o, std::string_view key,
                                      const std::optional<NumberList>& v) {
  write_entry_opt(o, key, v, write_number_list_json);
}

}  // namespace kestrune::spec
