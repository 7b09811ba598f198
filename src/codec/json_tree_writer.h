#pragma once
// JSON output of declared records, compact or pretty from one writer.
// Compact: no whitespace. Pretty: every member and element on a line of its
// own, indented by the unit per nesting level, ": " between key and value,
// an empty container as "{}" or "[]". A writer may start at a depth, so a
// record written inside an enclosing pretty document lines up with it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::codec {

enum class JsonLayout : std::uint8_t { compact, pretty };

class JsonTreeWriter {
 public:
  explicit JsonTreeWriter(std::string& out, JsonLayout layout = JsonLayout::compact, std::size_t depth = 0,
                          std::string_view unit = "  ")
      : out_(out), pretty_(layout == JsonLayout::pretty), depth_(depth), unit_(unit) {}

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
  void str_value(std::string_view v);
  // Counts are for the MessagePack writer; JSON closes by bracket.
  void begin_array(std::size_t n = 0);
  void end_array() { close(']'); }
  void begin_map(std::size_t n = 0);
  void key(std::string_view k);
  void end_map() { close('}'); }

  // The output, after the separator of the next value: for forms that write
  // a whole compact value text themselves.
  std::string& raw_value() {
    before_value();
    return out_;
  }
  std::size_t depth() const { return depth_; }

 private:
  void before_value();
  void open(char c);
  void close(char c);
  void line_break();

  std::string& out_;
  bool pretty_;
  std::size_t depth_;
  std::string_view unit_;
  std::vector<bool> filled_;  // per open container: whether it holds anything
  bool after_key_ = false;
};

}  // namespace kestrune::codec
