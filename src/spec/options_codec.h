#pragma once
// The generic options reader (table and array form, from buffered values)
// and writer, driven by each record's OptionsTable. Errors are thrown as
// codec::ReadError with the message only; the caller gives them their path.
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "codec/json_value.h"
#include "codec/json_writer.h"
#include "codec/read_error.h"
#include "spec/options.h"

namespace kestrune::spec {

// The option's position in declaration order, or "unknown field" listing all keys.
template <class Rec>
std::size_t match_field(std::string_view key) {
  constexpr const auto& keys = option_keys<Rec>;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (keys[i] == key) return i;
  }
  throw codec::ReadError(codec::msg_unknown_field(key, keys));
}

namespace options_detail {

template <class Field>
void read_option(typename Field::record& rec, const Field& f, const json::Value& v) {
  if constexpr (Field::is_optional) {
    if (v.is_null()) {
      (rec.*f.member).reset();
      return;
    }
  }
  rec.*f.member = Field::form::read_buffered(v);
}

}  // namespace options_detail

// Table form: entries in text order ("type" already taken out).
template <class Rec>
Rec read_options_table(const std::vector<std::pair<std::string, json::Value>>& entries) {
  Rec rec{};
  std::array<bool, option_count<Rec>> seen{};
  for (const auto& [key, value] : entries) {
    const std::size_t i = match_field<Rec>(key);
    // A key counts as seen even when its first value was null.
    if (seen[i]) throw codec::ReadError(codec::msg_duplicate_field(option_keys<Rec>[i]));
    seen[i] = true;
    visit_option<Rec>(i, [&](const auto& f) { options_detail::read_option(rec, f, value); });
  }
  // Required options are tested after every entry, in declaration order.
  std::size_t i = 0;
  for_each_option<Rec>([&](const auto& f) {
    if (f.presence == Presence::required && !seen[i]) {
      throw codec::ReadError(codec::msg_missing_field(f.key));
    }
    ++i;
  });
  return rec;
}

// Array form: the elements after the type word, one per option in order.
template <class Rec>
Rec read_options_array(const std::vector<json::Value>& items) {
  constexpr std::size_t n = option_count<Rec>;
  Rec rec{};
  std::size_t i = 0;
  for_each_option<Rec>([&](const auto& f) {
    if (i < items.size()) {
      options_detail::read_option(rec, f, items[i]);
    } else if (f.presence == Presence::required) {
      // The position of the first required option without an element.
      throw codec::ReadError(codec::msg_invalid_length(
          i, fmt::format("struct variant ModelKind::{} with {} elements", OptionsTable<Rec>::name, n)));
    }
    ++i;
  });
  if (items.size() > n) {
    throw codec::ReadError(codec::msg_invalid_length(items.size(), fmt::format("{} elements in sequence", n)));
  }
  return rec;
}

// Appends one entry per option, in declaration order, to an open object.
template <class Rec>
void write_options(json::ObjectWriter& o, const Rec& rec) {
  for_each_option<Rec>([&](const auto& f) {
    using F = std::remove_cvref_t<decltype(f)>;
    const auto& m = rec.*f.member;
    if constexpr (F::is_optional) {
      if (!m.has_value()) {
        if (f.when_absent == WhenAbsent::write_null) o.key(f.key) += "null";
        return;
      }
      F::form::write_json(o.key(f.key), *m);
    } else {
      F::form::write_json(o.key(f.key), m);
    }
  });
}

}  // namespace kestrune::spec
