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

// Runs one table of rows through the shared check, a row naming a record type, an input and either
// the fields it should read as or the exact refusal after "error:". Inputs are record objects by
// key, arrays by position, or '#bin:' binary values. The object and array rows show which fields
// may be left out, and the binary rows that raw bytes do not pass for a record.
TEST(ReadRecordForms, BankFileAndSamplerFile) {
  // This has neither format_version nor rows_fed, so the row that reads it unchanged shows their
  // defaults, 1 and 0.
  const std::string file = "{'magic':'m','schema_version':3,'package_version':'p','specs':[],'states':[]}";
  // A complete record as the writer gives it; the sampler rows take a key away, add one or cut it
  // short, so a refusal comes from that one change.
  const json::Value refresh = written(persist::RefreshFile{});
  // A short array is refused at the first position that has no default, not at its own length:
  // ['m'] fills magic, format_version falls back to 1, and schema_version is missing, hence
  // "invalid length 2". The header's ['m',1] stops at the same place. A binary value is read as a
  // sequence of integers: '#bin:05' offers 5 where magic wants a string, and an empty one ends at
  // length 0.
  check({
      // The header and the file: skipped keys, defaults, the tuples of the file's lists.
      rec<persist::BankHeader>("{'magic':'m','note':{'a':[1]},'schema_version':3}",
                               "{'magic':'m','format_version':1,'schema_version':3}"),
      rec<persist::BankHeader>("{'magic':'m','schema_version':3,'schema_version':4}",
                               "error: duplicate field `schema_version`"),
      rec<persist::BankHeader>("['m',1,3,'p',[],[]]", "error: array had incorrect length, expected 3", kMp),
      rec<persist::BankHeader>("['m',1]", "error: invalid length 2, expected struct BankHeader with 3 elements"),
      rec<persist::BankHeader>("'#bin:'", "error: invalid length 0, expected struct BankHeader with 3 elements", kMp),
      rec<persist::BankHeader>("'#bin:05'", "error: invalid type: integer `5`, expected a string", kMp),
      rec<persist::BankFile>(file, "{'format_version':1,'rows_fed':0}"),
      rec<persist::BankFile>("['m',2,3,'p',[],[]]", "{'format_version':2,'rows_fed':0}"),
      rec<persist::BankFile>("['m']", "error: invalid length 2, expected struct BankFile with 12 elements"),
      rec<persist::BankFile>("{'magic':'m','schema_version':3,'specs':[],'states':[]}",
                             "error: missing field `package_version`"),
      rec<persist::BankFile>("{'magic':'m','schema_version':3,'package_version':'p','states':[]}",
                             "error: missing field `specs`"),
      rec<persist::BankFile>(with(parse(q(file)), "high_water", "[[1]]"),
                             "error: invalid length 1, expected a tuple of size 2"),
      rec<persist::BankFile>(with(parse(q(file)), "high_water", "[[1,null,3]]"),
                             "error: array had incorrect length, expected 2", kMp),
      rec<persist::BankFile>("'#bin:'", "error: invalid length 0, expected struct BankFile with 12 elements", kMp),
      rec<persist::BankFile>("'#bin:07'", "error: invalid type: integer `7`, expected a string", kMp),
      // The sampler's file.
      rec<persist::RefreshFile>(without(refresh, {"kind"}), "{'kind':null}"),
      rec<persist::RefreshFile>(with(without(refresh, {"last_time"}), "note", "[1]"),
                                "error: missing field `last_time`"),
      rec<persist::RefreshFile>(first(refresh, 7),
                                "error: invalid length 7, expected struct RefreshFile with 8 elements"),
      rec<persist::RefreshFile>("'#bin:09'", "error: invalid type: integer `9`, expected a string", kMp),
  });
}

}  // namespace
}  // namespace kestrune::bank
