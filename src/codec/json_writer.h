#pragma once
// Compact JSON writing: no blanks, "," between entries, ":" after keys.
#include <cstdint>
#include <string>
#include <string_view>

namespace kestrune::json {

// "text" with \" \\ \b \t \n \f \r and \u00xx (lower-case) for other controls;
// everything else, non-ASCII included, copied as UTF-8.
void write_string(std::string& out, std::string_view text);
// Finite double: shortest round-trip digits; decimal exponent -5..15 in plain
// notation with ".0" on whole numbers, else d[.ddd]e±x (1e+16, 1.5e-7).
// Non-finite values are the caller's business (this writes null for them).
void write_f64(std::string& out, double v);
void write_u64(std::string& out, std::uint64_t v);
void write_i64(std::string& out, std::int64_t v);

// An object being written: keeps whether an entry was written yet.
class ObjectWriter {
 public:
  explicit ObjectWriter(std::string& out) : out_(out) { out_.push_back('{'); }
  // Writes "," unless first, then "key": and leaves the value to the caller.
  std::string& key(std::string_view k);
  void close() { out_.push_back('}'); }
  std::string& out() { return out_; }

 private:
  std::string& out_;
  bool first_ = true;
};

}  // namespace kestrune::json
