// Reading the smallest config record, the config enums, the decay and the
// model-state envelope back from both sources: each row an input and what
// the reader makes of it (the value as its form writes it, or the exact
// refusal).
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "bank/kinds/model_state_record.h"
#include "read_rows.h"

namespace kestrune::bank {
namespace {

using testing::check_rows;
using testing::ReadRow;

// A SeqTest state, the smallest payload, inside the envelope.
constexpr std::string_view kSeqTestJson =
    R"({"cfg":{"n_targets":1,"min_periods":0.0},"n_pos":[],"n_neg":[],"log_e_pos":[],"log_e_neg":[],"w_sum":0.0})";
constexpr std::string_view kSeqTestMp =
    R"(86 "cfg" 82 "n_targets" 01 "min_periods" 00 "n_pos" 90 "n_neg" 90 "log_e_pos" 90 "log_e_neg" 90 "w_sum" 00)";

TEST(ReadConfigEnums, ModelStateEnvelope) {
  const std::string seq(kSeqTestJson);
  const std::string seq_mp(kSeqTestMp);
  const std::string ok = R"({"SeqTest":)" + seq + "}";
  const std::string names = codec::expected_names(kinds::kModelStateNames);
  // A variant index one past the saved variants, as a fixint and as a uint 8.
  const std::size_t past = kinds::kModelStateNames.size();
  ASSERT_LT(past, 0x80u);
  const std::string past_hex = fmt::format("{:02x}", past);
  const std::string past_message = "error: invalid value: integer `" + std::to_string(past) +
                                   "`, expected variant index 0 <= i < " + std::to_string(past);
  check_rows<kinds::ModelStateForm>({
      {'j', ok, ok},
      {'j', " {\n \"SeqTest\" :\n" + seq + " \n} ", ok},
      {'j', R"("SeqTest")", "error: invalid type: unit variant, expected newtype variant at line 1 column 9"},
      {'j', R"("Seqtest")", "error: unknown variant `Seqtest`, expected " + names + " at line 1 column 9"},
      {'j', R"({"seqtest":)" + seq + "}", "error: unknown variant `seqtest`, expected " + names + " at line 1 column 10"},
      {'j', R"({"SeqTest":)" + seq + R"(,"Pa":1})", "error: expected value at line 1 column 117"},
      {'j', R"({})", "error: expected value at line 1 column 2"},
      {'j', R"({"SeqTest":)" + seq, "error: EOF while parsing an object at line 1 column 116"},
      {'m', R"(81 "SeqTest" )" + seq_mp, ok},
      {'m', R"(81 0e )" + seq_mp, ok},
      {'m', R"(81 c4 07 'SeqTest' )" + seq_mp, ok},
      {'m', R"(df 00000001 "SeqTest" )" + seq_mp, ok},
      {'m', "81 " + past_hex + " " + seq_mp, past_message},
      {'m', "81 cc " + past_hex + " " + seq_mp, past_message},
      {'m', R"(80)", "error: array had incorrect length, expected 0"},
      {'m', R"(de 0002 "SeqTest" )" + seq_mp + R"( "Pa" c0)", "error: array had incorrect length, expected 2"},
      {'m', R"("Pa")", "error: invalid type: unit variant, expected newtype variant"},
      {'m', R"(09)", "error: invalid type: unit variant, expected newtype variant"},
      {'m', R"(81 d0 09 c0)", "error: invalid type: integer `9`, expected variant identifier"},
      {'m', R"(81 "Bocpd!" c0)", "error: unknown variant `Bocpd!`, expected " + names},
  });
}

}  // namespace
}  // namespace kestrune::bank
