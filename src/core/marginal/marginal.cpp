// Building, learning and the sharded flush of a marginal model.
#include "core/marginal/marginal.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "core/kernels/basics.h"
#include "core/kernels/checked.h"

namespace kestrune::core::marginal {

namespace {

bool positive_finite(double v) { return v > 0.0 && std::isfinite(v); }

Error fail(std::string text) { return Error::compute(std::move(text)); }

// Rows of x values per flush: 8 MiB of them, at most 256, at least 1.
constexpr std::uint64_t kChunkBytes = 8388608;
constexpr std::uint64_t kChunkRows = 256;

// n * m, or a refusal naming what the lists would hold.
Result<std::size_t> cells(std::uint64_t n, std::uint64_t m, std::string_view what) {
  const auto c = checked_mul(n, m);
  if (!c || *c > std::vector<double>().max_size())
    return fail(fmt::format("marginal: {} ({} x {}) is too large to hold", what, n, m));
  return static_cast<std::size_t>(*c);
}

void compensated_add(double& m, double& lo, double v) {
  const double s = v + lo;
  const double n = m + s;
  lo = s - (n - m);
  m = n;
}

template <class T>
void grow(std::vector<T>& v, std::size_t n) {
  if (v.size() < n) v.resize(n);
}

}  // namespace

std::uint64_t held_bytes(const MarginalMoments& s) {
  std::uint64_t n = s.wt.size() + s.qt.size() + s.my.size() + s.syy.size() + s.mx.size() +
                    s.sxx.size() + s.sxy.size();
  if (s.rows) n = sat_add(n, s.rows->size());
  std::uint64_t bytes = sat_add(8, checked_mul(8, n).value_or(kU64Max));
  if (s.lag) {
    std::uint64_t m = 0;
    for (const auto* lists : {&s.lag->cyy, &s.lag->cxx, &s.lag->cxy, &s.lag->cyx})
      for (const auto& l : *lists) m = sat_add(m, l.size());
    bytes = sat_add(bytes, sat_add(8, checked_mul(8, m).value_or(kU64Max)));
  }
  return bytes;
}

void HeldRows::reset(bool keep) {
  count = 0;
  pending_head = 0;
  pending_size = 0;
  pending_on = false;
  ring_cleared = false;
  if (keep) {
    x.clear();
    y.clear();
    y_has.clear();
    steps.clear();
    fsteps.clear();
    bin_flag.clear();
    bin_e.clear();
    refs.clear();
    dev_has.clear();
    dev.clear();
  } else {
    *this = HeldRows{};
  }
}

// ---- build ------------------------------------------------------------------------

Result<Marginal> Marginal::build(MarginalCfg cfg) {
  KS_TRY(cfg.check());
  const std::uint64_t p = cfg.n_features;
  const std::uint64_t t = cfg.n_targets;
  KS_ASSIGN(const std::size_t tp, cells(t, p, "the pairs of features and targets"));
  if (!cfg.lags.empty()) {
    if (cfg.lags.front() < 1) return fail("marginal: lags must be >= 1 (lag 0 is the pair itself)");
    for (std::size_t u = 1; u < cfg.lags.size(); ++u)
      if (!(cfg.lags[u] > cfg.lags[u - 1])) return fail("marginal: lags must be strictly increasing");
    if (cfg.cross_lags) {
      const auto& c = *cfg.cross_lags;
      for (std::size_t u = 1; u < c.size(); ++u)
        if (!(c[u] > c[u - 1])) return fail("marginal: cross_lags must be strictly increasing");
      for (const std::uint64_t k : c)
        if (!std::binary_search(cfg.lags.begin(), cfg.lags.end(), k)) {
          return fail(fmt::format(
              "marginal: cross_lags must each be one of lags, and {} is not: a cross term reads the "
              "ring `lags` keeps",
              k));
        }
    }
    const std::uint64_t terms = cfg.lags.size() + 2 * (cfg.cross_lags ? cfg.cross_lags->size() : cfg.lags.size());
    KS_TRY(cells(terms, tp, "the lag co-moments of every pair"));
  }
  Marginal m;
  if (cfg.window) {
    const double wlen = *cfg.window;
    if (!(wlen > 0.0 && std::isfinite(wlen)))
      return fail(fmt::format("window must be > 0 (got {})", message_number(wlen)));
    const std::uint64_t every = cfg.window_every.value_or(1);
    if (every == 0) return fail("window_every must be >= 1");
    m.win = Windowed<MarginalMoments>::make(wlen, every);
  }
  if (cfg.bins) {
    Binned b;
    if (cfg.bins->edges) {
      KS_ASSIGN(MarginalBins h, MarginalBins::from_edges(*cfg.bins->edges, t));
      b.hist = std::move(h);
    }
    m.bins = std::move(b);
  }
  if (!cfg.lags.empty()) m.lag = MarginalLags::make(p, t, cfg.lags, cfg.cross_lags, cfg.shared());
  const std::size_t fp = cfg.shared() ? static_cast<std::size_t>(p) : tp;
  m.wt.assign(t, 0.0);
  m.qt.assign(t, 0.0);
  m.my.assign(t, 0.0);
  m.syy.assign(t, 0.0);
  m.mx.assign(fp, 0.0);
  m.sxx.assign(fp, 0.0);
  m.sxy.assign(tp, 0.0);
  m.mx_lo.assign(fp, 0.0);
  m.my_lo.assign(t, 0.0);
  m.rows_t.assign(t, 0);
  if (m.win) {
    m.x_runs = Runs::make(tp);
    m.y_runs = Runs::make(t);
  } else {
    m.x_runs = Runs::switched_off();
    m.y_runs = Runs::switched_off();
  }
  m.cfg = std::move(cfg);
  return m;
}

// ---- learning ---------------------------------------------------------------------

void Marginal::fit_lo_vectors() {
  if (mx_lo.size() != mx.size()) mx_lo.assign(mx.size(), 0.0);
  if (my_lo.size() != my.size()) my_lo.assign(my.size(), 0.0);
  if (rows_t.size() != cfg.n_targets) rows_t.assign(cfg.n_targets, 0);
}

double Marginal::window_weight() const {
  if (!win || win->snaps.ring.empty()) return w_sum;
  const auto& [clock0, snap] = win->snaps.ring.front();
  if (snap.w_sum == 0.0) return w_sum;
  const double f = decay_factor(cfg.decay, win->clock - clock0);
  const double W = w_sum - snap.w_sum * f;
  if (!std::isfinite(W) || W <= 1e-12 * w_sum) return 0.0;
  return W;
}

std::size_t Marginal::chunk_cap() const {
  const std::uint64_t per_row = 8 * std::max<std::uint64_t>(cfg.n_features, 1);
  if (per_row > kChunkBytes) return 1;
  return static_cast<std::size_t>(std::max<std::uint64_t>(1, std::min(kChunkRows, kChunkBytes / per_row)));
}

std::uint64_t Marginal::auto_shards(std::uint64_t threads) const {
  double rows = static_cast<double>(chunk_cap());
  if (win) rows = std::min(rows, static_cast<double>(cfg.window_every.value_or(1)));
  const double L = static_cast<double>(cfg.lags.size());
  const double C = cfg.cross_lags ? static_cast<double>(cfg.cross_lags->size()) : L;
  const double B = cfg.bins ? 9.0 : 0.0;
  const double pt = static_cast<double>(cfg.n_features) * static_cast<double>(cfg.n_targets);
  const std::uint64_t work =
      saturating_u64(std::floor(pt * rows * (((L + 2.0 * C) * 0.4 + 1.0 + B) * 0.6) / 100000.0));
  if (work < 2) return 1;
  const std::uint64_t cap = threads < 2 ? 1 : 2 * threads;
  return std::min(work, cap);
}

MarginalMoments Marginal::snapshot(double lam) const {
  MarginalMoments s;
  s.w_sum = lam * w_sum;
  s.wt = wt;
  for (double& v : s.wt) v = lam * v;
  const double lam2 = lam * lam;
  s.qt = qt;
  for (double& v : s.qt) v = lam2 * v;
  s.my = my;
  s.syy = syy;
  s.mx = mx;
  s.sxx = sxx;
  s.sxy = sxy;
  s.rows = rows_t;
  if (lag) s.lag = lag->moments();
  return s;
}

void Marginal::window_step(double dt, double lam, std::uint64_t shards, const JobRunner* run) {
  if (!win) return;
  // A snapshot covers every row learned before it: held rows go in first.
  ring_step(*win, dt, [&] {
    if (has_held()) flush_held(shards, run, true);
    return snapshot(lam);
  });
}

void Marginal::bins_step(std::span<const double> x, std::span<const std::optional<double>> y,
                         double lam, double w, std::uint64_t shards, const JobRunner* run,
                         bool& feeds, double& e) {
  feeds = false;
  e = 0.0;
  if (!bins) return;
  Binned& b = *bins;
  if (b.hist) {
    MarginalBins& h = *b.hist;
    if (h.would_renormalise(lam) && has_held()) flush_held(shards, run, true);
    h.decay(lam);
    h.fit_mean_lo();
    if (!positive_finite(w)) return;
    bool any_y = false;
    for (const auto& v : y) any_y = any_y || (v && std::isfinite(*v));
    if (!any_y) return;
    feeds = true;
    e = w / h.scale;
    for (const double v : x)
      if (std::isfinite(v)) h.empty = false;
    return;
  }
  // Warm-up: hold the row until the edges can be learned.
  if (!positive_finite(w)) {
    b.pending_lam = lam * b.pending_lam;
    return;
  }
  b.held.push_back(HeldRow{std::vector<double>(x.begin(), x.end()),
                           std::vector<std::optional<double>>(y.begin(), y.end()), lam * b.pending_lam, w});
  b.pending_lam = 1.0;
  if (b.held.size() < cfg.bins->warm_rows) return;
  auto made = MarginalBins::from_edges(edges_from(b.held, cfg.n_features, cfg.bins->n_bins, cfg.bins->rule),
                                       cfg.n_targets);
  if (!made.ok()) invariant_breach("edges_from gives one finite, strictly increasing list per feature");
  MarginalBins h = std::move(made).value();
  std::vector<double> yv(cfg.n_targets);
  std::vector<std::uint8_t> yh(cfg.n_targets);
  for (const HeldRow& r : b.held) {
    for (std::size_t j = 0; j < yv.size(); ++j) {
      yh[j] = j < r.y.size() && r.y[j].has_value();
      yv[j] = yh[j] ? *r.y[j] : 0.0;
    }
    h.decay(r.lam);
    h.push(r.x, yv, yh, r.w);
  }
  b.held.clear();
  b.held.shrink_to_fit();
  b.hist = std::move(h);
}

TargetStep Marginal::target_step(std::size_t j, const std::optional<double>& y, double lam, double w) {
  TargetStep st;
  if (!y) {
    wt[j] = lam * wt[j];
    qt[j] = lam * lam * qt[j];
    return st;
  }
  const double yv = *y;
  const double e = lam * wt[j];
  const double W = e + w;
  if (!(W > 0.0)) {
    wt[j] = 0.0;
    qt[j] = 0.0;
    return st;
  }
  st.present = true;
  if (w > 0.0 && w > 1e-12 * e) {
    rows_t[j] = sat_inc(rows_t[j]);
    if (win) {
      y_runs.note_value(static_cast<std::size_t>(cfg.n_targets), j, rows_t[j], yv);
      st.runs_noted = true;
    }
  }
  st.rows = rows_t[j];
  const double d = yv - my[j] - my_lo[j];
  const double r = e / W;
  const double a = w / W;
  st.r = r;
  st.a = a;
  st.delta = d;
  st.my = my[j];
  st.my_lo = my_lo[j];
  syy[j] = r * syy[j] + r * a * d * d;
  if (a > 0.0) compensated_add(my[j], my_lo[j], a * d);
  wt[j] = W;
  qt[j] = lam * lam * qt[j] + w * w;
  return st;
}

void Marginal::hold(std::span<const double> x, std::span<const std::optional<double>> y, double lam,
                    double w, bool feeds_bins, double bin_e) {
  HeldRows& H = held.v;
  const std::size_t p = static_cast<std::size_t>(cfg.n_features);
  const std::size_t t = static_cast<std::size_t>(cfg.n_targets);
  const std::size_t L = lag ? lag->lags.size() : 0;
  if (x.size() < p || y.size() < t) invariant_breach("marginal: a row narrower than the model");
  fit_lo_vectors();
  if (H.scratch.size() != p) H.scratch.assign(p, 0.0);
  const std::size_t cap = lag ? static_cast<std::size_t>(lag->max_lag()) : 0;
  if (!H.pending_on) {
    H.pending_on = true;
    H.pending_head = 0;
    H.pending_size = 0;
    if (lag) {
      // Until the next flush the pending ring holds at most the ring's rows
      // and the rows held in between: a large lag costs no storage it would
      // not fill.
      const std::size_t n = std::min(lag->ring_size(), cap);
      H.pending_cap = std::min(cap, n + chunk_cap());
      if (H.pending.size() < H.pending_cap) H.pending.resize(H.pending_cap);
      for (std::size_t i = 0; i < n; ++i) H.pending[i] = LagRef{LagRef::Kind::ring, lag->ring_size() - n + i};
      H.pending_size = n;
    }
  }
  const std::size_t b = H.count;
  grow(H.x, (b + 1) * p);
  grow(H.y, (b + 1) * t);
  grow(H.y_has, (b + 1) * t);
  grow(H.steps, (b + 1) * t);
  grow(H.fsteps, b + 1);
  grow(H.bin_flag, b + 1);
  grow(H.bin_e, b + 1);
  std::copy(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(p), H.x.begin() + static_cast<std::ptrdiff_t>(b * p));
  for (std::size_t j = 0; j < t; ++j) {
    H.y_has[b * t + j] = y[j].has_value();
    H.y[b * t + j] = y[j].value_or(0.0);
  }
  FeatureStep fs;
  const double e = lam * w_sum;
  if (cfg.shared()) {
    const double W = e + w;
    if (W > 0.0) fs = FeatureStep{true, e / W, w / W};
  }
  H.fsteps[b] = fs;
  w_sum = e + w;
  TargetStep* steps = H.steps.data() + b * t;
  for (std::size_t j = 0; j < t; ++j) steps[j] = target_step(j, y[j], lam, w);
  H.bin_flag[b] = feeds_bins;
  H.bin_e[b] = bin_e;
  if (lag) {
    MarginalLags& g = *lag;
    grow(H.refs, (b + 1) * L);
    grow(H.dev_has, (b + 1) * t * L);
    grow(H.dev, (b + 1) * t * L);
    LagRef* refs = H.refs.data() + b * L;
    for (std::size_t u = 0; u < L; ++u) {
      const std::uint64_t k = g.lags[u];
      refs[u] = H.pending_size >= k ? H.pending[(H.pending_head + H.pending_size - k) % H.pending_cap] : LagRef{};
    }
    // The target-only lag terms now; the partners' deviations wait for the
    // cross terms of the flush.
    for (std::size_t j = 0; j < t; ++j) {
      const TargetStep& st = steps[j];
      for (std::size_t u = 0; u < L; ++u) {
        std::uint8_t& has = H.dev_has[(b * t + j) * L + u];
        double& dv = H.dev[(b * t + j) * L + u];
        has = 0;
        dv = 0.0;
        if (!st.present) continue;
        double& c = g.cyy[u][j];
        const LagRef& ref = refs[u];
        std::optional<double> yp;
        if (ref.kind == LagRef::Kind::ring) {
          yp = g.ring_y[g.ring_slot(ref.index)][j];
        } else if (ref.kind == LagRef::Kind::held && H.y_has[ref.index * t + j]) {
          yp = H.y[ref.index * t + j];
        }
        if (!yp) {
          c = st.r * c;
          continue;
        }
        const double dp = *yp - st.my - st.my_lo;
        const double gain = st.r * st.a;
        c = st.r * c + gain * st.delta * dp;
        has = 1;
        dv = dp;
      }
    }
    bool enters = positive_finite(w);
    for (std::size_t i = 0; i < p && enters; ++i) enters = std::isfinite(x[i]);
    if (enters && cap > 0) {
      const std::size_t pcap = H.pending_cap;
      if (H.pending_size == cap) {
        H.pending[H.pending_head] = LagRef{LagRef::Kind::held, b};
        H.pending_head = (H.pending_head + 1) % pcap;
      } else {
        if (H.pending_size == pcap) invariant_breach("marginal: a pending lag ring past its rows");
        H.pending[(H.pending_head + H.pending_size) % pcap] = LagRef{LagRef::Kind::held, b};
        ++H.pending_size;
      }
    }
  }
  H.count = b + 1;
}

void Marginal::apply_row(std::size_t b, const Cells& C, std::size_t f0, std::size_t f1) {
  HeldRows& H = held.v;
  const std::size_t p = static_cast<std::size_t>(cfg.n_features);
  const std::size_t t = static_cast<std::size_t>(cfg.n_targets);
  const bool shared = cfg.shared();
  const std::size_t w = C.w;
  const std::size_t o = C.f0;  // feature i sits at column i - o of every row
  const double* x = H.x.data() + b * p;
  const TargetStep* steps = H.steps.data() + b * t;
  const FeatureStep fs = H.fsteps[b];
  double* mxp = C.mx;
  double* mlo = C.mx_lo;

  // 1. Lag co-moments of x, against the feature means before this row.
  if (lag) {
    const MarginalLags& g = *lag;
    const std::size_t L = g.lags.size();
    const LagRef* refs = H.refs.data() + b * L;
    for (std::size_t u = 0; u < L; ++u) {
      const std::int64_t c = H.cross[u];
      double* cxx = C.cxx[u];
      double* cxy = c >= 0 ? C.cxy[static_cast<std::size_t>(c)] : nullptr;
      double* cyx = c >= 0 ? C.cyx[static_cast<std::size_t>(c)] : nullptr;
      const LagRef ref = refs[u];
      if (ref.kind == LagRef::Kind::none) {
        if (shared) {
          if (fs.present)
            for (std::size_t i = f0; i < f1; ++i) cxx[i - o] = fs.r * cxx[i - o];
        } else {
          for (std::size_t j = 0; j < t; ++j) {
            if (!steps[j].present) continue;
            const double r = steps[j].r;
            for (std::size_t i = f0; i < f1; ++i) cxx[j * w + i - o] = r * cxx[j * w + i - o];
          }
        }
        if (c >= 0) {
          for (std::size_t j = 0; j < t; ++j) {
            if (!steps[j].present) continue;
            const double r = steps[j].r;
            for (std::size_t i = f0; i < f1; ++i) {
              const std::size_t k = j * w + i - o;
              cxy[k] = r * cxy[k];
              cyx[k] = r * cyx[k];
            }
          }
        }
        continue;
      }
      const double* xp = ref.kind == LagRef::Kind::ring ? g.ring_x[g.ring_slot(ref.index)].data()
                                                         : H.x.data() + ref.index * p;
      if (shared) {
        if (fs.present) {
          const double gain = fs.r * fs.a;
          for (std::size_t i = f0; i < f1; ++i) {
            const std::size_t k = i - o;
            const double dn = x[i] - mxp[k] - mlo[k];
            const double dp = xp[i] - mxp[k] - mlo[k];
            cxx[k] = fs.r * cxx[k] + gain * dn * dp;
          }
        }
      } else {
        for (std::size_t j = 0; j < t; ++j) {
          if (!steps[j].present) continue;
          const double r = steps[j].r;
          const double gain = r * steps[j].a;
          for (std::size_t i = f0; i < f1; ++i) {
            const std::size_t k = j * w + i - o;
            const double dn = x[i] - mxp[k] - mlo[k];
            const double dp = xp[i] - mxp[k] - mlo[k];
            cxx[k] = r * cxx[k] + gain * dn * dp;
          }
        }
      }
      if (c < 0) continue;
      for (std::size_t j = 0; j < t; ++j) {
        const TargetStep& st = steps[j];
        if (!st.present) continue;
        const double r = st.r;
        const double gain = r * st.a;
        const bool has = H.dev_has[(b * t + j) * L + u] != 0;
        const double dv = H.dev[(b * t + j) * L + u];
        for (std::size_t i = f0; i < f1; ++i) {
          const std::size_t k = j * w + i - o;
          const std::size_t fi = shared ? i - o : k;
          const double dn = x[i] - mxp[fi] - mlo[fi];
          const double dp = xp[i] - mxp[fi] - mlo[fi];
          cyx[k] = r * cyx[k] + gain * st.delta * dp;
          cxy[k] = has ? r * cxy[k] + gain * dn * dv : r * cxy[k];
        }
      }
    }
  }

  // 2. Bins.
  if (H.bin_flag[b] && bins && bins->hist) {
    bins->hist->add_range(std::span(x, p), std::span(H.y.data() + b * t, t), std::span(H.y_has.data() + b * t, t),
                          H.bin_e[b], f0, f1,
                          MarginalBins::Slots{C.bw, C.bmean, C.bm2, C.blo, C.bstride, C.bfirst});
  }

  // 3. Feature moments and pair sums.
  if (shared) {
    double* d = H.scratch.data();
    for (std::size_t i = f0; i < f1; ++i) d[i] = x[i] - mxp[i - o] - mlo[i - o];
    for (std::size_t j = 0; j < t; ++j) {
      const TargetStep& st = steps[j];
      if (!st.present) continue;
      double* sj = C.sxy + j * w;
      for (std::size_t i = f0; i < f1; ++i) sj[i - o] = st.r * sj[i - o] + st.r * st.a * st.delta * d[i];
    }
    if (fs.present) {
      for (std::size_t i = f0; i < f1; ++i) C.sxx[i - o] = fs.r * C.sxx[i - o] + fs.r * fs.a * d[i] * d[i];
      if (fs.a > 0.0)
        for (std::size_t i = f0; i < f1; ++i) compensated_add(mxp[i - o], mlo[i - o], fs.a * d[i]);
    }
    return;
  }
  for (std::size_t j = 0; j < t; ++j) {
    const TargetStep& st = steps[j];
    if (!st.present) continue;
    const double r = st.r;
    const double a = st.a;
    const bool note = st.runs_noted && C.runs_x != nullptr;
    for (std::size_t i = f0; i < f1; ++i) {
      const std::size_t k = j * w + i - o;
      const double dd = x[i] - mxp[k] - mlo[k];
      C.sxx[k] = r * C.sxx[k] + r * a * dd * dd;
      C.sxy[k] = r * C.sxy[k] + r * a * st.delta * dd;
      if (a > 0.0) compensated_add(mxp[k], mlo[k], a * dd);
      if (note && !(C.runs_start[k] != kNoRun && x[i] == C.runs_x[k])) {
        C.runs_x[k] = x[i];
        C.runs_start[k] = st.rows;
      }
    }
  }
}

void Marginal::flush_shard(const Cells& c, std::size_t f0, std::size_t f1) {
  for (std::size_t b = 0; b < held.v.count; ++b) apply_row(b, c, f0, f1);
}

Cells Marginal::model_cells() {
  HeldRows& H = held.v;
  Cells c;
  c.f0 = 0;
  c.w = static_cast<std::size_t>(cfg.n_features);
  c.mx = mx.data();
  c.mx_lo = mx_lo.data();
  c.sxx = sxx.data();
  c.sxy = sxy.data();
  if (!cfg.shared() && !x_runs.off) {
    c.runs_x = x_runs.x.data();
    c.runs_start = x_runs.start.data();
  }
  if (lag) {
    const std::size_t L = lag->cxx.size();
    const std::size_t C = lag->cxy.size();
    H.lists.resize(L + 2 * C);
    for (std::size_t u = 0; u < L; ++u) H.lists[u] = lag->cxx[u].data();
    for (std::size_t k = 0; k < C; ++k) {
      H.lists[L + k] = lag->cxy[k].data();
      H.lists[L + C + k] = lag->cyx[k].data();
    }
    c.cxx = H.lists.data();
    c.cxy = H.lists.data() + L;
    c.cyx = H.lists.data() + L + C;
  }
  if (bins && bins->hist) {
    MarginalBins& h = *bins->hist;
    c.bw = h.w.data();
    c.bmean = h.mean.data();
    c.bm2 = h.m2.data();
    c.blo = h.mean_lo.data();
    c.bstride = static_cast<std::size_t>(h.slots());
    c.bfirst = 0;
  }
  return c;
}

namespace {

// The copy of every row's [f0, f1) slice of an n-row list of stride p, one
// way or the other.
void copy_rows(double* slab, double* model, std::size_t rows, std::size_t p, std::size_t f0, std::size_t w, bool in) {
  for (std::size_t r = 0; r < rows; ++r) {
    double* m = model + r * p + f0;
    double* s = slab + r * w;
    if (in)
      std::copy(m, m + w, s);
    else
      std::copy(s, s + w, m);
  }
}

}  // namespace

void Marginal::slab_in(Slab& slab, std::size_t f0, std::size_t f1) {
  const std::size_t p = static_cast<std::size_t>(cfg.n_features);
  const std::size_t t = static_cast<std::size_t>(cfg.n_targets);
  const std::size_t w = f1 - f0;
  const std::size_t fr = cfg.shared() ? 1 : t;
  const std::size_t L = lag ? lag->cxx.size() : 0;
  const std::size_t C = lag ? lag->cxy.size() : 0;
  const std::size_t lag_rows = lag && lag->shared ? 1 : t;
  const bool runs = !cfg.shared() && !x_runs.off;
  std::size_t bstride = 0;
  std::size_t bfirst = 0;
  if (bins && bins->hist) {
    bfirst = static_cast<std::size_t>(bins->hist->off[f0]);
    bstride = static_cast<std::size_t>(bins->hist->off[f1]) - bfirst;
  }
  const std::size_t need = 3 * fr * w + t * w + (runs ? t * w : 0) + L * lag_rows * w + 2 * C * t * w + 4 * t * bstride;
  if (slab.v.size() < need) slab.v.resize(need);
  if (runs && slab.u.size() < t * w) slab.u.resize(t * w);
  slab.lists.resize(L + 2 * C);
  Cells& c = slab.cells;
  c = Cells{};
  c.f0 = f0;
  c.w = w;
  double* at = slab.v.data();
  auto take = [&](double*& dst, double* model, std::size_t rows, std::size_t stride) {
    dst = at;
    copy_rows(at, model, rows, stride, f0, w, true);
    at += rows * w;
  };
  take(c.mx, mx.data(), fr, p);
  take(c.mx_lo, mx_lo.data(), fr, p);
  take(c.sxx, sxx.data(), fr, p);
  take(c.sxy, sxy.data(), t, p);
  if (runs) {
    take(c.runs_x, x_runs.x.data(), t, p);
    c.runs_start = slab.u.data();
    for (std::size_t r = 0; r < t; ++r)
      std::copy(x_runs.start.begin() + static_cast<std::ptrdiff_t>(r * p + f0),
                x_runs.start.begin() + static_cast<std::ptrdiff_t>(r * p + f1), slab.u.begin() + static_cast<std::ptrdiff_t>(r * w));
  }
  for (std::size_t u = 0; u < L; ++u) take(slab.lists[u], lag->cxx[u].data(), lag_rows, p);
  for (std::size_t k = 0; k < C; ++k) take(slab.lists[L + k], lag->cxy[k].data(), t, p);
  for (std::size_t k = 0; k < C; ++k) take(slab.lists[L + C + k], lag->cyx[k].data(), t, p);
  c.cxx = slab.lists.data();
  c.cxy = slab.lists.data() + L;
  c.cyx = slab.lists.data() + L + C;
  if (bins && bins->hist) {
    MarginalBins& h = *bins->hist;
    const std::size_t S = static_cast<std::size_t>(h.slots());
    auto take_bins = [&](double*& dst, double* model) {
      dst = at;
      for (std::size_t j = 0; j < t; ++j) std::copy(model + j * S + bfirst, model + j * S + bfirst + bstride, at + j * bstride);
      at += t * bstride;
    };
    take_bins(c.bw, h.w.data());
    take_bins(c.bmean, h.mean.data());
    take_bins(c.bm2, h.m2.data());
    take_bins(c.blo, h.mean_lo.data());
    c.bstride = bstride;
    c.bfirst = bfirst;
  }
}

void Marginal::slab_out(const Slab& slab, std::size_t f0, std::size_t f1) {
  const std::size_t p = static_cast<std::size_t>(cfg.n_features);
  const std::size_t t = static_cast<std::size_t>(cfg.n_targets);
  const std::size_t w = f1 - f0;
  const std::size_t fr = cfg.shared() ? 1 : t;
  const Cells& c = slab.cells;
  copy_rows(c.mx, mx.data(), fr, p, f0, w, false);
  copy_rows(c.mx_lo, mx_lo.data(), fr, p, f0, w, false);
  copy_rows(c.sxx, sxx.data(), fr, p, f0, w, false);
  copy_rows(c.sxy, sxy.data(), t, p, f0, w, false);
  if (c.runs_x) {
    copy_rows(c.runs_x, x_runs.x.data(), t, p, f0, w, false);
    for (std::size_t r = 0; r < t; ++r)
      std::copy(c.runs_start + r * w, c.runs_start + r * w + w, x_runs.start.begin() + static_cast<std::ptrdiff_t>(r * p + f0));
  }
  if (lag) {
    const std::size_t L = lag->cxx.size();
    const std::size_t C = lag->cxy.size();
    const std::size_t lag_rows = lag->shared ? 1 : t;
    for (std::size_t u = 0; u < L; ++u) copy_rows(c.cxx[u], lag->cxx[u].data(), lag_rows, p, f0, w, false);
    for (std::size_t k = 0; k < C; ++k) {
      copy_rows(c.cxy[k], lag->cxy[k].data(), t, p, f0, w, false);
      copy_rows(c.cyx[k], lag->cyx[k].data(), t, p, f0, w, false);
    }
  }
  if (c.bw) {
    MarginalBins& h = *bins->hist;
    const std::size_t S = static_cast<std::size_t>(h.slots());
    for (std::size_t j = 0; j < t; ++j) {
      const std::size_t from = j * c.bstride;
      const std::size_t to = j * S + c.bfirst;
      std::copy(c.bw + from, c.bw + from + c.bstride, h.w.begin() + static_cast<std::ptrdiff_t>(to));
      std::copy(c.bmean + from, c.bmean + from + c.bstride, h.mean.begin() + static_cast<std::ptrdiff_t>(to));
      std::copy(c.bm2 + from, c.bm2 + from + c.bstride, h.m2.begin() + static_cast<std::ptrdiff_t>(to));
      std::copy(c.blo + from, c.blo + from + c.bstride, h.mean_lo.begin() + static_cast<std::ptrdiff_t>(to));
    }
  }
}

void Marginal::flush_held(std::uint64_t shards, const JobRunner* run, bool keep) {
  HeldRows& H = held.v;
  if (H.count == 0) {
    H.reset(keep);
    return;
  }
  const std::size_t p = static_cast<std::size_t>(cfg.n_features);
  const std::size_t t = static_cast<std::size_t>(cfg.n_targets);
  // Everything a job writes is sized now, so no job resizes anything.
  if (!cfg.shared()) x_runs.fit(t * p);
  if (bins && bins->hist) bins->hist->fit_mean_lo();
  if (lag && H.cross.size() != lag->lags.size()) H.cross = lag->cross_index();
  const std::uint64_t S = shards == 0 ? 1 : std::min<std::uint64_t>(shards, std::max<std::size_t>(p, 1));
  if (S <= 1 || run == nullptr || !*run) {
    flush_shard(model_cells(), 0, p);
  } else {
    if (H.slabs.size() < S) H.slabs.resize(static_cast<std::size_t>(S));
    // One pointer of capture: the job fits in the function's own storage.
    struct Plan {
      Marginal* m;
      std::uint64_t shards;
      std::uint64_t features;
    } plan{this, S, p};
    (*run)(static_cast<std::size_t>(S), [&plan](std::size_t s) {
      const std::size_t f0 = static_cast<std::size_t>(s * plan.features / plan.shards);
      const std::size_t f1 = static_cast<std::size_t>((s + 1) * plan.features / plan.shards);
      Slab& slab = plan.m->held.v.slabs[s];
      plan.m->slab_in(slab, f0, f1);
      plan.m->flush_shard(slab.cells, f0, f1);
      plan.m->slab_out(slab, f0, f1);
    });
  }
  if (lag) {
    // The ring after these rows: the held rows that the pending ring still
    // names enter it, oldest first; the ring drops what they push out.
    MarginalLags& g = *lag;
    if (H.ring_cleared) g.clear_ring();
    for (std::size_t n = 0; n < H.pending_size; ++n) {
      const LagRef ref = H.pending[(H.pending_head + n) % H.pending_cap];
      if (ref.kind != LagRef::Kind::held) continue;
      const std::size_t r = ref.index;
      g.push_ring(std::span(H.x.data() + r * p, p), std::span(H.y.data() + r * t, t),
                  std::span(H.y_has.data() + r * t, t));
    }
  }
  H.reset(keep);
}

double Marginal::learn(std::span<const double> x, std::span<const std::optional<double>> y, double dt,
                       double w, std::vector<double>& values) {
  return learn(x, y, DecayStep::of(cfg.decay, dt), w, values);
}

double Marginal::learn(std::span<const double> x, std::span<const std::optional<double>> y,
                       const DecayStep& step, double w, std::vector<double>& values) {
  values.clear();
  if (has_held()) flush_held(1, nullptr, false);
  const double weight = window_weight();
  const double lam = step.factor_for(cfg.decay);
  window_step(step.dt, lam, 1, nullptr);
  bool feeds = false;
  double e = 0.0;
  bins_step(x, y, lam, w, 1, nullptr, feeds, e);
  if (!(w >= 0.0)) return weight;
  // One row is a flush of one held row over every feature: the same steps
  // as the sharded path takes.
  hold(x, y, lam, w, feeds, e);
  flush_held(1, nullptr, true);
  return weight;
}

double Marginal::learn_sharded(std::span<const double> x, std::span<const std::optional<double>> y,
                               const DecayStep& step, double w, std::uint64_t shards,
                               const JobRunner& run) {
  if (shards < 2) {
    flush_held(shards, &run, false);
    std::vector<double> none;
    return learn(x, y, step, w, none);
  }
  const double weight = window_weight();
  const double lam = step.factor_for(cfg.decay);
  window_step(step.dt, lam, shards, &run);
  bool feeds = false;
  double e = 0.0;
  bins_step(x, y, lam, w, shards, &run, feeds, e);
  if (!(w >= 0.0)) return weight;
  hold(x, y, lam, w, feeds, e);
  if (held.v.count >= chunk_cap()) flush_held(shards, &run, true);
  return weight;
}

double Marginal::score(std::span<const double>, double, std::vector<double>& values) const {
  values.clear();
  return window_weight();
}

// ---- window --------------------------------------------------------------------

std::optional<WindowForecast> Marginal::window_held() const {
  if (!win) return std::nullopt;
  std::uint64_t bytes = 0;
  if (!win->snaps.ring.empty()) {
    bytes = held_bytes(win->snaps.ring.back().second);
  } else {
    MarginalMoments probe;
    probe.wt.resize(wt.size());
    probe.qt.resize(qt.size());
    probe.my.resize(my.size());
    probe.syy.resize(syy.size());
    probe.mx.resize(mx.size());
    probe.sxx.resize(sxx.size());
    probe.sxy.resize(sxy.size());
    probe.rows.emplace(cfg.n_targets);
    if (lag) probe.lag = lag->moments();
    bytes = held_bytes(probe);
  }
  return window_forecast(*win, bytes);
}

void Marginal::set_window_budget(BudgetMode mode, double mib) {
  if (win) core::set_window_budget(win->snaps, mode, mib);
}

void Marginal::clock_break() {
  if (!lag) return;
  HeldRows& H = held.v;
  if (H.pending_on) {
    // Held rows still read the ring as it stands; it is emptied at the flush.
    H.pending_head = 0;
    H.pending_size = 0;
    H.ring_cleared = true;
  } else {
    lag->clear_ring();
  }
}

}  // namespace kestrune::core::marginal
