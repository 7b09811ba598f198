#include "codec/json_tree_writer.h"

#include <cmath>

#include "codec/json_writer.h"

namespace kestrune::codec {

void JsonTreeWriter::line_break() {
  out_.push_back('\n');
  for (std::size_t i = 0; i < depth_; ++i) out_.append(unit_);
}

void JsonTreeWriter::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (filled_.empty()) return;
  if (filled_.back()) out_.push_back(',');
  filled_.back() = true;
  if (pretty_) line_break();
}

void JsonTreeWriter::open(char c) {
  before_value();
  out_.push_back(c);
  filled_.push_back(false);
  ++depth_;
}

void JsonTreeWriter::close(char c) {
  --depth_;
  const bool filled = filled_.back();
  filled_.pop_back();
  if (pretty_ && filled) line_break();
  out_.push_back(c);
}

void JsonTreeWriter::null_value() { raw_value() += "null"; }
void JsonTreeWriter::bool_value(bool v) { raw_value() += v ? "true" : "false"; }
void JsonTreeWriter::u64_value(std::uint64_t v) { json::write_u64(raw_value(), v); }
void JsonTreeWriter::i64_value(std::int64_t v) { json::write_i64(raw_value(), v); }
void JsonTreeWriter::f64_value(double v) { json::write_f64(raw_value(), v); }

void JsonTreeWriter::tagged_f64_value(double v) {
  if (std::isfinite(v)) {
    json::write_f64(raw_value(), v);
  } else if (std::isnan(v)) {
    raw_value() += "\"nan\"";
  } else {
    raw_value() += v > 0 ? "\"inf\"" : "\"-inf\"";
  }
}

void JsonTreeWriter::str_value(std::string_view v) { json::write_string(raw_value(), v); }
void JsonTreeWriter::begin_array(std::size_t) { open('['); }
void JsonTreeWriter::begin_map(std::size_t) { open('{'); }

void JsonTreeWriter::key(std::string_view k) {
  before_value();
  json::write_string(out_, k);
  out_ += pretty_ ? ": " : ":";
  after_key_ = true;
}

}  // namespace kestrune::codec
