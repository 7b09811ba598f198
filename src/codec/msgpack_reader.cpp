/*
 * Decodes MessagePack from a byte span through one moving cursor. Each read takes a marker, which
 * decides what the value is, and then consumes the number, length or payload that the marker
 * announces; a value of the wrong shape ends in a ReadError. A marker may be put back into a slot
 * for the next read, so the paths that look at raw bytes step aside while the slot is full.
 * Opening a container spends one level of a depth budget and closing it gives the level back.
 * Values can also be skipped, taken raw or buffered as a json::Value tree.
 */
#include "codec/msgpack_reader.h"

#include <array>
#include <bit>
#include <cstring>
#include <iterator>
#include <limits>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>

#include "codec/unicode.h"

namespace kestrune::codec {

namespace {

constexpr std::string_view kFieldIdentifier = "field identifier";
constexpr std::string_view kTaggedExpecting = "a number, or \"inf\" / \"-inf\" / \"nan\"";

// Being noreturn, it lets a function that returns a value end on a refusal with no return after
// it.
[[noreturn]] void fail(std::string message) { throw ReadError(std::move(message)); }

// Marker::name() indexes this by the number of the kind, so the order must follow the enumerators
// of Mk. An entry out of place would put the wrong name in messages without any other sign.
constexpr const char* kNames[] = {
    "FixPos", "FixNeg", "FixMap", "FixArray", "FixStr", "Null",    "Reserved", "False",   "True",    "Bin8",
    "Bin16",  "Bin32",  "Ext8",   "Ext16",    "Ext32",  "F32",     "F64",      "U8",      "U16",     "U32",
    "U64",    "I8",     "I16",    "I32",      "I64",    "FixExt1", "FixExt2",  "FixExt4", "FixExt8", "FixExt16",
    "Str8",   "Str16",  "Str32",  "Array16",  "Array32", "Map16",  "Map32"};

}  // namespace

// ---- markers ---------------------------------------------------------------

namespace {

using msgpack_detail::kMarkers;

}  // namespace

Marker Marker::of(std::uint8_t b) { return kMarkers[b]; }

// ---- whole lists -------------------------------------------------------------

namespace {

// The floats of a run of float 64 elements, read where they stand: a list
// is made of them in one pass, its room taken once.
struct F64Items {
  using iterator_category = std::random_access_iterator_tag;
  using value_type = double;
  using difference_type = std::ptrdiff_t;
  using pointer = const double*;
  using reference = double;
  const std::uint8_t* at = nullptr;  // an element's marker
  // An element is 9 bytes: the marker, then eight bytes of big-endian double. The load starts one
  // past the marker and goes through an integer, so the element needs no alignment.
  double operator*() const { return std::bit_cast<double>(msgpack_detail::big_endian64(at + 1)); }
  // Returned by value, since the input holds no double in native form that a reference could point
  // to.
  double operator[](difference_type k) const { return *(*this + k); }
  F64Items& operator++() {
    at += 9;
    return *this;
  }
  F64Items operator++(int) {
    F64Items was = *this;
    at += 9;
    return was;
  }
  F64Items& operator--() {
    at -= 9;
    return *this;
  }
  F64Items operator--(int) {
    F64Items was = *this;
    at -= 9;
    return was;
  }
  F64Items& operator+=(difference_type k) {
    at += 9 * k;
    return *this;
  }
  F64Items& operator-=(difference_type k) {
    at -= 9 * k;
    return *this;
  }
  friend F64Items operator+(F64Items a, difference_type k) { return a += k; }
  friend F64Items operator+(difference_type k, F64Items a) { return a += k; }
  friend F64Items operator-(F64Items a, difference_type k) { return a -= k; }
  // Counts elements, not bytes: pointers 27 bytes apart are 3 elements apart. Both iterators must
  // stand on markers of the same run, or the division drops a remainder.
  friend difference_type operator-(F64Items a, F64Items b) { return (a.at - b.at) / 9; }
  friend bool operator==(F64Items a, F64Items b) { return a.at == b.at; }
  friend auto operator<=>(F64Items a, F64Items b) { return a.at <=> b.at; }
};

}  // namespace

// Takes a whole list in one step if every element is a float 64. On false neither the position nor
// `out` has changed, so the same list can still be read element by element. A budget of 1 is
// turned down because enter() would fail on it, and that refusal belongs to the ordinary read.
bool MsgpackReader::take_f64_list(std::vector<double>& out) {
  if (has_slot_ || budget_ <= 1 || pos_ >= in_.size()) return false;
  const std::size_t left = in_.size() - pos_;
  const std::uint8_t* const at = in_.data() + pos_;
  std::uint64_t n = 0;
  const std::size_t head = short_head(0x90, at, left, n);
  // Dividing the bytes left, rather than multiplying n by 9, keeps a huge announced count from
  // overflowing. With 27 bytes left and a head of 1, 26 / 9 gives 2, so a list of 3 is turned down
  // here.
  if (head == 0 || (left - head) / 9 < n) return false;
  const std::uint8_t* const items = at + head;
  // All markers are checked before `out` is touched; one integer or nil among the floats sends the
  // whole list back to the caller. An empty list passes and clears `out`.
  for (std::uint64_t k = 0; k < n; ++k)
    if (items[9 * k] != 0xcb) return false;
  out.assign(F64Items{items}, F64Items{items + 9 * n});
  pos_ += head + 9 * n;
  return true;
}

std::string Marker::name() const {
  const char* base = kNames[static_cast<std::size_t>(kind)];
  switch (kind) {
    case Mk::FixPos: return fmt::format("{}({})", base, fixed);
    // The fixed byte is read as two's complement, so 0xff prints as FixNeg(-1), not 255.
    case Mk::FixNeg: return fmt::format("{}({})", base, static_cast<std::int8_t>(fixed));
    case Mk::FixMap:
    case Mk::FixArray:
    case Mk::FixStr: return fmt::format("{}({})", base, fixed);
    default: return base;
  }
}

bool Marker::is_int() const {
  switch (kind) {
    case Mk::FixPos: case Mk::FixNeg: case Mk::U8: case Mk::U16: case Mk::U32: case Mk::U64:
    case Mk::I8: case Mk::I16: case Mk::I32: case Mk::I64: return true;
    default: return false;
  }
}

bool Marker::is_str() const {
  return kind == Mk::FixStr || kind == Mk::Str8 || kind == Mk::Str16 || kind == Mk::Str32;
}

bool Marker::is_ext() const {
  switch (kind) {
    case Mk::Ext8: case Mk::Ext16: case Mk::Ext32: case Mk::FixExt1: case Mk::FixExt2: case Mk::FixExt4:
    case Mk::FixExt8: case Mk::FixExt16: return true;
    default: return false;
  }
}

// ---- failures -----------------------------------------------------------------

namespace msgpack_error {
std::string marker_read(std::string_view cause) { return fmt::format("IO error while reading marker: {}", cause); }
std::string data_read(std::string_view cause) { return fmt::format("IO error while reading data: {}", cause); }
std::string wrong_marker(const Marker& m) { return fmt::format("wrong msgpack marker {}", m.name()); }
std::string array_length(std::uint64_t n) { return fmt::format("array had incorrect length, expected {}", n); }
std::string invalid_utf8(std::span<const std::uint8_t> bytes) {
  Utf8Fault f;
  // The result is not tested: the bytes must already be known to hold a fault, or the message
  // would describe an empty one.
  find_utf8_fault(bytes, f);
  if (f.error_len == 0) {
    return fmt::format("string found to be invalid utf8: incomplete utf-8 byte sequence from index {}", f.valid_up_to);
  }
  return fmt::format("string found to be invalid utf8: invalid utf-8 sequence of {} bytes from index {}", f.error_len,
                     f.valid_up_to);
}
}  // namespace msgpack_error

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  std::span<const std::uint8_t> rest(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  Utf8Fault f;
  // Each round copies the good text before the fault, adds one U+FFFD and goes on behind the
  // faulty bytes. For "ab", 0xff, "c" the fault is at 2 with length 1, so the result is "ab", the
  // replacement, then "c". Offsets count from the start of `rest`, not of `bytes`.
  while (find_utf8_fault(rest, f)) {
    out.append(reinterpret_cast<const char*>(rest.data()), f.valid_up_to);
    out += "\xEF\xBF\xBD";
    // An incomplete sequence at the end is one replacement for the rest.
    rest = f.error_len == 0 ? rest.subspan(rest.size()) : rest.subspan(f.valid_up_to + f.error_len);
  }
  out.append(reinterpret_cast<const char*>(rest.data()), rest.size());
  return out;
}

// Finds the first place where the bytes stop being UTF-8. On true, valid_up_to is where the bad
// sequence starts and error_len how many bytes it spans, with 0 meaning that the input ended
// inside a sequence so far correct. On false the fault may still have been written to, because
// valid_up_to is set at each non-ASCII lead byte before the rest is checked.
bool find_utf8_fault(std::span<const std::uint8_t> s, Utf8Fault& fault) {
  const std::size_t n = s.size();
  std::size_t i = 0;
  auto cont = [&](std::size_t k) { return (s[k] & 0xc0) == 0x80; };
  while (i < n) {
    const std::uint8_t b = s[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    std::size_t width = 0;
    if (b >= 0xc2 && b <= 0xdf) width = 2;
    else if (b >= 0xe0 && b <= 0xef) width = 3;
    else if (b >= 0xf0 && b <= 0xf4) width = 4;
    fault.valid_up_to = i;
    // No width means a byte that cannot start a sequence: a stray continuation byte, 0xc0, 0xc1,
    // or anything above 0xf4.
    if (width == 0) {
      fault.error_len = 1;
      return true;
    }
    // The second byte's range depends on the first (no overlongs, no
    // surrogates, nothing past U+10FFFF).
    if (i + 1 >= n) {
      fault.error_len = 0;
      return true;
    }
    const std::uint8_t b1 = s[i + 1];
    std::uint8_t lo = 0x80, hi = 0xbf;
    // For example ED A0 80 would decode to the surrogate U+D800; with hi at 0x9f the second byte
    // 0xa0 is refused and only the lead byte counts as faulty.
    if (b == 0xe0) lo = 0xa0;
    if (b == 0xed) hi = 0x9f;
    if (b == 0xf0) lo = 0x90;
    if (b == 0xf4) hi = 0x8f;
    if (b1 < lo || b1 > hi) {
      fault.error_len = 1;
      return true;
    }
    for (std::size_t k = 2; k < width; ++k) {
      // The end is tested before cont() reads the byte. Reaching it means that everything so far
      // fitted, which is why this counts as incomplete rather than invalid.
      if (i + k >= n) {
        fault.error_len = 0;
        return true;
      }
      if (!cont(i + k)) {
        // The k bytes before this one were a good start, so they form the fault and the byte at i
        // + k is looked at afresh by a caller that goes on. E2 82 41 gives length 2, and the 0x41
        // survives.
        fault.error_len = k;
        return true;
      }
    }
    i += width;
  }
  return false;
}

double MsgNumber::as_f64() const {
  switch (kind) {
    // Integers beyond 2^53 may round to a neighbouring double.
    case Kind::U64: return static_cast<double>(u);
    case Kind::I64: return static_cast<double>(i);
    case Kind::F64: return f;
  }
  return f;
}

Unexpected MsgNumber::unexpected() const {
  switch (kind) {
    case Kind::U64: return Unexpected::unsigned_int(u);
    case Kind::I64: return Unexpected::signed_int(i);
    case Kind::F64: return Unexpected::floating(f);
  }
  return Unexpected::floating(f);
}

// ---- cursor -----------------------------------------------------------------

void MsgpackReader::fail_marker_eof() { fail(msgpack_error::marker_read(msgpack_error::kFillBuffer)); }

void MsgpackReader::fail_array_length(std::uint64_t n) { fail(msgpack_error::array_length(n)); }

// A caller's fault, not the input's: no refusal of a file.
void MsgpackReader::fail_pass_over() { throw std::logic_error("a reader passed over bytes it had not been shown"); }

// Consumes a nil and answers true. Any other value is put back whole, so the next read sees its
// marker as if nothing had been taken.
bool MsgpackReader::take_nil_marked() {
  Marker m = take_marker();
  if (m.kind == Mk::Null && !m.byte_element) return true;
  // A byte of a payload is a bare number: never an optional value.
  if (m.byte_element) fail_invalid_type(m, "option");
  put_back(m);
  return false;
}

// The level is spent before the test, so a budget of B allows B - 1 open containers and the next
// one fails. Each enter() that succeeds needs a matching leave() once the container is done.
// skip_straight() and take_f64_list() repeat this limit in their own tests and must change with
// it.
void MsgpackReader::enter() {
  --budget_;
  if (budget_ == 0) fail(std::string(msgpack_error::kDepthLimit));
}

std::uint8_t MsgpackReader::take_byte_data() {
  if (pos_ >= in_.size()) fail(msgpack_error::data_read(msgpack_error::kFillBuffer));
  return in_[pos_++];
}

// Builds the number most significant byte first: 01 02 gives 258. `bytes` must be at most 8, or
// the first ones are shifted out. When too few are left, the cursor goes to the end of the input
// before the refusal.
std::uint64_t MsgpackReader::take_be(int bytes) {
  if (bytes_left() < static_cast<std::size_t>(bytes)) {
    pos_ = in_.size();
    fail(msgpack_error::data_read(msgpack_error::kFillBuffer));
  }
  std::uint64_t v = 0;
  for (int k = 0; k < bytes; ++k) v = (v << 8) | in_[pos_++];
  return v;
}

// Reads what follows a marker that has already been taken. The kind of the result follows the
// marker and not the value, so an I8 holding 5 comes back as I64; callers that accept only
// unsigned forms, or any form, rely on that difference.
MsgNumber MsgpackReader::number_after(const Marker& m) {
  MsgNumber n;
  auto unsigned_of = [&](std::uint64_t v) {
    n.kind = MsgNumber::Kind::U64;
    n.u = v;
  };
  auto signed_of = [&](std::int64_t v) {
    n.kind = MsgNumber::Kind::I64;
    n.i = v;
  };
  // Must come first: a byte of a payload carries its number in `fixed`, and nothing more may be
  // read from the input for it.
  if (m.byte_element) {
    unsigned_of(m.fixed);
    return n;
  }
  switch (m.kind) {
    case Mk::FixPos: unsigned_of(m.fixed); break;
    case Mk::FixNeg: signed_of(static_cast<std::int8_t>(m.fixed)); break;
    case Mk::U8: unsigned_of(take_be(1)); break;
    case Mk::U16: unsigned_of(take_be(2)); break;
    case Mk::U32: unsigned_of(take_be(4)); break;
    case Mk::U64: unsigned_of(take_be(8)); break;
    // The cast to the narrow signed type brings the sign back before widening. The byte 0xfe
    // arrives as 254 and becomes -2; without the cast it would stay 254. The wider signed forms
    // work the same way.
    case Mk::I8: signed_of(static_cast<std::int8_t>(take_be(1))); break;
    case Mk::I16: signed_of(static_cast<std::int16_t>(take_be(2))); break;
    case Mk::I32: signed_of(static_cast<std::int32_t>(take_be(4))); break;
    case Mk::I64: signed_of(static_cast<std::int64_t>(take_be(8))); break;
    case Mk::F32:
      n.kind = MsgNumber::Kind::F64;
      // Every float has an exact double, so widening loses nothing.
      n.f = static_cast<double>(std::bit_cast<float>(static_cast<std::uint32_t>(take_be(4))));
      break;
    case Mk::F64:
      n.kind = MsgNumber::Kind::F64;
      n.f = std::bit_cast<double>(take_be(8));
      break;
    default: fail(msgpack_error::wrong_marker(m));
  }
  return n;
}

// The unit depends on the marker: bytes for text, byte strings and extensions, elements for
// arrays, pairs for maps. A caller that counts values has to double a map's length, and an
// extension's length leaves out its type byte.
std::uint64_t MsgpackReader::length_after(const Marker& m) {
  switch (m.kind) {
    case Mk::FixMap: case Mk::FixArray: case Mk::FixStr: return m.fixed;
    case Mk::Str8: case Mk::Bin8: case Mk::Ext8: return take_be(1);
    case Mk::Str16: case Mk::Bin16: case Mk::Ext16: case Mk::Array16: case Mk::Map16: return take_be(2);
    case Mk::Str32: case Mk::Bin32: case Mk::Ext32: case Mk::Array32: case Mk::Map32: return take_be(4);
    case Mk::FixExt1: return 1;
    case Mk::FixExt2: return 2;
    case Mk::FixExt4: return 4;
    case Mk::FixExt8: return 8;
    case Mk::FixExt16: return 16;
    default: fail(msgpack_error::wrong_marker(m));
  }
}

// The span points into the input and copies nothing, so it is good only while the input is. The
// length is compared in 64 bits before it is narrowed, and a payload that runs past the end moves
// the cursor to the end before failing.
std::span<const std::uint8_t> MsgpackReader::take_payload(std::uint64_t n) {
  if (n > bytes_left()) {
    pos_ = in_.size();
    fail(msgpack_error::data_read(msgpack_error::kEof));
  }
  auto out = in_.subspan(pos_, static_cast<std::size_t>(n));
  pos_ += static_cast<std::size_t>(n);
  return out;
}

// The view points into the input like the payload's span; a caller that keeps the text has to copy
// it. The payload is consumed before the UTF-8 check, so the cursor is already past it when the
// check fails.
std::string_view MsgpackReader::take_text(std::uint64_t n) {
  auto bytes = take_payload(n);
  Utf8Fault f;
  if (find_utf8_fault(bytes, f)) fail(msgpack_error::invalid_utf8(bytes));
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Names a value for a refusal and consumes part of it while doing so. A number cut short, text
// that is not UTF-8 or a container beyond the depth limit therefore fails with its own message in
// place of the type message. The level entered for a container is not given back here, so this
// suits only a caller that is about to throw.
Unexpected MsgpackReader::describe(const Marker& m) {
  if (m.byte_element || m.is_int() || m.is_float()) return number_after(m).unexpected();
  if (m.is_str()) return Unexpected::str(take_text(length_after(m)));
  if (m.is_bin()) {
    take_payload(length_after(m));
    return Unexpected::other("byte array");
  }
  if (m.is_array()) {
    length_after(m);
    enter();
    return Unexpected::seq();
  }
  if (m.is_map()) {
    length_after(m);
    enter();
    return Unexpected::map();
  }
  if (m.is_ext()) {
    length_after(m);
    enter();
    return Unexpected::other("newtype struct");
  }
  switch (m.kind) {
    case Mk::Null: return Unexpected::other("unit value");
    case Mk::False: return Unexpected::boolean(false);
    case Mk::True: return Unexpected::boolean(true);
    default: fail(msgpack_error::wrong_marker(m));
  }
}

void MsgpackReader::fail_invalid_type(const Marker& m, std::string_view expecting) {
  fail(msg_invalid_type(describe(m), expecting));
}

// ---- value rules --------------------------------------------------------------

namespace {
bool is_scalar_refusal(const Marker& m) {
  // nil and booleans: the described refusals of the number and boolean rules.
  return !m.byte_element && (m.kind == Mk::Null || m.kind == Mk::False || m.kind == Mk::True);
}
}  // namespace

// Integers are accepted and converted. Refusals come in two forms: nil and booleans are described
// by type, while text, byte strings and containers are reported by marker name. The integer and
// boolean readers split their refusals along the same lines.
double MsgpackReader::read_f64_marked() {
  const Marker m = take_marker();
  if (m.byte_element || m.is_int() || m.is_float()) return number_after(m).as_f64();
  if (is_scalar_refusal(m)) fail_invalid_type(m, expecting::kF64);
  fail(msgpack_error::wrong_marker(m));
}

double MsgpackReader::read_tagged_f64_marked() {
  const Marker m = take_marker();
  if (m.byte_element || m.is_int() || m.is_float()) return number_after(m).as_f64();
  if (m.is_str()) {
    // The three spellings must match exactly, so "Infinity" or "NaN" is refused with the text
    // quoted. Values that are neither text nor numbers are all described by type here.
    const std::string_view t = take_text(length_after(m));
    if (t == "inf") return std::numeric_limits<double>::infinity();
    if (t == "-inf") return -std::numeric_limits<double>::infinity();
    if (t == "nan") return std::numeric_limits<double>::quiet_NaN();
    fail(fmt::format("expected a number or \"inf\"/\"-inf\"/\"nan\", got {}", unicode::quoted(t)));
  }
  fail_invalid_type(m, kTaggedExpecting);
}

std::uint64_t MsgpackReader::read_unsigned_marked(std::uint64_t max, std::string_view expecting) {
  const Marker m = take_marker();
  if (m.byte_element || m.is_int()) {
    const MsgNumber n = number_after(m);
    if (n.kind == MsgNumber::Kind::I64) {
      // The sign is tested before the cast, because -1 cast to unsigned is 2^64 - 1 and would pass
      // when max is that large. A signed form with a value in range is accepted: an I8 holding 5
      // reads as 5.
      if (n.i < 0 || static_cast<std::uint64_t>(n.i) > max) fail(msg_invalid_value(n.unexpected(), expecting));
      return static_cast<std::uint64_t>(n.i);
    }
    if (n.u > max) fail(msg_invalid_value(n.unexpected(), expecting));
    return n.u;
  }
  if (m.is_float() || is_scalar_refusal(m)) fail_invalid_type(m, expecting);
  fail(msgpack_error::wrong_marker(m));
}

std::int64_t MsgpackReader::read_i64(std::string_view expecting) {
  const Marker m = take_marker();
  if (m.byte_element || m.is_int()) {
    const MsgNumber n = number_after(m);
    if (n.kind == MsgNumber::Kind::I64) return n.i;
    // Only the unsigned form can be too large: 2^63 - 1 is the last value taken, and 2^63 is
    // refused instead of wrapping to a negative number.
    if (n.u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      fail(msg_invalid_value(n.unexpected(), expecting));
    }
    return static_cast<std::int64_t>(n.u);
  }
  if (m.is_float() || is_scalar_refusal(m)) fail_invalid_type(m, expecting);
  fail(msgpack_error::wrong_marker(m));
}

// Takes 64 bits whatever the sign, with no range check. A negative number gives its two's
// complement, so -1 and the unsigned 2^64 - 1 both read as all ones.
std::uint64_t MsgpackReader::read_bits64(std::string_view expecting) {
  const Marker m = take_marker();
  if (m.byte_element || m.is_int()) {
    const MsgNumber n = number_after(m);
    return n.kind == MsgNumber::Kind::I64 ? static_cast<std::uint64_t>(n.i) : n.u;
  }
  if (m.is_float() || is_scalar_refusal(m)) fail_invalid_type(m, expecting);
  fail(msgpack_error::wrong_marker(m));
}

bool MsgpackReader::read_bool() {
  const Marker m = take_marker();
  if (!m.byte_element && m.kind == Mk::False) return false;
  if (!m.byte_element && m.kind == Mk::True) return true;
  if (m.byte_element || m.is_int() || m.is_float() || m.kind == Mk::Null) fail_invalid_type(m, expecting::kBoolean);
  fail(msgpack_error::wrong_marker(m));
}

std::string MsgpackReader::read_string(std::string_view expecting) {
  const Marker m = take_marker();
  if (!m.byte_element && m.is_str()) return std::string(take_text(length_after(m)));
  if (!m.byte_element && m.is_bin()) {
    auto bytes = take_payload(length_after(m));
    Utf8Fault f;
    // A byte string passes for text if it is UTF-8. If not, the refusal is about the value, naming
    // a byte array, whereas faulty bytes in a text value get the UTF-8 message from take_text().
    if (find_utf8_fault(bytes, f)) fail(msg_invalid_value(Unexpected::other("byte array"), expecting));
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }
  fail_invalid_type(m, expecting);
}

// Opens a list in one of two forms. An array spends a level, which the caller must give back with
// leave() after `count` elements. A byte string spends none: its payload has been consumed in
// full, `bytes` views it in the input, and `count` is its number of bytes.
MsgRecordHead MsgpackReader::begin_seq_marked(std::string_view expecting) {
  const Marker m = take_marker();
  MsgRecordHead h;
  if (!m.byte_element && m.is_array()) {
    h.form = MsgRecordHead::Form::Array;
    h.count = length_after(m);
    enter();
    return h;
  }
  if (!m.byte_element && m.is_bin()) {
    h.form = MsgRecordHead::Form::Bytes;
    h.bytes = take_payload(length_after(m));
    h.count = h.bytes.size();
    return h;
  }
  fail_invalid_type(m, expecting);
}

MsgRecordHead MsgpackReader::begin_record_marked(std::string_view expecting) {
  const Marker m = take_marker();
  if (!m.byte_element && m.is_map()) {
    MsgRecordHead h;
    h.form = MsgRecordHead::Form::Map;
    h.count = length_after(m);
    enter();
    return h;
  }
  // Only a map is handled here. Anything else goes back into the slot so that the sequence rule
  // reads the same marker, and a value that is neither is refused there.
  put_back(m);
  return begin_seq(expecting);
}

MsgKey MsgpackReader::read_key_marked() {
  const Marker m = take_marker();
  MsgKey k;
  if (!m.byte_element && (m.is_str() || m.is_bin())) {
    auto bytes = take_payload(length_after(m));
    // The key is a view into the input and is not checked for UTF-8, for either marker. is_text
    // only records which marker it had.
    k.bytes = {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
    k.is_text = m.is_str();
    return k;
  }
  if (m.byte_element || m.is_int()) {
    const MsgNumber n = number_after(m);
    // Positions are unsigned: a signed form is refused whatever its value.
    const bool unsigned_form = m.byte_element || m.kind == Mk::FixPos || m.kind == Mk::U8 || m.kind == Mk::U16 ||
                               m.kind == Mk::U32 || m.kind == Mk::U64;
    // The number has been read already, so the refusal can show it: an I8 holding 2 is turned away
    // although 2 would be a usable position.
    if (!unsigned_form) fail(msg_invalid_type(n.unexpected(), kFieldIdentifier));
    k.is_index = true;
    k.index = n.u;
    return k;
  }
  fail_invalid_type(m, kFieldIdentifier);
}

namespace {
// A variant's name or index where a variant identifier is due.
void variant_id(MsgpackReader& r, const Marker& m, MsgpackReader::VariantHead& v, std::string_view expecting) {
  if (!m.byte_element && m.is_str()) {
    // take_text() refuses a name that is not UTF-8, while the byte string form below copies its
    // bytes unchecked.
    v.name = std::string(r.take_text(r.length_after(m)));
    return;
  }
  // A byte string holds the name's bytes.
  if (!m.byte_element && m.is_bin()) {
    const auto bytes = r.take_payload(r.length_after(m));
    v.name.assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return;
  }
  if (m.byte_element || m.is_int()) {
    const MsgNumber n = r.number_after(m);
    // An index is unsigned: a signed form is refused whatever its value.
    const bool unsigned_form = m.byte_element || m.kind == Mk::FixPos || m.kind == Mk::U8 || m.kind == Mk::U16 ||
                               m.kind == Mk::U32 || m.kind == Mk::U64;
    if (!unsigned_form || n.kind != MsgNumber::Kind::U64) fail(msg_invalid_type(n.unexpected(), expecting));
    v.is_index = true;
    v.index = n.u;
    return;
  }
  r.fail_invalid_type(m, expecting);
}
}  // namespace

// Reads the head of a variant and leaves the cursor right behind its name or index. With `tagged`
// set, the map's value is still unread and the caller must consume it; without it, the identifier
// was the whole value.
MsgpackReader::VariantHead MsgpackReader::open_variant(std::string_view expecting) {
  const Marker m = take_marker();
  VariantHead v;
  if (!m.byte_element && m.is_map()) {
    // The one-entry map around a variant takes no level of the budget; a
    // map of another size names its count.
    const std::uint64_t n = length_after(m);
    if (n != 1) fail(msgpack_error::array_length(n));
    v.tagged = true;
    variant_id(*this, take_marker(), v, expecting::kVariantIdentifier);
    return v;
  }
  // A byte of a payload is a plain number, never a variant.
  if (m.byte_element) fail_invalid_type(m, expecting);
  // Any other value is itself the variant's key: an index, or no key at all.
  variant_id(*this, m, v, expecting::kVariantIdentifier);
  return v;
}

// Takes the next marker and refuses it whatever its kind, nil included.
void MsgpackReader::refuse_unit_payload() { fail(msgpack_error::wrong_marker(take_marker())); }

namespace {

// The bytes a value's head takes after its marker byte, and what the head
// announces: nothing further, `n` payload bytes, or `n` (map: 2n) values.
enum class Follows : std::uint8_t { Nothing, Payload, Values, Pairs, Ext, Reserved };
struct HeadShape {
  Follows follows = Follows::Nothing;
  std::uint8_t width = 0;  // bytes of the big-endian length or of the number
  std::uint8_t fixed = 0;  // a length carried by the marker byte (fix forms, fixext)
};

// Built at compile time from kMarkers, so that skipping needs one lookup per byte in place of a
// switch over kinds.
constexpr auto kHeadShapes = [] {
  std::array<HeadShape, 256> out{};
  for (std::size_t b = 0; b < out.size(); ++b) {
    const Marker m = kMarkers[b];
    HeadShape& h = out[b];
    switch (m.kind) {
      case Mk::FixMap: h = {Follows::Pairs, 0, m.fixed}; break;
      case Mk::FixArray: h = {Follows::Values, 0, m.fixed}; break;
      case Mk::FixStr: h = {Follows::Payload, 0, m.fixed}; break;
      case Mk::Str8: case Mk::Bin8: h = {Follows::Payload, 1, 0}; break;
      case Mk::Str16: case Mk::Bin16: h = {Follows::Payload, 2, 0}; break;
      case Mk::Str32: case Mk::Bin32: h = {Follows::Payload, 4, 0}; break;
      case Mk::Array16: h = {Follows::Values, 2, 0}; break;
      case Mk::Array32: h = {Follows::Values, 4, 0}; break;
      case Mk::Map16: h = {Follows::Pairs, 2, 0}; break;
      case Mk::Map32: h = {Follows::Pairs, 4, 0}; break;
      case Mk::Ext8: h = {Follows::Ext, 1, 0}; break;
      case Mk::Ext16: h = {Follows::Ext, 2, 0}; break;
      case Mk::Ext32: h = {Follows::Ext, 4, 0}; break;
      case Mk::FixExt1: h = {Follows::Ext, 0, 1}; break;
      case Mk::FixExt2: h = {Follows::Ext, 0, 2}; break;
      case Mk::FixExt4: h = {Follows::Ext, 0, 4}; break;
      case Mk::FixExt8: h = {Follows::Ext, 0, 8}; break;
      case Mk::FixExt16: h = {Follows::Ext, 0, 16}; break;
      case Mk::U8: case Mk::I8: h = {Follows::Nothing, 1, 0}; break;
      case Mk::U16: case Mk::I16: h = {Follows::Nothing, 2, 0}; break;
      case Mk::U32: case Mk::I32: case Mk::F32: h = {Follows::Nothing, 4, 0}; break;
      case Mk::U64: case Mk::I64: case Mk::F64: h = {Follows::Nothing, 8, 0}; break;
      case Mk::Reserved: h = {Follows::Reserved, 0, 0}; break;
      // The small integers, nil and booleans keep the default shape: nothing follows, no extra
      // bytes.
      default: break;
    }
  }
  return out;
}();

// The bytes a whole value takes where its marker tells them all (numbers,
// nil, booleans, fix strings), 0 where a length or values follow.
constexpr auto kWholeValueBytes = [] {
  std::array<std::uint8_t, 256> out{};
  for (std::size_t b = 0; b < out.size(); ++b) {
    const HeadShape h = kHeadShapes[b];
    // A fix string of 3 bytes takes 4 with its marker, and a float 64 takes 9. A whole value is at
    // least 1 byte long, so 0 is free to mean that the head must be looked at.
    if (kMarkers[b].kind == Mk::FixStr) out[b] = static_cast<std::uint8_t>(1 + h.fixed);
    else if (h.follows == Follows::Nothing) out[b] = static_cast<std::uint8_t>(1 + h.width);
  }
  return out;
}();

// The skip that names the fault where there is one.
void skip_marker_by_marker(MsgpackReader& r) {
  // For [[1], 2] this goes to {2}, then {2, 1}. The 1 empties the inner list, which is popped and
  // counts as one item of the outer, leaving {1}; the 2 then empties that and the walk ends.
  std::vector<std::uint64_t> open;  // items left in each open container
  for (;;) {
    const Marker m = r.take_marker();
    if (m.is_array() || m.is_map()) {
      std::uint64_t n = r.length_after(m);
      // Keys and values are counted separately. A map announces at most 2^32 - 1 pairs, so
      // doubling cannot overflow 64 bits.
      if (m.is_map()) n *= 2;
      r.enter();
      if (n > 0) {
        open.push_back(n);
        continue;
      }
      // An empty container still has to pass the depth limit in enter(). It is then complete, and
      // goes on to be counted in the container around it.
      r.leave();
    } else if (m.is_str() || m.is_bin()) {
      r.take_payload(r.length_after(m));
    } else if (m.is_ext()) {
      const std::uint64_t n = r.length_after(m);
      r.enter();
      r.take_payload(n + 1);  // the type byte, then the data
      r.leave();
    } else if (m.is_int() || m.is_float()) {
      r.number_after(m);
    } else if (m.kind == Mk::Reserved) {
      fail(msgpack_error::wrong_marker(m));
    }
    // One value is done: close every container it completes.
    while (!open.empty()) {
      if (--open.back() > 0) break;
      open.pop_back();
      r.leave();
    }
    if (open.empty()) return;
  }
}

}  // namespace

// A well-formed value is skipped straight over its bytes; at the first sign
// of a fault the position is left as it was and the value is walked again
// marker by marker, which fails with its message there.
void MsgpackReader::skip_value() {
  std::size_t stop = 0;
  // With the slot full, the marker has already been taken and pos_ stands behind it, so a walk
  // over raw bytes would mistake the value's content for its start. That case goes to the slower
  // walk, which begins with take_marker().
  if (!has_slot_ && skip_straight(stop)) return;
  skip_marker_by_marker(*this);
}

// Reports a fault by its answer and lets no ReadError out. After false the cursor is not rewound:
// it stays where the walk gave up, inside the value or at the end of the input.
bool MsgpackReader::try_skip_value() {
  if (has_slot_) {
    try {
      skip_value();
      return true;
    } catch (const ReadError&) {
      return false;
    }
  }
  std::size_t stop = pos_;
  if (skip_straight(stop)) return true;
  pos_ = std::min(stop, in_.size());
  return false;
}

// Walks one value with local counters only. pos_ is written on success alone and budget_ not at
// all, so after false the reader can start over from the same state; `stop` then tells how far the
// walk came.
bool MsgpackReader::skip_straight(std::size_t& stop) {
  const std::uint8_t* const data = in_.data();
  const std::size_t size = in_.size();
  std::size_t at = pos_;
  // Values left in the innermost open container, kept apart from those of
  // the containers around it so that counting one down waits on no store.
  std::uint64_t left = 0;
  // Left uninitialised because a slot is read only after it was written: opening a container at
  // depth d saves the count of the one around it in outer[d - 1], and closing it takes the count
  // back from there.
  std::array<std::uint64_t, kDepthBudget> outer;
  std::size_t depth = 0;
  for (;;) {
    if (at >= size) break;
    const std::uint8_t b = data[at];
    if (b == 0xcb && left > 1) {
      // A run of floats short of its container's last value (which may
      // close it) is counted on a stride of 9, so that no load waits on
      // the one before.
      const std::uint64_t most = std::min<std::uint64_t>(left - 1, (size - at) / 9);
      // `most` keeps back the last value and any float cut short by the end of the input. In a
      // list of 100 floats, 99 are counted here and the last one goes through the general path,
      // which closes the list.
      std::uint64_t k = 0;
      while (k < most && data[at + 9 * k] == 0xcb) ++k;
      if (k > 0) {
        at += 9 * k;
        left -= k;
        continue;
      }
    }
    if (const std::size_t whole = kWholeValueBytes[b]; whole != 0) {
      // Compared as bytes left rather than as a sum, so the test cannot overflow; `at` never
      // exceeds `size` at this point.
      if (size - at < whole) break;
      at += whole;
    } else {
      const HeadShape h = kHeadShapes[b];
      ++at;
      std::uint64_t n = h.fixed;
      if (h.width != 0) {
        if (size - at < h.width) break;
        n = 0;
        for (int k = 0; k < h.width; ++k) n = (n << 8) | data[at + static_cast<std::size_t>(k)];
        at += h.width;
      }
      if (h.follows == Follows::Reserved) break;
      // The tests in the condition below go in order: the payload must fit before n is subtracted
      // from the bytes left, or the unsigned difference would wrap and hide the lack of a type
      // byte.
      if (h.follows == Follows::Ext) {
        // Entered and left at once: a level must be there to spend.
        if (static_cast<std::size_t>(budget_) <= depth + 1 || size - at < n || size - at - n < 1) break;
        at += static_cast<std::size_t>(n) + 1;
      } else if (h.follows == Follows::Payload) {
        if (size - at < n) break;
        at += static_cast<std::size_t>(n);
      } else if (h.follows == Follows::Values || h.follows == Follows::Pairs) {
        // This is the limit of enter() with the levels opened here counted in. With budget_ at 3,
        // two containers may be open and the third stops the walk, just as 3, 2, 1, 0 fails on the
        // third enter(). The second test keeps `outer` within bounds.
        if (static_cast<std::size_t>(budget_) <= depth + 1 || depth + 1 >= outer.size()) break;
        if (h.follows == Follows::Pairs) n *= 2;
        // An empty container is already complete, so it is not pushed but falls through to be
        // counted in the one around it.
        if (n > 0) {
          if (depth > 0) outer[depth - 1] = left;
          ++depth;
          left = n;
          continue;
        }
      }
    }
    // One value is done: close every container it completes.
    while (depth > 0 && --left == 0) {
      // Taking back the outer count lets the loop go on and count the closed container as one
      // value there, so a single byte can close several levels at once.
      if (--depth > 0) left = outer[depth - 1];
    }
    if (depth == 0) {
      pos_ = at;
      return true;
    }
  }
  stop = at;
  return false;
}


std::span<const std::uint8_t> MsgpackReader::take_raw_value() {
  std::size_t start = pos_;
  if (has_slot_) start = pos_ - 1;  // the slot's marker is one byte of the input
  skip_value();
  // The span covers the value's own marker and everything nested in it, as a view into the input.
  // skip_value() has checked the structure but not whether text is UTF-8.
  return in_.subspan(start, pos_ - start);
}

// Builds the tree by calling itself for each element, key and entry. enter() bounds the nesting
// and thereby the recursion, and leave() gives the level back once a container is complete. Text
// is checked for UTF-8 on the way; extensions and reserved markers are refused at the end.
json::Value MsgpackReader::read_buffered_value() {
  using json::Value;
  const Marker m = take_marker();
  Value v;
  if (m.byte_element || m.is_int() || m.is_float()) {
    const MsgNumber n = number_after(m);
    switch (n.kind) {
      case MsgNumber::Kind::U64:
        v.kind = Value::Kind::U64;
        v.u = n.u;
        // The width of the marker, which some readers look at.
        v.bits = m.kind == Mk::U16 ? 16 : m.kind == Mk::U32 ? 32 : m.kind == Mk::U64 ? 64 : 8;
        break;
      case MsgNumber::Kind::I64: v.kind = Value::Kind::I64; v.i = n.i; break;
      case MsgNumber::Kind::F64: v.kind = Value::Kind::F64; v.f = n.f; break;
    }
    return v;
  }
  if (m.is_str()) {
    v.kind = Value::Kind::String;
    v.s = std::string(take_text(length_after(m)));
    return v;
  }
  if (m.is_bin()) {
    // A byte string stays one: only the text rule takes it (as UTF-8).
    const auto bytes = take_payload(length_after(m));
    v.kind = Value::Kind::Bytes;
    v.s.assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return v;
  }
  if (m.is_array() || m.is_map()) {
    const std::uint64_t n = length_after(m);
    enter();
    // Every element takes at least one byte: no more room than bytes left.
    const std::size_t room = static_cast<std::size_t>(std::min<std::uint64_t>(n, bytes_left()));
    if (m.is_array()) {
      v.kind = Value::Kind::Array;
      // The announced count is not trusted for memory. An array claiming 4 billion elements with
      // 10 bytes left reserves at most 10, and no reservation goes beyond about 1 MiB; a longer
      // list that is really there grows as it is read.
      v.items.reserve(std::min<std::size_t>(room, (std::size_t{1} << 20) / sizeof(Value)));
      for (std::uint64_t k = 0; k < n; ++k) v.items.push_back(read_buffered_value());
    } else {
      v.kind = Value::Kind::Object;
      for (std::uint64_t k = 0; k < n; ++k) {
        // Keys are content too: their readers judge them.
        Value key = read_buffered_value();
        // The key is read in a statement of its own because the order in which call arguments are
        // evaluated is not fixed; two reads in one call could swap key and value. Repeated keys
        // are all kept, in the order of the input.
        v.entries.emplace_back(std::move(key), read_buffered_value());
      }
    }
    leave();
    return v;
  }
  switch (m.kind) {
    // A fresh Value is already Null, so nothing has to be set.
    case Mk::Null: return v;
    case Mk::False: v.kind = Value::Kind::Bool; v.b = false; return v;
    case Mk::True: v.kind = Value::Kind::Bool; v.b = true; return v;
    default: break;
  }
  fail_invalid_type(m, "a value");
}

}  // namespace kestrune::codec
