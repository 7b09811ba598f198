// Built model configurations read back from the state file and the JSON
// export, with their option enums: which fields a map may leave out and
// which an array may end before, the integer kinds and their texts, plain
// and tagged floats, and every enum form (name, index, one-entry map).
// One table per record; each row an input and its exact outcome.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/kernels/kernel_records.h"
#include "spec/forms/option_forms.h"
#include "read_case.h"
#include "read_case_edits.h"

namespace kestrune::testing::read_case {
namespace {

TEST(ReadConfig, TargetGapMode) {
  using Word = codec::form::Word<core::TargetGaps>;
  constexpr auto js = [](const std::string& text) -> std::string {
    Result<core::TargetGaps> r = codec::form_from_json<Word>(text);
    return r.ok() ? codec::form_to_json<Word>(*r) : "error: " + r.error().message;
  };
  constexpr auto mp = [](const std::string& bytes) -> std::string {
    Result<core::TargetGaps> r = codec::form_from_msgpack<Word>(byte_span(bytes));
    return r.ok() ? codec::form_to_json<Word>(*r) : "error: " + r.error().message;
  };
  // The spec's option, read from its buffered model options.
  constexpr auto content = [](const std::string& text) -> std::string {
    try {
      json::Reader r(text);
      return std::string(spec::word_of(spec::form::TargetGaps::read_buffered(r.parse_value())));
    } catch (const codec::ReadError& e) {
      return "error: " + e.message;
    }
  };
  run({
      {js, "\"pairwise\"", "\"pairwise\""},
      {js, R"({"pairwise":null})", "\"pairwise\""},
      {js, R"({"pairwise":{}})", "error: invalid type: map, expected unit at line 1 column 12"},
      {js, R"({"pairwise":0})", "error: invalid type: integer `0`, expected unit at line 1 column 13"},
      {js, "\"Pairwise\"", "error: unknown variant `Pairwise`, expected `own_rows` or `pairwise` at line 1 column 10"},
      {js, "1", "error: expected value at line 1 column 1"},
      {js, "{}", "error: expected value at line 1 column 2"},
      {js, R"({"own_rows":null,"pairwise":null})", "error: expected value at line 1 column 17"},
      {js, "{1:null}", "error: key must be a string at line 1 column 2"},
      {mp, S("pairwise"), "\"pairwise\""},
      {mp, BIN("pairwise"), "\"pairwise\""},
      {mp, U(1), "\"pairwise\""},
      {mp, M(1) + U(1) + NIL, "\"pairwise\""},
      {mp, U(2), "error: invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {mp, M(1) + S("pairwise") + U(0), "error: wrong msgpack marker FixPos(0)"},
      {mp, M(0), "error: array had incorrect length, expected 0"},
      {mp, M(2) + U(0) + NIL + U(1) + NIL, "error: array had incorrect length, expected 2"},
      {mp, I8(1), "error: invalid type: integer `1`, expected variant identifier"},
      {mp, A(0), "error: invalid type: sequence, expected variant identifier"},
      {content, "\"pairwise\"", "pairwise"},
      {content, R"({"pairwise":null})", "pairwise"},
      {content, R"({"pairwise":{}})", "pairwise"},
      {content, R"({"pairwise":0})", "error: invalid type: integer `0`, expected unit"},
      {content, "{}", "error: invalid value: map, expected map with a single key"},
      {content, R"({"own_rows":null,"pairwise":null})", "error: invalid value: map, expected map with a single key"},
      {content, "1", "error: invalid type: integer `1`, expected string or map"},
      {content, "\"Pairwise\"", "error: unknown variant `Pairwise`, expected `own_rows` or `pairwise`"},
  });
}

}  // namespace
}  // namespace kestrune::testing::read_case
