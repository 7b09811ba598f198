#pragma once
// JSON output of declared records, compact or pretty from one writer.
// Compact: no whitespace. Pretty: every member and element on a line of its
// own, indented by the unit per nesting level, ": " between key and value,
// an empty container as "{}" or "[]". A writer may start at a depth, so a
// record written inside an enclosing pretty document lines up with it.
//
// Text is stored straight into room kept past the string's end (grown a
// window at a time, its pages mapped ahead of the writes), each value
// checking the room once, a run of floats once per stretch of values. The
// string holds the room only while a value is being written: it is cut to
// the text whenever a top-level value is complete (and before raw_value()
// hands it out), so the caller sees the text alone.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace kestrune::codec {

enum class JsonLayout : std::uint8_t { compact, pretty };

class JsonTreeWriter {
 public:
  explicit JsonTreeWriter(std::string& out, JsonLayout layout = JsonLayout::compact, std::size_t depth = 0,
                          std::string_view unit = "  ")
      : out_(out), pretty_(layout == JsonLayout::pretty), depth_(depth), unit_(unit) {}
  JsonTreeWriter(const JsonTreeWriter&) = delete;
  JsonTreeWriter& operator=(const JsonTreeWriter&) = delete;
  // A value left unfinished (a throw part-way) leaves its text so far.
  ~JsonTreeWriter() { settle(); }

  // Records are always objects keyed by field name.
  static constexpr bool records_as_maps() { return true; }

  void null_value();
  void bool_value(bool v);
  void u64_value(std::uint64_t v);
  void i64_value(std::int64_t v);
  // A plain float: null when not finite.
  void f64_value(double v);
  // A tagged float: "inf", "-inf" or "nan" (either sign) as strings.
  void tagged_f64_value(double v);
  // An array of plain or tagged floats, as begin_array and one value each
  // write them; the caller closes it with end_array().
  void f64_array(std::span<const double> v);
  void tagged_f64_array(std::span<const double> v);
  void str_value(std::string_view v);
  // Counts are for the MessagePack writer; JSON closes by bracket.
  void begin_array(std::size_t n = 0);
  void end_array() { close(']'); }
  void begin_map(std::size_t n = 0);
  void key(std::string_view k);
  // A key given as its JSON text, quoted and escaped (json::put_quoted).
  void quoted_key(std::string_view text);
  void end_map() { close('}'); }

  // The output, after the separator of the next value: for forms that write
  // a whole compact value text themselves.
  std::string& raw_value();
  std::size_t depth() const { return depth_; }

 private:
  void separate(std::size_t n);
  template <bool Tagged>
  void float_run(std::span<const double> v);
  void room(std::size_t n) {
    if (static_cast<std::size_t>(end_ - cur_) < n) grow(n);
  }
  void grow(std::size_t n);
  void line_break();
  void open(char c);
  void close(char c);
  void value_done() {
    if (open_ == 0) settle();
  }
  void settle();

  std::string& out_;
  // cur_..end_: room held in out_ past the text (none when both are null).
  char* cur_ = nullptr;
  char* end_ = nullptr;
  bool pretty_;
  // Whether the innermost open container holds anything yet.
  bool filled_ = false;
  bool after_key_ = false;
  std::size_t depth_;
  std::size_t open_ = 0;  // containers open in this writer
  std::string_view unit_;
};

}  // namespace kestrune::codec
