#pragma once
// A report frame as the queries build it: named columns of one dtype each,
// every cell optional (null), list cells optional and their elements
// optional too. The Python layer turns it into a DataFrame of the host
// library with exactly these dtypes; nothing here knows the library.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace kestrune::bank::query {

template <class T>
using Cells = std::vector<std::optional<T>>;
template <class T>
using ListCells = std::vector<std::optional<std::vector<std::optional<T>>>>;
using F64List = std::vector<std::optional<double>>;

// The dtypes, in the order of the alternatives of `ColumnCells`.
enum class Dtype : std::uint8_t {
  String,
  Float64,
  Int64,
  UInt64,
  Boolean,
  ListString,
  ListFloat64,
  ListInt64,
  ListListFloat64,
};

using ColumnCells = std::variant<Cells<std::string>, Cells<double>, Cells<std::int64_t>,
                                 Cells<std::uint64_t>, Cells<bool>, ListCells<std::string>,
                                 ListCells<double>, ListCells<std::int64_t>, ListCells<F64List>>;

struct ReportColumn {
  std::string name;
  ColumnCells cells;

  Dtype dtype() const { return static_cast<Dtype>(cells.index()); }
  std::size_t size() const {
    return std::visit([](const auto& c) { return c.size(); }, cells);
  }
};

struct ReportFrame {
  std::vector<ReportColumn> columns;
  std::size_t height = 0;

  // Appends a column of `height` cells; a column of another length is an
  // internal invariant breach.
  template <class T>
  void add(std::string name, std::vector<T> cells);
};

// Element rules for floats: F nulls every value that is not finite, N nulls
// NaN and keeps the infinities.
inline std::optional<double> rule_f(double v) {
  return v - v == 0.0 ? std::optional<double>(v) : std::nullopt;
}
inline std::optional<double> rule_n(double v) { return v == v ? std::optional<double>(v) : std::nullopt; }

// A list with a rule applied to every element.
template <class Rule>
F64List list_by(const std::vector<double>& values, Rule rule) {
  F64List out;
  out.reserve(values.size());
  for (const double v : values) out.push_back(rule(v));
  return out;
}

void check_column_height(const std::string& name, std::size_t got, std::size_t height);

template <class T>
void ReportFrame::add(std::string name, std::vector<T> cells) {
  check_column_height(name, cells.size(), height);
  columns.push_back(ReportColumn{std::move(name), ColumnCells(std::move(cells))});
}

}  // namespace kestrune::bank::query
