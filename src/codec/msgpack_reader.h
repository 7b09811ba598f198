#pragma once
// MessagePack input of the state files: a cursor over the whole byte string,
// one marker slot (a marker read but not yet used) and a nesting budget.
// Readers check form only; every refusal is thrown as ReadError with its
// full text (the entry points turn it into an Error).
//
// Hostile input never costs more than the bytes it holds: lengths are
// checked against the bytes left before anything is taken or allocated,
// skipped values are walked without recursion, and every container entered
// (skipped or buffered ones included) spends one level of the budget.
#include <cstddef>
#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "codec/json_value.h"
#include "codec/read_error.h"

namespace kestrune::codec {

// The MessagePack marker forms, named as the "wrong msgpack marker" text
// names them.
enum class Mk : std::uint8_t {
  FixPos, FixNeg, FixMap, FixArray, FixStr, Null, Reserved, False, True,
  Bin8, Bin16, Bin32, Ext8, Ext16, Ext32, F32, F64, U8, U16, U32, U64,
  I8, I16, I32, I64, FixExt1, FixExt2, FixExt4, FixExt8, FixExt16,
  Str8, Str16, Str32, Array16, Array32, Map16, Map32
};

struct Marker {
  Mk kind = Mk::Null;
  // The number a fixed form carries in its byte (value, count or length).
  std::uint8_t fixed = 0;
  // A byte of a bin payload offered as one element: an unsigned integer
  // whose value is `fixed`, with nothing to read after it.
  bool byte_element = false;

  static Marker of(std::uint8_t byte);
  // "FixPos(5)", "FixStr(3)", "Reserved", "Bin8", ...
  std::string name() const;
  bool is_int() const;
  bool is_float() const { return kind == Mk::F32 || kind == Mk::F64; }
  bool is_str() const;
  bool is_bin() const { return kind == Mk::Bin8 || kind == Mk::Bin16 || kind == Mk::Bin32; }
  bool is_array() const { return kind == Mk::FixArray || kind == Mk::Array16 || kind == Mk::Array32; }
  bool is_map() const { return kind == Mk::FixMap || kind == Mk::Map16 || kind == Mk::Map32; }
  bool is_ext() const;
};

namespace msgpack_detail {

constexpr Marker marker_of_byte(std::uint8_t b) {
  Marker m;
  m.fixed = b;
  if (b <= 0x7f) {
    m.kind = Mk::FixPos;
  } else if (b <= 0x8f) {
    m.kind = Mk::FixMap;
    m.fixed = b & 0x0f;
  } else if (b <= 0x9f) {
    m.kind = Mk::FixArray;
    m.fixed = b & 0x0f;
  } else if (b <= 0xbf) {
    m.kind = Mk::FixStr;
    m.fixed = b & 0x1f;
  } else if (b >= 0xe0) {
    m.kind = Mk::FixNeg;
  } else {
    constexpr Mk kTable[] = {Mk::Null,    Mk::Reserved, Mk::False,   Mk::True,    Mk::Bin8,    Mk::Bin16,
                             Mk::Bin32,   Mk::Ext8,     Mk::Ext16,   Mk::Ext32,   Mk::F32,     Mk::F64,
                             Mk::U8,      Mk::U16,      Mk::U32,     Mk::U64,     Mk::I8,      Mk::I16,
                             Mk::I32,     Mk::I64,      Mk::FixExt1, Mk::FixExt2, Mk::FixExt4, Mk::FixExt8,
                             Mk::FixExt16, Mk::Str8,    Mk::Str16,   Mk::Str32,   Mk::Array16, Mk::Array32,
                             Mk::Map16,   Mk::Map32};
    m.kind = kTable[b - 0xc0];
  }
  return m;
}

// Every byte's marker, worked out once: the reader takes one per value, and
// a table load is cheaper than building the small struct field by field.
inline constexpr auto kMarkers = [] {
  std::array<Marker, 256> out{};
  for (std::size_t b = 0; b < out.size(); ++b) out[b] = marker_of_byte(static_cast<std::uint8_t>(b));
  return out;
}();

inline std::uint64_t big_endian64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return __builtin_bswap64(v);
}

}  // namespace msgpack_detail

// Reading failures with the decoder's own texts.
namespace msgpack_error {
inline constexpr std::string_view kFillBuffer = "failed to fill whole buffer";
inline constexpr std::string_view kEof = "unexpected end of file";
std::string marker_read(std::string_view cause);  // "IO error while reading marker: {}"
std::string data_read(std::string_view cause);    // "IO error while reading data: {}"
std::string wrong_marker(const Marker& m);        // "wrong msgpack marker {}"
std::string array_length(std::uint64_t n);        // "array had incorrect length, expected {}"
std::string invalid_utf8(std::span<const std::uint8_t> bytes);  // for bytes that are not UTF-8
inline constexpr std::string_view kDepthLimit = "depth limit exceeded";
}  // namespace msgpack_error

// Where the bytes stop being UTF-8: valid_up_to and the length of the bad
// sequence (0 when the bytes end inside a sequence); nothing when all valid.
struct Utf8Fault {
  std::size_t valid_up_to = 0;
  std::size_t error_len = 0;
};
bool find_utf8_fault(std::span<const std::uint8_t> bytes, Utf8Fault& fault);
// The bytes as text for a message: each sequence that is not UTF-8 becomes
// U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// A buffered value from MessagePack holds nil where JSON holds null: the
// message names what the state file holds.
inline void name_nil_as_unit(ReadError& e) {
  constexpr std::string_view kNull = "invalid type: null, ";
  if (std::string_view(e.message).starts_with(kNull)) e.message.replace(0, kNull.size(), "invalid type: unit value, ");
}

// An integer or a float as read.
struct MsgNumber {
  enum class Kind : std::uint8_t { U64, I64, F64 } kind = Kind::U64;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0.0;
  double as_f64() const;
  Unexpected unexpected() const;
};

// A map key as it selects a field: its bytes (a text or bin key, UTF-8 or
// not), or a position.
struct MsgKey {
  bool is_index = false;
  bool is_text = false;  // a str key (a bin key is bytes only)
  std::uint64_t index = 0;
  std::string_view bytes;
};

// How a value reads when a record is due: entries, elements or payload bytes.
struct MsgRecordHead {
  enum class Form : std::uint8_t { Map, Array, Bytes } form = Form::Map;
  std::uint64_t count = 0;               // entries or elements
  std::span<const std::uint8_t> bytes;   // Bytes: the payload
};

class MsgpackReader {
 public:
  static constexpr std::uint16_t kDepthBudget = 1024;

  explicit MsgpackReader(std::span<const std::uint8_t> input) : in_(input) {}
  explicit MsgpackReader(std::string_view input)
      : in_(reinterpret_cast<const std::uint8_t*>(input.data()), input.size()) {}
  // A second look at bytes already taken from another reader, with the
  // nesting budget that reader had left there.
  MsgpackReader(std::span<const std::uint8_t> input, std::uint16_t budget) : in_(input), budget_(budget) {}

  std::size_t bytes_left() const { return in_.size() - pos_; }
  std::uint16_t budget() const { return budget_; }
  bool slot_empty() const { return !has_slot_; }

  // --- markers ------------------------------------------------------------
  // The waiting marker, else the next byte ("IO error while reading marker").
  Marker take_marker() {
    if (has_slot_) {
      has_slot_ = false;
      return slot_;
    }
    if (pos_ >= in_.size()) fail_marker_eof();
    return msgpack_detail::kMarkers[in_[pos_++]];
  }
  // Puts a marker back for the next reader; the slot must be empty.
  void put_back(const Marker& m) {
    slot_ = m;
    has_slot_ = true;
  }
  // The next marker, left where it is (a byte not yet taken stays in the
  // input, so the quick reads below still apply to it).
  Marker peek_marker() {
    if (!has_slot_ && pos_ < in_.size()) return msgpack_detail::kMarkers[in_[pos_]];
    Marker m = take_marker();
    put_back(m);
    return m;
  }
  // True (and consumed) when nil is next; any other marker is left for the
  // value's reader. A payload byte is refused ("expected option"): it is
  // never an optional value.
  bool take_nil() {
    if (!has_slot_ && pos_ < in_.size()) {
      if (in_[pos_] != 0xc0) return false;
      ++pos_;
      return true;
    }
    return take_nil_marked();
  }
  // An optional value is due: a byte of a payload is refused as one
  // ("expected option"); anything else waits in the slot.
  void refuse_byte_as_option() {
    const Marker m = peek_marker();
    if (m.byte_element) fail_invalid_type(take_marker(), "option");
  }
  // Whether an integer or a float is next (its marker waits in the slot).
  bool next_is_number() {
    const Marker m = peek_marker();
    return m.byte_element || m.is_int() || m.is_float();
  }

  // --- nesting -------------------------------------------------------------
  void enter();
  void leave() { ++budget_; }

  // --- what follows a marker -------------------------------------------------
  // The number after an integer or float marker (the bytes must be there).
  MsgNumber number_after(const Marker& m);
  // The count or length a container, text, bin or extension marker announces.
  std::uint64_t length_after(const Marker& m);
  // `n` payload bytes ("unexpected end of file" when fewer are left).
  std::span<const std::uint8_t> take_payload(std::uint64_t n);
  // A text payload checked as UTF-8 ("string found to be invalid utf8").
  std::string_view take_text(std::uint64_t n);

  // The description of the value a marker begins, for invalid-type messages:
  // scalars and payloads are consumed, containers and extensions spend one
  // level (never given back: the read is failing); 0xc1 is a wrong marker,
  // a text that is not UTF-8 fails as such.
  Unexpected describe(const Marker& m);
  [[noreturn]] void fail_invalid_type(const Marker& m, std::string_view expecting);

  // --- value rules ------------------------------------------------------------
  // A plain float; a float 64 or a small unsigned integer is taken straight
  // from the bytes.
  [[gnu::always_inline]] double read_f64() {
    if (double v = 0.0; quick_f64(v)) return v;
    return read_f64_marked();
  }
  // A number or "inf"/"-inf"/"nan".
  [[gnu::always_inline]] double read_tagged_f64() {
    if (double v = 0.0; quick_f64(v)) return v;
    return read_tagged_f64_marked();
  }
  [[gnu::always_inline]] std::uint64_t read_unsigned(std::uint64_t max, std::string_view expecting) {
    if (!has_slot_ && pos_ < in_.size() && in_[pos_] <= 0x7f && in_[pos_] <= max) return in_[pos_++];
    return read_unsigned_marked(max, expecting);
  }
  std::int64_t read_i64(std::string_view expecting);
  // Any 64-bit integer, signed or unsigned, as its 64 bits (a negative one
  // in two's complement); a float or anything else is refused.
  std::uint64_t read_bits64(std::string_view expecting);
  bool read_bool();
  std::string read_string(std::string_view expecting = expecting::kString);

  // A list's head: an array (one level spent) or a bin payload whose bytes
  // are the elements; the count is the element count.
  MsgRecordHead begin_seq(std::string_view expecting) {
    if (MsgRecordHead h; quick_head(0x90, h)) return h;
    return begin_seq_marked(expecting);
  }
  // A record's head (map, array or bin); anything else refused against the
  // record's expecting text.
  MsgRecordHead begin_record(std::string_view expecting) {
    if (MsgRecordHead h; quick_head(0x80, h)) return h;
    return begin_record_marked(expecting);
  }
  // Offers one byte of a bin payload as the next value.
  void offer_byte(std::uint8_t b) {
    Marker m;
    m.kind = Mk::U8;
    m.fixed = b;
    m.byte_element = true;
    put_back(m);
  }
  // A map key that selects a field.
  MsgKey read_key() {
    // A short text key.
    if (!has_slot_ && pos_ < in_.size() && (in_[pos_] & 0xe0) == 0xa0) {
      const std::size_t n = in_[pos_] & 0x1f;
      if (in_.size() - pos_ - 1 >= n) {
        MsgKey k;
        k.bytes = {reinterpret_cast<const char*>(&in_[pos_ + 1]), n};
        k.is_text = true;
        pos_ += 1 + n;
        return k;
      }
    }
    return read_key_marked();
  }

  // --- the source interface of the record readers (record_reader.h) ---------
  struct Cursor {
    MsgRecordHead head;
    std::uint64_t done = 0;
    bool is_map() const { return head.form == MsgRecordHead::Form::Map; }
  };
  Cursor open_seq(std::string_view expecting) { return {begin_seq(expecting)}; }
  Cursor open_record(std::string_view expecting) { return {begin_record(expecting)}; }
  // Room to reserve: the elements announced, never more than bytes left.
  std::uint64_t size_hint(const Cursor& c) const {
    const std::uint64_t left = c.head.count - c.done;
    return c.head.form == MsgRecordHead::Form::Bytes ? left : std::min<std::uint64_t>(left, bytes_left());
  }
  // Before each element: true when one follows (a payload byte is offered).
  bool next_item(Cursor& c) {
    if (c.done >= c.head.count) return false;
    if (c.head.form == MsgRecordHead::Form::Bytes) offer_byte(c.head.bytes[static_cast<std::size_t>(c.done)]);
    ++c.done;
    return true;
  }
  // The elements of an array from here on that read_f64 takes straight from
  // the bytes (a float 64, a small unsigned integer), appended to `out` as
  // next_item and read_f64 would give them one by one; stops before any
  // other element, which is left to be read so. Returns how many it took.
  template <class Out>
  std::size_t take_f64_run(Cursor& c, Out& out) {
    if (has_slot_ || c.head.form != MsgRecordHead::Form::Array) return 0;
    const std::uint8_t* const data = in_.data();
    const std::size_t size = in_.size();
    std::size_t at = pos_;
    std::uint64_t done = c.done;
    const std::uint64_t start = done;
    for (; done < c.head.count && at < size; ++done) {
      const std::uint8_t b = data[at];
      if (b == 0xcb && size - at > 8) {
        out.push_back(std::bit_cast<double>(msgpack_detail::big_endian64(data + at + 1)));
        at += 9;
      } else if (b <= 0x7f) {
        out.push_back(static_cast<double>(b));
        ++at;
      } else {
        break;
      }
    }
    pos_ = at;
    c.done = done;
    return static_cast<std::size_t>(done - start);
  }
  // A whole list of floats as every writer of ours writes one: an array
  // head (up to 65,535 elements) whose elements are all float 64s, every
  // byte there. It replaces what `out` held, as a read of the list element
  // by element would; any other list is left untaken (false) for that read,
  // which then gives its values or its refusal. Nothing is allocated before
  // the whole list is known to be in the input.
  bool take_f64_list(std::vector<double>& out);
  // Before an entry: takes its key when it is `key` as a short text (the
  // form every writer of ours uses); any other key, and the end of the
  // entries, is left for next_key.
  // Kept inline so that the declared key's length and bytes are constants.
  [[gnu::always_inline]] bool take_key_if(Cursor& c, std::string_view key) {
    const std::size_t n = key.size();
    if (c.done >= c.head.count || has_slot_ || n > 31 || in_.size() - pos_ <= n ||
        in_[pos_] != static_cast<std::uint8_t>(0xa0 | n) || std::memcmp(in_.data() + pos_ + 1, key.data(), n) != 0)
      return false;
    pos_ += 1 + n;
    ++c.done;
    return true;
  }
  // Before each entry: its key, or nothing after the last.
  std::optional<MsgKey> next_key(Cursor& c) {
    if (c.done >= c.head.count) return std::nullopt;
    ++c.done;
    return read_key();
  }
  void close(Cursor& c) {
    if (c.head.form != MsgRecordHead::Form::Bytes) leave();
  }
  // After `n` elements: more in an array are refused; a payload's surplus
  // bytes are ignored.
  void close_exact(Cursor& c, std::uint64_t n) {
    if (c.head.form == MsgRecordHead::Form::Array && c.done < c.head.count) fail_array_length(n);
    close(c);
  }

  struct VariantHead {
    bool tagged = false;  // the one key of a map
    bool is_index = false;
    std::uint64_t index = 0;
    std::string name;
  };
  VariantHead open_variant(std::string_view expecting);
  void close_variant(const VariantHead&) {}
  [[noreturn]] void fail_invalid_type_next(std::string_view expecting) { fail_invalid_type(take_marker(), expecting); }
  // A unit variant's payload that is not nil: named by its marker.
  [[noreturn]] void refuse_unit_payload();

  // Skips one whole value, nested ones included, without recursion.
  void skip_value();
  // As skip_value, true where it skips; where the value is not whole within
  // the input or its budget, false, with no message made and the position
  // where the skip stopped, within the input. For a search that only asks
  // whether a value begins somewhere, and where to look on.
  bool try_skip_value();
  // Skips one whole value and returns its bytes, for a reader that must look
  // at it twice (the marker slot may hold its first marker, never a payload
  // byte offered as a value).
  std::span<const std::uint8_t> take_raw_value();
  // The input from the next value on, the value not taken.
  std::span<const std::uint8_t> rest_from_next() const { return in_.subspan(has_slot_ ? pos_ - 1 : pos_); }
  // Passes over the next `n` bytes, which a skip of another reader over
  // rest_from_next() found to be whole values (no marker waits in the slot).
  void pass_over(std::size_t n) {
    if (has_slot_ || n > bytes_left()) fail_pass_over();
    pos_ += n;
  }
  // One whole value as a buffered tree (a bin as a byte string, an unsigned
  // integer with its marker's width, map keys as values), spending the
  // budget for its nesting.
  json::Value read_buffered_value();

 private:
  // The general ways of the reads above, from the marker on: the same
  // values and every refusal.
  // skip_value's straight skip: true with the position past the value, or
  // false with the position as it was and `stop` where the fault was seen.
  bool skip_straight(std::size_t& stop);
  [[noreturn]] void fail_marker_eof();
  [[noreturn]] static void fail_pass_over();
  [[noreturn]] void fail_array_length(std::uint64_t n);
  bool take_nil_marked();
  double read_f64_marked();
  double read_tagged_f64_marked();
  std::uint64_t read_unsigned_marked(std::uint64_t max, std::string_view expecting);
  MsgRecordHead begin_seq_marked(std::string_view expecting);
  MsgRecordHead begin_record_marked(std::string_view expecting);
  MsgKey read_key_marked();

  // A float 64, or a small unsigned integer as one, when no marker waits and
  // its bytes are all there.
  bool quick_f64(double& out) {
    if (has_slot_ || pos_ >= in_.size()) return false;
    const std::uint8_t b = in_[pos_];
    if (b == 0xcb && in_.size() - pos_ > 8) {
      out = std::bit_cast<double>(msgpack_detail::big_endian64(&in_[pos_ + 1]));
      pos_ += 9;
      return true;
    }
    if (b <= 0x7f) {
      out = static_cast<double>(b);
      ++pos_;
      return true;
    }
    return false;
  }
  // The count an array (`fix` 0x90) or map (0x80) head at `at` announces,
  // in its fixed or 16-bit form with all its bytes among the `left` (at
  // least one); returns the head's length, 0 for any other head.
  static std::size_t short_head(std::uint8_t fix, const std::uint8_t* at, std::size_t left, std::uint64_t& count) {
    const std::uint8_t wide = fix == 0x80 ? 0xde : 0xdc;
    if ((at[0] & 0xf0) == fix) {
      count = at[0] & 0x0f;
      return 1;
    }
    if (at[0] == wide && left > 2) {
      count = (std::uint64_t{at[1]} << 8) | at[2];
      return 3;
    }
    return 0;
  }
  // Such a head where the input stands, with a level to spend (enter()
  // would refuse the last one).
  bool quick_head(std::uint8_t fix, MsgRecordHead& h) {
    if (has_slot_ || budget_ <= 1 || pos_ >= in_.size()) return false;
    const std::size_t head = short_head(fix, &in_[pos_], in_.size() - pos_, h.count);
    if (head == 0) return false;
    pos_ += head;
    --budget_;
    h.form = fix == 0x80 ? MsgRecordHead::Form::Map : MsgRecordHead::Form::Array;
    return true;
  }

  std::uint8_t take_byte_data();
  std::uint64_t take_be(int bytes);

  std::span<const std::uint8_t> in_;
  std::size_t pos_ = 0;
  Marker slot_{};
  bool has_slot_ = false;
  std::uint16_t budget_ = kDepthBudget;
};

}  // namespace kestrune::codec
