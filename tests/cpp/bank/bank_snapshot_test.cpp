// The bank record a save takes of a live bank: header values, list orders,
// only the set slots of the bank-level lists.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "bank/kinds/live_kinds.h"
#include "bank/persist/bank_file.h"
#include "bank_fixture.h"

namespace kestrune::bank {
namespace {

using testing::make_bank;

// Most of these tests build a bank through make_bank from spec text, write state straight into its
// public fields, and read back the BankFile that persist::snapshot returns; the last checks
// stopped_bank_refusal instead. No rows are fed and no file is written, so each expected value
// follows from the spec text and the fields set by hand. This constant is one bare spec without
// list brackets, so a test can wrap it alone or join it with a second spec.
const char* kRidge = "{'name':'r','model':{'type':'ew_ridge'},'targets':['y'],'features':['a'],"
                     "'halflife':20,'group':'g'}";

TEST(BankFile, FreshBankHoldsOneEmptyListPerSpec) {
  run::Bank b = make_bank(std::string("[") + kRidge + "]");
  persist::BankFile f = persist::snapshot(b);
  EXPECT_EQ(f.magic, "kestrune-bank");
  EXPECT_EQ(f.package_version, "0.13.0");
  EXPECT_EQ(f.schema_version, 20u);
  EXPECT_EQ(f.format_version, 2u);
  ASSERT_EQ(f.states.size(), 1u);
  EXPECT_TRUE(f.states[0].empty());
  EXPECT_EQ(f.rows_fed, 0u);
  EXPECT_TRUE(f.closed.empty() && f.high_water.empty() && f.pca_prev.empty() &&
              f.pca_prev_by_group.empty() && f.key_integer.empty());
  EXPECT_TRUE(persist::stopped_bank_refusal(b).ok());
}

TEST(BankFile, StreamsSortedNullFirstThenBytes) {
  run::Bank b = make_bank(std::string("[") + kRidge + "]");
  // Inserted in an order the hash table may keep or not: the file's order
  // must not depend on it.
  for (std::optional<std::string> k : {std::optional<std::string>("9"), std::optional<std::string>("10"),
                                       std::optional<std::string>(""), std::optional<std::string>()}) {
    // Each stream is built from the bank's own spec and prepared data, then filed under an
    // optional key, so the null key and the empty text key are two separate entries.
    auto made = stream::Stream::make(b.specs[0].spec, b.specs[0].prepared);
    ASSERT_TRUE(made.ok());
    b.specs[0].streams.emplace(group::GroupKey::from(k), std::move(made).value());
  }
  persist::BankFile f = persist::snapshot(b);
  ASSERT_EQ(f.states[0].size(), 4u);
  EXPECT_TRUE(f.states[0][0].first.is_null());
  // Text keys are ordered by bytes, not by number: "10" comes before "9" because '1' is less than
  // '9', and the empty string comes before both.
  const char* want[] = {"", "10", "9"};
  for (int i = 0; i < 3; ++i) EXPECT_EQ(f.states[0][i + 1].first.str(), want[i]);
}

TEST(BankFile, FormatVersionFollowsDurationClockLengths) {
  struct Case {
    std::string second;
    std::uint32_t version;
  };
  // Lengths written as text such as '1h' and '10m' raise the format version to 3, while plain
  // numbers leave it at 2.
  const Case cases[] = {
      {"{'name':'d','model':{'type':'ew_ridge'},'targets':['y'],'features':['a'],'clock':'t','max_dclock':'1h',"
       "'halflife':'10m'}",
       3},
      {"{'name':'d','model':{'type':'ew_ridge'},'targets':['y'],'features':['a'],'clock':'t','max_dclock':100,"
       "'halflife':10,'session':'s','session_gap':'reset'}",
       2},
  };
  for (const Case& c : cases) {
    // The plain spec comes first, so a single later spec with duration lengths must be enough to
    // raise the version of the whole file.
    run::Bank b = make_bank(std::string("[") + kRidge + "," + c.second + "]");
    EXPECT_EQ(persist::snapshot(b).format_version, c.version) << c.second;
  }
}

TEST(BankFile, BankLevelListsKeepOnlySetSlots) {
  std::string second = kRidge;
  // Searching with the quotes included hits the name and not a letter inside another word; the
  // second spec thus differs only in its name.
  second.replace(second.find("'r'"), 3, "'s'");
  run::Bank b = make_bank(std::string("[") + kRidge + "," + second + "]");
  // A high-water mark that is set to the null key still counts as set, so spec 1 is listed while
  // spec 0, which has none, is left out.
  b.specs[1].high_water = group::GroupKey::null();
  b.specs[0].key_integer = static_cast<std::uint8_t>(group::KeyKind::Integer);
  b.specs[1].key_integer = static_cast<std::uint8_t>(group::KeyKind::Text);
  // The flag in the key picks the list: true goes to pca_prev_by_group, false to pca_prev. Both
  // pairs are inserted in the reverse of the expected order, so the checks below show that the
  // lists are sorted by group and by spec index.
  b.pca_memory[run::PcaKey{true, group::GroupKey::text("b"), 0, "x"}] = core::Pca{};
  b.pca_memory[run::PcaKey{true, group::GroupKey::null(), 0, "x"}] = core::Pca{};
  b.pca_memory[run::PcaKey{false, group::GroupKey::null(), 1, "y"}] = core::Pca{};
  b.pca_memory[run::PcaKey{false, group::GroupKey::null(), 0, "z"}] = core::Pca{};
  persist::BankFile f = persist::snapshot(b);
  ASSERT_EQ(f.high_water.size(), 1u);
  EXPECT_EQ(f.high_water[0].first, 1u);
  EXPECT_TRUE(f.high_water[0].second.is_null());
  // The bool says whether the kind is Integer, so a Text kind is kept as false and not dropped
  // like an unset one.
  EXPECT_EQ(f.key_integer, (std::vector<std::pair<std::uint64_t, bool>>{{0, true}, {1, false}}));
  ASSERT_EQ(f.pca_prev.size(), 2u);
  EXPECT_EQ(std::get<0>(f.pca_prev[0]), 0u);
  EXPECT_EQ(std::get<0>(f.pca_prev[1]), 1u);
  ASSERT_EQ(f.pca_prev_by_group.size(), 2u);
  EXPECT_TRUE(std::get<1>(f.pca_prev_by_group[0]).is_null());
  EXPECT_EQ(std::get<1>(f.pca_prev_by_group[1]).str(), "b");
}

TEST(BankFile, StoppedBankIsRefused) {
  run::Bank b = make_bank(std::string("[") + kRidge + "]");
  b.stopped = "row 3: boom";
  const Status r = persist::stopped_bank_refusal(b);
  ASSERT_FALSE(r.ok());
  const std::string& text = r.error().message;
  EXPECT_EQ(text.substr(0, 28), "this bank cannot go on: a ch");
  EXPECT_TRUE(text.ends_with("The refusal was: row 3: boom"));
}

}  // namespace
}  // namespace kestrune::bank
