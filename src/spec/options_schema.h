#pragma once
// Declaring an options record: one descriptor per option (member, key, value
// form, presence, what the writer does when it is absent), gathered in a
// tuple in declaration order. Generic code walks the tuple to read, write
// and match keys; nothing per kind is written by hand.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

namespace kestrune::spec {

enum class Presence : std::uint8_t {
  required,   // must be given; null refused by the form
  defaulted,  // may be left out (keeps the member's initial value); null refused
  optional,   // may be left out; null reads as left out
};

enum class WhenAbsent : std::uint8_t {
  write_null,  // the writer writes "key":null
  leave_out,   // the writer writes no entry
};

// One option: `Member` is Form::type, or std::optional of it for optional options.
template <class Rec, class Form, class Member>
struct OptionField {
  using record = Rec;
  using form = Form;
  using member_type = Member;
  static constexpr bool is_optional = !std::is_same_v<Member, typename Form::type>;
  Member Rec::*member;
  std::string_view key;
  Presence presence;
  WhenAbsent when_absent;
};

template <class Form, class Rec>
constexpr auto required_field(typename Form::type Rec::*member, std::string_view key) {
  return OptionField<Rec, Form, typename Form::type>{member, key, Presence::required, WhenAbsent::write_null};
}

template <class Form, class Rec>
constexpr auto default_field(typename Form::type Rec::*member, std::string_view key) {
  return OptionField<Rec, Form, typename Form::type>{member, key, Presence::defaulted, WhenAbsent::write_null};
}

template <class Form, class Rec>
constexpr auto optional_field(std::optional<typename Form::type> Rec::*member, std::string_view key,
                        WhenAbsent when_absent = WhenAbsent::write_null) {
  return OptionField<Rec, Form, std::optional<typename Form::type>>{member, key, Presence::optional, when_absent};
}

// Specialised once per options record next to its declaration:
//   static constexpr std::string_view name;   // "EwRidge": "struct variant ModelKind::EwRidge"
//   static constexpr auto fields = std::tuple{...};
template <class Rec>
struct OptionsTable;

template <class Rec>
inline constexpr std::size_t option_count = std::tuple_size_v<std::remove_cv_t<decltype(OptionsTable<Rec>::fields)>>;

// The option keys in declaration order.
template <class Rec>
inline constexpr auto option_keys = std::apply(
    [](const auto&... f) { return std::array<std::string_view, sizeof...(f)>{f.key...}; },
    OptionsTable<Rec>::fields);

// Calls fn(field) for every option in declaration order.
template <class Rec, class Fn>
constexpr void for_each_option(Fn&& fn) {
  std::apply([&](const auto&... f) { (fn(f), ...); }, OptionsTable<Rec>::fields);
}

// Calls fn(field) for the option at position i.
template <class Rec, class Fn>
void visit_option(std::size_t i, Fn&& fn) {
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    ((i == I ? (fn(std::get<I>(OptionsTable<Rec>::fields)), 0) : 0), ...);
  }(std::make_index_sequence<option_count<Rec>>{});
}

}  // namespace kestrune::spec
