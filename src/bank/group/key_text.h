#pragma once
// An integer key column's values as key texts, and key texts read back as
// integers.
#include <array>
#include <optional>
#include <string_view>

namespace kestrune::bank::group {

// Room for any 128-bit integer in decimal, its sign included.
using KeyDigits = std::array<char, 40>;
// An integer key's text (as GroupKey::of_int and of_uint write it), in `buf`.
std::string_view int_key_text(__int128 v, KeyDigits& buf);
std::string_view uint_key_text(unsigned __int128 v, KeyDigits& buf);

// A text as a key of an integer column: an optional sign and decimal digits,
// within the signed 128-bit range.
std::optional<__int128> key_as_integer(std::string_view t);

}  // namespace kestrune::bank::group
