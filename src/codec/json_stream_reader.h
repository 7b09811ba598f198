#pragma once
// The JSON export as a source of the declared-record readers
// (record_reader.h): the same records, fields and value rules as the state
// file, over the pull reader of json_reader.h (at most 127 containers open
// at once, skipped and buffered values included; skipping is iterative).
//
// What JSON cannot say differs: keys are always text, variants are named
// (never numbered), and a tagged float's texts stand for the non-finite
// values a plain float cannot hold.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "codec/json_reader.h"
#include "codec/json_value.h"
#include "codec/read_error.h"
#include "codec/record_reader.h"
#include "codec/unicode.h"

namespace kestrune::codec {

struct JsonKey {
  bool is_index = false;
  std::uint64_t index = 0;
  std::string_view bytes;
};

class JsonStreamReader {
 public:
  explicit JsonStreamReader(std::string_view text) : r_(text) {}

  json::Reader& reader() { return r_; }

  // --- value rules ------------------------------------------------------------
  double read_f64() {
    if (!next_is_number()) r_.fail_invalid_type(expecting::kF64);
    return r_.parse_number().as_f64();
  }
  double read_tagged_f64() {
    const int c = r_.expect_value_start();
    if (c == '"') {
      const std::string t = r_.parse_string();
      if (t == "inf") return std::numeric_limits<double>::infinity();
      if (t == "-inf") return -std::numeric_limits<double>::infinity();
      if (t == "nan") return std::numeric_limits<double>::quiet_NaN();
      r_.fail(fmt::format("expected a number or \"inf\"/\"-inf\"/\"nan\", got {}", unicode::quoted(t)));
    }
    if (!next_is_number()) r_.fail_invalid_type("a number, or \"inf\" / \"-inf\" / \"nan\"");
    return r_.parse_number().as_f64();
  }
  std::uint64_t read_unsigned(std::uint64_t max, std::string_view expecting) {
    if (!next_is_number()) r_.fail_invalid_type(expecting);
    const json::Number n = r_.parse_number();
    switch (n.kind) {
      case json::Number::Kind::U64:
        if (n.u > max) r_.fail(msg_invalid_value(n.unexpected(), expecting));
        return n.u;
      case json::Number::Kind::I64:
        if (n.i < 0 || static_cast<std::uint64_t>(n.i) > max) r_.fail(msg_invalid_value(n.unexpected(), expecting));
        return static_cast<std::uint64_t>(n.i);
      case json::Number::Kind::F64: break;
    }
    r_.fail(msg_invalid_type(n.unexpected(), expecting));
  }
  std::int64_t read_i64(std::string_view expecting) {
    if (!next_is_number()) r_.fail_invalid_type(expecting);
    const json::Number n = r_.parse_number();
    switch (n.kind) {
      case json::Number::Kind::I64: return n.i;
      case json::Number::Kind::U64:
        if (n.u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
          r_.fail(msg_invalid_value(n.unexpected(), expecting));
        }
        return static_cast<std::int64_t>(n.u);
      case json::Number::Kind::F64: break;
    }
    r_.fail(msg_invalid_type(n.unexpected(), expecting));
  }
  bool read_bool() {
    const int c = r_.expect_value_start();
    if (c != 't' && c != 'f') r_.fail_invalid_type(expecting::kBoolean);
    return r_.parse_bool();
  }
  std::string read_string(std::string_view expecting = expecting::kString) {
    if (r_.expect_value_start() != '"') r_.fail_invalid_type(expecting);
    return r_.parse_string();
  }
  bool take_nil() { return r_.take_null(); }
  bool next_is_number() {
    const int c = r_.expect_value_start();
    return c == '-' || (c >= '0' && c <= '9');
  }
  json::Value read_buffered_value() { return r_.parse_value(); }
  void skip_value() { r_.skip_value(); }
  [[noreturn]] void fail_invalid_type_next(std::string_view expecting) { r_.fail_invalid_type(expecting); }

  // --- containers --------------------------------------------------------------
  struct Cursor {
    bool map = false;
    bool first = true;
    std::string key;  // the key just read
    bool is_map() const { return map; }
  };
  Cursor open_seq(std::string_view expecting) {
    if (r_.expect_value_start() != '[') r_.fail_invalid_type(expecting);
    r_.open_container();
    return {};
  }
  Cursor open_record(std::string_view expecting) {
    const int c = r_.expect_value_start();
    if (c != '[' && c != '{') r_.fail_invalid_type(expecting);
    r_.open_container();
    Cursor cur;
    cur.map = c == '{';
    return cur;
  }
  // Text gives no count ahead: lists grow as their elements come.
  std::uint64_t size_hint(const Cursor&) const { return 0; }
  bool next_item(Cursor& c) { return r_.next_element(c.first); }
  std::optional<JsonKey> next_key(Cursor& c) {
    if (!r_.next_key(c.first)) return std::nullopt;
    c.key = r_.parse_string();
    r_.expect_colon();
    return JsonKey{false, 0, c.key};
  }
  void close(Cursor& c) {
    if (c.map) {
      r_.end_object();
    } else {
      r_.end_array();
    }
  }
  // After `n` elements: more are refused with the count the array holds.
  void close_exact(Cursor& c, std::uint64_t n) {
    std::uint64_t held = n;
    while (r_.next_element(c.first)) {
      r_.skip_value();
      ++held;
    }
    if (held > n) {
      r_.fail(msg_invalid_length(held, fmt::format("{} element{} in sequence", n, n == 1 ? "" : "s")));
    }
    r_.end_array();
  }

  struct VariantHead {
    bool tagged = false;
    bool is_index = false;
    std::uint64_t index = 0;
    std::string name;
  };
  // A name, or a one-entry object from the name to the payload.
  VariantHead open_variant(std::string_view expecting) {
    const int c = r_.expect_value_start();
    VariantHead v;
    if (c == '"') {
      v.name = r_.parse_string();
      return v;
    }
    if (c != '{') r_.fail_invalid_type(expecting);
    r_.open_container();
    bool first = true;
    if (!r_.next_key(first)) r_.fail(msg_invalid_length(0, "1 element in map"));
    v.tagged = true;
    v.name = r_.parse_string();
    r_.expect_colon();
    return v;
  }
  void close_variant(const VariantHead& v) {
    if (!v.tagged) return;
    bool first = false;
    if (r_.next_key(first)) r_.fail(msg_invalid_length(2, "1 element in map"));
    r_.end_object();
  }

 private:
  json::Reader r_;
};

// The value of a declared record in JSON text (compact or pretty), or the
// reading failure with its line and column where the text gives one.
template <class Rec>
Result<Rec> record_from_json(std::string_view text) {
  try {
    JsonStreamReader r(text);
    try {
      Rec rec = read_record<Rec>(r);
      r.reader().expect_end();
      return rec;
    } catch (const ReadError& e) {
      // A record's own refusals (missing, unknown or repeated fields, short
      // arrays) are placed where the reader stands.
      if (!e.has_position) r.reader().fail(e);
      throw;
    }
  } catch (const ReadError& e) {
    return Error::compute(e.positioned_message());
  } catch (const std::bad_alloc&) {
    return Error::compute("memory allocation failed while reading");
  }
}

}  // namespace kestrune::codec
