/*
 * Holds two constant tables of clock-dependent option names, one for amounts of clock and one for
 * rates per clock unit, keyed by model type word. clock_field_table turns either into rows that
 * own their strings.
 */
#include "spec/clock/clock_fields.h"

#include <array>

namespace kestrune::spec {

namespace {

// The entries below hold spans over these arrays, not copies, so the arrays must live as long as
// the tables; at namespace scope they do.
constexpr std::array<std::string_view, 5> kSpecSpans{"halflife", "max_dclock", "min_backwards_jump",
                                                     "session_gap", "label_delay"};
constexpr std::array<std::string_view, 3> kEwRidgeSpans{"long_halflife", "solve_every", "window"};
constexpr std::array<std::string_view, 3> kLassoSpans{"select_halflife", "solve_every", "window"};
constexpr std::array<std::string_view, 2> kKalmanSpans{"coef_halflife", "revert_halflife"};
// Shared by the rows of huber and quantile, as kWindow is by ew_cov, ew_class and marginal.
constexpr std::array<std::string_view, 1> kSolveEvery{"solve_every"};
constexpr std::array<std::string_view, 1> kWindow{"window"};
constexpr std::array<std::string_view, 2> kHoltSpans{"level_halflife", "trend_halflife"};

constexpr std::array<ClockFieldEntry, 10> kUnits{{
    {"*", kSpecSpans},
    {"ew_ridge", kEwRidgeSpans},
    {"lasso", kLassoSpans},
    {"kalman", kKalmanSpans},
    {"huber", kSolveEvery},
    {"quantile", kSolveEvery},
    {"ew_cov", kWindow},
    {"holt", kHoltSpans},
    {"ew_class", kWindow},
    {"marginal", kWindow},
}};

constexpr std::array<std::string_view, 1> kSpecRates{"lam"};
constexpr std::array<std::string_view, 1> kKalmanRates{"q"};

constexpr std::array<ClockFieldEntry, 2> kRates{{
    {"*", kSpecRates},
    {"kalman", kKalmanRates},
}};

}  // namespace

const std::span<const ClockFieldEntry> kClockUnitFields{kUnits};
const std::span<const ClockFieldEntry> kClockRateFields{kRates};

// Copies each key and name, so the result stays valid and can be changed without touching the
// constant tables.
std::vector<ClockFieldRow> clock_field_table(std::span<const ClockFieldEntry> table) {
  std::vector<ClockFieldRow> rows;
  rows.reserve(table.size());
  for (const ClockFieldEntry& e : table) {
    ClockFieldRow row;
    row.type_key = e.type_key;
    row.names.assign(e.names.begin(), e.names.end());
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace kestrune::spec
