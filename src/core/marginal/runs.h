#pragma once
// Run trackers of a marginal model: per column, the value of its current run
// of equal values and the row count at which that run began. The window
// readout uses them to tell a column that stayed constant inside the window.
#include <cstdint>
#include <limits>
#include <vector>

namespace kestrune::core::marginal {

inline constexpr std::uint64_t kNoRun = std::numeric_limits<std::uint64_t>::max();

struct Runs {
  // Saved fields, in record order.
  std::vector<double> x;
  std::vector<std::uint64_t> start;  // kNoRun: no run yet
  bool off = false;

  static Runs make(std::size_t n) { return Runs{std::vector<double>(n, 0.0), std::vector<std::uint64_t>(n, kNoRun), false}; }
  static Runs switched_off() { return Runs{{}, {}, true}; }
  bool fits(std::size_t n) const { return x.size() == n && start.size() == n; }
  // Rebuilds the tracker empty at n columns when its lists do not fit (and it
  // is on); done before a flush so that the jobs never resize it.
  void fit(std::size_t n) {
    if (!off && !fits(n)) *this = make(n);
  }
  // Column k (of n) sees value v at row count r.
  void note_value(std::size_t n, std::size_t k, std::uint64_t r, double v) {
    if (off) return;
    fit(n);
    note_fitted(k, r, v);
  }
  // The same on a tracker that already fits.
  void note_fitted(std::size_t k, std::uint64_t r, double v) {
    if (start[k] != kNoRun && v == x[k]) return;
    x[k] = v;
    start[k] = r;
  }
  bool operator==(const Runs&) const = default;
};

}  // namespace kestrune::core::marginal
