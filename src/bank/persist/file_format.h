#pragma once
// The file format a path names by its extension. The Python layer asks this
// one table instead of keeping its own, so readers and writers agree.
#include <string>
#include <string_view>

#include "codec/result.h"

namespace kestrune::bank::persist {

// "parquet", "ipc", "csv" or "ndjson"; otherwise a refusal whose text lists
// every known extension.
Result<std::string_view> file_format_of_path(std::string_view path);

}  // namespace kestrune::bank::persist
