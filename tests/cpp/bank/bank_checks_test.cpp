/*
 * Pins three shared checks on hand-built values: a lookup of statistic names, a search for a
 * target relative to its own column, and a consistency test of column statistics. The tests share
 * no state. The last two checks say where the match or fault lies, by pointer or index, and give
 * null or an empty optional otherwise.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "bank/run/bank_checks.h"

using namespace kestrune::bank;
using kestrune::spec::Target;

TEST(SharedChecks, StatsContainAny) {
  const std::vector<std::string> corr_upper = {"Corr"};
  const std::vector<std::string> mean_cov = {"mean", "cov"};
  const std::vector<std::string> none;
  EXPECT_FALSE(run::stats_contain_any(corr_upper, {"corr"}));
  EXPECT_TRUE(run::stats_contain_any(mean_cov, {"cov", "corr", "partial_corr"}));
  EXPECT_FALSE(run::stats_contain_any(mean_cov, {"mahal"}));
  EXPECT_FALSE(run::stats_contain_any(none, {"cov"}));
}

TEST(SharedChecks, SelfRelativeTarget) {
  std::vector<Target> targets(3);
  targets[0].column = "y";
  targets[1].column = "y";
  targets[1].relative_to = "x";
  targets[2].column = "z";
  targets[2].relative_to = "z";
  EXPECT_EQ(run::find_self_relative_target(targets), &targets[2]);
  // Names compare by case, so "Z" is another column than "z" and the same target no longer
  // matches.
  targets[2].relative_to = "Z";
  EXPECT_EQ(run::find_self_relative_target(targets), nullptr);
  EXPECT_EQ(run::find_self_relative_target({}), nullptr);
}

TEST(SharedChecks, ColumnStatsAddUp) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    stream::ColumnStats c;
    std::uint64_t rows_fed;
    bool ok;
  };
  // The first two numbers are counts that must sum to rows_fed; then come mean, m2, min and max.
  // With one value, even an m2 of 1e-12 is refused. In the last case the sum wraps to 0, which
  // equals rows_fed, so the overflow itself must be caught.
  const std::vector<Case> cases = {
      {{0, 5, 0.0, 0.0, nan, nan}, 5, true},   // no values: min and max unread
      {{0, 5, 0.5, 0.0, 0.0, 1.0}, 5, false},  // a mean without values
      {{1, 0, 2.0, 0.0, 2.0, 2.0}, 1, true},
      {{1, 0, 2.0, 1e-12, 2.0, 2.0}, 1, false},
      {{1, 0, 2.0, 0.0, 2.0, 3.0}, 1, false},
      {{3, 0, 5.0, 1.0, 1.0, 4.0}, 3, false},  // mean above max
      {{3, 0, 2.0, 1.0, 1.0, inf}, 3, false},
      {{3, 0, 2.0, -1.0, 1.0, 4.0}, 3, true},  // m2's sign is not tested
      {{3, 0, nan, 1.0, 1.0, 4.0}, 3, false},
      {{3, 1, 2.0, 1.0, 1.0, 4.0}, 3, false},  // counts do not add up
      {{std::numeric_limits<std::uint64_t>::max(), 1, 0.0, 0.0, 0.0, 0.0}, 0, false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::vector<stream::ColumnStats> one = {cases[i].c};
    EXPECT_EQ(!run::check_column_stats(one, cases[i].rows_fed).has_value(), cases[i].ok) << "case " << i;
  }
  // Entries 1 and 2 both fail at 5 rows; the index returned is the first one's.
  const std::vector<stream::ColumnStats> list = {cases[0].c, cases[1].c, cases[1].c};
  EXPECT_EQ(run::check_column_stats(list, 5), 1u);
}
