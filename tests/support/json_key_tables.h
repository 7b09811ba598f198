#pragma once
// Tests only: a record's JSON key table (which keys an object may leave out,
// where an array may end) checked against the reader, one field at a time or
// whole, for a saved model inside its `State` or a record read alone.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "bank/kinds/model_state_record.h"
#include "codec/json_reader.h"
#include "codec/json_stream_reader.h"

namespace kestrune::bank::json_key_tables {

using codec::JsonStreamReader;
using codec::ReadError;

inline constexpr double kInf = std::numeric_limits<double>::infinity();

inline std::uint64_t bits(double v) { return std::bit_cast<std::uint64_t>(v); }

// Messages whose place is a byte looked at ahead are compared without it:
// the expected text then carries no " at line".
inline bool same_message(const std::string& got, const std::string& want) {
  if (want.find(" at line ") != std::string::npos) return got == want;
  return got.substr(0, got.find(" at line ")) == want;
}

// The tagged float's texts in messages, and the NaN without a sign.
inline const double kNan = std::bit_cast<double>(std::uint64_t{0x7ff8000000000000});
inline const std::string kOneText = R"(a number, or "inf" / "-inf" / "nan")";
inline const std::string kSeqText = R"(a sequence of numbers or "inf" / "-inf" / "nan")";

inline const std::string kStateHead = R"({"schema_version":20,"model":)";

// The outcome of reading a `State` whose model is `model`: "" or the message.
inline std::string state_outcome(const std::string& model) {
  Result<kinds::State> r = codec::record_from_json<kinds::State>(kStateHead + model + "}");
  return r.ok() ? std::string() : r.error().message;
}

inline std::string at(std::size_t column) { return fmt::format(" at line 1 column {}", column); }

// ---- key tables ---------------------------------------------------------------------

// One record's key table, in declaration order: "key R" required, "key D"
// defaulted (may end an array), "key N" nullable without a default (absent
// from an object is none, but an array must reach it). "=text" after the
// letter is the value used where the sample does not write the key.
struct KeyTable {
  std::string record;  // the record's name in messages, without "struct "
  std::string variant;  // the saved-model variant; empty for a record read alone
  std::string keys;
};

struct Key {
  std::string name;
  char presence;
  std::string filler;
};

inline std::vector<Key> parse_keys(const std::string& table) {
  std::vector<Key> out;
  std::istringstream in(table);
  std::string item;
  while (std::getline(in, item, ',')) {
    while (!item.empty() && item.front() == ' ') item.erase(0, 1);
    const std::size_t sp = item.find(' ');
    Key k{item.substr(0, sp), item[sp + 1], "null"};
    if (item.size() > sp + 2 && item[sp + 2] == '=') k.filler = item.substr(sp + 3);
    out.push_back(k);
  }
  return out;
}

inline std::string all(const std::string& letter, const std::string& names) {
  std::string out;
  std::istringstream in(names);
  std::string n;
  while (in >> n) out += (out.empty() ? "" : ",") + n + " " + letter;
  return out;
}

// A record as text: `rec`'s entries in table order, with `drop` left out,
// `raw` values given as text, and extra raw entries appended.
using Entries = std::vector<std::pair<json::Value, json::Value>>;

inline std::string value_text(const Entries& rec, const Key& k) {
  for (const auto& [name, v] : rec) {
    if (name.s == k.name) return codec::json_text_of(v);
  }
  return k.filler;
}

inline std::string object_of(const Entries& rec, const std::vector<Key>& keys, const std::string& drop,
                      const std::string& extra = "") {
  std::string out = "{";
  for (const Key& k : keys) {
    if (k.name == drop) continue;
    out += (out.size() > 1 ? "," : "") + fmt::format("\"{}\":{}", k.name, value_text(rec, k));
  }
  if (!extra.empty()) out += (out.size() > 1 ? "," : "") + extra;
  return out + "}";
}

inline std::string array_of(const Entries& rec, const std::vector<Key>& keys, std::size_t n) {
  std::string out = "[";
  for (std::size_t i = 0; i < n; ++i) out += (i ? "," : "") + value_text(rec, keys[std::min(i, keys.size() - 1)]);
  return out + "]";
}

// Reads one record text: a saved model inside its `State`, or a record
// alone; returns "" or the message, and where the record began.
struct Reader {
  std::string variant;
  std::string (*alone)(const std::string&) = nullptr;
  std::size_t offset() const { return variant.empty() ? 0 : kStateHead.size() + variant.size() + 4; }
  std::string operator()(const std::string& rec) const {
    return variant.empty() ? alone(rec) : state_outcome("{\"" + variant + "\":" + rec + "}");
  }
};

inline void check_key_table(const KeyTable& t, const Entries& sample, const Reader& read) {
  SCOPED_TRACE(t.record);
  const std::vector<Key> keys = parse_keys(t.keys);
  const std::string n_text = fmt::format("struct {} with {} elements", t.record, keys.size());
  // The sample reads, and unknown keys (any spelling but the exact one) are skipped.
  ASSERT_EQ(read(object_of(sample, keys, "")), "");
  EXPECT_EQ(read(object_of(sample, keys, "", R"("zz_note":[{"a":[[1,{"b":null}]]}],")" + keys[1].name +
                                                 R"(_":1,"CFG":"x")")),
            "");
  // Objects: each key left out.
  for (const Key& k : keys) {
    SCOPED_TRACE(k.name);
    const std::string rec = object_of(sample, keys, k.name);
    const std::string want =
        k.presence == 'R' ? fmt::format("missing field `{}`", k.name) + at(read.offset() + rec.size()) : "";
    EXPECT_EQ(read(rec), want);
  }
  // Everything left out: the first field is named.
  EXPECT_EQ(read("{}"), fmt::format("missing field `{}`", keys[0].name) + at(read.offset() + 2));
  // A key given twice fails at the second key, before its value.
  const std::string twice = "{" + fmt::format("\"{0}\":{1},\"{0}\"", keys.back().name, value_text(sample, keys.back()));
  EXPECT_EQ(read(twice + ":}"), fmt::format("duplicate field `{}`", keys.back().name) + at(read.offset() + twice.size()));
  // Arrays: ending before each position.
  for (std::size_t n = 0; n <= keys.size(); ++n) {
    SCOPED_TRACE(n);
    std::string want;
    for (std::size_t p = n; p < keys.size() && want.empty(); ++p) {
      if (keys[p].presence != 'D') want = fmt::format("invalid length {}, expected {}", p, n_text);
    }
    const std::string rec = array_of(sample, keys, n);
    if (!want.empty()) want += at(read.offset() + rec.size());
    EXPECT_EQ(read(rec), want);
  }
  // One element too many.
  EXPECT_TRUE(same_message(read(array_of(sample, keys, keys.size() + 1)), "trailing characters"));
  // Neither an object nor an array.
  EXPECT_EQ(read("null"), fmt::format("invalid type: null, expected struct {}", t.record) + at(read.offset() + 4));
  EXPECT_EQ(read(R"("s")"), fmt::format(R"(invalid type: string "s", expected struct {})", t.record) +
                                at(read.offset() + 3));
}

// One field given as `raw` in an otherwise sound record: "={text}" reads,
// and the record written back holds `"key":text`; otherwise the message,
// "{end}" standing for the column of the value's last byte.
struct FieldCase {
  std::string key;
  std::string raw;
  std::string outcome;
};

inline std::string object_with(const Entries& rec, const std::vector<Key>& keys, const std::string& key,
                        const std::string& raw) {
  std::string out = "{";
  for (const Key& k : keys) {
    out += (out.size() > 1 ? "," : "") + fmt::format("\"{}\":{}", k.name, k.name == key ? raw : value_text(rec, k));
  }
  return out + "}";
}

template <class Read, class Rewrite>
inline void check_fields(const std::vector<Key>& keys, const Entries& sample, std::size_t offset,
                  const std::vector<FieldCase>& cases, Read&& read, Rewrite&& rewrite) {
  for (const FieldCase& c : cases) {
    SCOPED_TRACE(c.key + ": " + c.raw);
    const std::string rec = object_with(sample, keys, c.key, c.raw);
    const std::string got = read(rec);
    if (c.outcome.starts_with("=")) {
      ASSERT_EQ(got, "");
      if (c.outcome == "=") continue;  // reads; written back without the key
      const std::string back = rewrite(rec);
      EXPECT_NE(back.find(fmt::format("\"{}\":{}", c.key, c.outcome.substr(1))), std::string::npos) << back;
      continue;
    }
    std::string want = c.outcome;
    if (const std::size_t e = want.find("{end}"); e != std::string::npos) {
      const std::size_t value_at = rec.find(fmt::format("\"{}\":", c.key)) + c.key.size() + 3;
      want.replace(e, 5, std::to_string(offset + value_at + c.raw.size()));
    }
    EXPECT_TRUE(same_message(got, want)) << got;
  }
}

template <class Rec>
inline std::string read_alone(const std::string& text) {
  Result<Rec> r = codec::record_from_json<Rec>(text);
  return r.ok() ? std::string() : r.error().message;
}

template <class Rec>
inline Entries entries_of(const Rec& rec) {
  return json::Reader(codec::record_to_json(rec)).parse_value().entries;
}

}  // namespace kestrune::bank::json_key_tables
