// The saved model's envelope read back over the state file (MessagePack) and
// the JSON export alike: the variant name in every form, the record it
// carries, and the exact refusals.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "bank/kinds/model_state_record.h"
#include "core/learners/learner_records.h"
#include "core/regression/regression_records.h"
#include "record_rows.h"

namespace kestrune::bank {
namespace {

using namespace kestrune::testing::record_rows;

// The saved model: a one-entry map from the variant name to its record.
TEST(ReadRecordForms, EnumForms) {
  using StateForm = codec::form::Record<kinds::State>;
  (void)sizeof(StateForm);
  const std::string past = std::to_string(kinds::kModelStateNames.size());
  check({
      rec<kinds::State>("{'schema_version':1,'model':{'Pa':null,'Rls':null}}",
                        "error: array had incorrect length, expected 2", kMp),
      rec<kinds::State>("{'schema_version':1,'model':'Pa'}",
                        "error: invalid type: unit variant, expected newtype variant"),
      // A variant index one past the saved variants.
      rec<kinds::State>("{'schema_version':1,'model':{'#" + past + "':{}}}",
                 "error: invalid value: integer `" + past + "`, expected variant index 0 <= i < " + past, kMp),
      rec<kinds::State>("{'schema_version':1}", "error: missing field `model`"),
  });
}

const std::string kSavedNames = codec::expected_names(kinds::kModelStateNames);

json::Value state_of(std::string_view variant, const json::Value& record) {
  json::Value model;
  model.kind = json::Value::Kind::Object;
  model.entries.emplace_back(json::Value::string(std::string(variant)), record);
  json::Value st = parse(R"({"schema_version":1})");
  st.entries.emplace_back(json::Value::string("model"), std::move(model));
  return st;
}

TEST(ReadRecordForms, ModelStateEnvelope) {
  check({
      // The saved model's envelope.
      rec<kinds::State>("'#bin:'", "error: invalid length 0, expected struct State with 2 elements", kMp),
      rec<kinds::State>("'#bin:03'", "error: invalid length 1, expected struct State with 2 elements", kMp),
      rec<kinds::State>("'#bin:0304'", "error: invalid type: integer `4`, expected enum ModelState", kMp),
      rec<kinds::State>(state_of("KalmanV3", written(core::KalmanV3{})),
                 "error: unknown variant `KalmanV3`, expected " + kSavedNames),
      rec<kinds::State>(state_of("#9", written(core::Pa{})), "{'model':{'Pa':{}}}", kMp),
  });
}

}  // namespace
}  // namespace kestrune::bank
