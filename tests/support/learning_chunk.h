#pragma once
// Tests only: a chunk of n rows with features a and b, a target y driven by
// them, a clock t counting rows and a group g of "p" and "q", for tests that
// need a learned bank without a frame; or a chunk of given number columns.
// `keep` holds the column readings.
#include <cmath>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "bank/input/extract.h"

namespace kestrune::bank::testing {

// A number column of the values, appended to `cols`; `keep` holds its reading.
inline void add_number_column(const std::string& name, const std::vector<double>& values,
                              std::vector<input::ReadColumn>& cols,
                              std::vector<std::shared_ptr<input::ColumnReading>>& keep) {
  auto r = std::make_shared<input::ColumnReading>();
  auto& v = r->value.emplace<input::NumberReading>();
  v.owned.assign(values.begin(), values.end());
  v.values = std::span<const double>(v.owned.data(), v.owned.size());
  cols.push_back({name, r});
  keep.push_back(r);
}

// A chunk of number columns alone, as many rows as the first column has.
inline input::ChunkColumns number_chunk(const std::vector<std::pair<std::string, std::vector<double>>>& columns,
                                        std::vector<std::shared_ptr<input::ColumnReading>>& keep) {
  std::vector<std::string> names;
  std::vector<input::ReadColumn> cols;
  for (const auto& [name, values] : columns) {
    names.push_back(name);
    add_number_column(name, values, cols, keep);
  }
  return input::ChunkColumns::make(names, cols, columns.empty() ? 0 : columns.front().second.size(), 0);
}

inline input::ChunkColumns chunk(std::size_t n, std::vector<std::shared_ptr<input::ColumnReading>>& keep) {
  std::vector<std::string> names{"a", "b", "y", "t", "g"};
  std::vector<input::ReadColumn> cols;
  auto number = [&](const std::string& name, auto f) {
    std::vector<double> values;
    for (std::size_t i = 0; i < n; ++i) values.push_back(f(static_cast<double>(i)));
    add_number_column(name, values, cols, keep);
  };
  number("a", [](double i) { return std::sin(0.37 * i); });
  number("b", [](double i) { return std::cos(0.11 * i); });
  number("y", [](double i) { return 1.5 * std::sin(0.37 * i) - 0.5 * std::cos(0.11 * i) + 0.01 * std::sin(7 * i); });
  number("t", [](double i) { return i; });
  auto r = std::make_shared<input::ColumnReading>();
  auto& t = r->value.emplace<input::TextReading>();
  t.offsets.push_back(0);
  for (std::size_t i = 0; i < n; ++i) {
    t.chars.push_back(i % 3 == 0 ? 'p' : 'q');
    t.offsets.push_back(static_cast<std::int64_t>(t.chars.size()));
  }
  cols.push_back({"g", r});
  keep.push_back(r);
  return input::ChunkColumns::make(names, cols, n, 0);
}

}  // namespace kestrune::bank::testing
