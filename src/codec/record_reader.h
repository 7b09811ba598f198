#pragma once
// Reading declared records (record.h) and values of their forms from a
// stream source: MsgpackReader (the state files) or JsonStreamReader (the
// JSON export). A record reads from a map keyed by field name, alias or
// position, from an array of its fields in order, or (MessagePack) from a
// byte payload whose bytes are the array's elements.
//
// A form reads its value by `template <class R> static type read(R&)`; a form
// that only knows buffered JSON values (`read_buffered`) is handed the value
// buffered from the source, its nesting counted in the same budget.
//
// Unknown keys: a state record skips them unless its declaration says
// refuse (the spec's records do); duplicates are refused before the value is
// read; absent fields are checked in declaration order once every entry is
// in. Refusals are thrown as ReadError; the entry points turn them into an
// Error. Running out of memory is no refusal: std::bad_alloc leaves the entry
// points as it came, so a sound file that cannot be read for want of memory
// is never called a bad one. An announced length reserves no more than the
// bytes left can hold, so a damaged input cannot ask for more memory than
// its size's worth.
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "codec/json_value.h"
#include "codec/msgpack_reader.h"
#include "codec/read_error.h"
#include "codec/record.h"
#include "codec/result.h"

namespace kestrune::codec {

namespace record_detail {

template <class T>
struct IsStdArray : std::false_type {};
template <class T, std::size_t N>
struct IsStdArray<std::array<T, N>> : std::true_type {};

template <class>
inline constexpr bool kNoReader = false;

// "an array of length N" (its characters and their count), made at compile
// time rather than at every read of a fixed array.
template <std::size_t N>
inline constexpr auto kArrayOfLength = [] {
  constexpr std::string_view head = "an array of length ";
  std::array<char, head.size() + 20> out{};
  std::size_t k = 0;
  for (char ch : head) out[k++] = ch;
  std::array<char, 20> digits{};
  std::size_t d = 0;
  std::size_t v = N;
  do {
    digits[d++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (d > 0) out[k++] = digits[--d];
  return std::pair{out, k};
}();

}  // namespace record_detail

// What a source reads for a record: whether it declares refusing unknown
// keys; a record that says nothing skips them.
template <class Rec>
inline constexpr UnknownKeys stream_unknown_keys = [] {
  if constexpr (requires { RecordTraits<Rec>::unknown_keys; }) {
    return RecordTraits<Rec>::unknown_keys;
  } else {
    return UnknownKeys::skip;
  }
}();

// "struct Foo with 3 elements" ("1 element" for one field).
template <class Rec>
std::string array_form_text() {
  constexpr std::size_t n = field_count<Rec>;
  return fmt::format("{} with {} element{}", RecordTraits<Rec>::name, n, n == 1 ? "" : "s");
}

// The expecting text of a form's value where one is known.
template <class Form>
std::string_view form_expecting() {
  if constexpr (requires { Form::expecting; }) {
    return Form::expecting;
  } else if constexpr (requires { RecordTraits<typename Form::type>::name; }) {
    return RecordTraits<typename Form::type>::name;
  } else {
    return "a value";
  }
}

// Reads one value of form `Form` at the source.
template <class Form, class R>
typename Form::type read_value(R& r) {
  if constexpr (requires { Form::read(r); }) {
    return Form::read(r);
  } else if constexpr (requires(const json::Value& v) { Form::read_buffered(v); }) {
    const json::Value v = r.read_buffered_value();
    if constexpr (std::is_same_v<R, MsgpackReader>) {
      // A buffered nil is MessagePack's unit value, and messages name it so.
      try {
        return Form::read_buffered(v);
      } catch (ReadError& e) {
        name_nil_as_unit(e);
        throw;
      }
    } else {
      return Form::read_buffered(v);
    }
  } else {
    static_assert(record_detail::kNoReader<Form>, "this form has no reader");
  }
}

// The field a key selects; nullopt for a key to skip.
template <class Rec, class Key>
std::optional<std::size_t> select_field(const Key& key) {
  static_assert(names_are_unique<Rec>(), "a key or alias names two fields");
  constexpr std::size_t n = field_count<Rec>;
  constexpr bool refuse = stream_unknown_keys<Rec> == UnknownKeys::refuse;
  if (key.is_index) {
    if (key.index < n) return static_cast<std::size_t>(key.index);
    if (refuse) {
      throw ReadError(msg_invalid_value(Unexpected::unsigned_int(key.index), fmt::format("field index 0 <= i < {}", n)));
    }
    return std::nullopt;
  }
  std::optional<std::size_t> found;
  std::size_t i = 0;
  for_each_field<Rec>([&](const auto& f) {
    if (!found && f.answers_to(key.bytes)) found = i;
    ++i;
  });
  if (!found && refuse) {
    // A text key that is no UTF-8 is refused as broken text; bytes are
    // bytes, shown with their invalid sequences replaced.
    if constexpr (requires { key.is_text; }) {
      const std::span<const std::uint8_t> raw(reinterpret_cast<const std::uint8_t*>(key.bytes.data()), key.bytes.size());
      Utf8Fault fault;
      if (key.is_text && find_utf8_fault(raw, fault)) throw ReadError(msgpack_error::invalid_utf8(raw));
    }
    throw ReadError(msg_unknown_field(utf8_lossy(key.bytes), field_keys<Rec>));
  }
  return found;
}

template <class R, class Field>
void read_field(R& r, typename Field::record& rec, const Field& f) {
  if constexpr (Field::is_optional) {
    if (r.take_nil()) {
      (rec.*f.member).reset();
      return;
    }
    if constexpr (requires { requires Field::form::reads_in_place; }) {
      Field::form::read_in_place(r, (rec.*f.member).emplace());
      return;
    }
  }
  // A form that can read into a value in place does (a variant makes its
  // alternative there): no value is made to be moved into the field.
  if constexpr (requires { Field::form::read_into(r, rec.*f.member); }) {
    Field::form::read_into(r, rec.*f.member);
  } else {
    rec.*f.member = read_value<typename Field::form>(r);
  }
}

// Runs `body` over an open container; a source that places its failures
// (JSON text) places one found without a place where the container ends.
template <class R, class Cursor, class Body>
decltype(auto) placed_in(R& r, Cursor& c, Body&& body) {
  if constexpr (requires(ReadError& e) { r.place_unplaced(c, e); }) {
    try {
      return body();
    } catch (ReadError& e) {
      r.place_unplaced(c, e);
      throw;
    }
  } else {
    return body();
  }
}

// A source that names where a failure stands (a path, as the spec text
// does) is told which entry or element each value is read for; other sources
// just read it.
template <class R, class Key, class F>
decltype(auto) in_entry(R& r, const Key& key, F&& f) {
  if constexpr (requires { r.in_entry(key, f); }) {
    return r.in_entry(key, f);
  } else {
    return f();
  }
}
template <class R, class F>
decltype(auto) in_element(R& r, std::size_t i, F&& f) {
  if constexpr (requires { r.in_element(i, f); }) {
    return r.in_element(i, f);
  } else {
    return f();
  }
}

template <class Rec, class R, class Cursor>
void read_record_fields(R& r, Cursor& c, Rec& rec);

// The record a reading starts from: its defaulted fields keep these values
// when absent. A record whose defaults differ from its members' initial
// values declares `static Rec blank()`.
template <class Rec>
Rec blank_record() {
  return record_before_reading<Rec>();
}

// Whether a reading starts from the record as value-initialised (no
// `blank()`, no field with an absent value of its own): such a record can be
// read into a fresh element of a list or a variant where it stands, with no
// copy made first to be moved there.
template <class Rec>
inline constexpr bool blank_is_fresh = [] {
  if constexpr (requires { RecordTraits<Rec>::blank(); }) {
    return false;
  } else {
    bool fresh = true;
    for_each_field<Rec>([&](const auto& f) { fresh = fresh && f.absent_value == nullptr; });
    return fresh;
  }
}();

// One record (map, array or byte form) read into `rec`, which holds the
// record's blank (blank_record) when called.
template <class Rec, class R>
void read_record_into(R& r, Rec& rec) {
  auto c = r.open_record(RecordTraits<Rec>::name);
  placed_in(r, c, [&] { read_record_fields<Rec>(r, c, rec); });
  // A refusal of the record's own check has no place of its own: the
  // enclosing record places it where that one ends.
  run_after_read(rec);
}

// One record: map, array or byte form.
template <class Rec, class R>
Rec read_record(R& r) {
  Rec rec = blank_record<Rec>();
  read_record_into(r, rec);
  return rec;
}

template <class Rec, class R, class Cursor>
void read_record_fields(R& r, Cursor& c, Rec& rec) {
  if (c.is_map()) {
    SeenFields<Rec> seen;
    // Text sources put a colon between key and value; it is looked for once
    // the key has been judged.
    auto begin_value = [&] {
      if constexpr (requires { r.begin_value(c); }) r.begin_value(c);
    };
    // Files are written in declaration order: the field after the last one
    // read is tried first, by its key alone, and only a key that is not it
    // goes through the whole search (which judges it as before).
    std::size_t next = 0;
    // A source that can look at the next key in place first walks the
    // declaration: each field whose key is next is read at its known place,
    // a field the entry is not is passed over (left out by its writer). Names
    // are unique, so a key taken here is the field the search would find, not
    // yet seen; any other key stays for the loop below.
    if constexpr (requires { r.take_key_if(c, std::string_view()); }) {
      [&]<std::size_t... I>(std::index_sequence<I...>) {
        (
            [&] {
              if (!r.take_key_if(c, field_keys<Rec>[I])) return;
              seen.mark(I);
              read_field(r, rec, std::get<I>(RecordTraits<Rec>::fields));
              next = I + 1;
            }(),
            ...);
      }(std::make_index_sequence<field_count<Rec>>{});
    }
    while (auto key = r.next_key(c)) {
      // An unknown key is refused at its own entry; a repeated one, and the
      // colon, at the record.
      const std::optional<std::size_t> i = next < field_count<Rec> && !key->is_index &&
                                                   key->bytes == field_keys<Rec>[next]
                                               ? std::optional<std::size_t>(next)
                                               : in_entry(r, *key, [&] { return select_field<Rec>(*key); });
      if (!i) {
        begin_value();
        r.skip_value();
        continue;
      }
      next = *i + 1;
      seen.mark(*i);
      begin_value();
      in_entry(r, *key, [&] { visit_field<Rec>(*i, [&](const auto& f) { read_field(r, rec, f); }); });
    }
    r.close(c);
    seen.require_all();
  } else {
    // Once the elements run out, the first field that has no default is
    // named by its position.
    bool ran_out = false;
    std::size_t i = 0;
    for_each_field<Rec>([&](const auto& f) {
      if (!ran_out && r.next_item(c)) {
        in_element(r, i, [&] { read_field(r, rec, f); });
      } else {
        ran_out = true;
        if (f.presence != Presence::defaulted) throw ReadError(msg_invalid_length(i, array_form_text<Rec>()));
      }
      ++i;
    });
    r.close_exact(c, field_count<Rec>);
  }
}

// A list must not force one large allocation before its elements are read:
// at most 1 MiB worth of elements, and never more than bytes left.
template <class T>
void reserve_list(std::vector<T>& out, std::uint64_t n) {
  constexpr std::size_t kCap = std::max<std::size_t>((std::size_t{1} << 20) / sizeof(T), 1);
  out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(n, kCap)));
}

// A list of `Elem` into any back-insertable container, `out`, replacing what
// it held (a vector keeps its storage: a reader that keeps its lists from
// record to record allocates nothing once they have their size); `expecting`
// names the list in the message refusing a value that is no list.
template <class Elem, class Container, class R>
void read_list_into(R& r, std::string_view expecting, Container& out) {
  constexpr bool plain_floats = requires { Elem::plain_f64_runs; } && std::is_same_v<Container, std::vector<double>>;
  out.clear();
  // A list of plain floats whole, where the source can take one so.
  if constexpr (plain_floats && requires { r.take_f64_list(out); }) {
    if (r.take_f64_list(out)) return;
  }
  auto c = r.open_seq(expecting);
  if constexpr (requires { out.reserve(std::size_t{}); }) reserve_list(out, r.size_hint(c));
  std::size_t i = 0;
  // Floats in their plain form are taken as a run; the first element of any
  // other form, and all after it, are read one by one.
  if constexpr (plain_floats && requires { r.take_f64_run(c, out); }) {
    i = r.take_f64_run(c, out);
  }
  if constexpr (requires { requires Elem::reads_in_place; out.emplace_back(); }) {
    // Records are read where they will stay.
    for (; r.next_item(c); ++i) {
      auto& item = out.emplace_back();
      in_element(r, i, [&] { Elem::read_in_place(r, item); });
    }
  } else {
    for (; r.next_item(c); ++i) out.push_back(in_element(r, i, [&] { return read_value<Elem>(r); }));
  }
  r.close(c);
}
template <class Elem, class Container, class R>
Container read_list_as(R& r, std::string_view expecting) {
  Container out;
  read_list_into<Elem>(r, expecting, out);
  return out;
}
template <class Elem, class Container, class R>
Container read_list(R& r) {
  return read_list_as<Elem, Container>(r, expecting::kSequence);
}

// Exactly N values, read in order by `read_at(i)`; fewer name the first
// missing position against `text`, more are refused by the source's closing
// check (the count in MessagePack, "trailing characters" in JSON text).
template <class R, class ReadAt>
void read_exact(R& r, std::size_t n, std::string_view expecting, std::string_view text, ReadAt&& read_at) {
  auto c = r.open_seq(expecting);
  placed_in(r, c, [&] {
    for (std::size_t i = 0; i < n; ++i) {
      if (!r.next_item(c)) throw ReadError(msg_invalid_length(i, text));
      read_at(i);
    }
    r.close_exact(c, n);
  });
}

// A variant given by name or index, bare (a unit variant) or as the one key
// of a map whose value is its payload. `read_payload(i, tagged)` reads
// alternative i; `names` are the variant names in order.
template <class R, class ReadPayload>
auto read_variant(R& r, std::span<const std::string_view> names, std::string_view expecting, ReadPayload&& read_payload) {
  auto v = r.open_variant(expecting);
  std::size_t i = 0;
  if (v.is_index) {
    if (v.index >= names.size()) {
      throw ReadError(msg_invalid_value(Unexpected::unsigned_int(v.index),
                                        fmt::format("variant index 0 <= i < {}", names.size())));
    }
    i = static_cast<std::size_t>(v.index);
  } else {
    std::size_t k = 0;
    while (k < names.size() && names[k] != v.name) ++k;
    if (k == names.size()) {
      // Where the source can place it, at the name just read.
      if constexpr (requires { r.fail_here(std::string()); }) r.fail_here(msg_unknown_variant(utf8_lossy(v.name), names));
      throw ReadError(msg_unknown_variant(utf8_lossy(v.name), names));
    }
    i = k;
  }
  if constexpr (requires { r.begin_payload(v); }) r.begin_payload(v);
  auto out = read_payload(i, v.tagged);
  r.close_variant(v);
  return out;
}

// A unit variant's payload: nothing bare, nil when tagged. In MessagePack any
// other value is a wrong marker; JSON names the value found.
template <class R>
void read_unit_payload(R& r, bool tagged) {
  if (tagged && !r.take_nil()) r.refuse_unit_payload();
}

// ---- entry points ------------------------------------------------------------

// The value of `Form` in `bytes` (one MessagePack value; bytes after it are
// not looked at), or the reading failure. Throws std::bad_alloc when memory
// runs out.
template <class Form>
Result<typename Form::type> form_from_msgpack(std::span<const std::uint8_t> bytes) {
  try {
    MsgpackReader r(bytes);
    return read_value<Form>(r);
  } catch (const ReadError& e) {
    return Error::compute(e.message);
  }
}

template <class Rec>
Result<Rec> record_from_msgpack(std::span<const std::uint8_t> bytes) {
  try {
    MsgpackReader r(bytes);
    return read_record<Rec>(r);
  } catch (const ReadError& e) {
    return Error::compute(e.message);
  }
}
template <class Rec>
Result<Rec> record_from_msgpack(std::string_view bytes) {
  return record_from_msgpack<Rec>(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace kestrune::codec
