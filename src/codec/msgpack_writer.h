#pragma once
// MessagePack output of the state files: written front to back, every header
// sized from counts known before it is written. Integers take their smallest
// form (a non-negative signed value the unsigned forms), every float is a
// float 64 with its bits as held, a string or array of 2^32 entries or more
// has no form and fails the write. A failure sticks: the caller hands back
// no bytes, whatever the writer put out after it. Running out of memory is no
// failure of the value: std::bad_alloc goes to the caller, which says what it
// was writing.
//
// Output goes to a string (every value appended as it is written), to a
// string through room kept past its end (IntoRoom), or to a sink that gives
// room a stretch at a time (ByteSink): a big output then goes where it is
// wanted as it is made (a file, room that grows without copying), and never
// grows by copying.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codec/result.h"

namespace kestrune::codec {

// The MessagePack form of a text or a map header known when compiled (a
// record's keys): its size, and its bytes put at `out` (returning their end).
constexpr std::size_t msgpack_str_size(std::string_view s) {
  return s.size() + (s.size() < 32 ? 1 : s.size() <= 0xFF ? 2 : s.size() <= 0xFFFF ? 3 : 5);
}
constexpr char* put_msgpack_str(char* out, std::string_view s) {
  const std::size_t n = s.size();
  if (n < 32) {
    *out++ = static_cast<char>(0xa0 | n);
  } else if (n <= 0xFF) {
    *out++ = static_cast<char>(0xd9);
    *out++ = static_cast<char>(n);
  } else if (n <= 0xFFFF) {
    *out++ = static_cast<char>(0xda);
    *out++ = static_cast<char>(n >> 8);
    *out++ = static_cast<char>(n & 0xFF);
  } else {
    *out++ = static_cast<char>(0xdb);
    for (int shift = 24; shift >= 0; shift -= 8) *out++ = static_cast<char>((n >> shift) & 0xFF);
  }
  for (const char c : s) *out++ = c;
  return out;
}
constexpr std::size_t msgpack_map_header_size(std::size_t n) { return n < 16 ? 1 : n <= 0xFFFF ? 3 : 5; }
constexpr char* put_msgpack_map_header(char* out, std::size_t n) {
  if (n < 16) {
    *out++ = static_cast<char>(0x80 | n);
  } else if (n <= 0xFFFF) {
    *out++ = static_cast<char>(0xde);
    *out++ = static_cast<char>(n >> 8);
    *out++ = static_cast<char>(n & 0xFF);
  } else {
    *out++ = static_cast<char>(0xdf);
    for (int shift = 24; shift >= 0; shift -= 8) *out++ = static_cast<char>((n >> shift) & 0xFF);
  }
  return out;
}

// The one failure of a state-file write: a value that has no form.
inline constexpr std::string_view kMsgpackWriteFailure =
    "invalid value write: error while writing multi-byte MessagePack value";

struct MsgpackSettings {
  // Records as maps keyed by field name; off: arrays of their field values.
  bool records_as_maps = true;
  // On, a tagged float that is not finite is written as its text; the state
  // files are written with it off.
  bool human_readable = false;
};

// Where a writer's bytes go as they are made, a room at a time: the sink
// gives a room, the writer fills it and hands it back for the next.
class ByteSink {
 public:
  // Takes `written`, the bytes put into the room it gave last (none at the
  // first call), and gives the room to write on next: right after them or
  // anywhere else. `more` says the writer needs room now; it is false at the
  // writer's finish(). No room when more is wanted fails the write: the sink
  // knows why.
  virtual std::span<char> take(std::string_view written, bool more) = 0;

 protected:
  ~ByteSink() = default;
};

// Writing to a string through room grown ahead past what is written: each
// value is stored straight into the room, and the string is cut to what was
// written by finish() (and at the writer's end). Until then the string holds
// the room too, so nothing else may append to it meanwhile.
struct IntoRoom {};

// The value writers of a few instructions each are inlined by force: the
// record walks are big units, where the compiler's growth limit would
// otherwise leave each value a call.
class MsgpackWriter {
 public:
  explicit MsgpackWriter(std::string& out, MsgpackSettings settings = {}) : str_(&out), settings_(settings) {}
  MsgpackWriter(std::string& out, IntoRoom, MsgpackSettings settings = {})
      : out_(Out::room), str_(&out), written_(out.size()), settings_(settings) {}
  explicit MsgpackWriter(ByteSink& sink, MsgpackSettings settings = {})
      : out_(Out::sink), sink_(&sink), settings_(settings) {
    sink_room(true);
  }
  MsgpackWriter(const MsgpackWriter&) = delete;
  MsgpackWriter& operator=(const MsgpackWriter&) = delete;
  // Whatever is still held is handed on here (and by finish()).
  ~MsgpackWriter() { finish(); }

  bool records_as_maps() const { return settings_.records_as_maps; }
  bool human_readable() const { return settings_.human_readable; }

  [[gnu::always_inline]] void null_value() { put1(0xc0); }
  [[gnu::always_inline]] void bool_value(bool v) { put1(v ? 0xc3 : 0xc2); }
  [[gnu::always_inline]] void u64_value(std::uint64_t v) {
    if (v < 0x80) {
      put1(static_cast<std::uint8_t>(v));
    } else {
      u64_wide(v);
    }
  }
  void i64_value(std::int64_t v);
  // A state float: float 64, bits unchanged (NaN keeps its sign and payload).
  [[gnu::always_inline]] void f64_value(double v) {
    std::uint64_t bits;
    std::memcpy(&bits, &v, 8);
    bits = __builtin_bswap64(bits);
    if (end_ - cur_ >= 9) [[likely]] {
      // Straight into the room: a copy from a buffer on the stack would
      // read back the marker and the bits as one word, which stalls.
      *cur_ = static_cast<char>(0xcb);
      std::memcpy(cur_ + 1, &bits, 8);
      cur_ += 9;
    } else {
      std::uint8_t b[9];
      b[0] = 0xcb;
      std::memcpy(b + 1, &bits, 8);
      put_slow(b, 9);
    }
  }
  // A float that keeps non-finite values as text where text is wanted.
  [[gnu::always_inline]] void tagged_f64_value(double v) {
    if (!settings_.human_readable || std::isfinite(v)) [[likely]] {
      f64_value(v);
    } else {
      non_finite_text(v);
    }
  }
  void str_value(std::string_view v) {
    if (v.size() < 32 && end_ - cur_ >= 32) [[likely]] {
      // Keys and short words: header and text straight into the room left.
      *cur_ = static_cast<char>(0xa0 | v.size());
      copy_short(cur_ + 1, v.data(), v.size());
      cur_ += v.size() + 1;
    } else if (v.size() < 32) {
      // One write for header and text.
      std::uint8_t b[32];
      b[0] = static_cast<std::uint8_t>(0xa0 | v.size());
      std::memcpy(b + 1, v.data(), v.size());
      put(b, v.size() + 1);
    } else {
      str_long(v);
    }
  }
  // A list of state floats: the array header and each value as f64_value
  // writes it, checking the room once per run of values rather than per value.
  void f64_array(std::span<const double> v) {
    begin_array(v.size());
    std::size_t i = 0;
    while (i < v.size()) {
      const std::size_t fit = std::min(v.size() - i, static_cast<std::size_t>(end_ - cur_) / 9);
      if (fit == 0) {
        f64_value(v[i++]);
        continue;
      }
      // Through a local cursor: a store through char* could change cur_
      // itself, so the member would be read again for every value.
      char* at = cur_;
      for (const std::size_t stop = i + fit; i < stop; ++i) {
        std::uint64_t bits;
        std::memcpy(&bits, &v[i], 8);
        bits = __builtin_bswap64(bits);
        *at = static_cast<char>(0xcb);
        std::memcpy(at + 1, &bits, 8);
        at += 9;
      }
      cur_ = at;
    }
  }
  // The same for floats a human-readable writer shows as text when not finite.
  void tagged_f64_array(std::span<const double> v) {
    if (!settings_.human_readable) {
      f64_array(v);
      return;
    }
    begin_array(v.size());
    for (const double x : v) tagged_f64_value(x);
  }
  [[gnu::always_inline]] void begin_array(std::size_t n) {
    if (n < 16) {
      put1(static_cast<std::uint8_t>(0x90 | n));
    } else {
      container_wide(n, 0xdc);
    }
  }
  void end_array() {}
  [[gnu::always_inline]] void begin_map(std::size_t n) {
    if (n < 16) {
      put1(static_cast<std::uint8_t>(0x80 | n));
    } else {
      container_wide(n, 0xde);
    }
  }
  void key(std::string_view k) { str_value(k); }
  // Bytes encoded when compiled (a key with its header, a record's map
  // header and first key): one copy of a size the compiler knows.
  template <std::size_t N>
  [[gnu::always_inline]] void encoded(const std::array<char, N>& b) {
    if (static_cast<std::size_t>(end_ - cur_) >= N) [[likely]] {
      std::memcpy(cur_, b.data(), N);
      cur_ += N;
    } else {
      put_slow(reinterpret_cast<const std::uint8_t*>(b.data()), N);
    }
  }
  void end_map() {}

  bool failed() const { return failed_; }
  // Marks the write failed (a value with no form).
  void fail() { failed_ = true; }
  // Cuts a string written into room to what was written, hands a sink what
  // its room holds; writing on afterwards is allowed.
  void finish();

 private:
  [[gnu::always_inline]] void put1(std::uint8_t b) {
    if (cur_ != end_) [[likely]] {
      *cur_++ = static_cast<char>(b);
    } else {
      put_slow(&b, 1);
    }
  }
  [[gnu::always_inline]] void put(const std::uint8_t* b, std::size_t n) {
    if (static_cast<std::size_t>(end_ - cur_) >= n) [[likely]] {
      std::memcpy(cur_, b, n);
      cur_ += n;
    } else {
      put_slow(b, n);
    }
  }
  void put_slow(const std::uint8_t* b, std::size_t n);
  void non_finite_text(double v);
  // A text shorter than 32 bytes in a few fixed-size moves (which may
  // overlap) rather than a call for a copy of any length: keys are most of
  // what a record writes besides its numbers.
  static void copy_short(char* dst, const char* src, std::size_t n) {
    if (n >= 16) {
      std::memcpy(dst, src, 16);
      std::memcpy(dst + n - 16, src + n - 16, 16);
    } else if (n >= 8) {
      std::memcpy(dst, src, 8);
      std::memcpy(dst + n - 8, src + n - 8, 8);
    } else if (n >= 4) {
      std::memcpy(dst, src, 4);
      std::memcpy(dst + n - 4, src + n - 4, 4);
    } else if (n > 0) {
      dst[0] = src[0];
      dst[n / 2] = src[n / 2];
      dst[n - 1] = src[n - 1];
    }
  }
  // A marker and the low `bytes` bytes of v, big-endian.
  void put_be(std::uint8_t marker, std::uint64_t v, int bytes);
  void u64_wide(std::uint64_t v);
  void str_long(std::string_view v);
  void container_wide(std::size_t n, std::uint8_t marker16);

  // Hands the sink what its room holds and takes the next room.
  void sink_room(bool more);

  // Writing to a string goes straight through (cur_ == end_ always); into a
  // string's room, cur_..end_ is the room past what is written; into a
  // sink's room, begin_..cur_ is written and cur_..end_ left.
  enum class Out : std::uint8_t { string, room, sink };
  Out out_ = Out::string;
  std::string* str_ = nullptr;
  ByteSink* sink_ = nullptr;
  // Into room: the string's length before the room, up to finish().
  std::size_t written_ = 0;
  char* begin_ = nullptr;
  char* cur_ = nullptr;
  char* end_ = nullptr;
  MsgpackSettings settings_;
  bool failed_ = false;
};

// Runs `write(MsgpackWriter&)` over a fresh buffer: the bytes, or the write
// failure and no bytes. A refused allocation leaves as std::bad_alloc, the
// bytes written so far freed.
template <class Write>
Result<std::string> msgpack_bytes(Write&& write, MsgpackSettings settings = {}) {
  std::string out;
  {
    MsgpackWriter w(out, settings);
    write(w);
    if (w.failed()) return Error::compute(std::string(kMsgpackWriteFailure));
  }
  return out;
}

}  // namespace kestrune::codec
