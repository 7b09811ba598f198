#include "bank/persist/bank_save.h"

#include <cstdint>
#include <span>
#include <utility>

#include "bank/persist/bank_file.h"

namespace kestrune::bank {

Result<std::string> save_bytes(const Bank& bank) {
  KS_TRY(stopped_bank_refusal(bank));
  // The snapshot is a copy and is dropped here; a failed write hands back
  // no bytes, only the writer's text.
  Result<std::string> bytes = bank_file_msgpack(snapshot(bank));
  if (!bytes.ok()) return Error::compute(std::move(bytes).error().message);
  return bytes;
}

FileStatus save(const Bank& bank, std::string_view path) {
  Result<std::string> bytes = save_bytes(bank);
  if (!bytes.ok()) return FileFailure{FileFailure::Kind::other, 0, std::move(bytes).error().message};
  const std::string& b = bytes.value();
  return write_file_atomically(path, std::span(reinterpret_cast<const std::uint8_t*>(b.data()), b.size()));
}

}  // namespace kestrune::bank
