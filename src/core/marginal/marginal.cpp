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
  // Overflow and a count beyond what a vector of doubles can hold are refused alike, before
  // anything is allocated.
  if (!c || *c > std::vector<double>().max_size())
    return fail(fmt::format("marginal: {} ({} x {}) is too large to hold", what, n, m));
  return static_cast<std::size_t>(*c);
}

// The value is m + lo, with lo holding what rounding drops from m. Adding 1e-17 to m = 1 leaves m
// at 1 and lo at 1e-17, so many tiny steps still add up.
void compensated_add(double& m, double& lo, double v) {
  const double s = v + lo;
  const double n = m + s;
  lo = s - (n - m);
  m = n;
}

// Never shrinks, so entries past the current rows may hold values of an earlier batch; `hold`
// writes a row's entries before they are read.
template <class T>
void grow(std::vector<T>& v, std::size_t n) {
  if (v.size() < n) v.resize(n);
}

}  // namespace

// Counts eight bytes per list entry plus eight, so 10 entries without lags make 88 bytes. The sums
// saturate, so a huge state reads as the maximum and not as a small wrapped number.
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

// With `keep`, the lists are cleared but retain their capacity for the next batch; otherwise a
// fresh object replaces everything. The pending ring's old entries may stay, since `hold` refills
// them once `pending_on` is false.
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

Status Marginal::check_build(const MarginalCfg& cfg) {
  KS_TRY(cfg.check());
  const std::uint64_t p = cfg.n_features;
  const std::uint64_t t = cfg.n_targets;
  // Refusing an overflowing t * p here lets `build` multiply the two without a check.
  KS_ASSIGN(const std::size_t tp, cells(t, p, "the pairs of features and targets"));
  if (!cfg.lags.empty()) {
    // Testing the first lag is enough, as the strict increase checked next carries the bound to
    // the rest.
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
    // One term per lag and two per cross lag; without `cross_lags`, every lag counts as one. Three
    // lags make 3 + 6 = 9 terms, or 3 + 2 = 5 with a single cross lag.
    const std::uint64_t terms = cfg.lags.size() + 2 * (cfg.cross_lags ? cfg.cross_lags->size() : cfg.lags.size());
    KS_TRY(cells(terms, tp, "the lag co-moments of every pair"));
  }
  if (cfg.window) {
    const double wlen = *cfg.window;
    // Written as a negation so that NaN is refused too.
    if (!(wlen > 0.0 && std::isfinite(wlen)))
      return fail(fmt::format("window must be > 0 (got {})", message_number(wlen)));
    if (cfg.window_every.value_or(1) == 0) return fail("window_every must be >= 1");
  }
  return {};
}

// The configuration is moved into the model last, because the steps before it still read it.
Result<Marginal> Marginal::build(MarginalCfg cfg) {
  KS_TRY(check_build(cfg));
  const std::uint64_t p = cfg.n_features;
  const std::uint64_t t = cfg.n_targets;
  const std::size_t tp = static_cast<std::size_t>(t * p);
  Marginal m;
  if (cfg.window) m.win = Windowed<MarginalMoments>::make(*cfg.window, cfg.window_every.value_or(1));
  if (cfg.bins) {
    Binned b;
    // With given edges the histogram exists from the start; without them it stays absent and
    // `bins_step` collects warm-up rows.
    if (cfg.bins->edges) {
      KS_ASSIGN(MarginalBins h, MarginalBins::from_edges(*cfg.bins->edges, t));
      b.hist = std::move(h);
    }
    m.bins = std::move(b);
  }
  if (!cfg.lags.empty()) m.lag = MarginalLags::make(p, t, cfg.lags, cfg.cross_lags, cfg.shared());
  // When shared, the feature means and spreads are kept once per feature and not once per pair: 10
  // features and 3 targets need 10 entries instead of 30.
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
  // `target_step` notes values in the target runs only when there is a window, so without one both
  // are switched off.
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

// Takes the oldest snapshot's weight, decayed to the present clock, off the running total. A total
// of 10 and a snapshot of 8 with factor 0.5 leave 10 - 4 = 6.
double Marginal::window_weight() const {
  if (!win || win->snaps.ring.empty()) return w_sum;
  const auto& [clock0, snap] = win->snaps.ring.front();
  if (snap.w_sum == 0.0) return w_sum;
  const double f = decay_factor(cfg.decay, win->clock - clock0);
  const double W = w_sum - snap.w_sum * f;
  // A remainder this small against the total is rounding noise of the subtraction, so the window
  // counts as empty.
  if (!std::isfinite(W) || W <= 1e-12 * w_sum) return 0.0;
  return W;
}

// 1000 features take 8000 bytes a row, which would allow 1048 rows, so the limit of 256 holds;
// 100000 features take 800000 bytes and allow 10 rows. Counting at least one feature avoids a
// division by zero.
std::size_t Marginal::chunk_cap() const {
  const std::uint64_t per_row = 8 * std::max<std::uint64_t>(cfg.n_features, 1);
  if (per_row > kChunkBytes) return 1;
  return static_cast<std::size_t>(std::max<std::uint64_t>(1, std::min(kChunkRows, kChunkBytes / per_row)));
}

// Estimates the work of one flush and caps it at twice the threads. With 1000 features, 10
// targets, 256 rows and neither lags nor bins, 2560000 * 0.6 / 100000 gives 15, which 4 threads
// cut to 8.
std::uint64_t Marginal::auto_shards(std::uint64_t threads) const {
  double rows = static_cast<double>(chunk_cap());
  // A snapshot flushes the held rows, so a batch is taken to be no longer than the snapshot
  // interval.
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

// Brings the weights forward by the decay of the row about to be learned, while the row itself is
// not yet included. Means and spreads are normalised by weight, so a common decay leaves them
// unchanged.
MarginalMoments Marginal::snapshot(double lam) const {
  MarginalMoments s;
  s.w_sum = lam * w_sum;
  s.wt = wt;
  for (double& v : s.wt) v = lam * v;
  // `qt` sums squared weights, so it decays with the square of the factor.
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

// Must run before the row reaches `hold`, which adds it to `w_sum` and the target moments that a
// snapshot copies.
void Marginal::window_step(double dt, double lam, std::uint64_t shards, const JobRunner* run) {
  if (!win) return;
  // A snapshot covers every row learned before it: held rows go in first.
  ring_step(*win, dt, [&] {
    if (has_held()) flush_held(shards, run, true);
    return snapshot(lam);
  });
}

// Sets `feeds` and `e` when the row is to enter the histogram at the next flush. A warm-up row
// goes into the warm-up list instead and leaves `feeds` false.
void Marginal::bins_step(std::span<const double> x, std::span<const std::optional<double>> y,
                         double lam, double w, std::uint64_t shards, const JobRunner* run,
                         bool& feeds, double& e) {
  feeds = false;
  e = 0.0;
  if (!bins) return;
  Binned& b = *bins;
  if (b.hist) {
    MarginalBins& h = *b.hist;
    // Held rows carry weights in the present scale units. Renormalising resets `scale` to 1, so
    // they have to be added before that happens.
    if (h.would_renormalise(lam) && has_held()) flush_held(shards, run, true);
    h.decay(lam);
    h.fit_mean_lo();
    if (!positive_finite(w)) return;
    bool any_y = false;
    for (const auto& v : y) any_y = any_y || (v && std::isfinite(*v));
    if (!any_y) return;
    feeds = true;
    // Taken after the decay, so the row's own weight is not decayed: w = 1 at a scale of 0.5
    // enters as 2 units.
    e = w / h.scale;
    // Marked now although the slots fill at the flush; otherwise the next `decay` would treat the
    // histogram as empty and skip its factor while this row waits.
    for (const double v : x)
      if (std::isfinite(v)) h.empty = false;
    return;
  }
  // Warm-up: hold the row until the edges can be learned.
  if (!positive_finite(w)) {
    // The decay of a row that is not held passes to the next held one: factors 0.9 and 0.8
    // followed by a held row with 0.5 give that row 0.36.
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
  // Replays the warm-up from the oldest row, decaying before each push as for a live row. The row
  // that completed the warm-up is among them, so it must not also be reported through `feeds`.
  for (const HeldRow& r : b.held) {
    for (std::size_t j = 0; j < yv.size(); ++j) {
      yh[j] = j < r.y.size() && r.y[j].has_value();
      // The zero is a filler; `yh` keeps it out of the histogram.
      yv[j] = yh[j] ? *r.y[j] : 0.0;
    }
    h.decay(r.lam);
    h.push(r.x, yv, yh, r.w);
  }
  b.held.clear();
  b.held.shrink_to_fit();
  b.hist = std::move(h);
}

// Updates the target's own moments at once and returns the shares and the mean from before the
// row, which `hold` needs for the lag terms.
TargetStep Marginal::target_step(std::size_t j, const std::optional<double>& y, double lam, double w) {
  TargetStep st;
  // Without a label the weights decay, while mean and spread stay as they are.
  if (!y) {
    wt[j] = lam * wt[j];
    qt[j] = lam * lam * qt[j];
    return st;
  }
  const double yv = *y;
  const double e = lam * wt[j];
  const double W = e + w;
  // Without any weight the shares e / W and w / W would be undefined, so the sums are reset and
  // the step is reported as absent.
  if (!(W > 0.0)) {
    wt[j] = 0.0;
    qt[j] = 0.0;
    return st;
  }
  st.present = true;
  // A row too light against the decayed total is left out of the row count, though it still goes
  // through the updates below.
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
  // With weight 3, mean 2, no spread and a new y of 6 at weight 1, d is 4, r 0.75 and a 0.25. The
  // spread becomes 0.1875 * 16 = 3 and the mean 3, as for the values 2, 2, 2, 6.
  syy[j] = r * syy[j] + r * a * d * d;
  if (a > 0.0) compensated_add(my[j], my_lo[j], a * d);
  wt[j] = W;
  qt[j] = lam * lam * qt[j] + w * w;
  return st;
}

// Copies the row into the batch and updates the total weight, the target moments and the
// target-only lag terms immediately. The shares it stores let the flush work on the features later
// with the values that held at this row.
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
      // The pending ring starts with the newest rows of the lag ring, oldest first: with 5 rows
      // there and a largest lag of 3, it refers to the indices 2, 3 and 4.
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
    // The guard avoids 0 / 0 when neither the past nor this row has weight; the step then keeps
    // its default.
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
      // The current row has not been added yet, so k = 1 is the newest earlier row. With 5 pending
      // rows and k = 2 the entry is head + 3. With fewer than k rows the lag has no partner.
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
          // Without a partner value the co-moment shrinks by the past's share alone.
          c = st.r * c;
          continue;
        }
        // Both deviations are measured from the mean before this row. With r = 0.75, a = 0.25,
        // delta = 4 and dp = 2, the term gains 0.1875 * 8 = 1.5.
        const double dp = *yp - st.my - st.my_lo;
        const double gain = st.r * st.a;
        c = st.r * c + gain * st.delta * dp;
        has = 1;
        dv = dp;
      }
    }
    // Rows without positive finite weight or with a non-finite feature stay out, so lags count
    // entered rows and not all rows. Entering after the references are resolved keeps a row from
    // being its own partner.
    bool enters = positive_finite(w);
    for (std::size_t i = 0; i < p && enters; ++i) enters = std::isfinite(x[i]);
    if (enters && cap > 0) {
      const std::size_t pcap = H.pending_cap;
      // At the largest lag the oldest entry is overwritten and the head moves on, since no lag
      // reaches further back.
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

double Marginal::learn(std::span<const double> x, std::span<const std::optional<double>> y, double dt,
                       double w, std::vector<double>& values) {
  return learn(x, y, DecayStep::of(cfg.decay, dt), w, values);
}

// Flushes rows left by `learn_sharded` first, then takes the window, bin and moment steps in that
// order. The returned weight is the one before this row, and `values` stays empty.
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
  // Also catches NaN. A weight of zero goes on, so its decay still reaches the moments.
  if (!(w >= 0.0)) return weight;
  // One row is a flush of one held row over every feature: the same steps
  // as the sharded path takes.
  hold(x, y, lam, w, feeds, e);
  flush_held(1, nullptr, true);
  return weight;
}

// Takes the steps of `learn` but leaves the row held until the batch reaches `chunk_cap`. The
// returned weight is current despite held rows, because `hold` updates `w_sum` at once.
double Marginal::learn_sharded(std::span<const double> x, std::span<const std::optional<double>> y,
                               const DecayStep& step, double w, std::uint64_t shards,
                               const JobRunner& run) {
  // With fewer than two shards nothing is batched: held rows are flushed and the row is learned
  // directly.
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
  return window_forecast(*win, window_snapshot_bytes());
}

// Needs a window, which `window_held` checks first. The newest snapshot is measured if there is
// one.
std::uint64_t Marginal::window_snapshot_bytes() const {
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
  return bytes;
}

void Marginal::set_window_budget(BudgetMode mode, double mib) {
  if (win) core::set_window_budget(win->snaps, mode, mib);
}

// Cuts the lags, so rows after the break find no partner from before it.
void Marginal::clock_break() {
  if (!lag) return;
  HeldRows& H = held.v;
  // `pending_on` stays true on purpose: turning it off would make the next `hold` refill the
  // pending ring from rows before the break.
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
