#pragma once
// The file format a path names by its extension. The Python layer asks this
// one table instead of keeping its own, so readers and writers agree.
#include <string>
#include <string_view>
#include <variant>

namespace kestrune::bank {

// "parquet", "ipc", "csv" or "ndjson"; otherwise the refusal text that lists
// every known extension.
std::variant<std::string_view, std::string> file_format_of_path(std::string_view path);

}  // namespace kestrune::bank
