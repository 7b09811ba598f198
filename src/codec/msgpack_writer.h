#pragma once
// MessagePack output of the state files: one growable byte buffer written
// front to back, every header sized from counts known before it is written.
// Integers take their smallest form (a non-negative signed value the unsigned
// forms), every float is a float 64 with its bits as held, a string or array
// of 2^32 entries or more has no form and fails the write. The first failure
// sticks: later calls write nothing, and the caller hands back no bytes.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "codec/result.h"

namespace kestrune::codec {

// The one failure of a state-file write (a value that cannot be written, or
// a buffer that cannot grow).
inline constexpr std::string_view kMsgpackWriteFailure =
    "invalid value write: error while writing multi-byte MessagePack value";

struct MsgpackSettings {
  // Records as maps keyed by field name; off: arrays of their field values.
  bool records_as_maps = true;
  // On, a tagged float that is not finite is written as its text; the state
  // files are written with it off.
  bool human_readable = false;
};

class MsgpackWriter {
 public:
  explicit MsgpackWriter(std::string& out, MsgpackSettings settings = {}) : out_(out), settings_(settings) {}

  bool records_as_maps() const { return settings_.records_as_maps; }
  bool human_readable() const { return settings_.human_readable; }

  void null_value();
  void bool_value(bool v);
  void u64_value(std::uint64_t v);
  void i64_value(std::int64_t v);
  // A state float: float 64, bits unchanged (NaN keeps its sign and payload).
  void f64_value(double v);
  // A float that keeps non-finite values as text where text is wanted.
  void tagged_f64_value(double v);
  void str_value(std::string_view v);
  void begin_array(std::size_t n);
  void end_array() {}
  void begin_map(std::size_t n);
  void key(std::string_view k) { str_value(k); }
  void end_map() {}

  bool failed() const { return failed_; }
  // Marks the write failed (a value with no form).
  void fail() { failed_ = true; }

 private:
  void put(std::uint8_t b) { out_.push_back(static_cast<char>(b)); }
  void put_be(std::uint64_t v, int bytes);

  std::string& out_;
  MsgpackSettings settings_;
  bool failed_ = false;
};

// Runs `write(MsgpackWriter&)` over a fresh buffer: the bytes, or the write
// failure (an allocation refused part-way included) and no bytes.
template <class Write>
Result<std::string> msgpack_bytes(Write&& write, MsgpackSettings settings = {}) {
  std::string out;
  try {
    MsgpackWriter w(out, settings);
    write(w);
    if (w.failed()) return Error::compute(std::string(kMsgpackWriteFailure));
  } catch (const std::bad_alloc&) {
    return Error::compute(std::string(kMsgpackWriteFailure));
  }
  return out;
}

}  // namespace kestrune::codec
