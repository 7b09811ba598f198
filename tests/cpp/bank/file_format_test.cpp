/*
 * Checks that a path's last extension, in any letter case, picks the format name, and that a path
 * without a known one is refused with an exact message.
 */
#include "bank/persist/file_format.h"

#include <string>
#include <string_view>
#include <variant>

#include <gtest/gtest.h>

namespace {

using kestrune::bank::persist::file_format_of_path;

// The path is quoted exactly as the caller gave it, so "dir/.csv" must appear whole, not cut to
// its last component.
std::string refusal(std::string_view path) {
  return "cannot tell the format of `" + std::string(path) +
         "` from its extension (parquet, pq, ipc, arrow, feather, csv, ndjson, jsonl); name it "
         "with input_format / output_format";
}

TEST(FileFormat, KnownExtensions) {
  struct Case {
    std::string_view path, format;
  };
  const Case cases[] = {
      {"data/part-0.PARQUET", "parquet"},
      {"x.pq", "parquet"},
      {"x.PQ", "parquet"},
      {"x.ipc", "ipc"},
      {"x.arrow", "ipc"},
      {"x.Feather", "ipc"},
      {"x.csv", "csv"},
      {"events.jsonl", "ndjson"},
      {"events.ndjson", "ndjson"},
      {"out/x.csv/", "csv"},       // trailing separator
      {"out//x.csv", "csv"},       // repeated separator
      {"out/x.csv/.", "csv"},      // "." after the name
      {"./x.csv", "csv"},
      {"/abs/dir.d/x.csv", "csv"}, // dots in directories do not count
      {"archive.gz.csv", "csv"},
      {"...csv", "csv"},           // only a leading dot hides the extension
  };
  // A refused path ends the test here, before value() is read from a result that holds an error.
  for (const auto& c : cases) {
    auto r = file_format_of_path(c.path);
    ASSERT_TRUE(r.ok()) << c.path;
    EXPECT_EQ(r.value(), c.format) << c.path;
  }
}

// Only the final extension counts: "archive.csv.gz" ends in gz, "x.csv." ends in an empty one, and
// "dir.csv/.." does not fall back to dir.csv.
TEST(FileFormat, RefusedPaths) {
  const std::string_view cases[] = {
      "a/b.txt", "archive.csv.gz", ".csv", "dir/.csv", "data.", "data", "", "/", ".", "a/..",
      "..",      "x.json",         "x.tsv", "x.csv.",  "x.c\xc5\x9bv", "dir.csv/..",
  };
  for (std::string_view path : cases) {
    auto r = file_format_of_path(path);
    ASSERT_FALSE(r.ok()) << path;
    EXPECT_EQ(r.error().message, refusal(path));
  }
}

}  // namespace
