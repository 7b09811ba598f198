#include "bank/persist/bank_save.h"

#include <string>
#include <utility>

#include "bank/persist/bank_file.h"
#include "codec/alloc_failure.h"

namespace kestrune::bank::persist {

namespace {

template <class Run>
decltype(auto) naming_saved_bank(Run&& run) {
  return naming_allocation([] { return kSavedBank; }, std::forward<Run>(run));
}

}  // namespace

Result<codec::ByteChunks> save_chunks(const run::Bank& bank) {
  return naming_saved_bank([&]() -> Result<codec::ByteChunks> {
    KS_TRY(stopped_bank_refusal(bank));
    // A failed write hands back no bytes, only the writer's text.
    Result<codec::ByteChunks> bytes = bank_file_msgpack(live_file(bank));
    if (!bytes.ok()) return Error::compute(std::move(bytes).error().message);
    return bytes;
  });
}

Result<std::string> save_bytes(const run::Bank& bank) {
  KS_ASSIGN(codec::ByteChunks chunks, save_chunks(bank));
  return naming_saved_bank([&] { return chunks.take_string(); });
}

FileStatus save(const run::Bank& bank, std::string_view path) {
  Result<codec::ByteChunks> bytes = save_chunks(bank);
  if (!bytes.ok()) return FileFailure{FileFailure::Kind::other, 0, std::move(bytes).error().message};
  // The temporary file goes with a failure before the rename.
  return naming_saved_bank([&] { return write_file_atomically(path, bytes.value().views()); });
}

}  // namespace kestrune::bank::persist
