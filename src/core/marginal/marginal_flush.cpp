// The sharded flush of a marginal model: the per-row kernel over a range of
// features, and the jobs that run it on private copies of their slices.
#include <algorithm>

#include "core/kernels/basics.h"
#include "core/marginal/marginal.h"

namespace kestrune::core::marginal {

namespace {

// Adds v to the mean m while lo keeps what rounding drops, so the full value is m + lo. With m =
// 1e16, lo = 0 and v = 1, m cannot move and lo becomes 1; a second v = 1 then adds 2 at once and
// leaves lo at 0. The order of the operations is the method: algebraically lo is zero, so a build
// that reassociates sums would lose it.
void compensated_add(double& m, double& lo, double v) {
  const double s = v + lo;
  const double n = m + s;
  lo = s - (n - m);
  m = n;
}

}  // namespace

// The order of the steps matters: lag terms and pair sums need the feature means as they stood
// before row b, so the means move last. Target moments are not touched here; the row's effect on
// them reaches this kernel as r, a and delta in the steps. Calls on disjoint feature ranges write
// disjoint columns.
void Marginal::apply_row(std::size_t b, const Cells& C, std::size_t f0, std::size_t f1) {
  HeldRows& H = held.v;
  const std::size_t p = static_cast<std::size_t>(cfg.n_features);
  const std::size_t t = static_cast<std::size_t>(cfg.n_targets);
  const bool shared = cfg.shared();
  const std::size_t w = C.w;
  // With C.f0 = 4 and w = 3, feature 5 of target 2 sits at 2 * 3 + 5 - 4 = 7. In the model's own
  // cells o is 0 and w is p.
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
      // Without a partner row there is no product to add, but the sums still decay by the keep
      // factor of the row.
      if (ref.kind == LagRef::Kind::none) {
        if (shared) {
          if (fs.present)
            for (std::size_t i = f0; i < f1; ++i) cxx[i - o] = fs.r * cxx[i - o];
        } else {
          for (std::size_t j = 0; j < t; ++j) {
            // A target absent from the row is skipped whole: its sums neither decay nor gain.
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
      // The partner's x is read from the live ring or from the held buffer. Ring references count
      // from the oldest entry, so the ring must stay unchanged until every held row has been
      // applied; flush_held pushes to it only afterwards.
      const double* xp = ref.kind == LagRef::Kind::ring ? g.ring_x[g.ring_slot(ref.index)].data()
                                                         : H.x.data() + ref.index * p;
      if (shared) {
        if (fs.present) {
          const double gain = fs.r * fs.a;
          for (std::size_t i = f0; i < f1; ++i) {
            const std::size_t k = i - o;
            // Both deviations use the current mean before this row, the partner's included, not
            // the mean of the partner's own time. The mean and its compensation are subtracted one
            // after the other, since adding them first would round the compensation away.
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
        // The partner's y deviation was fixed when the row was held, so it is looked up by row,
        // target and lag and not computed here.
        const bool has = H.dev_has[(b * t + j) * L + u] != 0;
        const double dv = H.dev[(b * t + j) * L + u];
        for (std::size_t i = f0; i < f1; ++i) {
          const std::size_t k = j * w + i - o;
          // Cross sums have one row per target in both layouts, but the shared layout has a single
          // row of means, so its index leaves out j.
          const std::size_t fi = shared ? i - o : k;
          const double dn = x[i] - mxp[fi] - mlo[fi];
          const double dp = xp[i] - mxp[fi] - mlo[fi];
          // cyx pairs this row's y with the partner's x, so it needs no partner y. cxy pairs this
          // row's x with the partner's y, and only decays when the partner lacked target j.
          cyx[k] = r * cyx[k] + gain * st.delta * dp;
          cxy[k] = has ? r * cxy[k] + gain * dn * dv : r * cxy[k];
        }
      }
    }
  }

  // 2. Bins.
  if (H.bin_flag[b] && bins && bins->hist) {
    // The spans cover the whole row, while f0 and f1 limit the features to fold in. The slots
    // point either at the model's arrays or at a job's copy, and bstride and bfirst say how the
    // latter is laid out.
    bins->hist->add_range(std::span(x, p), std::span(H.y.data() + b * t, t), std::span(H.y_has.data() + b * t, t),
                          H.bin_e[b], f0, f1,
                          MarginalBins::Slots{C.bw, C.bmean, C.bm2, C.blo, C.bstride, C.bfirst});
  }

  // 3. Feature moments and pair sums.
  if (shared) {
    // The deviations are the same for every target here, so they are computed once, before the
    // mean moves. They are stored by absolute feature index, which keeps jobs on disjoint ranges
    // apart in the one buffer.
    double* d = H.scratch.data();
    for (std::size_t i = f0; i < f1; ++i) d[i] = x[i] - mxp[i - o] - mlo[i - o];
    for (std::size_t j = 0; j < t; ++j) {
      const TargetStep& st = steps[j];
      if (!st.present) continue;
      double* sj = C.sxy + j * w;
      for (std::size_t i = f0; i < f1; ++i) sj[i - o] = st.r * sj[i - o] + st.r * st.a * st.delta * d[i];
    }
    // The shared moments follow their own presence flag and gain, so they can move on a row that
    // some target missed.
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
      // With r = a = 0.5, a mean of 1, sxx = 0 and x = 3, dd is 2: sxx becomes 0.5 * 0.5 * 4 = 1
      // and the mean becomes 2, the variance and mean of 1 and 3. The mean must move after both
      // sums have used dd.
      C.sxx[k] = r * C.sxx[k] + r * a * dd * dd;
      C.sxy[k] = r * C.sxy[k] + r * a * st.delta * dd;
      if (a > 0.0) compensated_add(mxp[k], mlo[k], a * dd);
      // A run starts when none is open or when x differs from the run's value, and is stamped with
      // the target's row count. Values 5, 5, 7 on rows 1 to 3 leave the starts at 1, 1, 3. NaN
      // equals nothing, so it would start a new run each time.
      if (note && !(C.runs_start[k] != kNoRun && x[i] == C.runs_x[k])) {
        C.runs_x[k] = x[i];
        C.runs_start[k] = st.rows;
      }
    }
  }
}

// Rows go in the order they were held, because each one reads the means the earlier ones left.
// Features do not read each other's moments, so one range can run through all rows before another
// begins.
void Marginal::flush_shard(const Cells& c, std::size_t f0, std::size_t f1) {
  for (std::size_t b = 0; b < held.v.count; ++b) apply_row(b, c, f0, f1);
}

// Offset 0 and stride p make the kernel write straight into the model. The pointers hold only
// while none of these vectors is resized, so the sizes must be settled before the call.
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
    // One table holds the cxx pointers, then cxy, then cyx. With 3 lags of which 2 are cross lags,
    // cxy starts at entry 3 and cyx at entry 5 of 7. It lives in the held rows because Cells only
    // points at it.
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

// Lays a job's columns end to end in slab.v, each list shortened from stride p to stride w, and
// points the slab's cells at them. slab_out copies the same lists back after the kernel has run.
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
    // A feature's slots run from off[i] to off[i + 1], so off is read up to index p for the last
    // job. With 3, 4 and 2 bins, off is 0, 3, 7, 9, and features [1, 3) take 6 slots from slot 3.
    bfirst = static_cast<std::size_t>(bins->hist->off[f0]);
    bstride = static_cast<std::size_t>(bins->hist->off[f1]) - bfirst;
  }
  // This sum must match the copies made below, or the cursor would run past the end. With w = 4, t
  // = 2, per-target moments, one lag with cross terms and no runs or bins it is 24 + 8 + 8 + 16 =
  // 56.
  const std::size_t need = 3 * fr * w + t * w + (runs ? t * w : 0) + L * lag_rows * w + 2 * C * t * w + 4 * t * bstride;
  // Storage only grows, and it grows before any pointer into it is taken, since a resize could
  // move it. What an earlier flush left is overwritten by the copies.
  if (slab.v.size() < need) slab.v.resize(need);
  if (runs && slab.u.size() < t * w) slab.u.resize(t * w);
  slab.lists.resize(L + 2 * C);
  Cells& c = slab.cells;
  // Clears the pointers of an earlier use; slab_out takes a null runs_x or bw to mean that there
  // is nothing to copy back.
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
    // Bins have a stride of their own: S slots per target in the model and bstride in the slab, so
    // copy_rows with its feature columns does not fit.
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

// Writes back only the columns [f0, f1) and their bin slots, so jobs on disjoint ranges can copy
// back at the same time.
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

// Sizes the storage, applies the held rows in one pass or in shards, then brings the lag ring up
// to date and resets the buffer. Jobs must be finished before the ring changes, and the ring must
// be filled before the reset, because it takes its rows from the held buffer.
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
  // Zero shards count as one, and there are never more shards than features, so each job gets at
  // least one feature.
  const std::uint64_t S = shards == 0 ? 1 : std::min<std::uint64_t>(shards, std::max<std::size_t>(p, 1));
  if (S <= 1 || run == nullptr || !*run) {
    flush_shard(model_cells(), 0, p);
  } else {
    // The slabs are added before the jobs start, since each job keeps a reference into this
    // vector. Existing slabs stay, so their storage is used again.
    if (H.slabs.size() < S) H.slabs.resize(static_cast<std::size_t>(S));
    // One pointer of capture: the job fits in the function's own storage.
    struct Plan {
      // The plan lives on this stack frame and the jobs refer to it, so the runner may not return
      // while one is still running.
      Marginal* m;
      std::uint64_t shards;
      std::uint64_t features;
    } plan{this, S, p};
    (*run)(static_cast<std::size_t>(S), [&plan](std::size_t s) {
      // The end of one job is computed just as the start of the next, so the ranges neither
      // overlap nor leave a gap. Ten features in 3 shards give [0, 3), [3, 6) and [6, 10).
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
    // Entries from before a clock break go first, so that only rows named by the pending ring
    // follow them.
    if (H.ring_cleared) g.clear_ring();
    // The pending list is circular: with a head of 2, a capacity of 3 and 3 entries, slots 2, 0
    // and 1 are visited. Entries of kind ring are already in the lag ring and are passed over.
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

}  // namespace kestrune::core::marginal
