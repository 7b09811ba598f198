// A whole bank state file read back: a bank with grouped streams that have
// learned (their residual trackers, summaries, last rows and models filled)
// is taken as its file record, written, read and written again to the same
// bytes and the same JSON; cuts of the bytes are refused.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bank/persist/bank_file.h"
#include "bank/persist/bank_file_record.h"
#include "bank/run/run.h"
#include "bank_fixture.h"
#include "learning_chunk.h"
#include "codec/json_stream_reader.h"

namespace kestrune::bank {
namespace {

using testing::chunk;

TEST(BankFileReader, LearnedBankReadsBack) {
  run::Bank b = testing::make_bank(
      "[{'name':'r','model':{'type':'ew_ridge','window':30},'features':['a','b'],'targets':['y'],'clock':'t','max_dclock':100,"
      "'halflife':20,'group':'g','emit_sigma':true,'emit_resid_z':true,'emit_metrics':true,'emit_autocorr':true,"
      "'emit_drift':true,'conformal':0.9,'resid_quantiles':[0.1,0.9]},"
      "{'name':'c','model':{'type':'ew_cov','stats':['mean','cov'],'pca':1},'features':['a','b'],'halflife':9}]");
  std::vector<std::shared_ptr<input::ColumnReading>> keep;
  ASSERT_TRUE(run_fit_on_bank_pool(b, chunk(60, keep)).ok());
  const persist::BankFile file = persist::snapshot(b);
  ASSERT_FALSE(file.states[0].empty());
  Result<std::string> bytes = codec::record_to_msgpack(file);
  ASSERT_TRUE(bytes.ok());

  Result<persist::BankFile> back = codec::record_from_msgpack<persist::BankFile>(*bytes);
  ASSERT_TRUE(back.ok()) << back.error().message;
  EXPECT_EQ(*codec::record_to_msgpack(*back), *bytes);
  EXPECT_EQ(back->specs, file.specs);
  ASSERT_EQ(back->states[0].size(), file.states[0].size());
  EXPECT_TRUE(back->states[0][0].first == file.states[0][0].first);

  const std::string json = codec::record_to_json(file, codec::JsonLayout::pretty);
  Result<persist::BankFile> from_json = codec::record_from_json<persist::BankFile>(json);
  ASSERT_TRUE(from_json.ok()) << from_json.error().message;
  EXPECT_EQ(codec::record_to_json(*from_json, codec::JsonLayout::pretty), json);

  // Cuts across the whole file (every byte of its end).
  for (std::size_t k = 0; k < bytes->size(); k += k + 64 < bytes->size() ? 13 : 1) {
    Result<persist::BankFile> cut = codec::record_from_msgpack<persist::BankFile>(std::string_view(*bytes).substr(0,
                                                                                                                  k));
    ASSERT_FALSE(cut.ok()) << k;
  }
}

}  // namespace
}  // namespace kestrune::bank
