// A learned bank's JSON export, in both layouts, reads back to the state
// file's bytes, NaNs of any bits counting as one.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>

#include "bank/persist/bank_file.h"
#include "bank/persist/bank_file_record.h"
#include "bank/persist/bank_json.h"
#include "bank/persist/bank_save.h"
#include "codec/json_stream_reader.h"
#include "export_bank.h"

namespace kestrune::bank {
namespace {

using testing::canonical;
using testing::learned_export_bank;

TEST(BankJsonExport, ReadsBackAsTheStateFileInBothLayouts) {
  for (std::size_t rows : {0, 5, 200}) {
    SCOPED_TRACE(rows);
    const Bank b = learned_export_bank(rows);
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

}  // namespace
}  // namespace kestrune::bank
