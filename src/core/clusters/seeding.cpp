/*
 * Picks k starting centres from a batch of rows. seed_centres turns away impossible requests, then
 * hands over to one routine per rule. The farthest and k-means++ rules keep a list of each row's
 * squared distance to its nearest centre so far, so a new centre costs one pass over the rows. The
 * Lloyd rule starts from k-means++ picks and refines them. The random rules take their draws in
 * sequence from one generator, so the same input and seed give the same centres.
 */
#include "core/clusters/seeding.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/clusters/moments.h"
#include "core/kernels/checked.h"

namespace kestrune::core {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// One index drawn with probability proportional to its score; uniform when
// the scores do not add up to a positive finite total.
std::size_t weighted_pick(std::span<const double> r, SplitMix64& gen) {
  // Drawn before the branch, so a pick uses up one draw whichever way it ends.
  const double u = gen.uniform();
  const std::size_t m = r.size();
  double total = 0.0;
  for (double v : r) total += v;
  if (std::isfinite(total) && total > 0) {
    // With scores 1, 0, 3 and u = 0.5 the target is 2: the run reaches 1, skips the zero, reaches
    // 4 and gives index 2.
    const double target = u * total;
    double run = 0.0;
    std::size_t last = 0;
    for (std::size_t i = 0; i < m; ++i) {
      // Without this skip, the walk's fallback could land on a trailing row whose score is 0.
      if (!(r[i] > 0)) continue;
      run += r[i];
      last = i;
      if (target < run) return i;
    }
    return last;  // rounding left the walk short
  }
  // The cap keeps the index in range should the product round up to m; `r` must not be empty.
  return std::min<std::uint64_t>(saturating_u64(u * static_cast<double>(m)), m - 1);
}

// Lowers every row's kept distance to its distance from `centre`.
void lower_distances(std::span<const std::vector<double>> rows, std::span<const double> centre,
                     std::span<const double> w, std::vector<double>& dist) {
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const double d = weighted_d2(rows[i], centre, w);
    // A NaN distance fails this test and leaves the kept value alone.
    if (d < dist[i]) dist[i] = d;
  }
}

// NaN equals nothing, so a row holding one counts as distinct even from its own copy.
bool same_row(const std::vector<double>& a, const std::vector<double>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t j = 0; j < a.size(); ++j)
    if (!(a[j] == b[j])) return false;
  return true;
}

std::optional<Centres> seed_first(std::span<const std::vector<double>> rows, std::size_t k,
                                  bool fallback) {
  Centres out;
  for (const auto& row : rows) {
    bool seen = false;
    for (const auto& t : out) seen = seen || same_row(t, row);
    if (!seen) out.push_back(row);
    if (out.size() == k) return out;
  }
  // Rows A, A, B with k = 3 hold two distinct rows: no result without `fallback`, else A, A, B.
  if (!fallback) return std::nullopt;
  return Centres(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(k));
}

Centres seed_farthest(std::span<const std::vector<double>> rows, std::size_t k,
                      std::span<const double> w) {
  Centres out;
  std::vector<double> dist(rows.size(), kInf);
  std::size_t pick = 0;
  while (true) {
    out.push_back(rows[pick]);
    if (out.size() == k) return out;
    lower_distances(rows, out.back(), w, dist);
    // Ties go to the lowest index. When the distances are all 0 this gives row 0 again, so centres
    // can repeat.
    pick = 0;
    for (std::size_t i = 1; i < rows.size(); ++i)
      if (dist[i] > dist[pick]) pick = i;
  }
}

Centres seed_lloyd(std::span<const std::vector<double>> rows, std::span<const double> weights,
                   std::size_t k, std::span<const double> w, SplitMix64& gen) {
  const std::size_t m = std::min(weights.size(), rows.size());
  const std::size_t n = w.size();
  std::optional<Centres> best;
  double best_cost = 0.0;
  std::vector<double> wsum(k);
  std::vector<std::vector<double>> sums(k, std::vector<double>(n));
  auto nearest = [&](const std::vector<double>& row, const Centres& cs, double& d_min) {
    std::size_t b = 0;
    d_min = kInf;
    for (std::size_t c = 0; c < cs.size(); ++c) {
      const double d = weighted_d2(row, cs[c], w);
      if (d < d_min) {
        d_min = d;
        b = c;
      }
    }
    return b;
  };
  for (int restart = 0; restart < 10; ++restart) {
    Centres cs = seed_kmeanspp(rows, weights, k, w, gen);
    for (int it = 0; it < 10; ++it) {
      std::fill(wsum.begin(), wsum.end(), 0.0);
      for (auto& s : sums) std::fill(s.begin(), s.end(), 0.0);
      for (std::size_t i = 0; i < m; ++i) {
        double d;
        const std::size_t b = nearest(rows[i], cs, d);
        wsum[b] += weights[i];
        for (std::size_t j = 0; j < n && j < rows[i].size(); ++j) sums[b][j] += weights[i] * rows[i][j];
      }
      for (std::size_t c = 0; c < k; ++c) {
        // A centre that attracted no weight stays where it was, which also avoids a division by
        // zero.
        if (!(wsum[c] > 0)) continue;
        const std::size_t len = std::min(sums[c].size(), cs[c].size());
        for (std::size_t j = 0; j < len; ++j) cs[c][j] = sums[c][j] / wsum[c];
      }
    }
    double cost = 0.0;
    for (std::size_t i = 0; i < m; ++i) {
      double d;
      nearest(rows[i], cs, d);
      cost += weights[i] * d;
    }
    // The first restart fills `best`, which the final dereference relies on; a tie keeps the
    // earlier restart.
    if (!best || best_cost > cost) {
      best = std::move(cs);
      best_cost = cost;
    }
  }
  return std::move(*best);
}

}  // namespace

std::uint64_t SplitMix64::next() {
  state += 0x9E3779B97F4A7C15ULL;
  std::uint64_t z = state;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

// 53 bits convert to a double exactly, so the largest result is 1 - 2^-53 and never 1.
double SplitMix64::uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }

Centres seed_kmeanspp(std::span<const std::vector<double>> rows, std::span<const double> weights,
                      std::size_t k, std::span<const double> w, SplitMix64& gen) {
  Centres out;
  out.push_back(rows[weighted_pick(weights, gen)]);
  std::vector<double> dist(rows.size(), kInf);
  std::vector<double> score(rows.size());
  while (out.size() < k) {
    lower_distances(rows, out.back(), w, dist);
    // A row equal to a chosen centre scores 0. Once the total is 0, weighted_pick turns uniform
    // and a row can repeat.
    for (std::size_t i = 0; i < rows.size(); ++i)
      score[i] = (i < weights.size() ? weights[i] : 0.0) * dist[i];
    out.push_back(rows[weighted_pick(score, gen)]);
  }
  return out;
}

std::optional<Centres> seed_centres(std::span<const std::vector<double>> rows,
                                    std::span<const double> weights, std::size_t k, SeedRule rule,
                                    std::uint64_t seed, bool fallback, std::span<const double> w) {
  // seed_farthest compares its size after a push, so k = 0 would never match and its loop would
  // not end.
  if (k == 0 || rows.size() < k) return std::nullopt;
  SplitMix64 gen{seed};
  switch (rule) {
    case SeedRule::first: return seed_first(rows, k, fallback);
    case SeedRule::farthest: return seed_farthest(rows, k, w);
    case SeedRule::kmeanspp: return seed_kmeanspp(rows, weights, k, w, gen);
    case SeedRule::lloyd: return seed_lloyd(rows, weights, k, w, gen);
  }
  return std::nullopt;
}

}  // namespace kestrune::core
