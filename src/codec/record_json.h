#pragma once
// Declared records over JSON: reading from buffered values (the table form's
// entries or the array form's elements) and writing entries into an open
// object. Refusals are thrown as ReadError with the message only; the entry
// reader gives them their path and position.
#include <cstddef>
#include <cstdint>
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

// How a reader words the length of a record's array form: the spec text
// says "elements" whatever the count, the state file "1 element".
enum class ElementWording : std::uint8_t { plural, counted };

inline std::string elements_text(std::size_t n, ElementWording w) {
  return fmt::format("{} element{}", n, n == 1 && w == ElementWording::counted ? "" : "s");
}

// Table form, one entry at a time. `entries.next_key()` gives the next key
// (null after the last) and `match` the field it names (nothing: the value
// is passed over by `entries.skip_value()`); `entries.read_value(f)` hands
// the entry's buffered value to `f`. A key is judged, and a repeated field
// refused, before its value is read.
template <class Rec, class Entries, class Match>
Rec read_record_entries_by(Entries& entries, Match&& match) {
  Rec rec = record_before_reading<Rec>();
  SeenFields<Rec> seen;
  while (const auto* key = entries.next_key()) {
    const std::optional<std::size_t> i = match(*key);
    if (!i) {
      entries.skip_value();
      continue;
    }
    seen.mark(*i);
    visit_field<Rec>(*i, [&](const auto& f) {
      entries.read_value([&](const json::Value& v) { record_detail::read_buffered_field(rec, f, v); });
    });
  }
  seen.require_all();
  run_after_read(rec);
  return rec;
}

// Array form, one element at a time: `items.size()` elements, the next one
// handed to `f` by `items.read_value(f)`; trailing fields that are not
// required may be left out, and elements past the last field are refused
// unread.
template <class Rec, class Items>
Rec read_record_items_by(Items& items, ElementWording w) {
  constexpr std::size_t n = field_count<Rec>;
  Rec rec = record_before_reading<Rec>();
  std::size_t i = 0;
  for_each_field<Rec>([&](const auto& f) {
    if (i < items.size()) {
      items.read_value([&](const json::Value& v) { record_detail::read_buffered_field(rec, f, v); });
    } else if (f.presence == Presence::required) {
      // The position of the first required field without an element.
      throw ReadError(msg_invalid_length(i, fmt::format("{} with {}", RecordTraits<Rec>::name, elements_text(n, w))));
    }
    ++i;
  });
  if (items.size() > n) throw ReadError(msg_invalid_length(items.size(), elements_text(n, w) + " in sequence"));
  run_after_read(rec);
  return rec;
}

// Entries and elements already buffered.
template <class Key>
class BufferedEntries {
 public:
  explicit BufferedEntries(const std::vector<std::pair<Key, json::Value>>& entries) : entries_(entries) {}
  const Key* next_key() { return next_ < entries_.size() ? &entries_[next_++].first : nullptr; }
  template <class F>
  void read_value(F&& f) const {
    f(entries_[next_ - 1].second);
  }
  void skip_value() const {}

 private:
  const std::vector<std::pair<Key, json::Value>>& entries_;
  std::size_t next_ = 0;
};

class BufferedItems {
 public:
  explicit BufferedItems(const std::vector<json::Value>& items) : items_(items) {}
  std::size_t size() const { return items_.size(); }
  template <class F>
  void read_value(F&& f) {
    f(items_[next_++]);
  }

 private:
  const std::vector<json::Value>& items_;
  std::size_t next_ = 0;
};

template <class Rec>
Rec read_record_entries(const std::vector<std::pair<std::string, json::Value>>& entries) {
  BufferedEntries<std::string> source(entries);
  return read_record_entries_by<Rec>(source, [](const std::string& key) { return match_key<Rec>(key); });
}

// The field a buffered map's key names: text or bytes by name (bytes shown
// by `shown`, with U+FFFD where they are not UTF-8), an unsigned integer
// stored in 8 or 64 bits by position; any other key names no field and is
// refused.
template <class Rec>
std::optional<std::size_t> match_buffered_key(const json::Value& key, std::string (*shown)(std::string_view) = utf8_lossy) {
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
    throw ReadError(msg_unknown_field(shown(key.s), field_keys<Rec>));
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
  BufferedEntries<json::Value> source(entries);
  return read_record_entries_by<Rec>(source, [](const json::Value& key) { return match_buffered_key<Rec>(key); });
}

// Array form from buffered elements.
template <class Rec>
Rec read_record_items(const std::vector<json::Value>& items) {
  BufferedItems source(items);
  return read_record_items_by<Rec>(source, ElementWording::plural);
}

// A MessagePack map or array read entry by entry, each value buffered as
// its field asks for it, with nil named as MessagePack names it. A key is a
// number, a text (checked as UTF-8) or bytes; any other is refused as no
// field identifier before anything after it is read.
class MsgpackEntries {
 public:
  // After the map's head: its `n` entries.
  MsgpackEntries(MsgpackReader& r, std::uint64_t n) : r_(r), left_(n) {}
  const json::Value* next_key() {
    if (left_ == 0) return nullptr;
    --left_;
    const Marker m = r_.take_marker();
    if (!(m.is_int() || m.is_float() || m.is_str() || m.is_bin())) r_.fail_invalid_type(m, "field identifier");
    r_.put_back(m);
    key_ = r_.read_buffered_value();
    return &key_;
  }
  template <class F>
  void read_value(F&& f) {
    const json::Value v = r_.read_buffered_value();
    try {
      f(v);
    } catch (ReadError& e) {
      name_nil_as_unit(e);
      throw;
    }
  }
  void skip_value() { r_.skip_value(); }

 private:
  MsgpackReader& r_;
  std::uint64_t left_;
  json::Value key_;
};

class MsgpackItems {
 public:
  // After the array's head and the elements before: the `n` elements left.
  MsgpackItems(MsgpackReader& r, std::uint64_t n) : r_(r), n_(n) {}
  std::uint64_t size() const { return n_; }
  template <class F>
  void read_value(F&& f) {
    const json::Value v = r_.read_buffered_value();
    try {
      f(v);
    } catch (ReadError& e) {
      name_nil_as_unit(e);
      throw;
    }
  }

 private:
  MsgpackReader& r_;
  std::uint64_t n_;
};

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
