/*
 * Translates Arrow schema nodes into the engine's own type description, and that description into
 * the dtype text used in messages. The schema reader tests the dictionary first, then the format
 * text from one-letter codes to prefixed and nested forms, and calls itself for children. Formats
 * it does not recognise keep their raw text, which the naming function prints as it stands. The
 * metadata pair reads and writes Arrow's length-prefixed key/value block, and the reader uses it
 * to tell enums from categoricals.
 */
#include "arrow/types.h"

#include <charconv>
#include <cstring>
#include <stdexcept>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace kestrune::arrow {

namespace {

// The whole text must be one non-negative number: an empty text, "12x", "-3" and a value too large
// for 64 bits all throw. The format argument serves the message alone.
std::int64_t parse_count(std::string_view text, std::string_view format) {
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v < 0) {
    throw std::runtime_error(fmt::format("malformed Arrow format text \"{}\"", format));
  }
  return v;
}

// Other means "not a one-letter format" here, not yet an unknown type, so the caller goes on to
// its further tests. It also reads the key type of dictionary columns, whose format is that of the
// integer keys.
TypeId primitive_of(std::string_view f) {
  if (f.size() != 1) return TypeId::Other;
  switch (f[0]) {
    case 'n': return TypeId::Null;
    case 'b': return TypeId::Boolean;
    case 'c': return TypeId::Int8;
    case 'C': return TypeId::UInt8;
    case 's': return TypeId::Int16;
    case 'S': return TypeId::UInt16;
    case 'i': return TypeId::Int32;
    case 'I': return TypeId::UInt32;
    case 'l': return TypeId::Int64;
    case 'L': return TypeId::UInt64;
    case 'e': return TypeId::Float16;
    case 'f': return TypeId::Float32;
    case 'g': return TypeId::Float64;
    default: return TypeId::Other;
  }
}

// Strings and binaries share the three layouts, so is_string carries the difference: "vu" gives
// View and true, "vz" gives View and false. None means that the format is neither.
TextLayout text_layout_of(std::string_view f, bool& is_string) {
  is_string = false;
  if (f == "u" || f == "U" || f == "vu") {
    is_string = true;
    return f == "u" ? TextLayout::Offsets32 : f == "U" ? TextLayout::Offsets64 : TextLayout::View;
  }
  if (f == "z") return TextLayout::Offsets32;
  if (f == "Z") return TextLayout::Offsets64;
  if (f == "vz") return TextLayout::View;
  return TextLayout::None;
}

// Leaves unit alone when the letter is unknown, so the caller's type keeps its default unit as it
// falls through to later tests.
bool unit_of(char c, TimeUnit& unit) {
  switch (c) {
    case 's': unit = TimeUnit::Second; return true;
    case 'm': unit = TimeUnit::Milli; return true;
    case 'u': unit = TimeUnit::Micro; return true;
    case 'n': unit = TimeUnit::Nano; return true;
    default: return false;
  }
}

// Unit words as the host library prints them ("μs" with the micro sign).
std::string_view unit_word(TimeUnit u) {
  switch (u) {
    case TimeUnit::Second: return "s";
    case TimeUnit::Milli: return "ms";
    case TimeUnit::Micro: return "\xce\xbcs";
    case TimeUnit::Nano: return "ns";
    case TimeUnit::Day: return "d";
  }
  return "ns";
}

// Copies with memcpy because a number that follows a key or value of arbitrary length may sit at
// an unaligned address. The integer is in native byte order, and p moves past it.
std::int32_t read_i32(const char*& p) {
  std::int32_t v = 0;
  std::memcpy(&v, p, sizeof v);
  p += sizeof v;
  return v;
}

}  // namespace

// The block is a pair count, then for each pair a key length, the key bytes, a value length and
// the value bytes, with no terminators. One pair "a" and "bc" takes 4 + 4 + 1 + 4 + 2 = 15 bytes.
// It carries no total size, so the walk depends on a well-formed block.
std::vector<std::pair<std::string, std::string>> parse_arrow_metadata(const char* metadata) {
  std::vector<std::pair<std::string, std::string>> out;
  if (metadata == nullptr) return out;
  const char* p = metadata;
  const std::int32_t n = read_i32(p);
  for (std::int32_t i = 0; i < n; ++i) {
    const std::int32_t kl = read_i32(p);
    // Copied out, so the result does not depend on the schema's lifetime.
    std::string key(p, p + kl);
    p += kl;
    const std::int32_t vl = read_i32(p);
    std::string value(p, p + vl);
    p += vl;
    out.emplace_back(std::move(key), std::move(value));
  }
  return out;
}

// Writes the layout that parse_arrow_metadata reads, so the two must change together. An empty
// list still gives four bytes, a count of zero. The result can contain zero bytes, so its size has
// to come from the string and not from a terminator.
std::string encode_arrow_metadata(const std::vector<std::pair<std::string, std::string>>& items) {
  std::string out;
  auto put = [&](std::int32_t v) {
    char b[sizeof v];
    std::memcpy(b, &v, sizeof v);
    out.append(b, sizeof v);
  };
  put(static_cast<std::int32_t>(items.size()));
  for (const auto& [k, v] : items) {
    put(static_cast<std::int32_t>(k.size()));
    out += k;
    put(static_cast<std::int32_t>(v.size()));
    out += v;
  }
  return out;
}

// The order of the tests matters, since each branch returns as soon as it matches. Errors from a
// nested child pass up unchanged.
ArrowType arrow_type_of(const ArrowSchema& schema) {
  ArrowType t;
  t.format = schema.format != nullptr ? schema.format : "";
  // A view into t.format, so that string must stay as it is while the tests below run.
  const std::string_view f = t.format;

  // Comes first because a dictionary column's format names its keys: "I" with a string dictionary
  // would otherwise be read as a plain UInt32 column.
  if (schema.dictionary != nullptr) {
    t.key = primitive_of(f);
    bool values_are_strings = false;
    const std::string_view vf = schema.dictionary->format != nullptr ? schema.dictionary->format : "";
    t.text = text_layout_of(vf, values_are_strings);
    // Dictionaries of anything but strings, or with keys that are not integers, are not read as
    // text. The Categorical and Enum types made below therefore have an integer key, which
    // chunk_text counts on.
    if (!is_integer(t.key) || !values_are_strings) {
      t.id = TypeId::Other;
      return t;
    }
    t.id = TypeId::Categorical;
    for (const auto& [k, v] : parse_arrow_metadata(schema.metadata)) {
      // The presence of either key is enough and its value is not read. Without one the column
      // stays Categorical, whatever other metadata it has.
      if (k == kEnumKey || k == "_PL_ENUM_VALUES") t.id = TypeId::Enum;
    }
    return t;
  }

  if (const TypeId p = primitive_of(f); p != TypeId::Other) {
    t.id = p;
    return t;
  }
  if (f == "_pli128") {
    t.id = TypeId::Int128;
    return t;
  }
  if (f == "_plu128") {
    t.id = TypeId::UInt128;
    return t;
  }
  bool is_string = false;
  // A layout other than None settles that this is text or bytes; the flag then picks which.
  if (const TextLayout l = text_layout_of(f, is_string); l != TextLayout::None) {
    t.id = is_string ? TypeId::String : TypeId::Binary;
    t.text = l;
    return t;
  }
  if (f.starts_with("d:")) {
    // d:precision,scale[,bits]
    const std::string_view rest = f.substr(2);
    // For "d:10,-2,64" the rest is "10,-2,64" with commas at 2 and 5, giving precision 10, scale
    // -2 and 64 bits.
    const std::size_t c1 = rest.find(',');
    if (c1 == std::string_view::npos) throw std::runtime_error(fmt::format("malformed Arrow format text \"{}\"", f));
    const std::size_t c2 = rest.find(',', c1 + 1);
    t.id = TypeId::Decimal;
    t.decimal_precision = static_cast<int>(parse_count(rest.substr(0, c1), f));
    // A scale may be negative in the format; the engine reads such a column
    // with the same rule (value times ten to the minus scale).
    std::string_view scale_text = rest.substr(c1 + 1, c2 == std::string_view::npos ? std::string_view::npos : c2 - c1 - 1);
    bool negative = !scale_text.empty() && scale_text[0] == '-';
    // parse_count refuses negative numbers, so one minus sign is taken off here and put back by
    // the factor below. A second one, as in "--2", still throws.
    if (negative) scale_text.remove_prefix(1);
    t.decimal_scale = static_cast<int>(parse_count(scale_text, f)) * (negative ? -1 : 1);
    // The width is optional and 128 stands in for it, so "d:10,2" is a 128-bit decimal.
    t.decimal_bits = c2 == std::string_view::npos ? 128 : static_cast<int>(parse_count(rest.substr(c2 + 1), f));
    // Only the widths the engine reads count as decimals.
    if (t.decimal_bits != 32 && t.decimal_bits != 64 && t.decimal_bits != 128) t.id = TypeId::Other;
    return t;
  }
  if (f.starts_with("w:")) {
    t.id = TypeId::FixedBinary;
    t.fixed_size = parse_count(f.substr(2), f);
    return t;
  }
  if (f == "tdD") {
    t.id = TypeId::Date;
    // The unit is what tells the two date forms apart later: Arrow stores days in 32 bits and
    // milliseconds in 64, and both get the id Date.
    t.unit = TimeUnit::Day;
    return t;
  }
  if (f == "tdm") {
    t.id = TypeId::Date;
    t.unit = TimeUnit::Milli;
    return t;
  }
  // The size test guards f[2], and unit_of comes last so that t.unit is written only after the
  // prefix has matched. "ttu" gives Time in microseconds.
  if (f.size() == 3 && f.starts_with("tt") && unit_of(f[2], t.unit)) {
    t.id = TypeId::Time;
    return t;
  }
  if (f.size() == 3 && f.starts_with("tD") && unit_of(f[2], t.unit)) {
    t.id = TypeId::Duration;
    return t;
  }
  if (f.size() >= 4 && f.starts_with("ts") && f[3] == ':' && unit_of(f[2], t.unit)) {
    t.id = TypeId::Datetime;
    // What follows the colon is the zone: "tsu:UTC" gives "UTC", while "tsn:" has four characters
    // and leaves the zone empty, which counts as having none.
    t.time_zone = std::string(f.substr(4));
    t.has_time_zone = !t.time_zone.empty();
    return t;
  }
  // Fills children and child_names together, so index i means the same field in both; a missing
  // name becomes an empty string to keep them aligned.
  auto children = [&]() {
    for (std::int64_t i = 0; i < schema.n_children; ++i) {
      const ArrowSchema* c = schema.children[i];
      t.children.push_back(arrow_type_of(*c));
      t.child_names.emplace_back(c->name != nullptr ? c->name : "");
    }
  };
  // Four list layouts share one id; t.format still holds the one that was exported.
  if (f == "+l" || f == "+L" || f == "+vl" || f == "+vL") {
    t.id = TypeId::List;
    children();
    return t;
  }
  if (f.starts_with("+w:")) {
    t.id = TypeId::FixedList;
    t.fixed_size = parse_count(f.substr(3), f);
    children();
    return t;
  }
  if (f == "+s") {
    t.id = TypeId::Struct;
    children();
    return t;
  }
  t.id = TypeId::Other;
  return t;
}

// Nested types are named by recursion, and Other leaves the switch to print its format text.
std::string dtype_name(const ArrowType& t) {
  switch (t.id) {
    case TypeId::Null: return "null";
    case TypeId::Boolean: return "bool";
    case TypeId::Int8: return "i8";
    case TypeId::Int16: return "i16";
    case TypeId::Int32: return "i32";
    case TypeId::Int64: return "i64";
    case TypeId::Int128: return "i128";
    case TypeId::UInt8: return "u8";
    case TypeId::UInt16: return "u16";
    case TypeId::UInt32: return "u32";
    case TypeId::UInt64: return "u64";
    case TypeId::UInt128: return "u128";
    case TypeId::Float16: return "f16";
    case TypeId::Float32: return "f32";
    case TypeId::Float64: return "f64";
    case TypeId::Decimal: return fmt::format("decimal[{},{}]", t.decimal_precision, t.decimal_scale);
    case TypeId::String: return "str";
    case TypeId::Binary: return "binary";
    case TypeId::FixedBinary: return "object";
    case TypeId::Categorical: return "cat";
    case TypeId::Enum: return "enum";
    case TypeId::Date: return "date";
    case TypeId::Datetime:
      if (t.has_time_zone) return fmt::format("datetime[{}, {}]", unit_word(t.unit), t.time_zone);
      return fmt::format("datetime[{}]", unit_word(t.unit));
    case TypeId::Duration: return fmt::format("duration[{}]", unit_word(t.unit));
    case TypeId::Time: return "time";
    case TypeId::List:
      // A list described without an item is named as a list of nulls.
      return fmt::format("list[{}]", t.children.empty() ? std::string("null") : dtype_name(t.children[0]));
    case TypeId::FixedList: {
      // Nested fixed lists are one array type with a shape.
      std::vector<std::int64_t> shape{t.fixed_size};
      // Walks down through directly nested fixed lists, outermost size first. Size 3 around size 2
      // of Int64 prints "array[i64, (3, 2)]", while a single level of size 2 prints "array[i64,
      // 2]".
      const ArrowType* inner = t.children.empty() ? nullptr : &t.children[0];
      while (inner != nullptr && inner->id == TypeId::FixedList) {
        shape.push_back(inner->fixed_size);
        inner = inner->children.empty() ? nullptr : &inner->children[0];
      }
      const std::string item = inner != nullptr ? dtype_name(*inner) : std::string("null");
      if (shape.size() == 1) return fmt::format("array[{}, {}]", item, shape[0]);
      return fmt::format("array[{}, ({})]", item, fmt::join(shape, ", "));
    }
    case TypeId::Struct: return fmt::format("struct[{}]", t.children.size());
    case TypeId::Other: break;
  }
  return t.format;
}

// is_integer is the union of this and the unsigned test, so a new integer type has to be added to
// one of them to be accepted as a dictionary key.
bool is_signed_integer(TypeId id) {
  return id == TypeId::Int8 || id == TypeId::Int16 || id == TypeId::Int32 || id == TypeId::Int64 ||
         id == TypeId::Int128;
}
bool is_unsigned_integer(TypeId id) {
  return id == TypeId::UInt8 || id == TypeId::UInt16 || id == TypeId::UInt32 ||
         id == TypeId::UInt64 || id == TypeId::UInt128;
}
bool is_float(TypeId id) {
  return id == TypeId::Float16 || id == TypeId::Float32 || id == TypeId::Float64;
}
// Null counts because a column of nulls fits any reading.
bool reads_as_number(TypeId id) {
  return id == TypeId::Boolean || is_integer(id) || is_float(id) || id == TypeId::Decimal ||
         id == TypeId::Null;
}
// Not the reverse of reads_as_number: integers, Boolean and Null are in both, while floats and
// decimals read as numbers but leave their text to the host library.
bool engine_writes_text(TypeId id) {
  return id == TypeId::String || id == TypeId::Categorical || id == TypeId::Enum ||
         is_integer(id) || id == TypeId::Boolean || id == TypeId::Null;
}

}  // namespace kestrune::arrow
