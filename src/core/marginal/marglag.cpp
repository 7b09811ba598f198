/*
 * Keeps the lagged co-moment storage and the ring of recent rows that supplies the lag partners.
 * Until the ring is full, rows are appended; after that the oldest slot is overwritten and
 * ring_head moves on, so storage order and age order differ. Code that needs age order goes
 * through ring_slot or calls normalise first.
 */
#include "core/marginal/marglag.h"

#include <algorithm>

namespace kestrune::core::marginal {

MarginalLags MarginalLags::make(std::uint64_t p, std::uint64_t t, std::vector<std::uint64_t> lags,
                                std::optional<std::vector<std::uint64_t>> cross_lags, bool shared) {
  MarginalLags m;
  m.p = p;
  m.t = t;
  m.lags = std::move(lags);
  m.cross_lags = std::move(cross_lags);
  m.shared = shared;
  const std::size_t L = m.lags.size();
  const std::size_t C = m.cross_count();
  m.cyy.assign(L, std::vector<double>(t, 0.0));
  m.cxx.assign(L, std::vector<double>((shared ? 1 : t) * p, 0.0));
  m.cxy.assign(C, std::vector<double>(t * p, 0.0));
  m.cyx.assign(C, std::vector<double>(t * p, 0.0));
  return m;
}

// One forward pass, which needs both lists in increasing order: lags 1, 2, 5 with cross lags 2, 5
// give -1, 0, 1.
std::vector<std::int64_t> MarginalLags::cross_index() const {
  std::vector<std::int64_t> out(lags.size(), -1);
  std::size_t c = 0;
  for (std::size_t u = 0; u < lags.size(); ++u) {
    if (!cross_lags) {
      out[u] = static_cast<std::int64_t>(u);
    } else if (c < cross_lags->size() && (*cross_lags)[c] == lags[u]) {
      out[u] = static_cast<std::int64_t>(c);
      ++c;
    }
  }
  return out;
}

void MarginalLags::push_ring(std::span<const double> x, std::span<const double> y,
                             std::span<const std::uint8_t> y_has) {
  const std::size_t cap = static_cast<std::size_t>(max_lag());
  if (cap == 0) return;
  auto fill = [&](std::vector<double>& rx, std::vector<std::optional<double>>& ry) {
    rx.assign(x.begin(), x.end());
    ry.resize(y.size());
    for (std::size_t j = 0; j < y.size(); ++j) ry[j] = y_has[j] ? std::optional<double>(y[j]) : std::nullopt;
  };
  if (ring_x.size() < cap) {
    // Appending puts the newest row at the end, which is right only when the oldest stands first.
    normalise();
    ring_x.emplace_back();
    ring_y.emplace_back();
    fill(ring_x.back(), ring_y.back());
    return;
  }
  // Full: the oldest row's storage takes the new row, which becomes the newest.
  fill(ring_x[ring_head], ring_y[ring_head]);
  // Wraps at the end: with three slots, head 2 goes back to 0.
  ring_head = ring_head + 1 == ring_x.size() ? 0 : ring_head + 1;
}

void MarginalLags::clear_ring() {
  ring_x.clear();
  ring_y.clear();
  ring_head = 0;
}

void MarginalLags::normalise() {
  if (ring_head == 0) return;
  std::rotate(ring_x.begin(), ring_x.begin() + static_cast<std::ptrdiff_t>(ring_head), ring_x.end());
  std::rotate(ring_y.begin(), ring_y.begin() + static_cast<std::ptrdiff_t>(ring_head), ring_y.end());
  ring_head = 0;
}

// Compares ring rows by age, so two rings with equal rows but different rotations are equal.
bool MarginalLags::operator==(const MarginalLags& o) const {
  if (p != o.p || t != o.t || lags != o.lags || cyy != o.cyy || cxx != o.cxx || cxy != o.cxy ||
      cyx != o.cyx || cross_lags != o.cross_lags || shared != o.shared || ring_x.size() != o.ring_x.size())
    return false;
  for (std::size_t i = 0; i < ring_x.size(); ++i)
    if (ring_x[ring_slot(i)] != o.ring_x[o.ring_slot(i)] || ring_y[ring_slot(i)] != o.ring_y[o.ring_slot(i)])
      return false;
  return true;
}

}  // namespace kestrune::core::marginal
