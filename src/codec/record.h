#pragma once
// Declared records: a record's fields are listed once (member, key, value
// form, presence, what the writer does with an absent value, other names it
// is read under) and every reader and writer walks that list. Nothing here
// knows a source.
//
// A record is declared by specialising RecordTraits next to it:
//   static constexpr std::string_view name;   // as messages name it: "struct Foo"
//   static constexpr auto fields = std::tuple{required_field<F>(&Foo::a, "a"), ...};
// and, when the defaults do not fit:
//   static constexpr UnknownKeys unknown_keys;  // refuse (default) or skip
//   static void after_read(Foo&);               // throws ReadError (message only) to refuse
//
// The value form `Form` is the field's codec: it names its value (`type`) and
// reads and writes it per source (`read_buffered`, `write_json`, and `read`
// and `write` over any stream source or tree writer). Integer kinds with their range texts, tagged
// non-finite floats, enums (unit words, newtype and struct variants), tuples,
// fixed arrays, rings, custom codecs and write-time transforms are forms;
// nothing in the walkers changes for them. A field may also carry a
// write-skip predicate (`skip_when`) that leaves it out for some values.
// Walkers: record_json.h reads buffered JSON values; record_reader.h reads
// the MessagePack state files (msgpack_reader.h) and JSON text
// (json_stream_reader.h); record_writer.h writes MessagePack
// (msgpack_writer.h) and compact or pretty JSON (json_tree_writer.h) from
// the same declarations.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "codec/read_error.h"

namespace kestrune::codec {

enum class Presence : std::uint8_t {
  required,   // must be given; null refused by the form
  defaulted,  // may be left out (keeps the member's initial value); null refused
  optional,   // may be left out; null reads as left out
};

enum class WhenAbsent : std::uint8_t {
  write_null,  // the writer writes "key":null
  leave_out,   // the writer writes no entry
};

// What a table-form reader does with a key that names no field.
enum class UnknownKeys : std::uint8_t {
  refuse,  // "unknown field", listing the keys
  skip,    // the entry is passed over
};

// One field: `Member` is Form::type, or std::optional of it for optional fields.
// `skip_if`, when set, leaves the entry out (key, value and its count) for a
// value it holds for; the writers ask it before anything of the entry is out.
template <class Rec, class Form, class Member>
struct Field {
  using record = Rec;
  using form = Form;
  using member_type = Member;
  static constexpr bool is_optional = !std::is_same_v<Member, typename Form::type>;
  Member Rec::*member;
  std::string_view key;
  Presence presence;
  WhenAbsent when_absent;
  // Other keys the field is read under (never written); the array must outlive
  // the declaration, e.g. an `inline constexpr` array.
  std::span<const std::string_view> aliases{};
  bool (*skip_if)(const Member&) = nullptr;
  // Set with `skip_if`: read at compile time where comparing a function's
  // address is not a constant (g++ under the sanitizers).
  bool skips = false;
  // Sets the value a reading takes when the field is absent, where that is
  // not the member's initial value (old files lack fields the live struct
  // initialises differently).
  void (*absent_value)(Member&) = nullptr;

  constexpr Field skip_when(bool (*pred)(const Member&)) const {
    Field f = *this;
    f.skip_if = pred;
    f.skips = true;
    return f;
  }
  // Whether the writers leave this field of `rec` out.
  constexpr bool skipped_in(const Rec& rec) const {
    const Member& m = rec.*member;
    if constexpr (is_optional) {
      if (!m.has_value() && when_absent == WhenAbsent::leave_out) return true;
    }
    return skip_if != nullptr && skip_if(m);
  }
  constexpr Field absent_as(void (*fill)(Member&)) const {
    Field f = *this;
    f.absent_value = fill;
    return f;
  }
  constexpr Field also_read_as(std::span<const std::string_view> names) const {
    Field f = *this;
    f.aliases = names;
    return f;
  }
  constexpr bool answers_to(std::string_view k) const {
    if (k == key) return true;
    for (std::string_view a : aliases) {
      if (k == a) return true;
    }
    return false;
  }
};

template <class Form, class Rec>
constexpr auto required_field(typename Form::type Rec::*member, std::string_view key) {
  return Field<Rec, Form, typename Form::type>{member, key, Presence::required, WhenAbsent::write_null};
}

template <class Form, class Rec>
constexpr auto default_field(typename Form::type Rec::*member, std::string_view key) {
  return Field<Rec, Form, typename Form::type>{member, key, Presence::defaulted, WhenAbsent::write_null};
}

template <class Form, class Rec>
constexpr auto optional_field(std::optional<typename Form::type> Rec::*member, std::string_view key,
                              WhenAbsent when_absent = WhenAbsent::write_null) {
  return Field<Rec, Form, std::optional<typename Form::type>>{member, key, Presence::optional, when_absent};
}

// Specialised once per record by the layer that declares it (see the top).
template <class Rec>
struct RecordTraits;

template <class Rec>
inline constexpr std::size_t field_count =
    std::tuple_size_v<std::remove_cv_t<decltype(RecordTraits<Rec>::fields)>>;

// The field keys in declaration order: the order of the array form, of
// writing and of the key list in "unknown field" messages (aliases unlisted).
template <class Rec>
inline constexpr auto field_keys = std::apply(
    [](const auto&... f) { return std::array<std::string_view, sizeof...(f)>{f.key...}; },
    RecordTraits<Rec>::fields);

template <class Rec>
inline constexpr UnknownKeys unknown_keys_of = [] {
  if constexpr (requires { RecordTraits<Rec>::unknown_keys; }) {
    return RecordTraits<Rec>::unknown_keys;
  } else {
    return UnknownKeys::refuse;
  }
}();

// Calls fn(field) for every field in declaration order.
template <class Rec, class Fn>
constexpr void for_each_field(Fn&& fn) {
  std::apply([&](const auto&... f) { (fn(f), ...); }, RecordTraits<Rec>::fields);
}

// Calls fn(field) for the field at position i.
template <class Rec, class Fn>
void visit_field(std::size_t i, Fn&& fn) {
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    ((i == I ? (fn(std::get<I>(RecordTraits<Rec>::fields)), 0) : 0), ...);
  }(std::make_index_sequence<field_count<Rec>>{});
}

// True when no key or alias names two fields.
template <class Rec>
constexpr bool names_are_unique() {
  bool unique = true;
  std::size_t i = 0;
  for_each_field<Rec>([&](const auto& a) {
    std::size_t j = 0;
    for_each_field<Rec>([&](const auto& b) {
      if (j > i) {
        if (b.answers_to(a.key)) unique = false;
        for (std::string_view alias : a.aliases) {
          if (b.answers_to(alias)) unique = false;
        }
      }
      ++j;
    });
    ++i;
  });
  return unique;
}

// The position of the field a key names (its key or an alias); nullopt for a
// key to skip, "unknown field" for one to refuse.
template <class Rec>
std::optional<std::size_t> match_key(std::string_view key) {
  static_assert(names_are_unique<Rec>(), "a key or alias names two fields");
  std::optional<std::size_t> found;
  std::size_t i = 0;
  for_each_field<Rec>([&](const auto& f) {
    if (!found && f.answers_to(key)) found = i;
    ++i;
  });
  if (found || unknown_keys_of<Rec> == UnknownKeys::skip) return found;
  throw ReadError(msg_unknown_field(key, field_keys<Rec>));
}

// Which fields a table-form reading has met so far; a key and its alias are
// the same field.
template <class Rec>
class SeenFields {
 public:
  // Refuses a field met twice, naming it by its key.
  [[gnu::always_inline]] void mark(std::size_t i) {
    // A key counts as seen even when its first value was null.
    if (seen_[i]) throw ReadError(msg_duplicate_field(field_keys<Rec>[i]));
    seen_[i] = true;
  }
  // Required fields are tested after every entry, in declaration order.
  void require_all() const {
    std::size_t i = 0;
    for_each_field<Rec>([&](const auto& f) {
      if (f.presence == Presence::required && !seen_[i]) throw ReadError(msg_missing_field(f.key));
      ++i;
    });
  }

 private:
  std::array<bool, field_count<Rec>> seen_{};
};

// A fresh record as a reading starts it: every field that is left out keeps
// the value it holds here.
// A record whose defaults differ from its members' initial values may also
// declare `static Rec blank()`.
template <class Rec>
Rec record_before_reading() {
  Rec rec = [] {
    if constexpr (requires { RecordTraits<Rec>::blank(); }) {
      return RecordTraits<Rec>::blank();
    } else {
      return Rec{};
    }
  }();
  for_each_field<Rec>([&](const auto& f) {
    if (f.absent_value != nullptr) f.absent_value(rec.*f.member);
  });
  return rec;
}

// The record's own check once every field is in, if it declares one.
template <class Rec>
void run_after_read(Rec& rec) {
  if constexpr (requires { RecordTraits<Rec>::after_read(rec); }) RecordTraits<Rec>::after_read(rec);
}

}  // namespace kestrune::codec
