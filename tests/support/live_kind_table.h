#pragma once
// Tests only: the kind table (kind_table.h) seen from the bank's live kinds.
// Every live kind has a row, and every row names a live kind, or the build
// fails naming the kind. A walk over the live kinds goes by the live list
// (for_each_live_kind), a walk over the rows by the rows, so neither reads
// past the other.
#include <cstddef>
#include <string_view>
#include <type_traits>
#include <utility>

#include "bank/kinds/live_kinds.h"
#include "kind_table.h"

namespace kestrune::testing {

// The live kind a row's instances are: their index in the live list, or
// kLiveKindCount for none.
constexpr std::size_t live_index(const KindRow& row) {
  for (std::size_t i = 0; i < bank::kinds::kLiveKindCount; ++i)
    if (bank::kinds::kModelStateKindText[i + 1] == row.live) return i;
  return bank::kinds::kLiveKindCount;
}

// ---- completeness ----------------------------------------------------------------

// A text known at compile time as a template argument.
template <std::string_view const& Text>
constexpr auto as_kind_text() {
  KindText<Text.size() + 1> out;
  for (std::size_t i = 0; i < Text.size(); ++i) out.text[i] = Text[i];
  out.text[Text.size()] = '\0';
  return out;
}

template <KindText Live>
struct LiveKindHasARow {
  static constexpr bool value = [] {
    for (const KindRow& row : kKindRows)
      if (row.live == Live.view()) return true;
    return false;
  }();
  static_assert(value,
                "this live kind (bank/kinds/kind_list.h) has no row in the tests' kind table "
                "(tests/support/kind_table.h): add the row of the spec kind that builds it");
};

template <KindText Word, KindText Live>
struct RowNamesALiveKind {
  static constexpr bool value = [] {
    for (std::size_t i = 0; i < bank::kinds::kLiveKindCount; ++i)
      if (bank::kinds::kModelStateKindText[i + 1] == Live.view()) return true;
    return false;
  }();
  static_assert(value,
                "this spec kind's row in tests/support/kind_table.h names no live kind of bank/kinds/kind_list.h "
                "as its `live` kind");
};

template <std::size_t I>
inline constexpr std::string_view kLiveTextAt = bank::kinds::kModelStateKindText[I + 1];
template <std::size_t I>
inline constexpr std::string_view kRowWordAt = kKindRows[I].word;
template <std::size_t I>
inline constexpr std::string_view kRowLiveAt = kKindRows[I].live;

template <std::size_t... L, std::size_t... R>
constexpr bool live_kinds_match_rows(std::index_sequence<L...>, std::index_sequence<R...>) {
  if constexpr (!bank::kinds::Kinds::complete) {
    return true;  // the live list's own check has failed; its texts are stand-ins
  } else {
    return (LiveKindHasARow<as_kind_text<kLiveTextAt<L>>()>::value && ...) &&
           (RowNamesALiveKind<as_kind_text<kRowWordAt<R>>(), as_kind_text<kRowLiveAt<R>>()>::value && ...);
  }
}
static_assert(live_kinds_match_rows(std::make_index_sequence<bank::kinds::kLiveKindCount>{},
                                    std::make_index_sequence<std::size(kKindRows)>{}),
              "every live kind has a row in tests/support/kind_table.h and every row names a live kind");

// Calls fn(std::integral_constant<std::size_t, i>) for every live kind i, in
// the live list's order (its saved variant is i + 1).
template <class Fn>
void for_each_live_kind(Fn&& fn) {
  [&]<std::size_t... I>(std::index_sequence<I...>) { (fn(std::integral_constant<std::size_t, I>{}), ...); }(
      std::make_index_sequence<bank::kinds::kLiveKindCount>{});
}

}  // namespace kestrune::testing
