#pragma once
// Pull reader over UTF-8 JSON text. Failures throw codec::ReadError carrying
// the reader's position (path unset: the value readers fill it in).
//
// Syntax messages: "EOF while parsing a list", "EOF while parsing an object",
// "EOF while parsing a string", "EOF while parsing a value", "expected `:`",
// "expected `,` or `]`", "expected `,` or `}`", "expected ident",
// "expected value", "invalid escape", "invalid number", "number out of range",
// "invalid unicode code point", "control character (\u0000-\u001F) found while
// parsing a string", "key must be a string", "lone leading surrogate in hex
// escape", "trailing comma", "trailing characters", "unexpected end of hex
// escape", "recursion limit exceeded".
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "codec/json_value.h"
#include "codec/read_error.h"

namespace kestrune::json {

struct Number {
  enum class Kind : std::uint8_t { U64, I64, F64 };
  Kind kind = Kind::U64;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0.0;
  double as_f64() const;
  codec::Unexpected unexpected() const;
};

class Reader {
 public:
  // At most this many arrays and tables may be open at once.
  static constexpr int kMaxDepth = 127;

  explicit Reader(std::string_view text) : text_(text) {}
  // A reading of `text` that goes on from `pos` with `depth` containers open,
  // as the reader that stood there would: the same values, the same failures.
  Reader(std::string_view text, std::size_t pos, int depth) : text_(text), pos_(pos), depth_(depth) {}

  // --- bytes -------------------------------------------------------------
  // Skips blanks (space, tab, LF, CR) and returns the next byte, or -1 at end.
  int peek_nonblank();
  int peek() const { return pos_ < text_.size() ? static_cast<unsigned char>(text_[pos_]) : -1; }
  void bump() { ++pos_; }
  std::size_t offset() const { return pos_; }
  bool at_end() const { return pos_ >= text_.size(); }

  // Throws ReadError(message) at the current position.
  [[noreturn]] void fail(std::string message) const;
  [[noreturn]] void fail_ahead(std::string message) const;
  // Same, for an error found by a value reader (invalid type, missing field...).
  [[noreturn]] void fail(const codec::ReadError& base) const;

  // --- scalars (the current byte must begin the value) ---------------------
  std::string parse_string();         // at '"'
  Number parse_number();              // at '-' or a digit
  // At 'n'/'t'/'f': consumes the literal; "expected ident" when misspelt,
  // "EOF while parsing a value" when the text ends inside it.
  void parse_null();
  bool parse_bool();

  // Null test of optional readers: skips blanks; at 'n' consumes a valid
  // null and returns true; otherwise returns false without consuming.
  bool take_null();

  // A value is due here: skips blanks; end of text throws "EOF while parsing
  // a value"; a byte that begins no value throws "expected value".
  // Returns the first byte of the value without consuming it.
  int expect_value_start();

  // Describes the value that starts here, for an invalid-type message:
  // scalars are consumed (and may throw their own syntax errors); an array
  // or table is only peeked ("sequence" / "map"). Handles blanks, end of
  // text and bytes that begin no value as expect_value_start does.
  codec::Unexpected peek_unexpected();

  // Throws "invalid type: {found}, expected {expected}" for the value here.
  [[noreturn]] void fail_invalid_type(std::string_view expected);

  // --- nesting -------------------------------------------------------------
  // At '[' or '{': counts one more open container ("recursion limit
  // exceeded" past kMaxDepth) and consumes the bracket.
  void open_container();
  void close_container() { --depth_; }
  // Containers open here.
  int depth() const { return depth_; }

  // --- arrays (after open_container at '[') -------------------------------
  // Before each element: true when one follows, false at ']' (not consumed).
  // Errors: "expected `,` or `]`", "trailing comma", "EOF while parsing a
  // list", "EOF while parsing a value" right after a comma.
  bool next_element(bool& first);
  // After the last wanted element: consumes ']' and closes the container;
  // "trailing comma", "trailing characters", "EOF while parsing a list".
  void end_array();

  // --- tables (after open_container at '{') -------------------------------
  // Before each key: true when a key string follows (not consumed), false
  // at '}' (not consumed). Errors: "key must be a string", "expected `,` or
  // `}`", "trailing comma", "EOF while parsing an object", "EOF while
  // parsing a value" right after a comma.
  bool next_key(bool& first);
  // After a key: skips blanks and consumes ':' ("expected `:`", or "EOF
  // while parsing an object" at the end).
  void expect_colon();
  // Consumes '}' and closes the container; "trailing comma", "trailing
  // characters", "EOF while parsing an object".
  void end_object();

  // --- whole values ----------------------------------------------------------
  Value parse_value();  // buffered tree; as expect_value_start first
  void skip_value();
  // At '[' or '{': moves past the bracket that closes it, found by brackets
  // and strings alone; nothing else is checked (numbers, words, commas,
  // colons, which brackets pair up), so a reading of the same text must still
  // judge it. False, without moving, when no container starts here or the
  // text ends first.
  bool pass_container();

  // After the whole document: only blanks may follow ("trailing characters").
  void expect_end();

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
  int depth_ = 0;
};

}  // namespace kestrune::json
