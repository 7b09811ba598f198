#pragma once
// Tests only: one harness over every declared saved record, split by family
// across a few test files. A value of each, as held when new, is written to
// the state file, compact JSON and pretty JSON. The pretty text less its
// blanks is the compact text; the bytes, read header by header, give that
// text too (tagged floats as text in both), so every header counts exactly
// the entries its skip rules keep; the array form is well formed as well.
// Every form reads back to the same value.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "codec/json_stream_reader.h"
#include "codec/record_writer.h"
#include "msgpack_text.h"
#include "record_text.h"

namespace kestrune::testing::record_harness {

using kestrune::testing::strip_blanks_outside_strings;

// What the checks need of one record, behind plain functions: the checks
// below are compiled once, not once per record.
struct ReadBack {
  std::string error;    // empty when the reading succeeded
  std::string written;  // what the value read back writes (same form as read)
  bool equal = true;    // the value read back equals the sample, where records compare
};

struct Sample {
  std::string name;
  std::function<Result<std::string>(codec::MsgpackSettings)> msgpack;
  std::function<std::string(codec::JsonLayout)> json;
  std::size_t written_fields = 0;
  std::function<ReadBack(const std::string&)> from_msgpack;
  std::function<ReadBack(const std::string&)> from_json;
};

template <class Rec>
bool same_value(const Rec& a, const Rec& b) {
  if constexpr (requires { a == b; }) {
    return a == b;
  } else {
    return true;
  }
}

template <class Rec>
Sample sample_of(const Rec& rec) {
  Sample s;
  s.name = std::string(codec::RecordTraits<Rec>::name);
  s.msgpack = [rec](codec::MsgpackSettings settings) { return codec::record_to_msgpack(rec, settings); };
  s.json = [rec](codec::JsonLayout layout) { return codec::record_to_json(rec, layout); };
  s.written_fields = codec::written_field_count(rec);
  s.from_msgpack = [rec](const std::string& bytes) {
    Result<Rec> back = codec::record_from_msgpack<Rec>(bytes);
    if (!back.ok()) return ReadBack{back.error().message, {}, false};
    Result<std::string> again = codec::record_to_msgpack(*back);
    return ReadBack{{}, again.ok() ? *again : std::string(), same_value(*back, rec)};
  };
  s.from_json = [rec](const std::string& text) {
    Result<Rec> back = codec::record_from_json<Rec>(text);
    if (!back.ok()) return ReadBack{back.error().message, {}, false};
    return ReadBack{{}, codec::record_to_json(*back), same_value(*back, rec)};
  };
  return s;
}

// The samples of a tuple of records, each as new.
template <class Records>
std::vector<Sample> samples_of() {
  return std::apply([](const auto&... rec) { return std::vector<Sample>{sample_of(rec)...}; }, Records{});
}

inline void expect_writes_as_new(const std::vector<Sample>& samples) {
  for (const Sample& s : samples) {
    SCOPED_TRACE(s.name);
    Result<std::string> bytes = s.msgpack({});
    if (!bytes.ok()) {
      ADD_FAILURE() << bytes.error().message;
      continue;
    }
    EXPECT_EQ(*s.msgpack({}), *bytes);
    // The header counts the fields the skip rules keep.
    const std::size_t n = s.written_fields;
    const auto first = static_cast<unsigned char>((*bytes)[0]);
    EXPECT_EQ(n < 16 ? first : (static_cast<unsigned char>((*bytes)[1]) << 8) | static_cast<unsigned char>((*bytes)[2]),
              n < 16 ? 0x80 | n : n);
    const std::string compact = s.json(codec::JsonLayout::compact);
    Result<std::string> readable = s.msgpack({.records_as_maps = true, .human_readable = true});
    // A failed write gives no bytes, which show as no text.
    EXPECT_EQ(kestrune::testing::MsgpackText::of(readable.ok() ? *readable : std::string()), compact);
    EXPECT_EQ(strip_blanks_outside_strings(s.json(codec::JsonLayout::pretty)), compact);
    Result<std::string> arrays = s.msgpack({.records_as_maps = false, .human_readable = false});
    EXPECT_TRUE(kestrune::testing::MsgpackText::of(arrays.ok() ? *arrays : std::string()).has_value());
  }
}

// The JSON export, compact and pretty, reads back as well.
inline void expect_reads_back_from_json(const std::vector<Sample>& samples) {
  for (const Sample& s : samples) {
    SCOPED_TRACE(s.name);
    const std::string compact = s.json(codec::JsonLayout::compact);
    for (const std::string& text : {compact, s.json(codec::JsonLayout::pretty)}) {
      const ReadBack back = s.from_json(text);
      EXPECT_EQ(back.error, "");
      EXPECT_EQ(back.written, compact);
      EXPECT_TRUE(back.equal);
    }
  }
}

// As the state file holds it, every record reads back to the same value
// (and so to the same bytes). (The keyless array form leaves skipped fields
// out as well, which shifts the positions after them: it is no saved form.)
inline void expect_reads_back(const std::vector<Sample>& samples) {
  for (const Sample& s : samples) {
    SCOPED_TRACE(s.name);
    Result<std::string> bytes = s.msgpack({});
    if (!bytes.ok()) {
      ADD_FAILURE() << bytes.error().message;
      continue;
    }
    const ReadBack back = s.from_msgpack(*bytes);
    EXPECT_EQ(back.error, "");
    EXPECT_EQ(back.written, *bytes);
    EXPECT_TRUE(back.equal);
  }
}

}  // namespace kestrune::testing::record_harness
