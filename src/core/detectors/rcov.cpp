/*
 * Accumulates, one return row at a time, the sums from which a realised covariance is later read
 * out, for three kinds of estimator. A configuration passes rcov_check, which ends with
 * rcov_size_refusal, before Rcov::build sizes the rings and sums from it. learn then adds each row
 * to raw and both StridedRv sums, and feeds either the kernel rings or the pre-averaging ring.
 * clock_break must run between segments, so that the kernel's last return is emitted before the
 * rings are emptied. to_state flattens the rings to lists and from_state rebuilds them.
 */
#include "core/detectors/rcov.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "core/kernels/basics.h"
#include "core/kernels/checked.h"
#include "core/kernels/model_state.h"

namespace kestrune::core {

namespace {

constexpr double kBandwidthScale = 3.5133550645833593;

std::optional<std::uint64_t> mul3(std::uint64_t a, std::uint64_t b, std::uint64_t c) {
  const auto ab = checked_mul(a, b);
  return ab ? checked_mul(*ab, c) : std::nullopt;
}
std::optional<std::uint64_t> add(std::optional<std::uint64_t> a, std::optional<std::uint64_t> b) {
  return a && b ? checked_add(*a, *b) : std::nullopt;
}
std::optional<std::uint64_t> inc(std::uint64_t a) { return checked_add(a, 1); }

// Room the pre-averaging ring is built with: the window plus the row that
// completes it; 2 when the configuration fixes no window.
std::uint64_t pre_room(const RcovCfg& cfg) {
  if (cfg.kind != RcovKind::preavg) return 0;
  std::uint64_t w = 1;
  if (cfg.preavg_rows) w = std::max<std::uint64_t>(*cfg.preavg_rows, 1);
  else if (auto K = rcov_preavg_window(cfg)) w = *K;
  return sat_inc(w);
}

// (gamma values, lag ring values): the lag sums exist for every kind, the
// ring only for the kernel.
std::optional<std::uint64_t> lag_values(const RcovCfg& cfg, std::uint64_t L) {
  const std::uint64_t k = cfg.n_features;
  // With L = 2 and k = 3 the lag sums take 3 * 9 = 27 values and the kernel ring 2 * 3 = 6, 33 in
  // all. The ring counts at least one slot because rooms gives fin at least that.
  auto g = inc(L);
  std::optional<std::uint64_t> total = g ? mul3(*g, k, k) : std::nullopt;
  if (cfg.kind == RcovKind::kernel) total = add(total, checked_mul(std::max<std::uint64_t>(L, 1), k));
  return total;
}

// partial, rv and rq each hold stride * k values and counts holds one per phase: stride 20 with 3
// columns gives 180 + 20 = 200.
std::optional<std::uint64_t> strided_values(std::uint64_t k, std::uint64_t stride) {
  return add(mul3(stride, k, 3), std::optional<std::uint64_t>(stride));
}

}  // namespace

std::string_view rcov_kind_word(RcovKind kind) {
  switch (kind) {
    case RcovKind::plain: return "plain";
    case RcovKind::kernel: return "kernel";
    case RcovKind::preavg: return "preavg";
  }
  return "kernel";
}

// An explicit cap wins, even for the kinds that emit no lags, then a fixed bandwidth, then an
// estimate from block_rows. The result must depend on the configuration alone: add_lags and
// readout call this again to index gamma, which was sized from it.
std::uint64_t rcov_lag_capacity(const RcovCfg& cfg) {
  if (cfg.max_bandwidth) return *cfg.max_bandwidth;
  if (cfg.kind != RcovKind::kernel) return 0;
  if (cfg.bandwidth) return *cfg.bandwidth;
  if (!cfg.block_rows) return 0;
  // For block_rows = 100 this is ceil(3.5134 * 15.849) = 56. It matches the automatic bandwidth in
  // readout at a noise-to-variance ratio of 1, so a larger ratio at that length is cut to this
  // capacity.
  const double v =
      std::ceil(kBandwidthScale * std::pow(static_cast<double>(*cfg.block_rows), 0.6));
  return std::max<std::uint64_t>(1, saturating_u64(v));
}

// An explicit window is returned as given, even 0 or 1, so learn and readout test for at least 2
// themselves; a derived one is raised to 2.
std::optional<std::uint64_t> rcov_preavg_window(const RcovCfg& cfg) {
  if (cfg.preavg_rows) return *cfg.preavg_rows;
  if (!cfg.block_rows) return std::nullopt;
  const double b = static_cast<double>(*cfg.block_rows);
  // With block_rows = 100 and theta = 1 the window is ceil(15.849) = 16 rows when psd is set and
  // floor(10) = 10 otherwise. Only the shorter one has a noise bias subtracted in readout.
  const double v = cfg.psd ? std::ceil(cfg.theta * std::pow(b, 0.6)) : std::floor(cfg.theta * std::sqrt(b));
  return std::max<std::uint64_t>(2, saturating_u64(v));
}

Status rcov_check(const RcovCfg& c) {
  if (c.n_features == 0) return Error::compute("rcov: at least one column is required");
  if (c.kernel != "parzen")
    return Error::compute(fmt::format(
        "rcov: unknown kernel {}; only \"parzen\" is offered -- the Bartlett kernel is not consistent "
        "for this estimator, and Parzen beats the quadratic spectral on efficiency (VARKO 2011)",
        c.kernel));
  if (c.jitter == 0) return Error::compute("rcov: jitter must be >= 1 (1 is no jitter at all)");
  if (!(std::isfinite(c.theta) && c.theta > 0)) return Error::compute("rcov: theta must be finite and > 0");
  if (c.noise_stride == 0 || c.iv_stride == 0)
    return Error::compute("rcov: noise_stride and iv_stride must be >= 1");
  if (c.bandwidth && c.kind != RcovKind::kernel)
    return Error::compute(
        fmt::format("rcov: bandwidth applies to kind = \"kernel\", not {}", rcov_kind_word(c.kind)));
  if (c.preavg_rows && c.kind != RcovKind::preavg)
    return Error::compute(
        fmt::format("rcov: window applies to kind = \"preavg\", not {}", rcov_kind_word(c.kind)));
  if (c.kind == RcovKind::kernel && !c.bandwidth && !c.block_rows)
    return Error::compute(
        "rcov: an automatic bandwidth needs `block_rows` (the block's expected length): the ring has "
        "to be sized before the first row, and `n` is known only at the close");
  if (c.kind == RcovKind::preavg) {
    if (!rcov_preavg_window(c))
      return Error::compute(
          "rcov: pre-averaging needs `block_rows` or an explicit `window`: the window has to be "
          "fixed before the first row");
    if (c.preavg_rows && *c.preavg_rows < 2)
      return Error::compute(fmt::format(
          "rcov: window must be >= 2 (got {}); the pre-averaged return is a weighted sum over "
          "`window \u2212 1` returns, so below 2 there is nothing to average and no block ever "
          "accumulates",
          *c.preavg_rows));
  }
  if (c.block_rows && *c.block_rows == 0)
    return Error::compute(
        "rcov: block_rows is the block's expected length in returns and must be >= 1; the ring and "
        "the window are sized from it");
  if (c.bandwidth && c.max_bandwidth && *c.max_bandwidth < *c.bandwidth)
    return Error::compute(fmt::format(
        "rcov: max_bandwidth = {} caps the ring below bandwidth = {}, so the lags the bandwidth asks "
        "for are not there and it is silently reduced to {}; raise max_bandwidth or lower the "
        "bandwidth",
        *c.max_bandwidth, *c.bandwidth, *c.max_bandwidth));
  return rcov_size_refusal(c);
}

// Every ring and sum is allocated whole at build: refuse sizes whose state
// would not fit before anything is allocated.
Status rcov_size_refusal(const RcovCfg& c) {
  const std::uint64_t k = c.n_features;
  KS_TRY(fixed_state_refusal("rcov", "features", k, "two k x k sums", mul3(k, k, 2)));
  const std::uint64_t L = rcov_lag_capacity(c);
  // For the kernel the names follow the precedence in rcov_lag_capacity, so a refusal points at
  // the option the capacity came from.
  const char* lag_option = c.max_bandwidth ? "max_bandwidth" : c.bandwidth ? "bandwidth" : "block_rows";
  const std::uint64_t lag_value = c.max_bandwidth ? *c.max_bandwidth : c.bandwidth ? *c.bandwidth : c.block_rows.value_or(0);
  KS_TRY(fixed_state_refusal("rcov", lag_option, lag_value,
                             "a k x k lag sum per lag and a ring of that many returns",
                             lag_values(c, L)));
  if (c.kind == RcovKind::kernel)
    KS_TRY(fixed_state_refusal("rcov", "jitter", c.jitter,
                               "two rings of jitter returns of k values", mul3(c.jitter, k, 2)));
  if (c.kind == RcovKind::preavg) {
    const char* opt = c.preavg_rows ? "preavg_rows" : "block_rows";
    const std::uint64_t v = c.preavg_rows ? *c.preavg_rows : c.block_rows.value_or(0);
    KS_TRY(fixed_state_refusal("rcov", opt, v, "a ring of window returns of k values",
                               checked_mul(pre_room(c), k)));
  }
  KS_TRY(fixed_state_refusal("rcov", "noise_stride", c.noise_stride,
                             "three sums of k values per phase", strided_values(k, c.noise_stride)));
  return fixed_state_refusal("rcov", "iv_stride", c.iv_stride, "three sums of k values per phase",
                             strided_values(k, c.iv_stride));
}

// ---- StridedRv ------------------------------------------------------------

StridedRv StridedRv::make(std::uint64_t k, std::uint64_t stride) {
  StridedRv s;
  s.stride = stride;
  s.k = k;
  s.partial.assign(stride * k, 0.0);
  s.rv.assign(stride * k, 0.0);
  s.rq.assign(stride * k, 0.0);
  s.counts.assign(stride, 0);
  return s;
}

// Checks a restored record before push indexes into it: the lists must match stride and k exactly,
// and an empty product counts as a mismatch.
bool StridedRv::shaped(std::uint64_t kk, std::uint64_t s) const {
  const auto sk = checked_mul(s, kk);
  return k == kk && stride == s && sk && partial.size() == *sk && rv.size() == *sk &&
         rq.size() == *sk && counts.size() == s;
}

void StridedRv::push(std::span<const double> x) {
  // Phase i starts at row i, so early rows reach only the phases already begun; the bound also
  // keeps t - i from wrapping below zero.
  const std::uint64_t phases = std::min(stride, sat_inc(t));  // phases i <= t
  for (std::uint64_t i = 0; i < phases; ++i) {
    double* p = partial.data() + i * k;
    for (std::uint64_t j = 0; j < k; ++j) p[j] += x[j];
    // A block of phase i ends once a multiple of stride rows has entered it. With stride 3, phase
    // 1 takes rows 1, 2 and 3 and closes at t = 3, since (3 - 1 + 1) % 3 is 0.
    if ((t - i + 1) % stride != 0) continue;
    double* v = rv.data() + i * k;
    double* q = rq.data() + i * k;
    for (std::uint64_t j = 0; j < k; ++j) {
      // The block sum is squared, not its rows: returns 1 and -1 in one block add 0, while 1 and 1
      // add 4 to rv and 16 to rq. Clearing p[j] starts the next block.
      const double b = p[j];
      const double b2 = b * b;
      v[j] += b2;
      q[j] += b2 * b2;
      p[j] = 0.0;
    }
    counts[i] = sat_inc(counts[i]);
  }
  t = sat_inc(t);
}

namespace {
// Per column, the mean over phases with completed blocks of f(phase, column).
template <class F>
std::vector<double> phase_mean(const StridedRv& s, F f) {
  std::vector<double> out(s.k, std::numeric_limits<double>::quiet_NaN());
  std::uint64_t counting = 0;
  for (std::uint64_t i = 0; i < s.stride; ++i) counting += s.counts[i] > 0;
  if (counting == 0) return out;
  for (std::uint64_t j = 0; j < s.k; ++j) {
    double sum = 0.0;
    for (std::uint64_t i = 0; i < s.stride; ++i)
      if (s.counts[i] > 0) sum += f(i, j);
    out[j] = sum / static_cast<double>(counting);
  }
  return out;
}
}  // namespace

std::vector<double> StridedRv::noise_variance() const {
  return phase_mean(*this, [&](std::uint64_t i, std::uint64_t j) {
    return rv[i * k + j] / (2.0 * static_cast<double>(counts[i]));
  });
}
std::vector<double> StridedRv::mean_rv() const {
  return phase_mean(*this, [&](std::uint64_t i, std::uint64_t j) { return rv[i * k + j]; });
}
std::vector<double> StridedRv::quarticity() const {
  return phase_mean(*this, [&](std::uint64_t i, std::uint64_t j) {
    // A single phase with block returns 1 and 2 has rq = 1 + 16 = 17 and counts = 2, giving 2 / 3
    // * 17, about 11.33.
    return (static_cast<double>(counts[i]) / 3.0) * rq[i * k + j];
  });
}

// ---- ReturnRing -----------------------------------------------------------

ReturnRing ReturnRing::make(std::uint64_t k, std::uint64_t room) {
  ReturnRing r;
  r.k = k;
  r.room = room;
  r.data.assign(room * k, 0.0);
  return r;
}

void ReturnRing::push(const double* x) {
  // A room of 0 belongs to a ring the kind does not use; leaving here avoids the modulo by zero
  // below.
  if (room == 0) return;
  if (len == room) pop_oldest();
  // After the pop len is below room, so the slot is free: with room 3, start 2 and len 2 the copy
  // goes to slot (2 + 2) % 3 = 1.
  std::copy(x, x + k, data.data() + ((start + len) % room) * k);
  ++len;
}

void ReturnRing::pop_oldest() {
  if (len == 0) return;
  start = (start + 1) % room;
  --len;
}

std::vector<std::vector<double>> ReturnRing::returns() const {
  std::vector<std::vector<double>> out;
  out.reserve(len);
  for (std::uint64_t i = 0; i < len; ++i) out.emplace_back(at(i), at(i) + k);
  return out;
}

// ---- Rcov -----------------------------------------------------------------

namespace {
// Rings of the room the configuration asks for, or of the saved length when
// a saved ring is longer (a restore takes over what it finds).
struct Rooms {
  std::uint64_t head, tail, fin, pre;
};
// Only the rings of the configured kind get room. fin keeps one slot even at lag capacity 0,
// though ring_push then stores nothing in it.
Rooms rooms(const RcovCfg& cfg) {
  if (cfg.kind != RcovKind::kernel) return {0, 0, 0, pre_room(cfg)};
  return {cfg.jitter, std::max<std::uint64_t>(cfg.jitter, 1),
          std::max<std::uint64_t>(rcov_lag_capacity(cfg), 1), 0};
}
}  // namespace

Result<Rcov> Rcov::build(RcovCfg cfg) {
  KS_TRY(rcov_check(cfg));
  const std::uint64_t k = cfg.n_features;
  const std::uint64_t L = rcov_lag_capacity(cfg);
  const Rooms r = rooms(cfg);
  Rcov m;
  m.raw.assign(k * k, 0.0);
  m.pre_sum.assign(k * k, 0.0);
  m.gamma.assign((L + 1) * k * k, 0.0);
  m.head = ReturnRing::make(k, r.head);
  m.tail = ReturnRing::make(k, r.tail);
  m.fin = ReturnRing::make(k, r.fin);
  m.pre_ring = ReturnRing::make(k, r.pre);
  m.dense = StridedRv::make(k, cfg.noise_stride);
  m.sparse = StridedRv::make(k, cfg.iv_stride);
  m.scratch_.assign(k, 0.0);
  m.cfg = std::move(cfg);
  return m;
}

// Adds the one-sided product of e with the return emitted h steps earlier; readout supplies the
// transpose. Lags stop at what fin holds, so the first return of a segment reaches lag 0 alone.
// The target is a parameter so that readout can extend a copy of gamma.
void Rcov::add_lags(std::vector<double>& g, const double* e) const {
  const std::uint64_t k = cfg.n_features;
  const std::uint64_t L = rcov_lag_capacity(cfg);
  const std::uint64_t top = std::min(L, fin.len);
  for (std::uint64_t h = 0; h <= top; ++h) {
    const double* p = h == 0 ? e : fin.newest(h);
    double* block = g.data() + h * k * k;
    for (std::uint64_t i = 0; i < k; ++i)
      for (std::uint64_t j = 0; j < k; ++j) block[i * k + j] += e[i] * p[j];
  }
}

void Rcov::ring_push(const double* e) {
  // The products come before the push: afterwards newest(1) would be e itself, and lag 1 would
  // pair the return with itself.
  add_lags(gamma, e);
  if (rcov_lag_capacity(cfg) > 0) fin.push(e);
  emitted = sat_inc(emitted);
}

// Mirrors the rising weights of the head with falling ones: jitter 2 gives 1 and 1/2, jitter 3
// gives 1, 2/3 and 1/3. Both callers check first that tail is full.
void Rcov::jittered_last(double* out) const {
  const std::uint64_t k = cfg.n_features;
  const std::uint64_t m = cfg.jitter;
  const std::uint64_t r = std::min(m, tail.len);
  std::fill(out, out + k, 0.0);
  for (std::uint64_t c = 0; c < r; ++c) {
    const double wt = static_cast<double>(r - c) / static_cast<double>(m);
    const double* q = tail.at(tail.len - r + c);
    for (std::uint64_t j = 0; j < k; ++j) out[j] += wt * q[j];
  }
}

double Rcov::learn(std::span<const double> x, std::span<const std::optional<double>> /*y*/,
                   double /*dt*/, double w, std::vector<double>& values) {
  values.clear();
  const double before = w_sum;
  if (!(w > 0)) return before;
  const std::uint64_t k = cfg.n_features;
  if (x.size() < k) invariant_breach("rcov: fewer return values than columns");
  // raw is kept for every kind: the plain readout returns it, and pre-averaging without psd scales
  // its bias correction by it.
  for (std::uint64_t i = 0; i < k; ++i)
    for (std::uint64_t j = 0; j < k; ++j) raw[i * k + j] += x[i] * x[j];
  dense.push(x);
  sparse.push(x);
  n = sat_inc(n);
  if (cfg.kind == RcovKind::kernel) {
    const std::uint64_t m = cfg.jitter;
    if (head.len < m) {
      head.push(x.data());
      if (head.len == m) {
        // The segment's first m returns as one: weights 1/m, 2/m, ..., 1.
        std::fill(scratch_.begin(), scratch_.end(), 0.0);
        for (std::uint64_t p = 1; p <= m; ++p) {
          const double wt = static_cast<double>(p) / static_cast<double>(m);
          const double* h = head.at(p - 1);
          for (std::uint64_t j = 0; j < k; ++j) scratch_[j] += wt * h[j];
        }
        ring_push(scratch_.data());
      }
    } else {
      // tail holds back the newest m rows because they may turn out to be the segment's last. With
      // jitter 2 and rows x1 to x6 the emitted returns are x1/2 + x2, x3, x4 and, at the break, x5
      // + x6/2.
      if (tail.len >= m) {
        std::copy(tail.at(0), tail.at(0) + k, scratch_.begin());
        tail.pop_oldest();
        ring_push(scratch_.data());
      }
      tail.push(x.data());
    }
  } else if (cfg.kind == RcovKind::preavg) {
    const auto K = rcov_preavg_window(cfg);
    if (K && *K >= 2) {
      pre_ring.push(x.data());
      if (pre_ring.len >= *K) {
        const std::uint64_t base = pre_ring.len - *K;  // the window's y_0
        const double Kd = static_cast<double>(*K);
        std::fill(scratch_.begin(), scratch_.end(), 0.0);
        // The window's oldest row has weight 0 and is skipped: K = 4 weights the other three by
        // 1/4, 1/2 and 1/4.
        for (std::uint64_t i = 1; i < *K; ++i) {
          const double u = static_cast<double>(i) / Kd;
          const double g = std::min(u, 1.0 - u);
          const double* y = pre_ring.at(base + i);
          for (std::uint64_t j = 0; j < k; ++j) scratch_[j] += g * y[j];
        }
        for (std::uint64_t i = 0; i < k; ++i)
          for (std::uint64_t j = 0; j < k; ++j) pre_sum[i * k + j] += scratch_[i] * scratch_[j];
        pre_count = sat_inc(pre_count);
        // Dropping one row lets the very next row complete a window, so successive windows overlap
        // in all but one row.
        pre_ring.pop_oldest();
      }
    }
  }
  w_sum += 1.0;
  return before;
}

double Rcov::score(std::span<const double> /*x*/, double /*dt*/, std::vector<double>& values) const {
  values.clear();
  return w_sum;
}

// A tail that is not full emits nothing, and its rows stay out of gamma although raw and n include
// them. The sums and counters carry on into the next segment; only the rings start afresh.
void Rcov::clock_break() {
  if (cfg.kind == RcovKind::kernel && tail.len == cfg.jitter) {
    jittered_last(scratch_.data());
    ring_push(scratch_.data());
  }
  head.clear();
  tail.clear();
  fin.clear();
  pre_ring.clear();
}

// Rings are written oldest first without their start slot or room, so two models whose rings have
// wrapped differently still compare equal.
RcovState Rcov::to_state() const {
  RcovState s;
  s.cfg = cfg;
  s.n = n;
  s.w_sum = w_sum;
  s.raw = raw;
  s.head = head.returns();
  s.tail = tail.returns();
  s.fin = fin.returns();
  s.gamma = gamma;
  s.emitted = emitted;
  s.pre_ring = pre_ring.returns();
  s.pre_sum = pre_sum;
  s.pre_count = pre_count;
  s.dense = dense;
  s.sparse = sparse;
  return s;
}

Result<Rcov> Rcov::from_state(std::uint32_t schema_version, RcovState saved) {
  KS_TRY(check_state_schema(schema_version));
  const Error wrong = StateError::invalid("rcov: the state has the wrong shape");
  const RcovCfg& c = saved.cfg;
  const std::uint64_t k = c.n_features;
  // clock_break and readout test for a tail of exactly jitter returns, so a longer saved tail is
  // cut to its newest ones here.
  if (saved.tail.size() > c.jitter)
    saved.tail.erase(saved.tail.begin(),
                     saved.tail.end() - static_cast<std::ptrdiff_t>(c.jitter));
  auto returns_ok = [&](const std::vector<std::vector<double>>& ring) {
    return std::all_of(ring.begin(), ring.end(), [&](const auto& r) { return r.size() == k; });
  };
  const auto kk = checked_mul(k, k);
  const auto g = inc(rcov_lag_capacity(c));
  const auto gk = g && kk ? checked_mul(*g, *kk) : std::nullopt;
  if (!returns_ok(saved.head) || !returns_ok(saved.tail) || !returns_ok(saved.fin) ||
      !returns_ok(saved.pre_ring) || !kk || saved.raw.size() != *kk ||
      saved.pre_sum.size() != *kk || !gk || saved.gamma.size() != *gk ||
      !saved.dense.shaped(k, c.noise_stride) || !saved.sparse.shaped(k, c.iv_stride))
    return wrong;
  // The rings are rebuilt at their configured room; a configuration whose
  // rings could never have been built is no saved model of ours.
  if (!rcov_size_refusal(c).ok()) return wrong;
  // The rest of the build's checks: a jitter of 0, say, would leave the tail ring never full.
  if (Status st = rcov_check(c); !st.ok()) return StateError::invalid(st.error().message);
  const Rooms r = rooms(c);
  auto ring = [&](const std::vector<std::vector<double>>& list, std::uint64_t room) {
    // The room grows to the saved length when that is longer, so no push here evicts a return.
    ReturnRing out = ReturnRing::make(k, std::max<std::uint64_t>(room, list.size()));
    for (const auto& x : list) out.push(x.data());
    return out;
  };
  Rcov m;
  m.n = saved.n;
  m.w_sum = saved.w_sum;
  m.raw = std::move(saved.raw);
  m.head = ring(saved.head, r.head);
  m.tail = ring(saved.tail, r.tail);
  m.fin = ring(saved.fin, r.fin);
  m.gamma = std::move(saved.gamma);
  m.emitted = saved.emitted;
  m.pre_ring = ring(saved.pre_ring, r.pre);
  m.pre_sum = std::move(saved.pre_sum);
  m.pre_count = saved.pre_count;
  m.dense = std::move(saved.dense);
  m.sparse = std::move(saved.sparse);
  // scratch_ is not in the record, yet learn and clock_break write k values through it.
  m.scratch_.assign(k, 0.0);
  m.cfg = std::move(saved.cfg);
  return m;
}

}  // namespace kestrune::core
