// The JSON export's read-back check: a learned bank's export (both layouts)
// reads back to the state file's bytes, NaNs of any bits counting as one;
// a text that loses a value is refused with its context lines, one that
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

#include "bank/persist/bank_file.h"
#include "bank/persist/bank_file_record.h"
#include "bank/persist/bank_json.h"
#include "bank/persist/bank_save.h"
#include "bank/run/run.h"
#include "bank_fixture.h"
#include "learning_chunk.h"
#include "codec/json_stream_reader.h"
#include "core/kernels/kernel_records.h"

namespace kestrune::bank {
namespace {

using testing::chunk;

Bank learned(std::size_t rows) {
  Bank b = testing::make_bank(
      "[{'name':'r','model':{'type':'ew_ridge','window':30},'features':['a','b'],'targets':['y'],'clock':'t',"
      "'max_dclock':100,'halflife':20,'group':'g','emit_sigma':true,'emit_resid_z':true,'emit_metrics':true,"
      "'emit_drift':true,'conformal':0.9,'resid_quantiles':[0.1,0.9]},"
      "{'name':'c','model':{'type':'ew_cov','stats':['mean','cov'],'pca':1},'features':['a','b'],'halflife':9},"
      "{'name':'p','model':{'type':'pa','coef_min':0},'features':['a','b'],'targets':['y'],'halflife':20},"
      "{'name':'s','model':{'type':'sgd','coef_max':1},'features':['a','b'],'targets':['y'],'halflife':20},"
      // Coefficients outside a slot's feature set are NaN, written as null.
      "{'name':'f','model':{'type':'ew_ridge','feature_sets':[['a',['a']],['ab',['a','b']]]},'features':['a','b'],"
      "'targets':['y'],'halflife':20}]");
  std::vector<std::shared_ptr<input::ColumnReading>> keep;
  EXPECT_TRUE(run_fit_on_bank_pool(b, chunk(rows, keep)).ok());
  return b;
}

std::string canonical(std::string bytes) {
  canonicalize_msgpack_nans(bytes);
  return bytes;
}

// Saving writes the live streams in place, one at a time, into pieces: the
// bytes and texts are those of the copied record, file included.
TEST(BankJsonExport, TheLiveWriteIsTheCopysWrite) {
  for (std::size_t rows : {0, 5, 200}) {
    SCOPED_TRACE(rows);
    const Bank b = learned(rows);
    const BankFile copy = snapshot(b);
    Result<std::string> want = bank_file_msgpack(copy);
    ASSERT_TRUE(want.ok());
    Result<std::string> bytes = save_bytes(b);
    ASSERT_TRUE(bytes.ok());
    EXPECT_TRUE(*bytes == *want);
    const std::string path = ::testing::TempDir() + "live_write.state";
    ASSERT_TRUE(save(b, path).ok());
    std::ifstream in(path, std::ios::binary);
    const std::string saved{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    EXPECT_TRUE(saved == *want);
    std::remove(path.c_str());
    for (const codec::JsonLayout layout : {codec::JsonLayout::compact, codec::JsonLayout::pretty}) {
      Result<std::string> text = save_json_string(b, layout == codec::JsonLayout::pretty);
      ASSERT_TRUE(text.ok()) << text.error().message;
      EXPECT_TRUE(*text == bank_file_json(copy, layout));
    }
  }
}

TEST(BankJsonExport, ReadsBackAsTheStateFileInBothLayouts) {
  for (std::size_t rows : {0, 5, 200}) {
    SCOPED_TRACE(rows);
    const Bank b = learned(rows);
    Result<std::string> bytes = save_bytes(b);
    ASSERT_TRUE(bytes.ok());
    for (bool pretty : {true, false}) {
      Result<std::string> text = save_json_string(b, pretty);
      ASSERT_TRUE(text.ok()) << text.error().message;
      Result<BankFile> back = codec::record_from_json<BankFile>(*text);
      ASSERT_TRUE(back.ok()) << back.error().message;
      Result<std::string> again = bank_file_msgpack(*back);
      ASSERT_TRUE(again.ok());
      EXPECT_EQ(canonical(*again), canonical(*bytes));
    }
  }
}

TEST(BankJsonExport, NaNsOfAnyBitsCompareAlikeOnlyInTheCheck) {
  BankFile f = snapshot(learned(200));
  ASSERT_FALSE(f.states[0].empty());
  ClosedRow row;
  row.spec = 0;
  row.n_eff = std::bit_cast<double>(std::uint64_t{0xfff8000000000001});  // sign and payload
  f.closed.push_back(row);
  const std::string text = bank_file_json(f, codec::JsonLayout::pretty);
  EXPECT_TRUE(check_json_export(f, text).ok());
  // The state file itself keeps the bits.
  Result<std::string> bytes = bank_file_msgpack(f);
  ASSERT_TRUE(bytes.ok());
  EXPECT_NE(bytes->find(std::string("\xcb\xff\xf8\x00\x00\x00\x00\x00\x01", 9)), std::string::npos);
  EXPECT_NE(canonical(*bytes), *bytes);

  // An infinity there comes back as NaN: refused.
  f.closed.back().n_eff = -std::numeric_limits<double>::infinity();
  Status inf = check_json_export(f, bank_file_json(f));
  ASSERT_FALSE(inf.ok());
  EXPECT_EQ(inf.error().message,
            "the JSON export did not read back as the state it came from; a field's human-readable "
            "encoding does not round-trip");
}

TEST(BankJsonExport, CanonicalNaNsLeaveEverythingElse) {
  std::string bytes("\x93\xcb\x7f\xf0\x00\x00\x00\x00\x00\x02\xca\xff\xc0\x00\x01\xa3\xcb\xcb\xcb", 19);
  canonicalize_msgpack_nans(bytes);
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
  const BankFile f = snapshot(learned(0));
  const std::string compact = bank_file_json(f);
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
    Status s = check_json_export(f, c.text);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message, "the JSON export dropped a value the state holds " + c.message + kHint);
  }
}

TEST(BankJsonExport, AnotherStateIsTheMismatch) {
  const BankFile f = snapshot(learned(200));
  BankFile other = f;
  other.rows_fed += 1;
  Status s = check_json_export(f, bank_file_json(other));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message,
            "the JSON export did not read back as the state it came from; a field's human-readable "
            "encoding does not round-trip");
}

// The fields whose ordinary values JSON could not carry as plain floats:
// coefficient bounds (infinite by default) take the texts, the conformal
// quantile (NaN until known) takes null as NaN; nothing else changes.
TEST(BankJsonExport, BoundsAndNotAvailableFloatsReadBack) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::string text;
    std::vector<double> lo;  // found (Constraint) or {q} (Conformal)
    std::string error;       // or the refusal
  };
  const std::vector<Case> bounds = {
      {R"({"lo":["-inf",0.0],"hi":["inf",2.5],"sum":null})", {-inf, 0.0}, ""},
      {R"({"lo":[null],"hi":[],"sum":null})", {}, "invalid type: null, expected a number, or \"inf\" / \"-inf\" / \"nan\" at line 1 column 11"},
      {R"({"lo":[],"hi":["nope"],"sum":null})", {}, "expected a number or \"inf\"/\"-inf\"/\"nan\", got \"nope\" at line 1 column 21"},
  };
  for (const Case& c : bounds) {
    SCOPED_TRACE(c.text);
    Result<core::Constraint> got = codec::record_from_json<core::Constraint>(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().message;
      EXPECT_EQ(got->lo, c.lo);
      EXPECT_EQ(got->hi, (std::vector<double>{inf, 2.5}));
      EXPECT_EQ(codec::record_to_json(*got), c.text);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message, c.error);
    }
  }
  const std::vector<Case> conformal = {
      {R"({"alpha":0.1,"rate":0.05,"q":null,"cov":0.5,"cov_w":1.0})", {std::nan("")}, ""},
      {R"({"alpha":0.1,"rate":0.05,"q":1.5,"cov":0.5,"cov_w":1.0})", {1.5}, ""},
      {R"({"alpha":0.1,"rate":0.05,"q":"nan","cov":0.5,"cov_w":1.0})", {},
       "invalid type: string \"nan\", expected f64 at line 1 column 34"},
      {R"({"alpha":0.1,"rate":0.05,"q":0.5,"cov":null,"cov_w":1.0})", {},
       "invalid type: null, expected f64 at line 1 column 43"},
  };
  for (const Case& c : conformal) {
    SCOPED_TRACE(c.text);
    Result<core::Conformal> got = codec::record_from_json<core::Conformal>(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().message;
      EXPECT_EQ(std::isnan(got->q), std::isnan(c.lo[0]));
      if (!std::isnan(c.lo[0])) {
        EXPECT_EQ(got->q, c.lo[0]);
      }
      EXPECT_EQ(codec::record_to_json(*got), c.text);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message, c.error);
    }
  }
  // The state file keeps its strictness: nil is no float there.
  core::Conformal q{};
  Result<std::string> bytes = codec::record_to_msgpack(q);
  ASSERT_TRUE(bytes.ok());
  std::string nil = *bytes;
  const std::size_t at = nil.find(std::string("\xa1q\xcb", 3));
  ASSERT_NE(at, std::string::npos);
  nil.replace(at + 2, 9, "\xc0");
  EXPECT_FALSE(codec::record_from_msgpack<core::Conformal>(nil).ok());
}

}  // namespace
}  // namespace kestrune::bank
