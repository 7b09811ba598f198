/*
 * Gives every learned row a place among fading summaries, answers from that placement, and only
 * then changes the model. A row flows from learn through place and nearest to readout, then into
 * an existing summary's push or a newly created one. Placements hold positions in mc, so they must
 * be used before evict or prune erases entries. Between prune passes, labels and the macro count
 * are adjusted locally by link and remove; a pass recomputes both from all potential entries.
 * Distances use mw, which learn refreshes last, so a row is judged with the weights left by
 * earlier rows.
 */
#include "core/clusters/micro.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/kernels/basics.h"
#include "core/kernels/checked.h"
#include "core/kernels/clock_step.h"
#include "core/kernels/model_state.h"

namespace kestrune::core {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

bool finite_nonneg(double v) { return std::isfinite(v) && v >= 0; }
bool finite_positive(double v) { return std::isfinite(v) && v > 0; }

// The squared radius candidate m would have after taking a row of weight 1 at
// squared distance D, its weight first faded by f.
double prospective_r2(const MicroCluster& m, double D, double f) {
  // This is the formula of ClusterSummary::push with weight 1. With n = 3, r2 = 1, D = 4 and f = 1
  // it gives 1 * 3/4 + 4 * 3/16 = 1.5.
  const double n = f * m.s.n;
  const double T = n + 1.0;
  // An undefined distance leaves the present radius as the answer, just as push keeps r2 then. An
  // infinite one gives infinity, which no finite eps2 admits.
  if (std::isnan(D) || !(T > 0)) return m.s.r2;
  if (std::isinf(D)) return kInf;
  return m.s.r2 * n / T + D * n / (T * T);
}

}  // namespace

Status MicroCfg::check() const {
  // The negated comparison below also turns away a NaN min_periods; an infinite one passes.
  if (n_features < 1) return Error::compute("micro: n_features must be >= 1");
  if (!(min_periods >= 0)) return Error::compute("micro: min_periods must be >= 0");
  if (!finite_positive(eps)) return Error::compute("micro: eps must be finite and > 0");
  if (!finite_positive(beta_mu)) return Error::compute("micro: beta_mu must be finite and > 0");
  if (max_clusters < 1) return Error::compute("micro: max_clusters must be >= 1");
  if (prune_every < 1) return Error::compute("micro: prune_every must be >= 1");
  if (macro_link && !finite_nonneg(*macro_link))
    return Error::compute("micro: macro_link must be finite and >= 0");
  if (!finite_nonneg(scale_floor)) return Error::compute("micro: scale_floor must be finite and >= 0");
  // Per micro-cluster: its centre, a spare one, and a few numbers.
  const auto per = checked_add(n_features, 8);
  // With 10 features and 200 clusters the size comes to (10 + 8) * 2 * 200 = 7200 values. An
  // overflow at either step is handed on as an empty optional instead of a wrapped, small-looking
  // number.
  const auto twice = per ? checked_mul(*per, 2) : std::nullopt;
  return fixed_state_refusal("micro", "max_clusters", max_clusters,
                             "max_clusters micro-clusters of n_features values",
                             twice ? checked_mul(*twice, max_clusters) : std::nullopt);
}

Result<Micro> Micro::build(MicroCfg cfg) {
  KS_TRY(cfg.check());
  Micro m;
  const std::size_t n = static_cast<std::size_t>(cfg.n_features);
  m.moments = FeatureMoments::make(n);
  m.mw.assign(n, 1.0);
  // Distances are sums over features, so the per-feature radius is scaled by their number: 4
  // features with eps 0.5 give eps2 = 1.
  m.eps2 = static_cast<double>(n) * (cfg.eps * cfg.eps);
  // Without macro_link the link distance starts at two absorption radii, and prune replaces it
  // once it sees two or more potential entries.
  const double link = cfg.macro_link.value_or(2.0);
  m.link2 = (link * link) * m.eps2;
  m.cfg = std::move(cfg);
  return m;
}

// Scans one kind, potential or not, and on equal distances keeps the earlier entry.
std::optional<Micro::Nearest> Micro::nearest(std::span<const double> x, bool potential) const {
  std::optional<Nearest> best;
  for (std::size_t i = 0; i < mc.size(); ++i) {
    if (mc[i].potential != potential) continue;
    const double d = weighted_d2(x, mc[i].s.c, mw);
    bool wins;
    if (!best) {
      wins = true;
    } else if (!std::isfinite(d) && !std::isfinite(best->d2)) {
      // Two overflowed squares would tie at infinity, so the scaled distance decides between them.
      wins = safe_distance(x, mc[i].s.c, mw) < safe_distance(x, mc[best->index].s.c, mw);
    } else {
      wins = d < best->d2;
    }
    if (wins) best = Nearest{i, d, 0.0};
  }
  if (best)
    best->distance = std::isfinite(best->d2) ? std::sqrt(best->d2) : safe_distance(x, mc[best->index].s.c, mw);
  return best;
}

// Tries only the nearest entry of each kind, potential ones first. An empty absorb tells learn to
// create a micro-cluster. The factor f fades candidate weights for the trial: score passes the
// real one, while learn passes 1 because it has already faded them.
MicroPlacement Micro::place(std::span<const double> x, double f) const {
  MicroPlacement out;
  const auto p = nearest(x, true);
  if (p && eps2 >= prospective_r2(mc[p->index], p->d2, f)) {
    out.absorb = p->index;
    out.nearest_potential = std::pair{p->index, p->distance};
    return out;
  }
  const auto q = nearest(x, false);
  if (q && eps2 >= prospective_r2(mc[q->index], q->d2, f)) out.absorb = q->index;
  // The potential entry that refused the row is still reported, so an outlier gets a label and a
  // distance too.
  if (p) out.nearest_potential = std::pair{p->index, p->distance};
  out.outlier = true;
  return out;
}

void Micro::readout(const std::optional<MicroPlacement>& p, double weight_before,
                    std::vector<double>& values) const {
  values.assign(width, kNaN);
  // A row with a non-finite feature has no placement and keeps NaN in every column, as does one
  // before min_periods is reached.
  if (!p || !(weight_before >= cfg.min_periods)) return;
  if (p->nearest_potential) {
    values[0] = static_cast<double>(mc[p->nearest_potential->first].label);
    values[1] = p->nearest_potential->second;
  }
  // With no taker the row is answered with next_id, the id learn would give to the micro-cluster
  // it creates.
  values[2] = static_cast<double>(p->absorb ? mc[*p->absorb].id : next_id);
  values[3] = p->outlier ? 1.0 : 0.0;
  values[4] = static_cast<double>(n_clusters);
  values[5] = static_cast<double>(mc.size());
}

double Micro::score(std::span<const double> x, double dt, std::vector<double>& values) const {
  std::optional<MicroPlacement> p;
  // The fading goes into the trial instead of the stored weights, so the model stays unchanged.
  // The min_periods test uses the unfaded weight, as in learn.
  if (!find_non_finite(x, {})) p = place(x, decay_factor(cfg.decay, dt));
  readout(p, moments.w, values);
  return moments.w;
}

double Micro::learn(std::span<const double> x, std::span<const std::optional<double>>, double dt,
                    double w, std::vector<double>& values) {
  if (x.size() != cfg.n_features) invariant_breach("micro: a row of the wrong length");
  const double f = decay_factor(cfg.decay, dt);
  // The long-run moments see an eighth of the clock step, so they fade more slowly than the main
  // ones.
  const double f_long = decay_factor(cfg.decay, dt / 8.0);
  const double w_before = moments.w;
  moments.decay(f, f_long);
  // Fading comes before placement and happens even for rows that are not learned, since time
  // passes either way.
  for (MicroCluster& m : mc) {
    m.s.n = f * m.s.n;
    m.age = m.age + dt;
  }
  std::optional<MicroPlacement> p;
  if (!find_non_finite(x, {})) p = place(x, 1.0);
  readout(p, w_before, values);

  // A row with a zero, negative or non-finite weight is answered but not learned, and does not
  // count towards the next prune.
  if (p && std::isfinite(w) && w > 0) {
    moments.update(x, w);
    if (p->absorb) {
      MicroCluster& m = mc[*p->absorb];
      m.s.push(x, mw, w);
      // The trial used weight 1 but the push uses w. With n = 3, r2 = 0, D = 4 and eps2 = 0.8 the
      // trial gives 0.75, yet w = 3 gives 1, which is cut to 0.8.
      if (m.s.r2 > eps2) m.s.r2 = eps2;  // a NaN radius stays NaN
      if (!m.potential && m.s.n >= cfg.beta_mu) {
        m.potential = true;
        // Only potential entries count in n_clusters, so a promoted one must get its label and be
        // counted here.
        link(*p->absorb);
      }
    } else {
      // Room is made before the append, so mc never grows past the cap. The erase cannot spoil the
      // placement: its answer is already written and absorb is empty.
      if (mc.size() >= cfg.max_clusters) evict();
      MicroCluster m;
      m.id = next_id;
      std::vector<std::vector<double>>& spare = work.v.spare;
      if (!spare.empty()) {
        m.s.c = std::move(spare.back());
        spare.pop_back();
      }
      m.s.c.assign(x.begin(), x.end());
      m.s.n = w;
      m.label = m.id;
      m.potential = w >= cfg.beta_mu;
      // Appending keeps ids ascending in mc, which from_state demands and prune uses to choose
      // labels.
      mc.push_back(std::move(m));
      next_id = sat_inc(next_id);
      if (mc.back().potential) link(mc.size() - 1);
    }
    since = sat_inc(since);
    if (since >= cfg.prune_every) {
      since = 0;
      prune();
    }
  }
  moments.feature_weights(cfg.standardize, cfg.scale_floor, mw);
  return w_before;
}

// Joins the macro cluster of the nearest potential neighbour, or founds a new one. An entry that
// bridges two macro clusters takes one label and does not unite them; that waits for the next
// prune.
void Micro::link(std::size_t i) {
  MicroCluster& m = mc[i];
  std::optional<std::size_t> best;
  double best_d = 0.0;
  for (std::size_t j = 0; j < mc.size(); ++j) {
    if (j == i || !mc[j].potential) continue;
    const double d = weighted_d2(m.s.c, mc[j].s.c, mw);
    if (!best || d < best_d) {
      best = j;
      best_d = d;
    }
  }
  // A macro_link of 0 makes link2 zero, which turns linking off even for coinciding centres.
  if (best && link2 > 0 && best_d <= link2) {
    m.label = mc[*best].label;
  } else {
    m.label = m.id;
    n_clusters = sat_inc(n_clusters);
  }
}

void Micro::remove(std::size_t i) {
  // Both values are read before the erase, after which position i holds another entry or none.
  const bool was_potential = mc[i].potential;
  const std::uint64_t label = mc[i].label;
  work.v.spare.push_back(std::move(mc[i].s.c));
  mc.erase(mc.begin() + static_cast<std::ptrdiff_t>(i));
  if (!was_potential) return;
  // The count drops only when the last potential holder of this label has gone.
  for (const MicroCluster& m : mc)
    if (m.potential && m.label == label) return;
  // A restored count may be off: it never wraps.
  n_clusters = sat_dec(n_clusters);
}

void Micro::evict() {
  std::optional<std::size_t> victim;
  // Potential entries are considered only when there are no others. Within a kind the lightest
  // goes, and on equal weights the oldest.
  for (bool potential : {false, true}) {
    for (std::size_t i = 0; i < mc.size(); ++i)
      if (mc[i].potential == potential && (!victim || mc[i].s.n < mc[*victim].s.n)) victim = i;
    if (victim) break;
  }
  if (!victim) invariant_breach("max_clusters >= 1, so a live summary exists at the cap");
  remove(*victim);
  n_evicted = sat_inc(n_evicted);
}

void Micro::prune() {
  // The half-life of the fading.
  double h;
  if (cfg.decay.kind == Decay::Kind::Halflife) {
    h = cfg.decay.value;
  } else {
    const double lam = cfg.decay.value;
    // A factor of 1 or more never fades, so the half-life is infinite and the age test below stays
    // off.
    h = lam >= 1 ? kInf : -std::log(2.0) / std::log(lam);
  }
  bool outliers = false;
  double a = 1.0;
  // At beta_mu of 1 or less the logarithm below has no finite value, so non-potential entries are
  // then not pruned.
  if (std::isfinite(h) && cfg.beta_mu > 1) {
    // The time in which a weight of beta_mu fades to beta_mu - 1.
    const double tp = std::ceil(h * std::log2(cfg.beta_mu / (cfg.beta_mu - 1.0)));
    a = decay_factor(cfg.decay, tp);
    outliers = a < 1;
  }
  // Walking backwards means an erase shifts only entries that were already examined.
  for (std::size_t i = mc.size(); i-- > 0;) {
    const MicroCluster& m = mc[i];
    bool drop;
    if (m.potential) {
      drop = m.s.n < cfg.beta_mu;
    } else {
      const double g = decay_factor(cfg.decay, m.age);
      // The bar rises with age from 1 at age 0 towards 1 / (1 - a). With half-life 10 and beta_mu
      // 3, tp is 6 and a about 0.66, so the bar approaches 2.94, just below beta_mu.
      drop = outliers && m.s.n < (g * a - 1.0) / (a - 1.0);
    }
    if (!drop) continue;
    remove(i);
    n_pruned = sat_inc(n_pruned);
  }

  // Macro clusters: connected components of the potential micro-clusters.
  std::vector<std::size_t>& pos = work.v.pos;
  pos.clear();
  for (std::size_t i = 0; i < mc.size(); ++i)
    if (mc[i].potential) pos.push_back(i);
  const std::size_t P = pos.size();
  if (P == 0) {
    n_clusters = 0;
    return;
  }
  auto dist = [&](std::size_t a_, std::size_t b_) {
    return weighted_d2(mc[pos[b_]].s.c, mc[pos[a_]].s.c, mw);
  };
  if (P > 1 && !cfg.macro_link) {
    // The link distance follows the 90th percentile nearest-neighbour distance.
    std::vector<double>& nn = work.v.nn;
    nn.assign(P, kInf);
    for (std::size_t p = 0; p < P; ++p)
      for (std::size_t q = p + 1; q < P; ++q) {
        const double d = dist(p, q);
        if (std::isnan(d)) continue;
        if (d < nn[p]) nn[p] = d;
        if (d < nn[q]) nn[q] = d;
      }
    std::sort(nn.begin(), nn.end(), total_less);
    // The rank is one-based and then shifted: 12 entries give ceil(10.8) = 11, hence position 10.
    const std::uint64_t i = saturating_u64(std::ceil(0.9 * static_cast<double>(P)));
    const std::size_t at = i == 0 ? 0 : static_cast<std::size_t>(std::min<std::uint64_t>(i, P)) - 1;
    const double floor = 2.0 * std::sqrt(eps2);
    const double scaled = 1.5 * std::sqrt(nn[at]);
    // With nn[at] = 9 and eps2 = 1 the candidates are 4.5 and 2, so link2 becomes 20.25.
    const double L = std::isnan(scaled) ? floor : std::max(scaled, floor);
    link2 = L * L;
  }
  std::vector<std::size_t>& parent = work.v.parent;
  parent.resize(P);
  for (std::size_t p = 0; p < P; ++p) parent[p] = p;
  auto root = [&](std::size_t p) {
    while (parent[p] != p) p = parent[p];
    return p;
  };
  if (link2 > 0) {
    for (std::size_t p = 0; p < P; ++p)
      for (std::size_t q = p + 1; q < P; ++q) {
        // Written negated so that a NaN distance does not link. Links chain: A and C share a
        // component through B even when they are too far apart themselves.
        if (!(dist(p, q) <= link2)) continue;
        const std::size_t rp = root(p), rq = root(q);
        if (rp == rq) continue;
        // The larger root goes under the smaller: a root is its component's first member.
        if (rp < rq) parent[rq] = rp; else parent[rp] = rq;
      }
  }
  std::uint64_t count = 0;
  for (std::size_t p = 0; p < P; ++p) {
    const std::size_t r = root(p);
    if (r == p) ++count;
    // Positions follow creation order, so a component is named by its oldest member's id.
    mc[pos[p]].label = mc[pos[r]].id;
  }
  n_clusters = count;
}

std::optional<std::vector<std::vector<double>>> Micro::coef() const {
  std::vector<std::vector<double>> out;
  for (const MicroCluster& m : mc) {
    if (!m.potential) continue;
    std::vector<double> row = {static_cast<double>(m.id), static_cast<double>(m.label), m.s.n,
                               std::sqrt(std::max(m.s.r2, 0.0))};
    row.insert(row.end(), m.s.c.begin(), m.s.c.end());
    out.push_back(std::move(row));
  }
  // No potential entries means no result at all, not an empty list.
  if (out.empty()) return std::nullopt;
  return out;
}

Result<Micro> Micro::from_state(std::uint32_t schema_version, Micro saved) {
  KS_TRY(check_state_schema(schema_version));
  // The shapes below are sized from the configuration: check it first.
  if (Status st = saved.cfg.check(); !st.ok()) return StateError::invalid(st.error().message);
  const std::size_t n = static_cast<std::size_t>(saved.cfg.n_features);
  // The long-run lists are not checked here because FeatureMoments::update restores them when
  // their sizes are off.
  bool ok = saved.moments.mean.size() == n && saved.moments.var.size() == n && saved.mw.size() == n &&
            saved.mc.size() <= saved.cfg.max_clusters;
  std::uint64_t potentials = 0;
  // The loop stops at the first failure, and the strictly rising ids also rule out duplicates.
  for (std::size_t i = 0; ok && i < saved.mc.size(); ++i) {
    const MicroCluster& m = saved.mc[i];
    // Ids grow with creation and stay below the next one.
    ok = m.s.c.size() == n && m.id < saved.next_id && (i == 0 || saved.mc[i - 1].id < m.id);
    if (m.potential) ++potentials;
  }
  // Every macro cluster is the label of at least one potential micro-cluster.
  ok = ok && saved.n_clusters <= potentials;
  if (!ok) return StateError::invalid("micro: the state has the wrong shape");
  return saved;
}

}  // namespace kestrune::core
