#pragma once
// Value forms any declared record may use: booleans, plain numbers, unsigned
// integers of each kind with its range text, strings, and lists of a form.
// A form names its value (`type`), reads it from a buffered JSON value
// (`read_buffered`) or a stream source (`read`, record_reader.h) and writes it back as one compact JSON value
// (`write_json`) or to any tree writer (`write`, record_writer.h). Refusals are thrown as ReadError with the message only.
//
// Forms with texts of their own (number words, durations, tagged non-finite
// floats) belong to the layer that owns those texts.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "codec/json_value.h"
#include "codec/read_error.h"

namespace kestrune::codec {

// A long array must not force one large allocation before its elements are
// read: reserve for at most 1 MiB worth of elements, grow past that.
template <class T>
void reserve_capped(std::vector<T>& out, std::size_t n) {
  constexpr std::size_t kCap = (std::size_t{1} << 20) / sizeof(T);
  out.reserve(std::min(n, std::max<std::size_t>(kCap, 1)));
}

// A buffered value as compact JSON text (a non-finite float as null, a byte
// string as the list of its byte values), for readers that take JSON text.
std::string json_text_of(const json::Value& v);

namespace form {

struct Bool {
  using type = bool;
  template <class R>
  static bool read(R& r) {
    return r.read_bool();
  }
  static bool read_buffered(const json::Value& v);
  static void write_json(std::string& out, bool v);
  template <class W>
  [[gnu::always_inline]] static void write(W& w, bool v) {
    w.bool_value(v);
  }
};

// Any number as a double; text is refused. Written as null when not finite.
struct F64 {
  using type = double;
  // A source may read a run of these at once (read_list_as).
  static constexpr bool plain_f64_runs = true;
  template <class R>
  static double read(R& r) {
    return r.read_f64();
  }
  static double read_buffered(const json::Value& v);
  static void write_json(std::string& out, double v);
  template <class W>
  [[gnu::always_inline]] static void write(W& w, double v) {
    w.f64_value(v);
  }
};

// Unsigned integers: machine word ("usize"), 32-bit ("u32"), 64-bit ("u64").
// A negative or too large integer is the wrong content (invalid value),
// anything else the wrong kind (invalid type).
struct Usize {
  using type = std::uint64_t;
  template <class R>
  static std::uint64_t read(R& r) {
    return r.read_unsigned(UINT64_MAX, expecting::kUsize);
  }
  static std::uint64_t read_buffered(const json::Value& v);
  static void write_json(std::string& out, std::uint64_t v);
  template <class W>
  [[gnu::always_inline]] static void write(W& w, std::uint64_t v) {
    w.u64_value(v);
  }
};
struct U32 {
  using type = std::uint32_t;
  template <class R>
  static std::uint32_t read(R& r) {
    return static_cast<std::uint32_t>(r.read_unsigned(UINT32_MAX, expecting::kU32));
  }
  static std::uint32_t read_buffered(const json::Value& v);
  static void write_json(std::string& out, std::uint32_t v);
  template <class W>
  [[gnu::always_inline]] static void write(W& w, std::uint32_t v) {
    w.u64_value(v);
  }
};
struct U64 {
  using type = std::uint64_t;
  template <class R>
  static std::uint64_t read(R& r) {
    return r.read_unsigned(UINT64_MAX, expecting::kU64);
  }
  static std::uint64_t read_buffered(const json::Value& v);
  static void write_json(std::string& out, std::uint64_t v);
  template <class W>
  [[gnu::always_inline]] static void write(W& w, std::uint64_t v) {
    w.u64_value(v);
  }
};

struct Str {
  using type = std::string;
  template <class R>
  static std::string read(R& r) {
    return r.read_string();
  }
  static std::string read_buffered(const json::Value& v);
  static void write_json(std::string& out, const std::string& v);
  template <class W>
  [[gnu::always_inline]] static void write(W& w, const std::string& v) {
    w.str_value(v);
  }
};

// A JSON array of `Elem` values, in text order.
template <class Elem>
struct List {
  using type = std::vector<typename Elem::type>;
  template <class R>
  static type read(R& r);
  static type read_buffered(const json::Value& v) {
    if (v.kind != json::Value::Kind::Array) {
      throw ReadError(msg_invalid_type(v.unexpected(), expecting::kSequence));
    }
    type out;
    reserve_capped(out, v.items.size());
    for (const json::Value& item : v.items) out.push_back(Elem::read_buffered(item));
    return out;
  }
  static void write_json(std::string& out, const type& v) {
    out.push_back('[');
    bool first = true;
    for (const auto& item : v) {
      if (!first) out.push_back(',');
      first = false;
      Elem::write_json(out, item);
    }
    out.push_back(']');
  }
  template <class W>
  static void write(W& w, const type& v) {
    w.begin_array(v.size());
    for (const auto& item : v) {
      if constexpr (requires { Elem::write(w, item); }) {
        Elem::write(w, item);
      } else {
        Elem::write_json(w.raw_value(), item);
      }
    }
    w.end_array();
  }
};

}  // namespace form

// Defined in record_reader.h (which includes this header).
template <class Elem, class Container, class R>
Container read_list(R& r);

template <class Elem>
template <class R>
typename form::List<Elem>::type form::List<Elem>::read(R& r) {
  return read_list<Elem, type>(r);
}

}  // namespace kestrune::codec
