// The bank file, its header and the sampler's file read back over the state
// file (MessagePack) and the JSON export alike: skipped keys, defaults, the
// tuples of the file's lists, and the exact refusals.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bank/persist/bank_file_record.h"
#include "bank/persist/bank_load.h"
#include "bank/persist/refresh_file.h"
#include "record_rows.h"

namespace kestrune::bank {
namespace {

using namespace kestrune::testing::record_rows;

TEST(ReadRecordForms, BankFileAndSamplerFile) {
  const std::string file = "{'magic':'m','schema_version':3,'package_version':'p','specs':[],'states':[]}";
  const json::Value refresh = written(RefreshFile{});
  check({
      // The header and the file: skipped keys, defaults, the tuples of the file's lists.
      rec<BankHeader>("{'magic':'m','note':{'a':[1]},'schema_version':3}", "{'magic':'m','format_version':1,'schema_version':3}"),
      rec<BankHeader>("{'magic':'m','schema_version':3,'schema_version':4}", "error: duplicate field `schema_version`"),
      rec<BankHeader>("['m',1,3,'p',[],[]]", "error: array had incorrect length, expected 3", kMp),
      rec<BankHeader>("['m',1]", "error: invalid length 2, expected struct BankHeader with 3 elements"),
      rec<BankHeader>("'#bin:'", "error: invalid length 0, expected struct BankHeader with 3 elements", kMp),
      rec<BankHeader>("'#bin:05'", "error: invalid type: integer `5`, expected a string", kMp),
      rec<BankFile>(file, "{'format_version':1,'rows_fed':0}"),
      rec<BankFile>("['m',2,3,'p',[],[]]", "{'format_version':2,'rows_fed':0}"),
      rec<BankFile>("['m']", "error: invalid length 2, expected struct BankFile with 12 elements"),
      rec<BankFile>("{'magic':'m','schema_version':3,'specs':[],'states':[]}", "error: missing field `package_version`"),
      rec<BankFile>("{'magic':'m','schema_version':3,'package_version':'p','states':[]}", "error: missing field `specs`"),
      rec<BankFile>(with(parse(q(file)), "high_water", "[[1]]"), "error: invalid length 1, expected a tuple of size 2"),
      rec<BankFile>(with(parse(q(file)), "high_water", "[[1,null,3]]"), "error: array had incorrect length, expected 2", kMp),
      rec<BankFile>("'#bin:'", "error: invalid length 0, expected struct BankFile with 12 elements", kMp),
      rec<BankFile>("'#bin:07'", "error: invalid type: integer `7`, expected a string", kMp),
      // The sampler's file.
      rec<RefreshFile>(without(refresh, {"kind"}), "{'kind':null}"),
      rec<RefreshFile>(with(without(refresh, {"last_time"}), "note", "[1]"), "error: missing field `last_time`"),
      rec<RefreshFile>(first(refresh, 7), "error: invalid length 7, expected struct RefreshFile with 8 elements"),
      rec<RefreshFile>("'#bin:09'", "error: invalid type: integer `9`, expected a string", kMp),
  });
}

}  // namespace
}  // namespace kestrune::bank
