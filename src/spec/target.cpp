#include "spec/target.h"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "codec/json_writer.h"
#include "codec/record.h"
#include "codec/record_forms.h"
#include "codec/unicode.h"
#include "spec/forms/spec_readers.h"
#include "spec/forms/spec_text_reader.h"

namespace kestrune::spec {

namespace {

// A table entry as written, before the rules that need the whole entry.
struct TargetTable {
  std::string column;
  std::optional<std::string> relative_to;
  std::optional<Relative> relative;
  std::optional<std::string> name;
};

// "difference", "ratio" or "log_ratio", bare or as {"word": null}.
struct RelativeWord {
  using type = Relative;
  static Relative read(SpecTextReader& r) {
    return relative_from_word(
        read_variant_word_json(r.reader(), r.path(), [](std::string_view w) { (void)relative_from_word(w); }));
  }
};

}  // namespace

}  // namespace kestrune::spec

namespace kestrune::codec {

// Read from the spec text only (the state file and the JSON export hand their
// targets to it as spec text); written by hand (write_target_json,
// TargetForm), as the entries written depend on the values.
template <>
struct RecordTraits<spec::TargetTable> {
  using R = spec::TargetTable;
  static constexpr std::string_view name = "struct TargetTable";
  static constexpr auto fields = std::tuple{
      required_field<form::Str>(&R::column, "column"),
      optional_field<form::Str>(&R::relative_to, "relative_to"),
      optional_field<spec::RelativeWord>(&R::relative, "relative"),
      optional_field<form::Str>(&R::name, "name")};
  static constexpr UnknownKeys unknown_keys = UnknownKeys::refuse;
};

}  // namespace kestrune::codec

namespace kestrune::spec {

namespace {

constexpr auto& kTargetKeys = codec::field_keys<TargetTable>;
enum TargetKey : std::size_t { kColumn, kRelativeTo, kRelative, kName };

std::string empty_text_error(const std::string& column, std::string_view field) {
  return fmt::format("target {}: {} must not be empty", unicode::quoted(column), field);
}

// The first rule the entry breaks, or an empty text.
std::string table_entry_error(const TargetTable& e) {
  if (e.relative && !e.relative_to) {
    return fmt::format(
        "target {}: relative needs relative_to, the column of the same row the target is taken against",
        unicode::quoted(e.column));
  }
  if (e.column.empty()) return empty_text_error(e.column, kTargetKeys[kColumn]);
  if (e.name && e.name->empty()) return empty_text_error(e.column, kTargetKeys[kName]);
  if (e.relative_to && e.relative_to->empty()) return empty_text_error(e.column, kTargetKeys[kRelativeTo]);
  return {};
}

}  // namespace

TargetList Target::read(SpecTextReader& r) {
  json::Reader& jr = r.reader();
  auto c = r.open_seq(codec::expecting::kSequence);
  TargetList out;
  // The tables and their places in the list.
  std::vector<std::pair<std::size_t, TargetTable>> tables;
  for (std::size_t i = 0; r.next_item(c); ++i) {
    r.in_element(i, [&] {
      const int k = jr.peek_nonblank();
      if (k == '"') {
        Target t;
        t.column = jr.parse_string();
        t.name = t.column;
        out.targets.push_back(std::move(t));
      } else if (k == '{') {
        tables.emplace_back(i, codec::read_record<TargetTable>(r));
        out.targets.emplace_back();  // completed below, once every element has been read
      } else {
        jr.fail_invalid_type(expecting::kTarget);
      }
    });
  }
  r.close(c);
  // The entry rules run only after the whole list read, so a syntax or form
  // failure in a later element is reported first.
  for (const auto& [i, e] : tables) {
    const std::string error = table_entry_error(e);
    if (!error.empty()) jr.fail(error);
  }
  for (auto& [i, e] : tables) {
    Target& t = out.targets[i];
    t.name = e.name ? std::move(*e.name) : e.column;
    t.column = std::move(e.column);
    t.relative_to = std::move(e.relative_to);
    t.relative = e.relative.value_or(Relative::difference);
  }
  out.names.reserve(out.targets.size());
  for (const Target& t : out.targets) out.names.push_back(t.name);
  return out;
}

void write_target_json(std::string& out, const Target& t) {
  if (!t.relative_to && t.name == t.column) {
    json::write_string(out, t.column);
    return;
  }
  json::ObjectWriter o(out);
  json::write_string(o.key(kTargetKeys[kColumn]), t.column);
  if (t.relative_to) {
    json::write_string(o.key(kTargetKeys[kRelativeTo]), *t.relative_to);
    json::write_string(o.key(kTargetKeys[kRelative]), word_of(t.relative));
  }
  if (t.name != t.column) json::write_string(o.key(kTargetKeys[kName]), t.name);
  o.close();
}

void write_targets_json(std::string& out, const std::vector<Target>& targets) {
  out.push_back('[');
  for (std::size_t i = 0; i < targets.size(); ++i) {
    if (i > 0) out.push_back(',');
    write_target_json(out, targets[i]);
  }
  out.push_back(']');
}

}  // namespace kestrune::spec
