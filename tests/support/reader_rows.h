#pragma once
// Tests only: tables of reader cases over both sources. An input is written
// once as JSON text (with ' for ") and read either as JSON or as the
// MessagePack bytes the same text stands for; the outcome is the value read
// back (its compact JSON as the writer puts it) or the reader's message.
//
// The MessagePack form of a text is read_outcome.h's (its escapes "#7" and
// "%c4 01 05" included).
//
// With READER_ROWS_DUMP set, every row prints what both sources read, to
// write a new row's outcome after checking it against the rule.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "read_outcome.h"

namespace kestrune::testing {

inline std::string quotes(std::string_view text) {
  std::string s(text);
  for (char& c : s) {
    if (c == '\'') c = '"';
  }
  return s;
}

// The MessagePack bytes a test text stands for (see the top).
inline std::string msgpack_of(std::string_view text) { return msgpack_of_json(quotes(text)); }

// How a value read is shown in a row: by default its compact JSON.
template <class Form>
using Show = std::function<std::string(const typename Form::type&)>;

// The outcome of reading one `Form` value: the value shown, or the message.
template <class Form>
std::string json_outcome(std::string_view text, const Show<Form>& show = show_json<Form>) {
  return read_json_form<Form>(quotes(text), show).text;
}
template <class Form>
std::string msgpack_outcome(std::string_view bytes, const Show<Form>& show = show_json<Form>) {
  return read_msgpack_form<Form>(bytes, show).text;
}

// Which source a row reads: JSON text, the MessagePack bytes of the same
// text, or both with one outcome.
enum class Src : std::uint8_t { J, M, B };

struct Row {
  Src src;
  std::string input;
  // The value read as compact JSON (with ' for "), or the message.
  std::string outcome;
  // For a refusal read from both sources: "line:column" of the JSON one.
  std::string at = {};
};

template <class Form>
void check_rows(std::string_view what, const std::vector<Row>& rows, const Show<Form>& show = show_json<Form>) {
  SCOPED_TRACE(std::string(what));
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.input));
    const bool value = row.outcome.starts_with("{") || row.outcome.starts_with("[") || row.outcome.starts_with("'") ||
                       row.outcome.starts_with("null") || row.outcome.find_first_not_of("-0123456789.e") == std::string::npos;
    const std::string expected = value ? quotes(row.outcome) : row.outcome;
    std::string json_expected = expected;
    if (!row.at.empty()) {
      const std::size_t colon = row.at.find(':');
      json_expected += " at line " + row.at.substr(0, colon) + " column " + row.at.substr(colon + 1);
    }
    if (std::getenv("READER_ROWS_DUMP") != nullptr) {
      std::printf("ROW %s\n  J: %s\n  M: %s\n", row.input.c_str(),
                  row.src == Src::M ? "-" : json_outcome<Form>(row.input, show).c_str(),
                  row.src == Src::J ? "-" : msgpack_outcome<Form>(msgpack_of(row.input), show).c_str());
    }
    if (row.src != Src::M) {
      EXPECT_EQ(json_outcome<Form>(row.input, show), json_expected) << "JSON";
    }
    if (row.src != Src::J) {
      EXPECT_EQ(msgpack_outcome<Form>(msgpack_of(row.input), show), expected) << "MessagePack";
    }
  }
}

}  // namespace kestrune::testing
