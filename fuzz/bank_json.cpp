// The JSON state reader the export's check uses (a BankFile read from JSON
// text) and the check itself. A text that does not read is refused with a
// message, by the reader and by the check; a text that reads passes the
// check against what it read, and what it read is written (as JSON and as
// the state file's MessagePack) to texts and bytes that read back the same.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "bank/persist/bank_file.h"
#include "bank/persist/bank_file_record.h"
#include "bank/persist/bank_json.h"
#include "codec/json_stream_reader.h"
#include "codec/record_reader.h"
#include "harness.h"

using namespace kestrune;
using bank::persist::BankFile;

namespace {

int try_input(std::string_view text) {
  Result<BankFile> read = codec::record_from_json<BankFile>(text);
  if (!read.ok()) {
    fuzz::expect_message(read.error(), "a refused text without a message");
    const Status checked = bank::persist::check_json_export(BankFile{}, text);
    if (checked.ok()) fuzz::finding("the export check accepts a text the reader refuses");
    fuzz::expect_message(checked.error(), "a refused check without a message");
    return 0;
  }
  const BankFile& file = read.value();
  if (Status checked = bank::persist::check_json_export(file, text); !checked.ok())
    fuzz::finding("the export check refuses the text the file was read from: " + checked.error().message);

  // What was read, written again, reads back as itself.
  const std::string compact = bank::persist::bank_file_json(file);
  Result<BankFile> back = codec::record_from_json<BankFile>(compact);
  if (!back.ok()) fuzz::finding("a written export does not read: " + back.error().message);
  if (bank::persist::bank_file_json(back.value()) != compact) fuzz::finding("a written export reads back otherwise");
  if (Status checked = bank::persist::check_json_export(file, compact); !checked.ok())
    fuzz::expect_message(checked.error(), "a refused export without a message");

  Result<std::string> bytes = bank::persist::bank_file_msgpack(file);
  if (!bytes.ok()) {
    fuzz::expect_message(bytes.error(), "a refused write without a message");
    return 0;
  }
  Result<BankFile> from_bytes = codec::record_from_msgpack<BankFile>(bytes.value());
  if (!from_bytes.ok()) fuzz::finding("written bytes do not read: " + from_bytes.error().message);
  Result<std::string> bytes_again = bank::persist::bank_file_msgpack(from_bytes.value());
  if (!bytes_again.ok() || bytes_again.value() != bytes.value()) fuzz::finding("written bytes read back otherwise");
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return fuzz::one_input(data, size, try_input);
}
