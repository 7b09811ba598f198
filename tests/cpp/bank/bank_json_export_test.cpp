// The JSON export's read-back check: NaNs of any bits count as one; a text
// that loses a value is refused with its context lines, one that
// reads back as another state with the mismatch text.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "bank/kinds/live_kinds.h"
#include "bank/persist/bank_file.h"
#include "bank/persist/bank_json.h"
#include "bank/persist/bank_save.h"
#include "bank/run/run.h"
#include "bank_fixture.h"
#include "export_bank.h"
#include "learning_chunk.h"
#include "codec/json_stream_reader.h"

namespace kestrune::bank {
namespace {

using testing::canonical;
using testing::chunk;
using testing::learned_export_bank;

// Saving writes the live streams in place, one at a time, into pieces: the
// bytes and texts are those of the copied record, file included.
TEST(BankJsonExport, TheLiveWriteIsTheCopysWrite) {
  for (std::size_t rows : {0, 5, 200}) {
    SCOPED_TRACE(rows);
    const run::Bank b = learned_export_bank(rows);
    const persist::BankFile copy = persist::snapshot(b);
    Result<std::string> want = persist::bank_file_msgpack(copy);
    ASSERT_TRUE(want.ok());
    Result<std::string> bytes = persist::save_bytes(b);
    ASSERT_TRUE(bytes.ok());
    EXPECT_TRUE(*bytes == *want);
    const std::string path = ::testing::TempDir() + "live_write.state";
    ASSERT_TRUE(persist::save(b, path).ok());
    std::ifstream in(path, std::ios::binary);
    const std::string saved{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    EXPECT_TRUE(saved == *want);
    std::remove(path.c_str());
    for (const codec::JsonLayout layout : {codec::JsonLayout::compact, codec::JsonLayout::pretty}) {
      Result<std::string> text = persist::save_json_string(b, layout == codec::JsonLayout::pretty);
      ASSERT_TRUE(text.ok()) << text.error().message;
      EXPECT_TRUE(*text == persist::bank_file_json(copy, layout));
    }
  }
}

TEST(BankJsonExport, NaNsOfAnyBitsCompareAlikeOnlyInTheCheck) {
  persist::BankFile f = persist::snapshot(learned_export_bank(200));
  ASSERT_FALSE(f.states[0].empty());
  run::ClosedRow row;
  row.spec = 0;
  row.n_eff = std::bit_cast<double>(std::uint64_t{0xfff8000000000001});  // sign and payload
  f.closed.push_back(row);
  const std::string text = persist::bank_file_json(f, codec::JsonLayout::pretty);
  EXPECT_TRUE(persist::check_json_export(f, text).ok());
  // The state file itself keeps the bits.
  Result<std::string> bytes = persist::bank_file_msgpack(f);
  ASSERT_TRUE(bytes.ok());
  EXPECT_NE(bytes->find(std::string("\xcb\xff\xf8\x00\x00\x00\x00\x00\x01", 9)), std::string::npos);
  EXPECT_NE(canonical(*bytes), *bytes);

  // An infinity there comes back as NaN: refused.
  f.closed.back().n_eff = -std::numeric_limits<double>::infinity();
  Status inf = persist::check_json_export(f, bank_file_json(f));
  ASSERT_FALSE(inf.ok());
  EXPECT_EQ(inf.error().message,
            "the JSON export did not read back as the state it came from; a field's human-readable "
            "encoding does not round-trip");
}

TEST(BankJsonExport, CanonicalNaNsLeaveEverythingElse) {
  std::string bytes("\x93\xcb\x7f\xf0\x00\x00\x00\x00\x00\x02\xca\xff\xc0\x00\x01\xa3\xcb\xcb\xcb", 19);
  persist::canonicalize_msgpack_nans(bytes);
  EXPECT_EQ(bytes, std::string("\x93\xcb\x7f\xf8\x00\x00\x00\x00\x00\x00\xca\x7f\xc0\x00\x00\xa3\xcb\xcb\xcb", 19));
}

const char* kHint =
    ". A float field that may hold NaN or +/-inf needs the tagged-float encoding (\"nan\", \"inf\", "
    "\"-inf\" as text) on its field in kestrune-core: without it the JSON writer writes them as null";

std::string e_acute(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += "\u00e9";
  return out;
}

const std::string kCut = "\u2026";

TEST(BankJsonExport, TheLossRefusalShowsTheFailingLineAndUpToThreeBefore) {
  const persist::BankFile f = persist::snapshot(learned_export_bank(0));
  const std::string compact = persist::bank_file_json(f);
  ASSERT_GT(compact.size(), 300U);
  struct Case {
    std::string text;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"{\n  \"magic\": null\n}",
       "(invalid type: null, expected a string at line 2 column 15), at:\n    {\n  >   \"magic\": null"},
      {"{\"magic\":\"kestrune-bank\",\"format_version\":\"2\"}",
       "(invalid type: string \"2\", expected u32 at line 1 column 45), at:\n  > "
       "{\"magic\":\"kestrune-bank\",\"format_version\":\"2\"}"},
      {"{\n\n\n\n\n\n\n\n\n  \"magic\": 1   \r\n}",
       "(invalid type: integer `1`, expected a string at line 10 column 12), at:\n    \n    \n    \n  >   "
       "\"magic\": 1"},
      // A short array is placed at its closing bracket.
      {"[]", "(invalid length 0, expected struct BankFile with 12 elements at line 1 column 2), at:\n  > []"},
      // A long line is shown around the failing column: 200 characters,
      // moved inside the line at its ends, cut between characters.
      {compact + " x",
       "(trailing characters at line 1 column " + std::to_string(compact.size() + 2) + "), at:\n  > " + kCut +
           compact.substr(compact.size() - 198) + " x"},
      {"{\"zz\":\"" + e_acute(400) + "\",\"format_version\":\"2\",\"yy\":\"" + std::string(400, 'z') + "\"}",
       "(invalid type: string \"2\", expected u32 at line 1 column 829), at:\n  > " + kCut + e_acute(78) +
           "\",\"format_version\":\"2\",\"yy\":\"" + std::string(93, 'z') + kCut},
      {"{\"format_version\":\"2\",\"yy\":\"" + std::string(400, 'z') + "\"}",
       "(invalid type: string \"2\", expected u32 at line 1 column 21), at:\n  > {\"format_version\":\"2\",\"yy\":\"" +
           std::string(172, 'z') + kCut},
      // Up to 300 characters a line is whole; the lines before the failing
      // one keep their ends.
      {"{\"format_version\":\"2\",\"yy\":\"" + std::string(270, 'z') + "\"}",
       "(invalid type: string \"2\", expected u32 at line 1 column 21), at:\n  > {\"format_version\":\"2\",\"yy\":\"" +
           std::string(270, 'z') + "\"}"},
      {"{\n  \"yy\": \"" + e_acute(400) + "\",\n  \"format_version\": \"2\"\n}",
       "(invalid type: string \"2\", expected u32 at line 3 column 23), at:\n    {\n      \"yy\": \"" + e_acute(91) +
           kCut + e_acute(98) + "\",\n  >   \"format_version\": \"2\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    Status s = persist::check_json_export(f, c.text);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message, "the JSON export dropped a value the state holds " + c.message + kHint);
  }
}

TEST(BankJsonExport, AnotherStateIsTheMismatch) {
  const persist::BankFile f = persist::snapshot(learned_export_bank(200));
  persist::BankFile other = f;
  other.rows_fed += 1;
  Status s = persist::check_json_export(f, persist::bank_file_json(other));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message,
            "the JSON export did not read back as the state it came from; a field's human-readable "
            "encoding does not round-trip");
}

// The check compares stream by stream as it reads: a text whose streams
// differ from the file's in a value, a key, their order or their counts is
// the mismatch; a value lost after a differing stream is still the loss.
TEST(BankJsonExport, StreamsReadBackInAnotherShapeAreTheMismatch) {
  const persist::BankFile f = persist::snapshot(learned_export_bank(200));
  ASSERT_GE(f.states[0].size(), 2u);
  struct Edit {
    const char* what;
    void (*edit)(persist::BankFile&);
  };
  const Edit edits[] = {
      {"a value of the last stream", [](persist::BankFile& o) { o.states.back().back().second.rows_seen += 1; }},
      {"a group key", [](persist::BankFile& o) { o.states[0][0].first = o.states[0][1].first; }},
      {"two streams swapped", [](persist::BankFile& o) { std::swap(o.states[0][0], o.states[0][1]); }},
      {"a stream dropped", [](persist::BankFile& o) { o.states[0].pop_back(); }},
      {"a stream added", [](persist::BankFile& o) { o.states[0].push_back(o.states[0].back()); }},
      {"a list dropped", [](persist::BankFile& o) { o.states.pop_back(); }},
      {"a list added", [](persist::BankFile& o) { o.states.emplace_back(); }},
      {"a stream moved to the next list", [](persist::BankFile& o) {
         o.states[1].insert(o.states[1].begin(), o.states[0].back());
         o.states[0].pop_back();
       }},
  };
  for (const Edit& e : edits) {
    SCOPED_TRACE(e.what);
    persist::BankFile other = f;
    e.edit(other);
    Status s = persist::check_json_export(f, persist::bank_file_json(other));
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message,
              "the JSON export did not read back as the state it came from; a field's human-readable "
              "encoding does not round-trip");
  }
  persist::BankFile other = f;
  other.states[0][0].second.rows_seen += 1;
  std::string text = persist::bank_file_json(other);
  const std::string rows_fed = "\"rows_fed\":" + std::to_string(f.rows_fed);
  const std::size_t at = text.rfind(rows_fed);
  ASSERT_NE(at, std::string::npos);
  text.replace(at, rows_fed.size(), "\"rows_fed\":null");
  Status s = persist::check_json_export(f, text);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message.rfind("the JSON export dropped a value the state holds (invalid type: null, "
                                    "expected u64",
                                    0),
            0u)
      << s.error().message;
}

// The streams are read back in batches of a few thousand, over the pool: a
// file of more streams than two batches hold reads back in both layouts, and
// a change at either end of any batch, or the count, is still the mismatch;
// a value lost in a later batch is still the loss, placed where it stands.
TEST(BankJsonExport, EveryBatchOfManyStreamsIsChecked) {
  persist::BankFile f = persist::snapshot(learned_export_bank(5));
  auto& list = f.states[2];
  ASSERT_FALSE(list.empty());
  const auto one = list[0];
  list.assign(9000, one);
  for (const codec::JsonLayout layout : {codec::JsonLayout::compact, codec::JsonLayout::pretty}) {
    Status s = persist::check_json_export(f, persist::bank_file_json(f, layout));
    EXPECT_TRUE(s.ok()) << s.error().message;
  }
  const std::string mismatch =
      "the JSON export did not read back as the state it came from; a field's human-readable encoding does not "
      "round-trip";
  for (std::size_t at : {0, 4095, 4096, 8191, 8192, 8999}) {
    SCOPED_TRACE(at);
    persist::BankFile other = f;
    other.states[2][at].second.rows_seen += 1;
    Status s = persist::check_json_export(f, persist::bank_file_json(other));
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message, mismatch);
  }
  persist::BankFile fewer = f;
  fewer.states[2].pop_back();
  Status s = persist::check_json_export(f, persist::bank_file_json(fewer));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message, mismatch);

  // The text's 5,000th rows_seen lost, a later stream changed.
  persist::BankFile changed = f;
  changed.states[2][8000].second.rows_seen += 1;
  std::string text = persist::bank_file_json(changed);
  const std::string key = "\"rows_seen\":";
  std::size_t at = 0;
  for (std::size_t seen = 0; seen < 5000; ++seen) at = text.find(key, at) + key.size();
  text.replace(at, text.find(',', at) - at, "null");
  Status lost = check_json_export(f, text);
  ASSERT_FALSE(lost.ok());
  EXPECT_EQ(lost.error().message.rfind("the JSON export dropped a value the state holds (invalid type: null, "
                                       "expected u64 at line 1 column " +
                                           std::to_string(at + 4) + "), at:",
                                       0),
            0u)
      << lost.error().message.substr(0, 200);
}

}  // namespace
}  // namespace kestrune::bank
