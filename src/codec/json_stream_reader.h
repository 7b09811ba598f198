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
  // Goes on reading `text` from `pos` with `depth` containers open (see
  // json::Reader): a value there reads as the reader that stood there reads it.
  JsonStreamReader(std::string_view text, std::size_t pos, int depth) : r_(text, pos, depth) {}

  json::Reader& reader() { return r_; }

  // A refusal of the record readers (missing or duplicate field, length,
  // variant) is raised without a position; the text stands where it was found.
  ReadError positioned(ReadError e) const {
    if (e.has_position) return e;
    try {
      r_.fail(std::move(e));
    } catch (ReadError& at) {
      return at;
    }
  }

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
    constexpr std::string_view want = "a number, or \"inf\" / \"-inf\" / \"nan\"";
    if (c == '[' || c == '{') {
      // A container is opened (it counts against the nesting budget) and
      // its end looked for before it is refused.
      r_.open_container();
      try {
        if (c == '[') {
          r_.end_array();
        } else {
          r_.end_object();
        }
      } catch (const ReadError&) {
      }
      r_.fail(msg_invalid_type(c == '[' ? Unexpected::seq() : Unexpected::map(), want));
    }
    if (!next_is_number()) r_.fail_invalid_type(want);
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
  // Any 64-bit integer, signed or unsigned, as its 64 bits (a negative one
  // in two's complement); a float or anything else is refused.
  std::uint64_t read_bits64(std::string_view expecting) {
    if (!next_is_number()) r_.fail_invalid_type(expecting);
    const json::Number n = r_.parse_number();
    switch (n.kind) {
      case json::Number::Kind::U64: return n.u;
      case json::Number::Kind::I64: return static_cast<std::uint64_t>(n.i);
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
  // A unit variant's payload that is not null.
  [[noreturn]] void refuse_unit_payload() { r_.fail_invalid_type(expecting::kUnit); }

  // --- containers --------------------------------------------------------------
  struct Cursor {
    bool map = false;
    bool first = true;
    bool closed = false;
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
    return JsonKey{false, 0, c.key};
  }
  // The colon between a key and its value, looked for only once the key has
  // been judged (unknown, duplicate).
  void begin_value(Cursor&) { r_.expect_colon(); }
  void close(Cursor& c) {
    if (c.map) {
      r_.end_object();
    } else {
      r_.end_array();
    }
    c.closed = true;
  }
  // After the last wanted element the array must end: a further element is
  // "trailing characters" where it stands.
  void close_exact(Cursor& c, std::uint64_t) { close(c); }
  // A failure found without a place (a missing, duplicate or unknown field,
  // a short array, a conversion's refusal) is placed where the container's
  // read ends: its closing bracket is still checked, and that check's own
  // failure is dropped for the first one.
  void place_unplaced(Cursor& c, ReadError& e) {
    if (e.has_position) return;
    if (!c.closed) {
      try {
        close(c);
      } catch (const ReadError&) {
      }
    }
    try {
      r_.fail(e);
    } catch (ReadError& placed) {
      e = std::move(placed);
    }
  }
  [[noreturn]] void fail_here(std::string message) { r_.fail(std::move(message)); }

  struct VariantHead {
    bool tagged = false;
    bool is_index = false;
    std::uint64_t index = 0;
    std::string name;
  };
  // A name, or an object of exactly one entry from the name to the payload.
  // JSON has no other form of a variant: anything else is "expected value".
  VariantHead open_variant(std::string_view) {
    const int c = r_.expect_value_start();
    VariantHead v;
    if (c == '"') {
      v.name = r_.parse_string();
      return v;
    }
    if (c != '{') r_.fail_ahead("expected value");
    r_.open_container();
    const int k = r_.peek_nonblank();
    if (k < 0) r_.fail("EOF while parsing an object");
    if (k == '}') r_.fail_ahead("expected value");
    if (k != '"') r_.fail_ahead("key must be a string");
    v.tagged = true;
    v.name = r_.parse_string();
    return v;
  }
  // After the name has been matched: the colon before the payload.
  void begin_payload(const VariantHead& v) {
    if (v.tagged) r_.expect_colon();
  }
  void close_variant(const VariantHead& v) {
    if (!v.tagged) return;
    const int c = r_.peek_nonblank();
    if (c < 0) r_.fail("EOF while parsing an object");
    if (c != '}') r_.fail_ahead("expected value");
    r_.bump();
    r_.close_container();
  }

 private:
  json::Reader r_;
};

// A failure with the position the reader stood at when it was raised: the
// record rules (missing, duplicate, unknown names, short arrays) are refused
// away from the text reader, so they take its position here.
inline Error positioned_error(JsonStreamReader& r, const ReadError& e) {
  if (e.has_position) return Error::compute(e.positioned_message());
  try {
    r.reader().fail(e);
  } catch (const ReadError& at) {
    return Error::compute(at.positioned_message());
  }
}

// The value of `Form` in JSON text (the whole text), or the reading failure
// with its line and column.
// Throws std::bad_alloc when memory runs out, as the MessagePack entry
// points do.
template <class Form>
Result<typename Form::type> form_from_json(std::string_view text) {
  JsonStreamReader r(text);
  try {
    typename Form::type v = read_value<Form>(r);
    r.reader().expect_end();
    return v;
  } catch (const ReadError& e) {
    return positioned_error(r, e);
  }
}

// The value of a declared record in JSON text (compact or pretty), or the
// reading failure with its line and column.
template <class Rec>
Result<Rec> record_from_json(std::string_view text) {
  JsonStreamReader r(text);
  try {
    Rec rec = read_record<Rec>(r);
    r.reader().expect_end();
    return rec;
  } catch (const ReadError& e) {
    return Error::compute(r.positioned(e).positioned_message());
  }
}

}  // namespace kestrune::codec
