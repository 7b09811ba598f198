#include "bank/persist/file_format.h"

#include <array>
#include <utility>

#include <fmt/format.h>

namespace kestrune::bank::persist {

namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kExtensions = {{
    {"parquet", "parquet"},
    {"pq", "parquet"},
    {"ipc", "ipc"},
    {"arrow", "ipc"},
    {"feather", "ipc"},
    {"csv", "csv"},
    {"ndjson", "ndjson"},
    {"jsonl", "ndjson"},
}};

// The last component of the path as a file name: repeated and trailing "/"
// and "." components are skipped. Empty when there is no ordinary name
// (empty path, "/", ".", or a path ending in "..").
std::string_view last_name(std::string_view path) {
  std::string_view last;
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view comp = path.substr(i, j - i);
    if (!comp.empty() && comp != ".") last = comp;
    i = j + 1;
  }
  return last == ".." ? std::string_view{} : last;
}

std::string_view extension_of(std::string_view name) {
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return name.substr(dot + 1);
}

}  // namespace

Result<std::string_view> file_format_of_path(std::string_view path) {
  std::string ext(extension_of(last_name(path)));
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (!ext.empty())
    for (const auto& [known, format] : kExtensions)
      if (ext == known) return format;
  return Error::compute(fmt::format(
      "cannot tell the format of `{}` from its extension (parquet, pq, ipc, arrow, feather, csv, "
      "ndjson, jsonl); name it with input_format / output_format",
      path));
}

}  // namespace kestrune::bank::persist
