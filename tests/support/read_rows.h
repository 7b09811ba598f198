#pragma once
// Tests only: a value read back from written-out input, shown as one line
// so a table of cases can hold either outcome. A value reads as the compact
// JSON its form writes; a refusal as "error: " and the reader's message
// (with line and column on the JSON side).
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "read_outcome.h"

namespace kestrune::testing {

// MessagePack bytes from a readable spelling, tokens separated by blanks:
// hex pairs ("82", "cb3ff8000000000000"), a fixstr with its header
// ("\"n_pos\"") or bytes as they stand ("'abc'").
inline std::string mp(std::string_view spelling) {
  std::string out;
  std::size_t i = 0;
  auto hexval = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  while (i < spelling.size()) {
    const char c = spelling[i];
    if (c == ' ') {
      ++i;
    } else if (c == '"' || c == '\'') {
      const std::size_t end = spelling.find(c, i + 1);
      const std::string_view text = spelling.substr(i + 1, end - i - 1);
      if (c == '"') out.push_back(static_cast<char>(0xa0 + text.size()));
      out += text;
      i = end + 1;
    } else {
      out.push_back(static_cast<char>(hexval(spelling[i]) * 16 + hexval(spelling[i + 1])));
      i += 2;
    }
  }
  return out;
}

template <class Form>
std::string read_msgpack_as_text(const std::string& bytes) {
  const Outcome o = read_msgpack_form<Form>(bytes, show_json<Form>);
  return o.ok ? o.text : "error: " + o.text;
}

template <class Form>
std::string read_json_as_text(std::string_view text) {
  const Outcome o = read_json_form<Form>(text, show_json<Form>);
  return o.ok ? o.text : "error: " + o.text;
}

// One row: 'm' for MessagePack (spelled as `mp` takes it) or 'j' for JSON
// text, and the outcome as the readers above show it.
struct ReadRow {
  char source;
  std::string input;
  std::string want;
};

template <class Form>
std::string read_as_text(const ReadRow& row) {
  return row.source == 'm' ? read_msgpack_as_text<Form>(mp(row.input)) : read_json_as_text<Form>(row.input);
}

// Each row read as `Form`, its outcome the row's.
template <class Form>
void check_rows(const std::vector<ReadRow>& rows) {
  for (const ReadRow& row : rows) {
    SCOPED_TRACE(std::string(1, row.source) + ": " + row.input);
    EXPECT_EQ(read_as_text<Form>(row), row.want);
  }
}

}  // namespace kestrune::testing
