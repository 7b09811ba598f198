/*
 * Reads, writes, copies and compares a spec's model value, a type word together with the options
 * of that kind. One list of kinds drives it: the words, the facts and the readers are tables built
 * at compile time and indexed by the tag, which is also the index of the options variant. Reading
 * settles the tag first, and the table entry for it then builds the matching record from JSON
 * values buffered until then. Each object owns its record through a raw pointer, which is null
 * only after a move.
 */
#include "spec/model_kind.h"

#include <array>
#include <optional>
#include <utility>
#include <vector>

#include "codec/json_writer.h"
#include "codec/record_json.h"
#include "spec/kinds/kind_traits.h"
#include "spec/options.h"

namespace kestrune::spec {

namespace {

#define KESTRUNE_KIND_WORD_(word, Name) #word,
// The list's order must be that of the tag's values, because a word's place here is cast straight
// to a tag.
constexpr std::array<std::string_view, kModelKindCount> kTypeWords = {KESTRUNE_MODEL_KINDS(KESTRUNE_KIND_WORD_)};
#undef KESTRUNE_KIND_WORD_

constexpr std::string_view kExpectModelKind = "internally tagged enum ModelKind";

// Every listed kind has its KindTraits row: a kind without one stops the
// build here, in one worded line. The check is made in this unit alone, not
// in the header, so that it is printed once rather than once per unit that
// reads the rows.
template <class Rec>
inline constexpr bool kHasKindRow = !requires { KindTraits<Rec>::no_row; };
#define KESTRUNE_KIND_ROW_(word, Name)                                                         \
  static_assert(kHasKindRow<Name##Options>,                                                    \
                #word ": " #Name "Options needs its KindTraits row in spec/kinds/kind_traits.h");
KESTRUNE_MODEL_KINDS(KESTRUNE_KIND_ROW_)
#undef KESTRUNE_KIND_ROW_

// One row per kind (a stand-in row, which the check above refuses, is not
// checked again).
template <class Rec>
constexpr KindFacts facts_of() {
  using T = KindTraits<Rec>;
  // Ties the two statements of the same fact together, so that a row cannot claim residuals with
  // another layout or the other way round.
  static_assert(!kHasKindRow<Rec> || T::residuals == (T::layout == LayoutFamily::residual),
                "the residual layout is the layout of the kinds with residuals");
  // Looks at the record itself: adding or removing its `window` member without changing the row
  // stops the build.
  static_assert(!kHasKindRow<Rec> || T::window_option == requires(const Rec& o) { o.window; },
                "window_option says whether the record has `window`");
  static_assert(!(T::residuals && T::target_less), "a kind with residuals learns from its targets");
  return {T::target_less, T::residuals, T::window_option, T::reports_coefs, T::reads_config,
          T::min_periods, T::layout, T::decay, T::coef_rows};
}

constexpr auto kFacts = []<std::size_t... I>(std::index_sequence<I...>) {
  return std::array<KindFacts, kModelKindCount>{facts_of<std::variant_alternative_t<I, ModelOptionsVariant>>()...};
}(std::make_index_sequence<kModelKindCount>{});

using Entries = std::vector<std::pair<std::string, json::Value>>;
using Items = std::vector<json::Value>;

// Option readers per kind, indexed by ModelKindTag.
template <std::size_t I>
ModelKind read_table_as(const Entries& entries) {
  using Rec = std::variant_alternative_t<I, ModelOptionsVariant>;
  return ModelKind{ModelKind::Options{std::in_place_index<I>, codec::read_record_entries<Rec>(entries)}};
}
template <std::size_t I>
ModelKind read_array_as(const Items& items) {
  using Rec = std::variant_alternative_t<I, ModelOptionsVariant>;
  return ModelKind{ModelKind::Options{std::in_place_index<I>, codec::read_record_items<Rec>(items)}};
}

// Expanding over the variant's indices gives each kind its reader in tag order; a kind added to
// the list gets one without an edit here.
constexpr auto kTableReaders = []<std::size_t... I>(std::index_sequence<I...>) {
  return std::array<ModelKind (*)(const Entries&), kModelKindCount>{&read_table_as<I>...};
}(std::make_index_sequence<kModelKindCount>{});

constexpr auto kArrayReaders = []<std::size_t... I>(std::index_sequence<I...>) {
  return std::array<ModelKind (*)(const Items&), kModelKindCount>{&read_array_as<I>...};
}(std::make_index_sequence<kModelKindCount>{});

// The type word at the reader: JSON text naming a kind. Errors get `path`.
ModelKindTag read_type_word(json::Reader& r, const codec::Path& path) {
  return codec::with_path(path, [&] {
    if (r.expect_value_start() != '"') r.fail_invalid_type(codec::expecting::kVariantIdentifier);
    const std::string word = r.parse_string();
    try {
      return ModelKind::match_variant(word);
    } catch (const codec::ReadError& e) {
      r.fail(e);
    }
  });
}

// The type may stand after the options, so the members are gathered first and turned into a record
// only after the object has ended.
ModelKind read_table_form(json::Reader& r, const codec::Path& path) {
  r.open_container();
  // A failure in a key has no finished key to point to, so it is reported with this path instead
  // of a member's.
  const codec::Path keyless = path.keyless();
  std::optional<ModelKindTag> tag;
  Entries entries;
  bool first = true;
  while (codec::with_path(keyless, [&] { return r.next_key(first); })) {
    std::string key = codec::with_path(keyless, [&] { return r.parse_string(); });
    if (key == "type") {
      // Refused before its value is looked at.
      if (tag) r.fail(codec::ReadError(codec::msg_duplicate_field("type")));
      r.expect_colon();
      tag = read_type_word(r, path.key("type"));
    } else {
      // Options are kept as written; they are judged once the kind is known.
      r.expect_colon();
      json::Value value = codec::with_path(path.key(key), [&] { return r.parse_value(); });
      // Kept in the order written, repeated keys included; this loop refuses a repeat of "type"
      // alone.
      entries.emplace_back(std::move(key), std::move(value));
    }
  }
  r.end_object();
  // Can be known only at the end of the object, so a malformed member is reported before a missing
  // type.
  if (!tag) r.fail(codec::ReadError(codec::msg_missing_field("type")));
  try {
    return kTableReaders[static_cast<std::size_t>(*tag)](entries);
  } catch (const codec::ReadError& e) {
    r.fail(e);
  }
}

// The type must be the first element here, as the options after it are known by position alone.
ModelKind read_array_form(json::Reader& r, const codec::Path& path) {
  r.open_container();
  bool first = true;
  // An empty array is reported as lacking its type, just as an object without that key is.
  if (!r.next_element(first)) r.fail(codec::ReadError(codec::msg_missing_field("type")));
  const ModelKindTag tag = read_type_word(r, path.index(0));
  Items items;
  while (r.next_element(first)) {
    // The type took index 0, so the first option, read while `items` is still empty, is reported
    // at index 1.
    items.push_back(codec::with_path(path.index(items.size() + 1), [&] { return r.parse_value(); }));
  }
  r.end_array();
  try {
    return kArrayReaders[static_cast<std::size_t>(tag)](items);
  } catch (const codec::ReadError& e) {
    r.fail(e);
  }
}

}  // namespace

ModelKind::ModelKind() : options_(new ModelOptions()) {}
ModelKind::ModelKind(Options options) : options_(new ModelOptions(std::move(options))) {}
// Copies the record, not the pointer, so each object has its own. `other` must not have been moved
// from, as its pointer would be null.
ModelKind::ModelKind(const ModelKind& other) : options_(new ModelOptions(*other.options_)) {}
// The null left behind keeps the record from being deleted twice; deleting null does nothing.
ModelKind::ModelKind(ModelKind&& other) noexcept : options_(std::exchange(other.options_, nullptr)) {}
ModelKind& ModelKind::operator=(const ModelKind& other) {
  // The copy is finished before anything here changes, so if it throws, the old options stay. The
  // move assignment then swaps it in, and the temporary deletes the old record.
  if (this != &other) *this = ModelKind(other);
  return *this;
}
ModelKind& ModelKind::operator=(ModelKind&& other) noexcept {
  // The old record passes to `other` and lives until that is destroyed or assigned to. This also
  // works when this object was moved from and holds null.
  std::swap(options_, other.options_);
  return *this;
}
ModelKind::~ModelKind() { delete options_; }

ModelKindTag ModelKind::tag() const { return static_cast<ModelKindTag>(options_->index()); }

// Two values are equal when they are of the same kind and their options are equal.
bool ModelKind::operator==(const ModelKind& other) const { return *options_ == *other.options_; }

// Emits both forms of get_if for each kind in this unit, so that callers which see only the
// declaration still link.
#define KESTRUNE_KIND_GET_IF_(word, Name)                                   \
  template const Name##Options* ModelKind::get_if<Name##Options>() const; \
  template Name##Options* ModelKind::get_if<Name##Options>();
KESTRUNE_MODEL_KINDS(KESTRUNE_KIND_GET_IF_)
#undef KESTRUNE_KIND_GET_IF_

std::string_view type_word_of(ModelKindTag tag) { return kTypeWords[static_cast<std::size_t>(tag)]; }

// The reference is to a table that lasts as long as the program, so it may be kept.
const KindFacts& kind_facts(ModelKindTag tag) { return kFacts[static_cast<std::size_t>(tag)]; }

std::string_view ModelKind::type_word() const { return type_word_of(tag()); }

// The word must match exactly, letter case included. The error carries no path, which is left to
// the caller to add.
ModelKindTag ModelKind::match_variant(std::string_view word) {
  for (std::size_t i = 0; i < kTypeWords.size(); ++i) {
    if (kTypeWords[i] == word) return static_cast<ModelKindTag>(i);
  }
  throw codec::ReadError(codec::msg_unknown_variant(word, kTypeWords));
}

ModelKind ModelKind::read_json(json::Reader& r, const codec::Path& path) {
  // Whatever fails without a deeper path fails at the model value itself.
  return codec::with_path(path, [&]() -> ModelKind {
    const int c = r.expect_value_start();
    if (c == '{') return read_table_form(r, path);
    if (c == '[') return read_array_form(r, path);
    r.fail_invalid_type(kExpectModelKind);
  });
}

void ModelKind::write_json(std::string& out) const {
  json::ObjectWriter o(out);
  json::write_string(o.key("type"), type_word());
  // The type is written before this, so it comes first in the object whatever options the kind
  // has.
  std::visit([&](const auto& rec) { codec::write_record_entries(o, rec); }, options());
  o.close();
}

}  // namespace kestrune::spec
