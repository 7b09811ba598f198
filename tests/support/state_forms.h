#pragma once
// Tests only: a value form read from MessagePack, shown as "= " and the hex
// of the value written back (so NaN bits count) or as the failure, over
// tables of named rows.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "codec/record_reader.h"
#include "codec/record_writer.h"
#include "record_text.h"

namespace kestrune::testing::state_forms {

template <class Form>
inline std::string bytes_of(const typename Form::type& v) {
  const Result<std::string> r = codec::form_to_msgpack<Form>(v);
  EXPECT_TRUE(r.ok());
  return r.ok() ? *r : std::string();
}

// What reading gives: "= " and the hex of the value written back, or the failure.
template <class Form>
inline std::string outcome(const std::string& bytes) {
  const Result<typename Form::type> r =
      codec::form_from_msgpack<Form>(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  if (!r.ok()) return r.error().message;
  return "= " + testing::hex(bytes_of<Form>(*r));
}
template <class Form>
inline std::string value(const typename Form::type& v) {
  return "= " + testing::hex(bytes_of<Form>(v));
}

struct Row {
  std::string name;
  std::string bytes;
  std::string want;
};

template <class Form>
void check_rows(const std::vector<Row>& rows) {
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(outcome<Form>(row.bytes), row.want);
  }
}

}  // namespace kestrune::testing::state_forms
