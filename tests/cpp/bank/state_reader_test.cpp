// The saved records as their readers take them: which fields an array form
// may end before (defaults) and which it may not (required and optional
// fields, named by their position), surplus elements, byte payloads, map
// forms without the fields that have defaults, and the conversions made
// while reading.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>

#include "bank/kinds/model_state_record.h"
#include "bank/run/closed_record.h"
#include "bank/stream/stream_record.h"
#include "spec/spec.h"
#include "spec/spec_record.h"
#include "spec_json.h"

namespace kestrune::bank {
namespace {

// The record as an array of its first `n` fields (nil for each position past
// the last field).
template <class Rec>
std::string array_of(const Rec& rec, std::size_t n) {
  Result<std::string> bytes = codec::msgpack_bytes(
      [&](codec::MsgpackWriter& w) {
        w.begin_array(n);  // nested records as maps, as saved
        std::size_t i = 0;
        codec::for_each_field<Rec>([&](const auto& f) {
          using F = std::remove_cvref_t<decltype(f)>;
          if (i >= n) return;
          ++i;
          const auto& m = rec.*f.member;
          if constexpr (F::is_optional) {
            if (m) {
              codec::write_value<typename F::form>(w, *m);
            } else {
              w.null_value();
            }
          } else {
            codec::write_value<typename F::form>(w, m);
          }
        });
        for (; i < n; ++i) w.null_value();
      },
      {.records_as_maps = true});
  return *bytes;
}

template <class Rec>
std::string read_error(const std::string& bytes) {
  Result<Rec> r = codec::record_from_msgpack<Rec>(bytes);
  return r.ok() ? std::string() : r.error().message;
}

struct Lengths {
  std::size_t n;
  std::string error;  // empty: reads
};

template <class Rec>
void check_lengths(std::initializer_list<Lengths> cases) {
  SCOPED_TRACE(std::string(codec::RecordTraits<Rec>::name));
  for (const Lengths& c : cases) {
    SCOPED_TRACE(c.n);
    EXPECT_EQ(read_error<Rec>(array_of(Rec{}, c.n)), c.error);
  }
}

TEST(StateReader, ArrayFormsEndOnlyBeforeDefaults) {
  check_lengths<core::Pa>({{2, "invalid length 2, expected struct Pa with 4 elements"},
                           {3, ""},
                           {4, ""},
                           {5, "array had incorrect length, expected 4"}});
  check_lengths<core::Holt>({{4, "invalid length 4, expected struct Holt with 8 elements"}, {5, ""}});
  check_lengths<core::Hmm>({{7, "invalid length 7, expected struct Hmm with 8 elements"}, {8, ""}});
  check_lengths<core::Rls>({{4, "invalid length 4, expected struct Rls with 7 elements"},
                            {5, "invalid length 6, expected struct Rls with 7 elements"},
                            {6, "invalid length 6, expected struct Rls with 7 elements"},
                            {7, ""},
                            {8, "array had incorrect length, expected 7"}});
  check_lengths<core::Ftrl>({{3, "invalid length 4, expected struct Ftrl with 9 elements"}, {5, ""}});
  check_lengths<core::SgdV3>({{0, "invalid length 0, expected struct SgdV3 with 6 elements"},
                              {1, "invalid length 2, expected struct SgdV3 with 6 elements"},
                              {3, "invalid length 3, expected struct SgdV3 with 6 elements"},
                              {5, ""}});
  check_lengths<core::EwCovModel>({{1, "invalid length 1, expected struct EwCovModel with 7 elements"}, {2, ""}});
  check_lengths<core::CorrChangeState>({{7, "invalid length 7, expected struct CorrChange with 9 elements"},
                                        {8, ""}});
  check_lengths<core::Deco>({{5, "invalid length 5, expected struct Deco with 7 elements"}, {6, ""}});
  check_lengths<core::Bocpd>({{3, "invalid length 3, expected struct Bocpd with 5 elements"}, {4, ""}});
  check_lengths<core::RcovState>({{13, "invalid length 13, expected struct Rcov with 14 elements"}, {14, ""}});
  check_lengths<core::EwRidge>({{3, "invalid length 3, expected struct EwRidge with 13 elements"},
                                {5, "invalid length 6, expected struct EwRidge with 13 elements"},
                                {9, "invalid length 9, expected struct EwRidge with 13 elements"},
                                {10, ""}});
  check_lengths<core::EwRidgeCfg>({{7, "invalid length 7, expected struct EwRidgeCfg with 19 elements"},
                                   {8, "invalid length 11, expected struct EwRidgeCfg with 19 elements"},
                                   {14, ""}});
  check_lengths<core::LassoCfg>({{6, "invalid length 6, expected struct LassoCfg with 16 elements"}, {13, ""}});
  check_lengths<core::CorrChangeCfg>({{15, ""}, {14, "invalid length 14, expected struct CorrChangeCfg with 17 elements"}});
  check_lengths<LastRow>({{11, "invalid length 11, expected struct LastRow with 16 elements"}, {12, ""}});
  check_lengths<StreamState>({{2, "invalid length 2, expected struct StreamState with 19 elements"}, {3, ""}});
  check_lengths<Gram>({{14, "invalid length 14, expected struct Gram with 17 elements"}, {15, ""}});
  check_lengths<ClosedRow>({{3, "invalid length 4, expected struct ClosedRow with 16 elements"},
                            {5, ""},
                            {16, ""},
                            {17, "array had incorrect length, expected 16"}});
}

TEST(StateReader, BytePayloads) {
  const std::string empty("\xc4\x00", 2);
  const std::string seven("\xc4\x01\x07", 3);
  EXPECT_EQ(read_error<core::Rls>(empty), "invalid length 0, expected struct Rls with 7 elements");
  EXPECT_EQ(read_error<core::Rls>(seven), "invalid type: integer `7`, expected struct RlsCfg");
  EXPECT_EQ(read_error<core::EwRidgeCfg>(std::string("\xc4\x02\x01\x02", 4)),
            "invalid length 2, expected struct EwRidgeCfg with 19 elements");
  EXPECT_EQ(read_error<core::EwRidgeCfg>(std::string("\xc4\x03\x01\x02\x05", 5)),
            "invalid type: integer `5`, expected a boolean");
  EXPECT_EQ(read_error<ClosedRow>(std::string("\xc4\x02\x01\x02", 4)),
            "invalid type: integer `2`, expected tuple struct GroupKey");
  EXPECT_EQ(read_error<core::CorrChangeCfg>(std::string("\xc4\x02\x01\x02", 4)),
            "invalid type: integer `2`, expected enum CorrChangeKind");
  // A list of records from bytes: each byte offered as a record.
  ClosedRow row;
  std::string bytes = *codec::record_to_msgpack(row);
  EXPECT_TRUE(codec::record_from_msgpack<ClosedRow>(bytes).ok());
}

TEST(StateReader, MapsWithoutTheDefaultedFields) {
  // A Pa map of cfg, beta and w_sum: w_target empty.
  core::Pa pa;
  pa.w_target = {1.0, 2.0};
  std::string bytes = *codec::record_to_msgpack(pa);
  // Drop the last entry ("w_target" and its list of two floats) and mend the count.
  const std::string tail = std::string("\xa8w_target\x92\xcb", 11);
  bytes.resize(bytes.find(tail));
  bytes[0] = static_cast<char>(0x83);
  Result<core::Pa> read = codec::record_from_msgpack<core::Pa>(bytes);
  ASSERT_TRUE(read.ok()) << read.error().message;
  EXPECT_TRUE(read->w_target.empty());
  // Without w_sum: missing.
  core::Hmm hmm;
  bytes = *codec::record_to_msgpack(hmm);
  bytes[0] = static_cast<char>(0x87);  // the last entry, solve_failures, is not counted
  EXPECT_EQ(read_error<core::Hmm>(bytes), "missing field `solve_failures`");
}

TEST(StateReader, ConversionsWhileReading) {
  // Deco's weights as a single number.
  core::Deco deco;
  deco.rho_w = {0.5};
  std::string bytes = *codec::record_to_msgpack(deco);
  const std::string list = std::string("\xa5rho_w\x91\xcb", 8);
  const std::size_t at = bytes.find(list);
  ASSERT_NE(at, std::string::npos);
  bytes.erase(at + 6, 1);  // the list header: the number stands alone
  Result<core::Deco> read = codec::record_from_msgpack<core::Deco>(bytes);
  ASSERT_TRUE(read.ok()) << read.error().message;
  EXPECT_EQ(read->rho_w, std::vector<double>{0.5});
  // The scaler's shape is checked as it is read.
  deco.diag.m = {1.0};
  bytes = *codec::record_to_msgpack(deco);
  const std::string message = read_error<core::Deco>(bytes);
  EXPECT_TRUE(message.starts_with("EwDiag: state has the wrong shape")) << message;
}

// Specs in the state file: their own values (targets as tables, session
// gaps, spans, number lists, model options) read back as read from spec JSON,
// and keys a spec does not know are refused.
TEST(StateReader, SpecsReadBack) {
  const std::vector<spec::Spec> specs = spec::read_spec_list(json_of(
      "[{'name':'s','model':{'type':'ew_ridge','ridge':[0.1,'inf'],'window':'5m','window_every':3},"
      "'features':['a'],'targets':['y',{'column':'z','relative_to':'a','name':'zr'}],'clock':'t',"
      "'halflife':['10m',3],'max_dclock':100,'session':'g','session_gap':'reset','min_periods':[1,2],"
      "'conformal':0.9},"
      "{'name':'k','model':{'type':'kmeans','k':3},'features':['a','b'],'lam':0.9,'session_gap':'inf'}]"));
  ASSERT_EQ(specs.size(), 2U);
  for (const spec::Spec& s : specs) {
    SCOPED_TRACE(s.name);
    const std::string bytes = *codec::record_to_msgpack(s);
    Result<spec::Spec> back = codec::record_from_msgpack<spec::Spec>(bytes);
    ASSERT_TRUE(back.ok()) << back.error().message;
    EXPECT_TRUE(*back == s);
    EXPECT_EQ(*codec::record_to_msgpack(*back), bytes);
  }
  // An unknown key, by name or position.
  std::string bytes = *codec::record_to_msgpack(specs[1]);
  bytes.replace(bytes.find("\xa4name"), 5, "\xa4nome");
  EXPECT_TRUE(read_error<spec::Spec>(bytes).starts_with("unknown field `nome`, expected one of `name`, `model`"));
  bytes = *codec::record_to_msgpack(specs[1]);
  bytes.replace(bytes.find("\xa4name"), 5, "\x28");
  EXPECT_EQ(read_error<spec::Spec>(bytes), "invalid value: integer `40`, expected field index 0 <= i < 37");
}

}  // namespace
}  // namespace kestrune::bank
