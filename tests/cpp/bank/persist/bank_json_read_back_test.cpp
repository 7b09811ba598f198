// A learned bank's JSON export, in both layouts, reads back to the state
// file's bytes, NaNs of any bits counting as one.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "bank/persist/bank_file.h"
#include "bank/persist/bank_file_record.h"
#include "bank/persist/bank_json.h"
#include "bank/persist/bank_load.h"
#include "bank/persist/bank_save.h"
#include "codec/json_stream_reader.h"
#include "export_bank.h"

namespace kestrune::bank {
namespace {

using testing::canonical;
using testing::chunk;
using testing::learned_export_bank;
using testing::make_bank;
using testing::number_chunk;

TEST(BankJsonExport, ReadsBackAsTheStateFileInBothLayouts) {
  for (std::size_t rows : {0, 5, 200}) {
    SCOPED_TRACE(rows);
    const run::Bank b = learned_export_bank(rows);
    Result<std::string> bytes = persist::save_bytes(b);
    ASSERT_TRUE(bytes.ok());
    for (bool pretty : {true, false}) {
      Result<std::string> text = persist::save_json_string(b, pretty);
      ASSERT_TRUE(text.ok()) << text.error().message;
      Result<persist::BankFile> back = codec::record_from_json<persist::BankFile>(*text);
      ASSERT_TRUE(back.ok()) << back.error().message;
      Result<std::string> again = bank_file_msgpack(*back);
      ASSERT_TRUE(again.ok());
      EXPECT_EQ(canonical(*again), canonical(*bytes));
    }
  }
}

// Settings a spec may make infinite, and huge ones whose squares are: the
// export reads back into a bank that goes on as the exported one does.
TEST(BankJsonExport, InfiniteSettingsReadBackIntoABankThatGoesOn) {
  const std::string xy = "'features':['a','b'],'targets':['y'],'halflife':20,'group':'g'";
  const std::vector<std::string> specs = {
      "{'name':'pa','model':{'type':'pa','c':'inf'}," + xy + ",'min_periods':'inf'}",
      "{'name':'sgd','model':{'type':'sgd','loss':'huber','huber_delta':'inf'}," + xy + "}",
      "{'name':'huber','model':{'type':'huber','huber_delta':'inf'}," + xy + "}",
      "{'name':'lasso','model':{'type':'lasso','lasso_path':[0.1],'select_halflife':'inf'}," + xy + "}",
      "{'name':'marginal','model':{'type':'marginal','bins':3,'bin_budget':'inf'}," + xy + ",'min_periods':'inf'}",
      "{'name':'micro','model':{'type':'micro','eps':1e300,'macro_link':1e300},'features':['a','b'],"
      "'halflife':20}",
      "{'name':'seqtest','model':{'type':'seqtest'},'features':[],'targets':['y'],'min_periods':'inf'}",
  };
  for (const std::string& spec : specs) {
    for (bool pretty : {true, false}) {
      SCOPED_TRACE(spec + (pretty ? " pretty" : " compact"));
      run::Bank b = make_bank("[" + spec + "]");
      std::vector<std::shared_ptr<input::ColumnReading>> keep;
      ASSERT_TRUE(run_fit_on_bank_pool(b, chunk(30, keep)).ok());
      Result<std::string> text = persist::save_json_string(b, pretty);
      ASSERT_TRUE(text.ok()) << text.error().message;
      ASSERT_NE(text->find("\"inf\""), std::string::npos);
      Result<persist::BankFile> back = codec::record_from_json<persist::BankFile>(*text);
      ASSERT_TRUE(back.ok()) << back.error().message;
      Result<std::string> bytes = bank_file_msgpack(*back);
      ASSERT_TRUE(bytes.ok());
      Result<run::Bank> loaded = persist::load_bytes(*bytes);
      ASSERT_TRUE(loaded.ok()) << loaded.error().message;
      // Both go on over the same rows and end in the same state.
      ASSERT_TRUE(run_fit_on_bank_pool(b, chunk(50, keep)).ok());
      ASSERT_TRUE(run_fit_on_bank_pool(*loaded, chunk(50, keep)).ok());
      Result<std::string> want = persist::save_bytes(b);
      Result<std::string> got = persist::save_bytes(*loaded);
      ASSERT_TRUE(want.ok() && got.ok());
      EXPECT_EQ(canonical(*got), canonical(*want));
    }
  }
}

// A sequential corrchange's monitoring cycle holds NaN in its level where a
// history column is constant and in its scale where a pair's long-run scale
// is not positive (a constant column, or two proportional ones): the export
// writes them as "nan" and reads back to the same state bytes.
TEST(BankJsonExport, NaNLevelsAndScalesOfAMonitoringCycleReadBack) {
  std::vector<double> rising, constant, wavy, doubled;
  for (int i = 0; i < 12; ++i) {
    const double x = static_cast<double>(i);
    rising.push_back(x);
    constant.push_back(3.0);
    wavy.push_back(std::sin(0.7 * x) + 0.1 * x);
    doubled.push_back(2.0 * wavy.back());
  }
  struct Case {
    const char* what;
    std::vector<double> a, b;
    std::string shown;  // how the export writes the NaNs
  };
  const std::vector<Case> cases = {
      {"a constant over the history", constant, rising, "\"level\":[\"nan\"],\"scale\":[\"nan\"]"},
      {"b exactly twice a", wavy, doubled, "],\"scale\":[\"nan\"]"},
  };
  for (const Case& c : cases) {
    for (bool pretty : {true, false}) {
      SCOPED_TRACE(std::string(c.what) + (pretty ? " pretty" : " compact"));
      run::Bank b = make_bank(
          "[{'name':'c','model':{'type':'corrchange','kind':'sequential','span_rows':8},"
          "'features':['a','b']}]");
      std::vector<std::shared_ptr<input::ColumnReading>> keep;
      ASSERT_TRUE(run_fit_on_bank_pool(b, number_chunk({{"a", c.a}, {"b", c.b}}, keep)).ok());
      Result<std::string> text = persist::save_json_string(b, pretty);
      ASSERT_TRUE(text.ok()) << text.error().message;
      Result<std::string> compact = persist::save_json_string(b, false);
      ASSERT_TRUE(compact.ok());
      EXPECT_NE(compact->find(c.shown), std::string::npos) << *compact;
      Result<persist::BankFile> back = codec::record_from_json<persist::BankFile>(*text);
      ASSERT_TRUE(back.ok()) << back.error().message;
      Result<std::string> again = bank_file_msgpack(*back);
      Result<std::string> bytes = persist::save_bytes(b);
      ASSERT_TRUE(again.ok() && bytes.ok());
      EXPECT_TRUE(*again == *bytes);
      Result<run::Bank> loaded = persist::load_bytes(*again);
      ASSERT_TRUE(loaded.ok()) << loaded.error().message;
      Result<std::string> resaved = persist::save_bytes(*loaded);
      ASSERT_TRUE(resaved.ok());
      EXPECT_TRUE(*resaved == *bytes);
    }
  }
}

}  // namespace
}  // namespace kestrune::bank
