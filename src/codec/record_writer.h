#pragma once
// Writing declared records (record.h) and values of their forms to any
// writer of the tree interface: MsgpackWriter (msgpack_writer.h) and
// JsonTreeWriter (json_tree_writer.h, compact and pretty). A record is a map
// keyed by field name (or, for a MessagePack writer set so, an array of the
// values), holding the fields its skip rules keep, in declaration order; the
// count is worked out before the header.
//
// A form writes its value by `template <class W> static void write(W&, const type&)`
// and reads it back by `template <class R> static type read(R&)` (record_reader.h).
// Forms that only know compact JSON text (`write_json`) can still be written
// to the JSON writer.
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "codec/json_tree_writer.h"
#include "codec/json_writer.h"
#include "codec/msgpack_writer.h"
#include "codec/record.h"
#include "codec/record_forms.h"
#include "codec/record_reader.h"

namespace kestrune::codec {

class JsonStreamReader;  // json_stream_reader.h

// Writes one value of form `Form`.
template <class Form, class W>
[[gnu::always_inline]] inline void write_value(W& w, const typename Form::type& v) {
  if constexpr (requires { Form::write(w, v); }) {
    Form::write(w, v);
  } else {
    static_assert(std::is_same_v<W, JsonTreeWriter>, "this form has no writer for this output");
    Form::write_json(w.raw_value(), v);
  }
}

// The number of fields of `rec` its writers put out.
template <class Rec>
std::size_t written_field_count(const Rec& rec) {
  std::size_t n = 0;
  for_each_field<Rec>([&](const auto& f) { n += f.skipped_in(rec) ? 0 : 1; });
  return n;
}

namespace record_detail {

// The keys of `Rec` as JSON text, quoted and escaped at compile time, one
// after another: the JSON writer copies a key in one step.
template <class Rec>
inline constexpr auto json_key_ends = [] {
  std::array<std::size_t, field_count<Rec> + 1> ends{};
  for (std::size_t i = 0; i < field_count<Rec>; ++i) ends[i + 1] = ends[i] + json::quoted_size(field_keys<Rec>[i]);
  return ends;
}();
template <class Rec>
inline constexpr auto json_key_text = [] {
  std::array<char, json_key_ends<Rec>[field_count<Rec>]> text{};
  for (std::size_t i = 0; i < field_count<Rec>; ++i) {
    json::put_quoted(text.data() + json_key_ends<Rec>[i], field_keys<Rec>[i]);
  }
  return text;
}();
template <class Rec>
constexpr std::string_view json_key(std::size_t i) {
  return {json_key_text<Rec>.data() + json_key_ends<Rec>[i], json_key_ends<Rec>[i + 1] - json_key_ends<Rec>[i]};
}

// Key I of `Rec` as MessagePack bytes (header and text), made at compile
// time: written as one copy of a known size rather than encoded per record.
template <class Rec, std::size_t I>
inline constexpr auto msgpack_key = [] {
  std::array<char, msgpack_str_size(field_keys<Rec>[I])> b{};
  put_msgpack_str(b.data(), field_keys<Rec>[I]);
  return b;
}();

// Whether every field of `Rec` is always written: its map header is then
// known at compile time too.
template <class Rec>
inline constexpr bool writes_every_field = std::apply(
    [](const auto&... f) {
      return ((!f.skips &&
               !(std::remove_cvref_t<decltype(f)>::is_optional && f.when_absent == WhenAbsent::leave_out)) &&
              ...);
    },
    RecordTraits<Rec>::fields);

// The map header and first key of such a record, in one block.
template <class Rec>
inline constexpr auto msgpack_head = [] {
  constexpr std::size_t n = field_count<Rec>;
  std::array<char, msgpack_map_header_size(n) + msgpack_key<Rec, 0>.size()> b{};
  char* at = put_msgpack_map_header(b.data(), n);
  for (const char c : msgpack_key<Rec, 0>) *at++ = c;
  return b;
}();

// The value of field I of `rec` (null for an absent optional one).
template <std::size_t I, class Rec, class W>
[[gnu::always_inline]] inline void write_field_value(W& w, const Rec& rec) {
  constexpr const auto& f = std::get<I>(RecordTraits<Rec>::fields);
  using F = std::remove_cvref_t<decltype(f)>;
  const auto& m = rec.*f.member;
  if constexpr (F::is_optional) {
    if (!m.has_value()) {
      w.null_value();
    } else {
      write_value<typename F::form>(w, *m);
    }
  } else {
    write_value<typename F::form>(w, m);
  }
}

// Fields From.. of `rec` that are written, each after its key when `keyed`:
// one function per record, each field's step inlined into it.
template <std::size_t From, class Rec, class W>
void write_fields_from(W& w, const Rec& rec, [[maybe_unused]] bool keyed) {
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (
        [&]() __attribute__((always_inline)) {
          constexpr std::size_t at = From + I;
          if (std::get<at>(RecordTraits<Rec>::fields).skipped_in(rec)) return;
          if constexpr (std::is_same_v<W, JsonTreeWriter>) {
            w.quoted_key(json_key<Rec>(at));
          } else if (keyed) {
            w.encoded(msgpack_key<Rec, at>);
          }
          write_field_value<at>(w, rec);
        }(),
        ...);
  }(std::make_index_sequence<field_count<Rec> - From>{});
}

}  // namespace record_detail

// Writes the fields of `rec` that are written, each after its key when the
// writer keeps records as maps, without the record's own header.
template <class Rec, class W>
void write_record_fields(W& w, const Rec& rec) {
  record_detail::write_fields_from<0>(w, rec, w.records_as_maps());
}

template <class Rec, class W>
void write_record(W& w, const Rec& rec) {
  if constexpr (std::is_same_v<W, JsonTreeWriter>) {
    // JSON closes by bracket: no count to work out first.
    w.begin_map();
    write_record_fields(w, rec);
    w.end_map();
  } else {
    if constexpr (record_detail::writes_every_field<Rec> && field_count<Rec> > 0) {
      if (w.records_as_maps()) {
        // The count is known: header and first key go out as one block.
        w.encoded(record_detail::msgpack_head<Rec>);
        record_detail::write_field_value<0>(w, rec);
        record_detail::write_fields_from<1>(w, rec, true);
        w.end_map();
        return;
      }
    }
    const std::size_t n = written_field_count(rec);
    if (w.records_as_maps()) {
      w.begin_map(n);
      write_record_fields(w, rec);
      w.end_map();
    } else {
      w.begin_array(n);
      write_record_fields(w, rec);
      w.end_array();
    }
  }
}

// The MessagePack bytes of one value of `Form`, or the write failure.
template <class Form>
Result<std::string> form_to_msgpack(const typename Form::type& v, MsgpackSettings settings = {}) {
  return msgpack_bytes([&](MsgpackWriter& w) { write_value<Form>(w, v); }, settings);
}
// The JSON text of one value of `Form`, starting at `depth` in the pretty layout.
template <class Form>
std::string form_to_json(const typename Form::type& v, JsonLayout layout = JsonLayout::compact,
                         std::size_t depth = 0) {
  std::string out;
  JsonTreeWriter w(out, layout, depth);
  write_value<Form>(w, v);
  return out;
}

namespace form {

// The value forms below add to those of record_forms.h.

// A float kept exactly in the state file that JSON shows as text when not
// finite ("inf", "-inf", "nan").
struct TaggedF64 {
  using type = double;
  // Finite floats read as F64 reads them: a run may be read at once.
  static constexpr bool plain_f64_runs = true;
  template <class W>
  [[gnu::always_inline]] static void write(W& w, double v) {
    w.tagged_f64_value(v);
  }
  template <class R>
  static double read(R& r) {
    return r.read_tagged_f64();
  }
};

// Lists of tagged floats: a list, a list of lists, and a list whose items
// are null (absent) or lists. Each names itself when a value is no list.
template <class Elem, const std::string_view& Expecting>
struct TaggedList {
  using type = std::vector<typename Elem::type>;
  static constexpr std::string_view expecting = Expecting;
  template <class W>
  static void write(W& w, const type& v) {
    if constexpr (std::is_same_v<Elem, TaggedF64> && requires { w.tagged_f64_array(std::span<const double>(v)); }) {
      w.tagged_f64_array(std::span<const double>(v));
    } else {
      w.begin_array(v.size());
      for (const auto& item : v) write_value<Elem>(w, item);
    }
    w.end_array();
  }
  template <class R>
  static type read(R& r) {
    return read_list_as<Elem, type>(r, Expecting);
  }
  // Into a field, in the storage the field's list already has.
  template <class R>
  static void read_into(R& r, type& out) {
    read_list_into<Elem>(r, Expecting, out);
  }
};
inline constexpr std::string_view kTaggedSeqText = "a sequence of numbers or \"inf\" / \"-inf\" / \"nan\"";
inline constexpr std::string_view kTaggedRowsText = "a sequence of sequences of numbers or tags";
inline constexpr std::string_view kTaggedOptRowsText = "a sequence of nulls or sequences of numbers or tags";

// A float whose NaN means "not available": written as a plain float (null
// when not finite), and JSON text reads null back as NaN. An infinity
// written as null still reads back as NaN, so the export's check refuses it.
struct NanNullF64 {
  using type = double;
  // A MessagePack source reads these as F64: a run may be read at once.
  static constexpr bool plain_f64_runs = true;
  template <class W>
  [[gnu::always_inline]] static void write(W& w, double v) {
    w.f64_value(v);
  }
  template <class R>
  static double read(R& r) {
    if constexpr (std::is_same_v<R, JsonStreamReader>) {
      if (r.take_nil()) return std::numeric_limits<double>::quiet_NaN();
    }
    return r.read_f64();
  }
};

// A small code held in one byte, written as an unsigned integer (never as
// binary data).
struct U8 {
  using type = std::uint8_t;
  template <class W>
  [[gnu::always_inline]] static void write(W& w, std::uint8_t v) {
    w.u64_value(v);
  }
  template <class R>
  static std::uint8_t read(R& r) {
    return static_cast<std::uint8_t>(r.read_unsigned(255, "u8"));
  }
};

struct I64 {
  using type = std::int64_t;
  template <class W>
  [[gnu::always_inline]] static void write(W& w, std::int64_t v) {
    w.i64_value(v);
  }
  template <class R>
  static std::int64_t read(R& r) {
    return r.read_i64("i64");
  }
};

// An optional value inside a list or tuple: null when absent.
template <class Elem>
struct Opt {
  using type = std::optional<typename Elem::type>;
  template <class W>
  static void write(W& w, const type& v) {
    if (v) {
      write_value<Elem>(w, *v);
    } else {
      w.null_value();
    }
  }
  // Whether the next value is the option's none (taken); refuses a byte of
  // a bin payload, which is a number, never an option.
  template <class R>
  static bool takes_none(R& r) {
    if constexpr (requires { r.peek_marker().byte_element; }) {
      if (r.peek_marker().byte_element) r.fail_invalid_type_next("option");
    }
    return r.take_nil();
  }
  template <class R>
  static type read(R& r) {
    if (takes_none(r)) return std::nullopt;
    return read_value<Elem>(r);
  }
  // Into a field: a record is read inside the optional, not moved there.
  template <class R>
    requires requires { requires Elem::reads_in_place; }
  static void read_into(R& r, type& out) {
    if (takes_none(r)) {
      out.reset();
      return;
    }
    Elem::read_in_place(r, out.emplace());
  }
};

using TaggedF64Seq = TaggedList<TaggedF64, kTaggedSeqText>;
using TaggedF64Rows = TaggedList<TaggedF64Seq, kTaggedRowsText>;
using TaggedF64OptRows = TaggedList<Opt<TaggedF64Seq>, kTaggedOptRowsText>;

}  // namespace form

// An optional field that also takes its default (none) where an array form
// ends before it: nil or absent, it is none. Written as an optional field
// is (null, or left out when `when_absent` says so).
template <class Form, class Rec>
constexpr auto defaulted_optional_field(std::optional<typename Form::type> Rec::*member, std::string_view key,
                                        WhenAbsent when_absent = WhenAbsent::write_null) {
  using M = std::optional<typename Form::type>;
  Field<Rec, form::Opt<Form>, M> f{member, key, Presence::defaulted, when_absent};
  if (when_absent == WhenAbsent::leave_out) f = f.skip_when([](const M& v) { return !v.has_value(); });
  return f;
}

namespace form {

// A nested declared record.
template <class Rec>
struct Record {
  using type = Rec;
  template <class W>
  static void write(W& w, const Rec& v) {
    write_record(w, v);
  }
  template <class R>
  static Rec read(R& r) {
    return read_record<Rec>(r);
  }
  // A value-initialised Rec (a new list element, a variant alternative just
  // made) is the record's blank: it is read where it stands.
  static constexpr bool reads_in_place = blank_is_fresh<Rec>;
  template <class R>
  static void read_in_place(R& r, Rec& fresh) {
    read_record_into(r, fresh);
  }
};

// A declared record written as a tuple: an array of every field's value in
// declaration order, without keys.
template <class Rec>
struct AsTuple {
  using type = Rec;
  template <class W>
  static void write(W& w, const Rec& v) {
    w.begin_array(field_count<Rec>);
    for_each_field<Rec>([&](const auto& f) {
      using F = std::remove_cvref_t<decltype(f)>;
      if constexpr (F::is_optional) {
        write_value<Opt<typename F::form>>(w, v.*f.member);
      } else {
        write_value<typename F::form>(w, v.*f.member);
      }
    });
    w.end_array();
  }
  // Exactly every field, in order; the record's name is the expecting text.
  template <class R>
  static Rec read(R& r) {
    Rec rec{};
    constexpr std::string_view text = RecordTraits<Rec>::name;
    read_exact(r, field_count<Rec>, text, text, [&](std::size_t i) {
      visit_field<Rec>(i, [&](const auto& f) { read_field(r, rec, f); });
    });
    run_after_read(rec);
    return rec;
  }
};

// Any sequence container written as an array of `Elem`, front to back: a
// ring buffer (std::deque) comes out in queue order, oldest first.
template <class Elem, class Container>
struct Seq {
  using type = Container;
  template <class W>
  static void write(W& w, const Container& v) {
    // Runs of plain floats at once; a JSON writer writes NaN-as-null floats
    // as plain ones too.
    constexpr bool plain =
        std::is_same_v<Elem, F64> || (std::is_same_v<Elem, NanNullF64> && std::is_same_v<W, JsonTreeWriter>);
    if constexpr (plain && std::is_same_v<Container, std::vector<double>> &&
                  requires { w.f64_array(std::span<const double>(v)); }) {
      w.f64_array(std::span<const double>(v));
    } else {
      w.begin_array(v.size());
      for (const auto& item : v) write_value<Elem>(w, item);
    }
    w.end_array();
  }
  template <class R>
  static Container read(R& r) {
    if constexpr (record_detail::IsStdArray<Container>::value) {
      // A fixed array: exactly its length, named so for a value of any other
      // kind as for another length.
      Container out{};
      constexpr auto& text = record_detail::kArrayOfLength<std::tuple_size_v<Container>>;
      const std::string_view t(text.first.data(), text.second);
      read_exact(r, out.size(), t, t, [&](std::size_t i) { out[i] = read_value<Elem>(r); });
      return out;
    } else {
      return read_list<Elem, Container>(r);
    }
  }
  // A vector field is read in the storage it already has.
  template <class R>
    requires std::is_same_v<Container, std::vector<typename Elem::type>>
  static void read_into(R& r, Container& out) {
    read_list_into<Elem>(r, expecting::kSequence, out);
  }
};
template <class Elem>
using Vec = Seq<Elem, std::vector<typename Elem::type>>;
template <class Elem>
using Ring = Seq<Elem, std::deque<typename Elem::type>>;
template <class Elem, std::size_t N>
using Array = Seq<Elem, std::array<typename Elem::type, N>>;

// A pair or a tuple: an array of its members in order.
template <class... Elems>
struct Tuple {
  using type = std::tuple<typename Elems::type...>;
  template <class W>
  static void write(W& w, const type& v) {
    w.begin_array(sizeof...(Elems));
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (write_value<Elems>(w, std::get<I>(v)), ...);
    }(std::index_sequence_for<Elems...>{});
    w.end_array();
  }
  template <class R>
  static type read(R& r) {
    type out{};
    constexpr std::size_t n = sizeof...(Elems);
    const std::string text = fmt::format("a tuple of size {}", n);
    read_exact(r, n, text, text, [&](std::size_t i) {
      [&]<std::size_t... I>(std::index_sequence<I...>) {
        ((i == I ? (std::get<I>(out) = read_value<Elems>(r), 0) : 0), ...);
      }(std::index_sequence_for<Elems...>{});
    });
    return out;
  }
};
template <class A, class B>
struct Pair {
  using type = std::pair<typename A::type, typename B::type>;
  template <class W>
  static void write(W& w, const type& v) {
    w.begin_array(2);
    write_value<A>(w, v.first);
    write_value<B>(w, v.second);
    w.end_array();
  }
  template <class R>
  static type read(R& r) {
    type out{};
    read_exact(r, 2, expecting::kTuple2, expecting::kTuple2, [&](std::size_t i) {
      if (i == 0) {
        out.first = read_value<A>(r);
      } else if constexpr (requires { requires B::reads_in_place; }) {
        B::read_in_place(r, out.second);
      } else {
        out.second = read_value<B>(r);
      }
    });
    return out;
  }
};

// Plain enums: one word per value, the words in the order of the values
// (`EnumWords<E>::words`, specialised next to the enum, with the enum's
// expecting text `name`, "enum Foo"). Read by word or index, bare or as the
// key of a one-entry map whose value is nil.
template <class E>
struct EnumWords;

template <class E>
constexpr std::string_view enum_expecting() {
  if constexpr (requires { EnumWords<E>::name; }) {
    return EnumWords<E>::name;
  } else {
    return "enum";
  }
}

template <class E>
struct Word {
  using type = E;
  template <class W>
  static void write(W& w, E v) {
    w.str_value(EnumWords<E>::words[static_cast<std::size_t>(v)]);
  }
  template <class R>
  static E read(R& r) {
    const auto& words = EnumWords<E>::words;
    return read_variant(r, std::span<const std::string_view>(words.data(), words.size()), enum_expecting<E>(),
                        [&](std::size_t i, bool tagged) {
                          read_unit_payload(r, tagged);
                          return static_cast<E>(i);
                        });
  }
};

// The payload form of a unit variant: it carries nothing and is written as
// its variant's name alone.
struct Unit {
  struct type {
    bool operator==(const type&) const = default;
  };
};

// The expecting text of a Variant over `Names` ("enum Foo"), specialised
// next to the names.
template <const auto& Names>
inline constexpr std::string_view variant_expecting = "enum";
// What a variant carrying a value expects when only its name is given
// ("newtype variant"); empty: the payload's own expecting text.
template <const auto& Names>
inline constexpr std::string_view variant_payload_expecting = "";

// A std::variant whose alternatives are written by `Forms` under the names
// `Names` (an array with one name per alternative, in order): a unit variant
// as its name, any other as a one-entry map from its name to its payload (a
// newtype's value, or a struct variant's record).
template <const auto& Names, class... Forms>
struct Variant {
  using type = std::variant<typename Forms::type...>;
  static_assert(std::size(Names) == sizeof...(Forms), "one name per alternative");
  template <class W>
  static void write(W& w, const type& v) {
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      ((v.index() == I ? (write_alternative<I>(w, v), 0) : 0), ...);
    }(std::index_sequence_for<Forms...>{});
  }
  template <std::size_t I, class W>
  static void write_alternative(W& w, const type& v) {
    using F = std::tuple_element_t<I, std::tuple<Forms...>>;
    if constexpr (std::is_same_v<F, Unit>) {
      w.str_value(Names[I]);
    } else {
      w.begin_map(1);
      w.key(Names[I]);
      write_value<F>(w, std::get<I>(v));
      w.end_map();
    }
  }
  template <class R>
  static type read(R& r) {
    return read_variant(r, std::span<const std::string_view>(std::data(Names), std::size(Names)),
                        variant_expecting<Names>, [&](std::size_t i, bool tagged) {
                          // Built in place as alternative i: no first alternative
                          // made to be overwritten.
                          return [&]<std::size_t... I>(std::index_sequence<I...>) {
                            constexpr type (*kReaders[])(R&, bool) = {&read_alternative<I, R>...};
                            return kReaders[i](r, tagged);
                          }(std::index_sequence_for<Forms...>{});
                        });
  }
  // The value read into `out`, whatever it held: alternative i is made
  // there and a record payload read where it stands (a field, a list element).
  template <class R>
  static void read_into(R& r, type& out) {
    read_variant(r, std::span<const std::string_view>(std::data(Names), std::size(Names)), variant_expecting<Names>,
                 [&](std::size_t i, bool tagged) {
                   [&]<std::size_t... I>(std::index_sequence<I...>) {
                     constexpr void (*kReaders[])(R&, bool, type&) = {&read_alternative_into<I, R>...};
                     kReaders[i](r, tagged, out);
                   }(std::index_sequence_for<Forms...>{});
                   return 0;
                 });
  }
  template <std::size_t I, class R>
  static void read_alternative_into(R& r, bool tagged, type& out) {
    using F = std::tuple_element_t<I, std::tuple<Forms...>>;
    if constexpr (requires { requires F::reads_in_place; }) {
      require_payload<F>(tagged);
      F::read_in_place(r, out.template emplace<I>());
    } else {
      out = read_alternative<I, R>(r, tagged);
    }
  }
  template <std::size_t I, class R>
  static type read_alternative(R& r, bool tagged) {
    using F = std::tuple_element_t<I, std::tuple<Forms...>>;
    if constexpr (std::is_same_v<F, Unit>) {
      read_unit_payload(r, tagged);
      return type(std::in_place_index<I>);
    } else {
      require_payload<F>(tagged);
      return type(std::in_place_index<I>, read_value<F>(r));
    }
  }
  // An alternative that holds a value given as a bare name (no payload) is
  // refused.
  template <class F>
  static void require_payload(bool tagged) {
    if (!tagged) {
      constexpr std::string_view named = variant_payload_expecting<Names>;
      throw ReadError(msg_invalid_type(Unexpected::unit_variant(), named.empty() ? form_expecting<F>() : named));
    }
  }
};

// Writes `Inner` of the value `Fn(v)`: a write-time transform (a copy brought
// up to date, a checked conversion) that leaves the held value alone. Read
// back through `Back` (Inner's value to T, or to Result<T> whose failure
// refuses the value with its message), when one is given.
template <class Inner, class T, auto Fn, auto Back = nullptr>
struct Transformed {
  using type = T;
  template <class W>
  static void write(W& w, const T& v) {
    write_value<Inner>(w, Fn(v));
  }
  template <class R>
    requires(!std::is_null_pointer_v<decltype(Back)>)
  static T read(R& r) {
    auto back = Back(read_value<Inner>(r));
    if constexpr (std::is_same_v<decltype(back), T>) {
      return back;
    } else {
      if (!back.ok()) throw ReadError(std::move(back).error().message);
      return std::move(back).value();
    }
  }
};

}  // namespace form

// The MessagePack bytes of a declared record (the state files' settings
// unless told otherwise), or the write failure.
template <class Rec>
Result<std::string> record_to_msgpack(const Rec& rec, MsgpackSettings settings = {}) {
  return form_to_msgpack<form::Record<Rec>>(rec, settings);
}
template <class Rec>
std::string record_to_json(const Rec& rec, JsonLayout layout = JsonLayout::compact, std::size_t depth = 0) {
  return form_to_json<form::Record<Rec>>(rec, layout, depth);
}

}  // namespace kestrune::codec
