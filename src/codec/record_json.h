#pragma once
// Declared records over JSON: reading from buffered values (the table form's
// entries or the array form's elements) and writing entries into an open
// object. Refusals are thrown as ReadError with the message only; the entry
// reader gives them their path and position.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "codec/json_value.h"
#include "codec/json_writer.h"
#include "codec/msgpack_reader.h"
#include "codec/read_error.h"
#include "codec/record.h"

namespace kestrune::codec {

namespace record_detail {

template <class Field>
void read_buffered_field(typename Field::record& rec, const Field& f, const json::Value& v) {
  if constexpr (Field::is_optional) {
    if (v.is_null()) {
      (rec.*f.member).reset();
      return;
    }
  }
  rec.*f.member = Field::form::read_buffered(v);
}

}  // namespace record_detail

// Table form: entries in stored order (keys the caller handles taken out),
// each key matched to a field by `match`.
template <class Rec, class Entries, class Match>
Rec read_record_entries_by(const Entries& entries, Match&& match) {
  Rec rec = record_before_reading<Rec>();
  SeenFields<Rec> seen;
  for (const auto& [key, value] : entries) {
    const std::optional<std::size_t> i = match(key);
    if (!i) continue;
    seen.mark(*i);
    visit_field<Rec>(*i, [&](const auto& f) { record_detail::read_buffered_field(rec, f, value); });
  }
  seen.require_all();
  run_after_read(rec);
  return rec;
}

template <class Rec>
Rec read_record_entries(const std::vector<std::pair<std::string, json::Value>>& entries) {
  return read_record_entries_by<Rec>(entries, [](const std::string& key) { return match_key<Rec>(key); });
}

// The field a buffered map's key names: text or bytes by name (bytes shown
// with U+FFFD where they are not UTF-8), an unsigned integer stored in 8 or
// 64 bits by position; any other key names no field and is refused.
template <class Rec>
std::optional<std::size_t> match_buffered_key(const json::Value& key) {
  using K = json::Value::Kind;
  constexpr std::size_t n = field_count<Rec>;
  constexpr bool skip = unknown_keys_of<Rec> == UnknownKeys::skip;
  if (key.kind == K::String) return match_key<Rec>(key.s);
  if (key.kind == K::Bytes) {
    std::optional<std::size_t> found;
    std::size_t i = 0;
    for_each_field<Rec>([&](const auto& f) {
      if (!found && f.answers_to(key.s)) found = i;
      ++i;
    });
    if (found || skip) return found;
    throw ReadError(msg_unknown_field(utf8_lossy(key.s), field_keys<Rec>));
  }
  if (key.kind == K::U64 && (key.bits == 8 || key.bits == 64)) {
    if (key.u < n) return static_cast<std::size_t>(key.u);
    if (skip) return std::nullopt;
    throw ReadError(msg_invalid_value(key.unexpected(), fmt::format("field index 0 <= i < {}", n)));
  }
  throw ReadError(msg_invalid_type(key.unexpected(), "field identifier"));
}

template <class Rec>
Rec read_record_entries(const std::vector<std::pair<json::Value, json::Value>>& entries) {
  return read_record_entries_by<Rec>(entries, [](const json::Value& key) { return match_buffered_key<Rec>(key); });
}

// Array form: one element per field in declaration order; trailing fields
// that are not required may be left out.
template <class Rec>
Rec read_record_items(const std::vector<json::Value>& items) {
  constexpr std::size_t n = field_count<Rec>;
  Rec rec = record_before_reading<Rec>();
  std::size_t i = 0;
  for_each_field<Rec>([&](const auto& f) {
    if (i < items.size()) {
      record_detail::read_buffered_field(rec, f, items[i]);
    } else if (f.presence == Presence::required) {
      // The position of the first required field without an element.
      throw ReadError(msg_invalid_length(i, fmt::format("{} with {} elements", RecordTraits<Rec>::name, n)));
    }
    ++i;
  });
  if (items.size() > n) {
    throw ReadError(msg_invalid_length(items.size(), fmt::format("{} elements in sequence", n)));
  }
  run_after_read(rec);
  return rec;
}

// Appends one entry per field, in declaration order, to an open object.
template <class Rec>
void write_record_entries(json::ObjectWriter& o, const Rec& rec) {
  for_each_field<Rec>([&](const auto& f) {
    using F = std::remove_cvref_t<decltype(f)>;
    const auto& m = rec.*f.member;
    if (f.skipped_in(rec)) return;
    if constexpr (F::is_optional) {
      if (!m.has_value()) {
        o.key(f.key) += "null";
        return;
      }
      F::form::write_json(o.key(f.key), *m);
    } else {
      F::form::write_json(o.key(f.key), m);
    }
  });
}

}  // namespace kestrune::codec
