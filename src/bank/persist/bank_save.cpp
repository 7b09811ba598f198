#include "bank/persist/bank_save.h"

#include <cstdint>
#include <new>
#include <span>
#include <vector>
#include <utility>

#include "bank/persist/bank_file.h"

namespace kestrune::bank::persist {

Result<codec::ByteChunks> save_chunks(const run::Bank& bank) {
  KS_TRY(stopped_bank_refusal(bank));
  // A failed write hands back no bytes, only the writer's text.
  Result<codec::ByteChunks> bytes = bank_file_msgpack(live_file(bank));
  if (!bytes.ok()) return Error::compute(std::move(bytes).error().message);
  return bytes;
}

Result<std::string> save_bytes(const run::Bank& bank) {
  KS_ASSIGN(codec::ByteChunks chunks, save_chunks(bank));
  try {
    return chunks.take_string();
  } catch (const std::bad_alloc&) {
    return Error::compute(std::string(codec::kMsgpackWriteFailure));
  }
}

FileStatus save(const run::Bank& bank, std::string_view path) {
  Result<codec::ByteChunks> bytes = save_chunks(bank);
  if (!bytes.ok()) return FileFailure{FileFailure::Kind::other, 0, std::move(bytes).error().message};
  const std::vector<std::string_view> pieces = bytes.value().views();
  return write_file_atomically(path, pieces);
}

}  // namespace kestrune::bank::persist
