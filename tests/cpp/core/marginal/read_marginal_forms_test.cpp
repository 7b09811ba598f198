// The marginal model's records read back over the state file (MessagePack) and the JSON
// export alike: which fields a map may lack or an array may end before (and
// the defaults they take), keys by name, position and bytes, unknown keys,
// enum names in every form, byte payloads where a record or list is due, and
// the exact refusals.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/marginal/marginal_records.h"
#include "record_rows.h"

namespace kestrune {
namespace {

using namespace kestrune::testing::record_rows;

TEST(ReadRecordForms, EnumForms) {
  using codec::form::Word;
  check({
      val<Word<core::marginal::SerialRule>>("2", "'bartlett'", kMp),
      val<Word<core::marginal::SerialRule>>("3", "error: invalid value: integer `3`, expected variant index 0 <= i < 3", kMp),
      val<Word<core::marginal::SerialRule>>("'#bin:626172746c657474'", "'bartlett'", kMp),
      val<Word<core::marginal::SerialRule>>(
          "'#bin:426172746c657474'",
          "error: unknown variant `Bartlett`, expected one of `truncated`, `geometric`, `bartlett`", kMp),
      val<Word<core::marginal::FeatureMomentLayout>>("'#bin:736861726564'", "'shared'", kMp),
      val<Word<core::marginal::FeatureMomentLayout>>("'#bin:536861726564'",
                                                     "error: unknown variant `Shared`, expected `per_target` or `shared`", kMp),
      val<Word<core::marginal::BinRule>>("'#bin:6669786564'", "'fixed'", kMp),
      val<Word<core::marginal::BinRule>>("'Fixed'", "error: unknown variant `Fixed`, expected `quantile` or `fixed`"),
      val<Word<core::marginal::BinRule>>("'fixe'", "error: unknown variant `fixe`, expected `quantile` or `fixed`"),
  });
}

}  // namespace
}  // namespace kestrune
