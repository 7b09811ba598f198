#include "bank/run/output_columns.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <vector>

#include "pool/pool.h"

namespace kestrune::bank {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kMax = std::numeric_limits<double>::max();

// Runs of a float column at starts on and off byte boundaries, shorter and
// longer than a byte, with rows not emitted and values not finite (and the
// finite extremes beside them): a row is valid exactly when emitted and
// finite, and holds NaN otherwise.
TEST(FloatColumnBuilder, RunsSetValidityAndNaNRowByRow) {
  const std::size_t n = 61;
  struct Run {
    std::size_t start, length;
  };
  for (const std::vector<Run>& runs : std::vector<std::vector<Run>>{
           {{0, 61}}, {{3, 5}, {8, 8}, {16, 21}, {37, 24}}, {{1, 1}, {2, 13}, {15, 2}, {17, 44}},
           {{5, 30}}, {{40, 21}, {0, 40}}}) {
    run::FloatColumnBuilder b(n);
    std::vector<double> want(n, kNaN);
    for (const Run& r : runs) {
      std::vector<double> values(r.length);
      std::vector<std::uint8_t> flags(r.length);
      for (std::size_t i = 0; i < r.length; ++i) {
        const std::size_t row = r.start + i;
        values[i] = row % 7 == 3 ? kInf : row % 11 == 4 ? kNaN : 0.5 * static_cast<double>(row);
        if (row % 13 == 6) values[i] = row % 2 ? kMax : -kMax;
        if (row % 17 == 9) values[i] = row % 2 ? -kInf : -kNaN;
        if (row % 19 == 1) values[i] = row % 2 ? std::numeric_limits<double>::denorm_min() : -0.0;
        flags[i] = row % 5 == 2 ? 0 : 1;
        if (flags[i] != 0 && std::isfinite(values[i])) want[row] = values[i];
      }
      b.write_run(r.start, values, flags);
    }
    const arrow::OwnedArray out = std::move(b).finish();
    ASSERT_EQ(out.length, n);
    std::size_t nulls = 0;
    for (std::size_t row = 0; row < n; ++row) {
      const bool valid = !std::isnan(want[row]);
      nulls += valid ? 0 : 1;
      EXPECT_EQ(out.is_valid(row), valid) << "row " << row;
      if (valid) {
        EXPECT_EQ(std::bit_cast<std::uint64_t>(out.f64[row]), std::bit_cast<std::uint64_t>(want[row])) << "row " << row;
      } else {
        EXPECT_TRUE(std::isnan(out.f64[row])) << "row " << row;
      }
    }
    EXPECT_EQ(out.null_count, nulls);
  }
}

// A list column from entries in any order, rows descending or ascending
// (each order has its own way): a row given twice keeps its last list, rows
// without an entry are null, values not finite are null items; a long
// column copied in ranges over the pool gives the same column.
TEST(ListColumnFromEntries, LastEntryOfARowWinsAndRangesAgree) {
  struct Case {
    const char* what;
    std::size_t rows;
  };
  for (const Case& c : {Case{"short", 13}, Case{"long", 20000}}) {
    std::vector<std::vector<double>> lists;
    std::vector<std::pair<std::size_t, std::size_t>> order;  // (row, list)
    for (std::size_t r = c.rows; r-- > 0;) {
      if (r % 3 == 1) continue;  // null rows
      lists.push_back({static_cast<double>(r), r % 4 == 0 ? kNaN : 0.5, r % 5 == 0 ? kInf : -1.0});
      order.emplace_back(r, lists.size() - 1);
      if (r % 7 == 0) {  // given again later: this one wins, and is shorter
        lists.push_back({-static_cast<double>(r)});
        order.emplace_back(r, lists.size() - 1);
      }
    }
    // The same entries by ascending row, a row's second entry still after its first.
    std::vector<std::pair<std::size_t, std::size_t>> ascending = order;
    std::stable_sort(ascending.begin(), ascending.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto* given : {&order, &ascending}) {
      for (pool::Pool* p : {&pool::serial_pool(), static_cast<pool::Pool*>(pool::bank_pool().value())}) {
        std::vector<std::pair<std::size_t, std::span<const double>>> entries;
        for (const auto& [row, l] : *given) entries.emplace_back(row, lists[l]);
        const arrow::OwnedArray out = run::list_column_from_entries(entries, c.rows, *p);
        ASSERT_EQ(out.length, c.rows);
        ASSERT_EQ(out.children.size(), 1u);
        const arrow::OwnedArray& item = out.children[0];
        std::size_t at = 0, nulls = 0;
        for (std::size_t r = 0; r < c.rows; ++r) {
          std::vector<double> want;
          if (r % 3 != 1) want = {static_cast<double>(r), r % 4 == 0 ? kNaN : 0.5, r % 5 == 0 ? kInf : -1.0};
          if (r % 3 != 1 && r % 7 == 0) want = {-static_cast<double>(r)};
          ASSERT_EQ(out.is_valid(r), r % 3 != 1) << c.what << " row " << r;
          nulls += r % 3 == 1;
          ASSERT_EQ(out.offsets[r], static_cast<std::int64_t>(at)) << c.what << " row " << r;
          for (const double w : want) {
            ASSERT_EQ(item.is_valid(at), std::isfinite(w)) << c.what << " row " << r;
            if (std::isfinite(w)) {
              EXPECT_EQ(item.f64[at], w);
            }
            ++at;
          }
        }
        EXPECT_EQ(out.offsets[c.rows], static_cast<std::int64_t>(at));
        EXPECT_EQ(out.null_count, nulls);
        EXPECT_EQ(item.length, at);
      }
    }
  }
}

}  // namespace
}  // namespace kestrune::bank
