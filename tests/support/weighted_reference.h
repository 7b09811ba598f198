#pragma once
// Weighted moments computed directly, as a reference for the streaming
// accumulators: row t weighs b[t] times the product of every decay factor
// after it; means are weighted means and covariances are biased (divided by
// the total weight). Long double throughout.
#include <cstddef>
#include <vector>

namespace testref {

struct Weighted {
  long double w = 0, q = 0;
  std::vector<long double> m, c;  // c: k*k row-major
  double mean(std::size_t i) const { return static_cast<double>(m[i]); }
  double cov(std::size_t i, std::size_t j) const { return static_cast<double>(c[i * m.size() + j]); }
};

// Moments of the rows t >= from with use[t] (all rows when `use` is empty).
inline Weighted weighted(const std::vector<std::vector<double>>& rows, const std::vector<double>& a,
                         const std::vector<double>& b, std::size_t from,
                         const std::vector<bool>& use = {}) {
  const std::size_t n = rows.size();
  const std::size_t k = n ? rows[0].size() : 0;
  std::vector<long double> wt(n, 0);
  long double tail = 1;
  for (std::size_t t = n; t-- > 0;) {
    wt[t] = b[t] * tail;
    tail *= a[t];
  }
  auto in = [&](std::size_t t) { return t >= from && (use.empty() || use[t]); };
  Weighted d;
  d.m.assign(k, 0);
  d.c.assign(k * k, 0);
  for (std::size_t t = 0; t < n; ++t) {
    if (!in(t)) continue;
    d.w += wt[t];
    d.q += wt[t] * wt[t];
    for (std::size_t i = 0; i < k; ++i) d.m[i] += wt[t] * rows[t][i];
  }
  if (d.w == 0) return d;
  for (auto& v : d.m) v /= d.w;
  for (std::size_t t = 0; t < n; ++t) {
    if (!in(t)) continue;
    for (std::size_t i = 0; i < k; ++i)
      for (std::size_t j = 0; j < k; ++j)
        d.c[i * k + j] += wt[t] * (rows[t][i] - d.m[i]) * (rows[t][j] - d.m[j]);
  }
  for (auto& v : d.c) v /= d.w;
  return d;
}

}  // namespace testref
