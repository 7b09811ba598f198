#include "spec/target.h"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "codec/json_writer.h"
#include "codec/unicode.h"
#include "spec/forms/spec_readers.h"

namespace kestrune::spec {

namespace {

using codec::Path;
using json::Reader;

constexpr std::array<std::string_view, 4> kTargetKeys{"column", "relative_to", "relative", "name"};
enum TargetKey : std::size_t { kColumn, kRelativeTo, kRelative, kName };

// A table entry as written, before the rules that need the whole entry.
struct TableEntry {
  std::size_t index = 0;  // position in the list
  std::string column;
  std::optional<std::string> relative_to;
  std::optional<Relative> relative;
  std::optional<std::string> name;
};

std::optional<Relative> read_option_relative_json(Reader& r, const Path& path) {
  return codec::with_path(path, [&]() -> std::optional<Relative> {
    if (r.take_null()) return std::nullopt;
    const std::string word =
        read_variant_word_json(r, path, [](std::string_view w) { (void)relative_from_word(w); });
    return relative_from_word(word);
  });
}

// The reader is at '{' of one element.
TableEntry read_table_entry(Reader& r, const Path& elem) {
  return codec::with_path(elem, [&]() -> TableEntry {
    r.open_container();
    TableEntry entry;
    std::optional<std::string> column;
    std::array<bool, kTargetKeys.size()> seen{};
    bool first = true;
    const Path keyless = elem.keyless();
    while (codec::with_path(keyless, [&] { return r.next_key(first); })) {
      const std::string key = codec::with_path(keyless, [&] { return r.parse_string(); });
      std::size_t k = 0;
      while (k < kTargetKeys.size() && kTargetKeys[k] != key) ++k;
      if (k == kTargetKeys.size()) {
        codec::with_path(elem.key(key), [&] { r.fail(codec::msg_unknown_field(key, kTargetKeys)); });
      }
      if (seen[k]) r.fail(codec::msg_duplicate_field(key));
      seen[k] = true;
      r.expect_colon();
      const Path at = elem.key(key);
      switch (k) {
        case kColumn: column = read_string_json(r, at); break;
        case kRelativeTo: entry.relative_to = read_option_string_json(r, at); break;
        case kRelative: entry.relative = read_option_relative_json(r, at); break;
        default: entry.name = read_option_string_json(r, at); break;
      }
    }
    if (!column) r.fail(codec::msg_missing_field(kTargetKeys[kColumn]));
    r.end_object();
    entry.column = std::move(*column);
    return entry;
  });
}

std::string empty_text_error(const std::string& column, std::string_view field) {
  return fmt::format("target {}: {} must not be empty", unicode::quoted(column), field);
}

// The first rule the entry breaks, or an empty text.
std::string table_entry_error(const TableEntry& e) {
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

TargetList Target::read_json(Reader& r, const Path& path) {
  return codec::with_path(path, [&]() -> TargetList {
    if (r.peek_nonblank() != '[') r.fail_invalid_type(codec::expecting::kSequence);
    TargetList out;
    std::vector<TableEntry> tables;
    r.open_container();
    bool first = true;
    std::size_t i = 0;
    while (r.next_element(first)) {
      const Path elem = path.index(i);
      const int c = r.peek_nonblank();
      if (c == '"') {
        Target t;
        // A syntax failure inside the string belongs to the element.
        t.column = codec::with_path(elem, [&] { return r.parse_string(); });
        t.name = t.column;
        out.targets.push_back(std::move(t));
      } else if (c == '{') {
        tables.push_back(read_table_entry(r, elem));
        tables.back().index = i;
        out.targets.emplace_back();  // completed below, once every element has been read
      } else {
        codec::with_path(elem, [&] { r.fail_invalid_type(expecting::kTarget); });
      }
      ++i;
    }
    r.end_array();
    // The entry rules run only after the whole list read, so a syntax or form
    // failure in a later element is reported first.
    for (const TableEntry& e : tables) {
      const std::string error = table_entry_error(e);
      if (!error.empty()) r.fail(error);
    }
    for (TableEntry& e : tables) {
      Target& t = out.targets[e.index];
      t.name = e.name ? std::move(*e.name) : e.column;
      t.column = std::move(e.column);
      t.relative_to = std::move(e.relative_to);
      t.relative = e.relative.value_or(Relative::difference);
    }
    out.names.reserve(out.targets.size());
    for (const Target& t : out.targets) out.names.push_back(t.name);
    return out;
  });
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
