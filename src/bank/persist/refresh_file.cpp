#include "bank/persist/refresh_file.h"

namespace kestrune::bank {

Result<std::string> refresh_file_msgpack(const RefreshFile& file) { return codec::record_to_msgpack(file); }

}  // namespace kestrune::bank
