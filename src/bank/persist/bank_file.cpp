#include "bank/persist/bank_file.h"

#include "bank/persist/bank_file_record.h"

namespace kestrune::bank {

Result<std::string> bank_file_msgpack(const BankFile& file) { return codec::record_to_msgpack(file); }

std::string bank_file_json(const BankFile& file, codec::JsonLayout layout) {
  return codec::record_to_json(file, layout);
}

}  // namespace kestrune::bank
