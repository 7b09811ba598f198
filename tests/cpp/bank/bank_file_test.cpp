// The bank state file record: its header fields always, the five trailing
// lists only when not empty, streams by group key, the closed-group rows
// with their own left-out entries, and the same record in all three forms.
#include "bank/persist/bank_file.h"

#include <gtest/gtest.h>

#include <string>

#include "bank/persist/bank_file_record.h"
#include "msgpack_text.h"
#include "stream_test_support.h"
#include "record_text.h"

namespace kestrune::bank::testing {
namespace {

using kestrune::testing::hex;
using kestrune::testing::key;
using kestrune::testing::msgpack_hex;
using kestrune::testing::strip_blanks_outside_strings;

const char* const kSpec =
    "{'name':'s','model':{'type':'ew_ridge'},'features':['a','b'],'targets':['y'],'halflife':20}";

// Keeps one list of streams per spec: states gets an empty list to go with the single spec, which
// the tests then fill through states[0].
persist::BankFile new_bank() {
  persist::BankFile f;
  f.package_version = "0.13.0";
  f.specs.push_back(prepare(kSpec).spec);
  f.states.emplace_back();
  return f;
}

// Sets no group, yet the row still writes four entries, because a null group is written as nil
// while other unset fields are left out.
run::ClosedRow bare_row() {
  run::ClosedRow r;
  r.spec = 0;
  r.instance = "@h20";
  r.n_eff = 2.0;
  return r;
}

TEST(BankFile, NewBankWritesTheSevenHeaderFields) {
  const std::string bytes = msgpack_hex(new_bank());
  // 87 opens a map of seven entries, and ad a 13-byte string, the length of "kestrune-bank".
  // Below, 14 is hex for schema version 20 and a6 announces the six bytes of "0.13.0".
  EXPECT_TRUE(bytes.starts_with("87 " + key("magic") + " ad"));
  EXPECT_NE(bytes.find(key("format_version") + " 02 " + key("schema_version") + " 14 " + key("package_version") +
                       " a6"),
            std::string::npos);
  // 91 90 is one spec's list holding no streams: an empty list still takes its place, so positions
  // keep matching the specs.
  EXPECT_NE(bytes.find(key("states") + " 91 90 " + key("rows_fed") + " 00"), std::string::npos);
  EXPECT_TRUE(bytes.ends_with(key("rows_fed") + " 00"));
}

TEST(BankFile, TrailingListsOnlyWhenNotEmpty) {
  persist::BankFile f = new_bank();
  f.closed.push_back(bare_row());
  std::string bytes = msgpack_hex(f);
  // Seven header fields and one list make eight entries; with all five lists the count is twelve,
  // 8c.
  EXPECT_TRUE(bytes.starts_with("88"));
  EXPECT_NE(bytes.find(key("rows_fed") + " 00 " + key("closed") + " 91 84"), std::string::npos);

  f.high_water.emplace_back(0, group::GroupKey::null());
  f.pca_prev.emplace_back(0, "@h20", core::Pca{{1.0}, 1.0, {}});
  f.pca_prev_by_group.emplace_back(0, group::GroupKey::text("x"), "@h20", core::Pca{});
  f.key_integer.emplace_back(0, true);
  bytes = msgpack_hex(f);
  EXPECT_TRUE(bytes.starts_with("8c"));
  const std::size_t closed = bytes.find(key("closed"));
  const std::size_t high = bytes.find(key("high_water") + " 91 92 00 c0");
  const std::size_t prev = bytes.find(key("pca_prev") + " 91 93 00 " + key("@h20") + " 83");
  const std::size_t by_group = bytes.find(key("pca_prev_by_group") + " 91 94 00 a1 78 " + key("@h20") + " 83");
  const std::size_t kinds = bytes.find(key("key_integer") + " 91 92 00 c3");
  // find gives npos, the largest size_t, for a missing key, so each comparison also fails if its
  // left side is absent. Only the last key needs its own test against npos.
  EXPECT_LT(closed, high);
  EXPECT_LT(high, prev);
  EXPECT_LT(prev, by_group);
  EXPECT_LT(by_group, kinds);
  EXPECT_NE(kinds, std::string::npos);
}

TEST(BankFile, LearnedBankInAllForms) {
  persist::BankFile f = new_bank();
  const Prepared p = prepare(kSpec);
  stream::Stream a = make_stream(p.spec);
  stream::Stream b = make_stream(p.spec);
  learn(a, p, regression_table(20, 2, 1), 0, 20);
  learn(b, p, regression_table(10, 2, 1, 3), 0, 10);
  f.states[0].emplace_back(group::GroupKey::null(), a.state());
  // The quote inside the key forces an escape in the JSON, which the comparisons of the text forms
  // below then cover.
  f.states[0].emplace_back(group::GroupKey::text("g\"1"), b.state());
  // The sum of the 20 and 10 rows given to the two learn calls.
  f.rows_fed = 30;
  run::ClosedRow row = bare_row();
  row.session = "s";
  f.closed.push_back(row);
  f.key_integer.emplace_back(0, false);

  Result<std::string> bytes = bank_file_msgpack(f);
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(*bank_file_msgpack(f), *bytes);
  // One spec list (91) of two streams (92), each a pair of key and state (92): the null key comes
  // first as c0, then its state as a map of 14 entries.
  EXPECT_NE(hex(*bytes).find(key("states") + " 91 92 92 c0 8e"), std::string::npos);
  const std::string compact = bank_file_json(f);
  EXPECT_TRUE(compact.starts_with(R"({"magic":"kestrune-bank","format_version":2,"schema_version":20,)"));
  // Ties the two writers together: MessagePack written with the human-readable encodings and
  // rendered as text must equal the compact JSON, so a field encoded differently in one of them
  // shows up here.
  Result<std::string> readable = codec::record_to_msgpack(f, {.records_as_maps = true, .human_readable = true});
  ASSERT_TRUE(readable.ok());
  EXPECT_EQ(kestrune::testing::MsgpackText::of(*readable), compact);
  const std::string pretty = bank_file_json(f, codec::JsonLayout::pretty);
  EXPECT_TRUE(pretty.starts_with("{\n  \"magic\": \"kestrune-bank\",\n  \"format_version\": 2,\n"));
  EXPECT_EQ(strip_blanks_outside_strings(pretty), compact);
}

TEST(ClosedRows, EntriesLeftOutOrNil) {
  run::ClosedRow row = bare_row();
  // The unset group appears as nil, whereas session and the other unset fields have no key at all.
  // cb 40 00 … is the 64-bit float 2.0.
  EXPECT_EQ(msgpack_hex(row), "84 " + key("spec") + " 00 " + key("group") + " c0 " + key("instance") + " " +
                                  key("@h20") + " " + key("n_eff") + " cb 40 00 00 00 00 00 00 00");
  EXPECT_EQ(codec::record_to_json(row), R"({"spec":0,"group":null,"instance":"@h20","n_eff":2.0})");

  run::Gram gram;
  gram.instance = "@h20";
  EXPECT_TRUE(msgpack_hex(gram).starts_with("8f " + key("group") + " c0"));
  gram.lags = std::vector<std::uint64_t>{1};
  // A one-byte map header holds at most 15 entries, which a bare Gram already fills (8f). The
  // sixteenth switches to the three-byte form, de 00 10.
  EXPECT_TRUE(msgpack_hex(gram).starts_with("de 00 10"));
  gram.lag_comoments = std::vector<double>{};
  // A list that is set but empty still counts as an entry, here the seventeenth; only an unset one
  // is left out.
  EXPECT_TRUE(msgpack_hex(gram).starts_with("de 00 11"));
  // A missing element inside a list stays as null, so the later elements keep their positions.
  gram.target_n_kish = std::vector<std::optional<double>>{std::nullopt, 1.0};
  EXPECT_NE(codec::record_to_json(gram).find(R"("target_n_kish":[null,1.0])"), std::string::npos);

  row.group = "g";
  row.session = "s";
  row.n_kish = 1.0;
  row.rows_fed = 3;
  row.rows_learned = 2;
  row.clock_min = 0.0;
  row.clock_max = 1.0;
  row.gram = gram;
  row.coef = std::vector<double>{};
  row.eig_vals = std::vector<double>{};
  row.eig_vecs = std::vector<double>{};
  row.rcov = run::RcovRow{};
  // Four entries of the bare row plus eleven set here make 15; group was already written as nil,
  // so giving it a value adds none.
  EXPECT_TRUE(msgpack_hex(row).starts_with("8f"));
  EXPECT_EQ(msgpack_hex(row).find(key("pairs")), std::string::npos);
  // Unlike coef, set to an empty list and still written, an empty pairs is left out. One default
  // pair brings the row to 16 entries and is itself a map of 27 (1b).
  row.pairs.emplace_back();
  const std::string full = msgpack_hex(row);
  EXPECT_TRUE(full.starts_with("de 00 10"));
  EXPECT_NE(full.find(key("pairs") + " 91 de 00 1b"), std::string::npos);
  EXPECT_NE(full.find(key("rcov") + " 89 " + key("rcov") + " c0"), std::string::npos);
  EXPECT_EQ(strip_blanks_outside_strings(codec::record_to_json(row, codec::JsonLayout::pretty)),
            codec::record_to_json(row));
}

}  // namespace
}  // namespace kestrune::bank::testing
