/*
 * Online weighted k-means with decay: learn() reads a row out against the current centres, then
 * takes it in. Rows are buffered until try_seed() finds centres and replays them. After that a row
 * joins the mini-batch of its nearest cluster, or its far summary when beyond far_cut, and fold()
 * moves the centres every update_every rows. With split_merge on, a slower pass merges a close
 * pair or gives up a weak cluster and restarts the freed slot from far rows. clusters, batch, far,
 * rows and far_rows share one index and must keep equal lengths.
 */
#include "core/clusters/kmeans.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "codec/unicode.h"
#include "core/kernels/basics.h"
#include "core/kernels/checked.h"
#include "core/kernels/clock_step.h"
#include "core/kernels/model_state.h"

namespace kestrune::core {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

bool finite_nonneg(double v) { return std::isfinite(v) && v >= 0; }

// Square root of a squared distance, or the safe distance when it overflowed.
double distance_of(double d2, std::span<const double> x, std::span<const double> c,
                   std::span<const double> mw) {
  // A gap of 1e200 in one feature is a finite distance, but its square is infinite.
  return std::isinf(d2) ? safe_distance(x, c, mw) : std::sqrt(d2);
}

// Exact comparison: a NaN coordinate makes two centres differ, while 0.0 and -0.0 count as equal.
bool same_centre(const std::vector<double>& a, const std::vector<double>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t j = 0; j < a.size(); ++j)
    if (!(a[j] == b[j])) return false;
  return true;
}

}  // namespace

Status KMeansCfg::check() const {
  if (n_features < 1) return Error::compute("kmeans: n_features must be >= 1");
  if (k < 1) return Error::compute("kmeans: k must be >= 1");
  // The negated form also refuses NaN. Infinity passes.
  if (!(min_periods >= 0)) return Error::compute("kmeans: min_periods must be >= 0");
  if (update_every < 1) return Error::compute("kmeans: update_every must be >= 1");
  if (split_merge_every < 1) return Error::compute("kmeans: split_merge_every must be >= 1");
  if (!finite_nonneg(split_merge)) return Error::compute("kmeans: split_merge must be finite and >= 0");
  if (!finite_nonneg(dead_frac)) return Error::compute("kmeans: dead_frac must be finite and >= 0");
  if (!finite_nonneg(scale_floor)) return Error::compute("kmeans: scale_floor must be finite and >= 0");
  // Centres, mini-batches and far summaries: three sets of k centres.
  const auto kn = checked_mul(k, n_features);
  // An overflowing product is passed on as nullopt, so it cannot wrap round to a small size that
  // looks acceptable.
  KS_TRY(fixed_state_refusal("kmeans", "k", k, "three sets of k centres of n_features values",
                             kn ? checked_mul(*kn, 3) : std::nullopt));
  // learn() buffers at least k rows even when warm_rows is smaller, so the larger of the two is
  // sized.
  const auto warm = checked_mul(std::max(warm_rows, k), n_features);
  return fixed_state_refusal("kmeans", "warm_rows", warm_rows,
                             "a warm buffer of that many rows of n_features values", warm);
}

// Matching is exact, so "First" is refused.
Result<SeedRule> parse_seed_rule(std::string_view word) {
  if (word == "first") return SeedRule::first;
  if (word == "farthest") return SeedRule::farthest;
  if (word == "kmeanspp") return SeedRule::kmeanspp;
  if (word == "lloyd") return SeedRule::lloyd;
  return Error::compute(fmt::format("unknown kmeans seed_rule {}", unicode::quoted(word)));
}

// clusters stays empty here, and that is how the other methods recognise a model that is not
// seeded yet.
Result<KMeans> KMeans::build(KMeansCfg cfg) {
  KS_TRY(cfg.check());
  KMeans m;
  const std::size_t n = static_cast<std::size_t>(cfg.n_features);
  m.moments = FeatureMoments::make(n);
  m.mw.assign(n, 1.0);
  // For n independent normal features of equal spread, the squared distance over its mean has
  // standard deviation sqrt(2/n), so this is four deviations above the mean: 5 for n = 2, 3 for n
  // = 8.
  m.far_factor = 4.0 * std::sqrt(2.0 / static_cast<double>(n)) + 1.0;
  m.far_cut = kInf;
  m.cfg = std::move(cfg);
  return m;
}

// Ties go to the lower index, as the comparison is strict. With no clusters d2 is infinite and
// nearest means nothing; with one, second stays empty and second_d2 is NaN.
KMeansAssignment KMeans::assign(std::span<const double> x) const {
  KMeansAssignment a;
  const std::size_t kk = clusters.size();
  if (kk == 0) {
    a.d2 = kInf;
    return a;
  }
  // i beats b by squared distance, or by the safe distance when both overflowed.
  auto beats = [&](std::size_t i, double di, std::size_t b, double db) {
    if (!std::isfinite(di) && !std::isfinite(db))
      return safe_distance(x, clusters[i].c, mw) < safe_distance(x, clusters[b].c, mw);
    return di < db;
  };
  a.d2 = weighted_d2(x, clusters[0].c, mw);
  for (std::size_t i = 1; i < kk; ++i) {
    const double d = weighted_d2(x, clusters[i].c, mw);
    if (beats(i, d, a.nearest, a.d2)) {
      a.nearest = i;
      a.d2 = d;
    }
  }
  a.second_d2 = kNaN;
  for (std::size_t i = 0; i < kk; ++i) {
    if (i == a.nearest) continue;
    const double d = weighted_d2(x, clusters[i].c, mw);
    // The first candidate is taken without a comparison, so *a.second is not read while it is
    // empty.
    if (!a.second || beats(i, d, *a.second, a.second_d2)) {
      a.second = i;
      a.second_d2 = d;
    }
  }
  return a;
}

// Writes the nearest index, its distance and the distance to the runner-up. A row that is not
// finite, a model without centres or too little weight leaves them NaN, and so does a lone cluster
// for the last one.
void KMeans::readout(std::span<const double> x, bool all_finite, double weight_before,
                     std::vector<double>& values) const {
  values.assign(width, kNaN);
  if (!all_finite || clusters.empty() || !(weight_before >= cfg.min_periods)) return;
  const KMeansAssignment a = assign(x);
  values[0] = static_cast<double>(a.nearest);
  values[1] = distance_of(a.d2, x, clusters[a.nearest].c, mw);
  if (a.second) values[2] = distance_of(a.second_d2, x, clusters[*a.second].c, mw);
}

// dt is unused because learn() also tests the weight from before its decay; scoring a row just
// before learning it gives the same values.
double KMeans::score(std::span<const double> x, double /*dt*/, std::vector<double>& values) const {
  readout(x, !find_non_finite(x, {}), moments.w, values);
  return moments.w;
}

double KMeans::learn(std::span<const double> x, std::span<const std::optional<double>>, double dt,
                     double w, std::vector<double>& values) {
  if (x.size() != cfg.n_features) invariant_breach("kmeans: a row of the wrong length");
  const double f = decay_factor(cfg.decay, dt);
  // The long-run moments see an eighth of the elapsed time.
  const double f_long = decay_factor(cfg.decay, dt / 8.0);
  const double w_before = moments.w;
  moments.decay(f, f_long);
  // Only weights decay. Centres and r2 are weighted means, which a common factor leaves unchanged,
  // and rows and far_rows are plain counts.
  for (auto* list : {&clusters, &batch, &far})
    for (ClusterSummary& s : *list) s.n = f * s.n;
  window_w = f * window_w;
  for (double& v : buf_w) v = f * v;

  const bool all_finite = !find_non_finite(x, {});
  // Read out before the row is taken in, so a row does not influence its own values.
  readout(x, all_finite, w_before, values);

  // A row that fails this test still ages the model, but teaches it nothing.
  if (std::isfinite(w) && w > 0 && all_finite) {
    moments.update(x, w);
    if (!clusters.empty()) {
      const KMeansAssignment a = assign(x);
      absorb(a.nearest, x, cfg.split_merge > 0 && far_cut < a.d2, w, a.d2);
      since = sat_inc(since);
      since_sm = sat_inc(since_sm);
      // The split-merge check sits inside the fold branch, so that pass finds the batches just
      // emptied. With update_every 10 and split_merge_every 25 it runs at row 30.
      if (since >= cfg.update_every) {
        fold();
        since = 0;
        if (cfg.split_merge > 0) {
          typical_radius();
          if (since_sm >= cfg.split_merge_every) {
            since_sm = 0;
            split_merge_pass();
          }
        }
      }
    } else {
      buf.emplace_back(x.begin(), x.end());
      buf_w.push_back(w);
      // When seeding fails the buffer is kept, and the next usable row tries again.
      if (buf.size() >= std::max(cfg.warm_rows, cfg.k)) try_seed();
    }
  }
  // Refreshed last, so a row is read out and assigned under the same feature weights; the new ones
  // apply from the next row.
  moments.feature_weights(cfg.standardize, cfg.scale_floor, mw);
  return w_before;
}

// window_w counts near and far rows alike, so the pass can judge far weight as a share of it. A
// far row does not touch the batch, and so does not pull the centre.
void KMeans::absorb(std::size_t i, std::span<const double> x, bool is_far, double weight, double d2) {
  if (cfg.split_merge > 0) window_w += weight;
  if (is_far) {
    far[i].push(x, mw, weight);
    far_rows[i] = sat_inc(far_rows[i]);
    return;
  }
  ClusterSummary& b = batch[i];
  const double total = b.n + weight;
  if (total > 0) {
    // Running weighted mean: with b.n = 3, weight 1 and a centre at 2, a value of 6 gives t = 0.25
    // and moves it to 3.
    const double t = weight / total;
    const std::size_t m = std::min(b.c.size(), x.size());
    for (std::size_t j = 0; j < m; ++j) b.c[j] = b.c[j] + t * (x[j] - b.c[j]);
    // d2 is measured from the cluster's centre, not from the batch's. An overflowed one is left
    // out to keep r2 finite.
    if (std::isfinite(d2)) b.r2 = b.r2 + t * (d2 - b.r2);
    b.n = total;
  }
  rows[i] = sat_inc(rows[i]);
}

void KMeans::fold() {
  const std::size_t kk = std::min(clusters.size(), batch.size());
  for (std::size_t i = 0; i < kk; ++i) {
    ClusterSummary& c = clusters[i];
    ClusterSummary& b = batch[i];
    const double U = c.n + b.n;
    if (U > 0) {
      // Right after seeding c.n is 0, so q is 1 and the seed centre gives way to the mean of its
      // rows. An empty batch gives q = 0 and changes nothing.
      const double q = b.n / U;
      const std::size_t m = std::min(c.c.size(), b.c.size());
      for (std::size_t j = 0; j < m; ++j) c.c[j] = c.c[j] + q * (b.c[j] - c.c[j]);
      c.r2 = c.r2 + q * (b.r2 - c.r2);
      c.n = U;
    }
    b.clear();
  }
}

void KMeans::typical_radius() {
  const std::size_t kk = std::min(clusters.size(), rows.size());
  std::size_t m = 0;
  double s = 0.0;
  double M = 0.0;
  for (std::size_t i = 0; i < kk; ++i) {
    const double r2 = clusters[i].r2;
    // Clusters with few rows or no spread do not count. If none qualifies, the cut goes back to
    // infinity and no row is far.
    if (rows[i] < 10 || !(r2 > 0)) continue;
    ++m;
    s += r2;
    // The largest is kept so that it can be taken out: r2 of 1, 2 and 30 give (33 - 30) / 2 = 1.5.
    if (r2 > M) M = r2;
  }
  if (m == 0) {
    r2_typical = 0.0;
    far_cut = kInf;
    return;
  }
  // The mean without the largest: one runaway cluster does not set the cut.
  r2_typical = m == 1 ? s : (s - M) / static_cast<double>(m - 1);
  far_cut = far_factor * r2_typical;
}

// Restarts cluster i at the donor's far centre with half its weight. r2_typical must be current,
// and batch[i] must be empty, as it is after a fold, or old rows would pull on the new centre. Ten
// rows is the minimum typical_radius() asks for.
void KMeans::respawn(std::size_t i, std::size_t donor) {
  ClusterSummary& d = far[donor];
  d.n = d.n / 2.0;
  ClusterSummary& c = clusters[i];
  c.c = d.c;
  c.n = d.n;
  c.r2 = r2_typical;
  rows[i] = 10;  // established at once
}

// Makes at most one change per call, then clears the far summaries for the next window whether or
// not it made one.
void KMeans::split_merge_pass() {
  const std::size_t kk = clusters.size();
  if (std::isfinite(far_cut)) {
    const std::size_t m = std::min(kk, far.size());
    for (std::size_t i = 0; i < m; ++i) {
      if (!(far[i].n > 0)) continue;
      ClusterSummary& c = clusters[i];
      // Far rows were kept out of r2, so they are added back as if each lay at the cut: cut 7.5
      // with far weight 1, and r2 1.5 with weight 9, give 2.1.
      c.r2 = (far_cut * far[i].n + c.r2 * c.n) / (far[i].n + c.n);
    }
  }
  // The radii have just changed, and respawn() reads r2_typical.
  typical_radius();

  bool have = false;
  double best = 0.0;
  std::size_t X = 0, U = 0;
  if (kk >= 3) {
    for (std::size_t a = 0; a < kk; ++a) {
      for (std::size_t b = a + 1; b < kk; ++b) {
        const double d2 = weighted_d2(clusters[b].c, clusters[a].c, mw);
        double s = 0.0;
        if (d2 != 0) {
          // The score is the gap over the summed radii: r2 of 1 and 4 at squared distance 9 give 3
          // / (1 + 2) = 1. Coinciding centres score 0; separate ones without spread score
          // infinity.
          const double rho = std::sqrt(std::max(clusters[a].r2, 0.0)) + std::sqrt(std::max(clusters[b].r2, 0.0));
          s = rho > 0 ? std::sqrt(d2) / rho : kInf;
        }
        if (!std::isnan(s) && (!have || s < best)) {
          have = true;
          best = s;
          X = a;
          U = b;
        }
      }
    }
  }

  if (have && cfg.split_merge > best) {
    // The pair's far weight is counted together because a merge would pool it in slot X. Another
    // cluster becomes donor only with strictly more.
    double F = far[X].n + far[U].n;
    std::uint64_t R = sat_add(far_rows[X], far_rows[U]);
    std::size_t donor = X;
    for (std::size_t z = 0; z < far.size(); ++z) {
      if (z == X || z == U) continue;
      if (F < far[z].n) {
        donor = z;
        F = far[z].n;
        R = far_rows[z];
      }
    }
    // A merge needs somewhere to send the freed slot: more than two far rows carrying at least 5%
    // of the window's weight.
    if (F > 0 && R > 2 && F >= 0.05 * window_w) {
      // Both merges come before respawn(), which overwrites slot U and, when X is the donor, reads
      // the pooled far summary.
      clusters[X].merge(clusters[U], mw);
      rows[X] = sat_add(rows[X], rows[U]);
      far[X].merge(far[U], mw);
      far[U].clear();
      far_rows[X] = sat_add(far_rows[X], far_rows[U]);
      far_rows[U] = 0;
      respawn(U, donor);
      n_merges = sat_inc(n_merges);
    }
  } else if (kk >= 2 && cfg.dead_frac > 0) {
    // Reached only when no pair scores below split_merge; a close pair lacking far weight does not
    // lead here.
    std::size_t h = 0;
    for (std::size_t i = 1; i < kk; ++i)
      if (clusters[i].n < clusters[h].n) h = i;
    // With dead_frac 0.1, total weight 1000 and 5 clusters, the lightest must weigh less than 20.
    if (cfg.dead_frac * moments.w / static_cast<double>(kk) > clusters[h].n) {
      std::optional<std::size_t> donor;
      for (std::size_t z = 0; z < far.size(); ++z)
        if (far[z].n > 0 && (!donor || far[z].n > far[*donor].n)) donor = z;
      if (donor) {
        respawn(h, *donor);
        n_dead = sat_inc(n_dead);
      }
    }
  }

  window_w = 0.0;
  std::fill(far_rows.begin(), far_rows.end(), 0);
  for (ClusterSummary& s : far) s.clear();
}

// Returns with the buffer untouched when no centres are found.
void KMeans::try_seed() {
  const std::size_t m = std::min(buf.size(), buf_w.size());
  std::vector<double> d(m);
  double num = 0.0, den = 0.0;
  for (std::size_t i = 0; i < m; ++i) {
    d[i] = weighted_d2(buf[i], moments.mean, mw);
    num += buf_w[i] * d[i];
    den += buf_w[i];
  }
  const double cut = far_factor * (den > 0 ? num / den : 0.0);

  const std::size_t k = static_cast<std::size_t>(cfg.k);
  const bool fallback = buf.size() >= 1000;
  std::optional<Centres> centres;
  std::vector<std::vector<double>> in_rows;
  std::vector<double> in_w;
  for (std::size_t i = 0; i < m; ++i) {
    // A NaN distance fails the test too, so that row is left out.
    if (!(d[i] <= cut)) continue;
    in_rows.push_back(buf[i]);
    in_w.push_back(buf_w[i]);
  }
  // The first try leaves out outlying rows; it is made only if some were dropped and at least k
  // remain.
  if (in_rows.size() >= k && in_rows.size() < buf.size()) {
    centres = seed_centres(in_rows, in_w, k, cfg.seed_rule, cfg.seed, fallback, mw);
    if (centres) {
      // Duplicate centres discard this try in favour of the full buffer. The outer condition tests
      // centres again before reading its size, since the inner loop may have reset it.
      for (std::size_t a = 0; centres && a < centres->size(); ++a)
        for (std::size_t b = a + 1; b < centres->size(); ++b)
          if (same_centre((*centres)[a], (*centres)[b])) {
            centres.reset();
            break;
          }
    }
  }
  if (!centres) centres = seed_centres(buf, buf_w, k, cfg.seed_rule, cfg.seed, fallback, mw);
  if (!centres) return;

  const std::size_t n = static_cast<std::size_t>(cfg.n_features);
  clusters.clear();
  for (std::vector<double>& c : *centres) clusters.push_back(ClusterSummary{0.0, std::move(c), 0.0});
  rows.assign(k, 0);
  far_rows.assign(k, 0);
  batch.assign(k, ClusterSummary{0.0, std::vector<double>(n, 0.0), 0.0});
  far = batch;
  // The model's buffers stay empty from here on, as learn() fills them only while there are no
  // clusters.
  std::vector<std::vector<double>> replay = std::move(buf);
  std::vector<double> replay_w = std::move(buf_w);
  buf = {};
  buf_w = {};
  // Farness in the replay is measured from the feature mean, not the centres.
  for (std::size_t i = 0; i < m; ++i) {
    // absorb() writes to the batches, not the centres, so the whole replay is assigned against the
    // same seeds; the one fold() afterwards moves them.
    const KMeansAssignment a = assign(replay[i]);
    absorb(a.nearest, replay[i], cfg.split_merge > 0 && d[i] > cut, replay_w[i], a.d2);
  }
  fold();
  if (cfg.split_merge > 0) typical_radius();
}

// Centres are in the units of the input, since mw enters only the distances.
std::optional<std::vector<std::vector<double>>> KMeans::coef() const {
  if (clusters.empty()) return std::nullopt;
  std::vector<std::vector<double>> out;
  out.reserve(clusters.size());
  for (const ClusterSummary& c : clusters) out.push_back(c.c);
  return out;
}

Result<KMeans> KMeans::from_state(std::uint32_t schema_version, KMeans saved) {
  KS_TRY(check_state_schema(schema_version));
  // The shapes below are sized from the configuration: check it first.
  if (Status st = saved.cfg.check(); !st.ok()) return StateError::invalid(st.error().message);
  const std::size_t n = static_cast<std::size_t>(saved.cfg.n_features);
  const std::size_t kk = saved.clusters.size();
  auto centres_fit = [n](const std::vector<ClusterSummary>& list) {
    for (const ClusterSummary& s : list)
      if (s.c.size() != n) return false;
    return true;
  };
  // Seeding creates k clusters at once, so a count other than 0 or k is refused. The parallel
  // lists must match it because later code indexes them together.
  bool ok = saved.moments.mean.size() == n && saved.moments.var.size() == n &&
            (kk == 0 || kk == saved.cfg.k) && saved.mw.size() == n && centres_fit(saved.clusters) &&
            saved.batch.size() == kk && centres_fit(saved.batch) && saved.far.size() == kk &&
            centres_fit(saved.far) && saved.rows.size() == kk && saved.far_rows.size() == kk &&
            saved.buf_w.size() == saved.buf.size();
  for (const auto& r : saved.buf) ok = ok && r.size() == n;
  if (!ok) return StateError::invalid("kmeans: the state has the wrong shape");
  // Derived values such as mw and far_cut are kept as saved, not computed again.
  return saved;
}

}  // namespace kestrune::core
