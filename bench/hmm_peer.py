"""hmm through the module against hmmlearn's GaussianHMM on the same rows.

Run against the release build (bench/build_release.sh) with a Python that has
hmmlearn (bench/requirements.txt), pinned to cores of their own:
    PYTHONPATH=build-release/pkg taskset -c 2 .venv-bench/bin/python bench/hmm_peer.py [--rows N]
        [--chunk N] [--repeat N]

Rows: k = 3 regimes that persist (stay probability 0.98), 8 features, each
regime its own mean and full covariance; chunks of --chunk rows.

They do not compute the same thing, so each line says what is timed:
  - fixed states (`learn` false, the generator's means, covariances and
    transitions given): ours filters row by row, carrying the state from
    chunk to chunk, and writes per row the filtered and predicted
    probabilities, the likeliest state and the log predictive density.
    hmmlearn scores a whole chunk with the parameters fixed: the emission
    log densities of all rows at once (vectorised over rows in NumPy), then
    its compiled forward recursion. "score" is that alone (one total
    log-likelihood); "filter" adds what it takes to get our per-row outputs
    from it (the normalised forward variables, predictions, per-row
    log-likelihood), as tools/hmm_refs.py does.
  - learning: ours learns every row once, online (the states and counts
    change after each row, halflife 500 rows). hmmlearn has no online
    learning; its closest pass over the same rows is one Baum-Welch
    iteration (`fit` with n_iter=1: forward, backward, posteriors, the
    re-estimated means, covariances and transitions).
Times are the process's CPU time (the machine may be shared: a wall clock
would count the time other work held the core), the median of --repeat passes; "x" is the peer's time over ours
(above 1: we are faster). One thread: KESTRUNE_MAX_THREADS and the BLAS
thread count are set to 1 before the imports.
"""
import argparse
import json
import os
import statistics
import sys
import time

os.environ.setdefault("KESTRUNE_MAX_THREADS", "1")
for v in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(v, "1")

import numpy as np
import polars as pl

K, N = 3, 8
HALFLIFE = 500
STAY = 0.98


def features():
    return [f"x{i}" for i in range(N)]


def parameters():
    rng = np.random.default_rng(31)
    means = np.array([[3.0 * s + 0.2 * i for i in range(N)] for s in range(K)])
    covs = []
    for _ in range(K):
        a = rng.normal(size=(N, N))
        covs.append(a @ a.T / N + 0.5 * np.eye(N))
    trans = np.full((K, K), (1 - STAY) / (K - 1))
    np.fill_diagonal(trans, STAY)
    return means, np.array(covs), trans


def make_rows(rows, means, covs, trans):
    rng = np.random.default_rng(7)
    chol = [np.linalg.cholesky(c) for c in covs]
    states = np.empty(rows, dtype=np.int64)
    s = 0
    u = rng.uniform(size=rows)
    cum = np.cumsum(trans, axis=1)
    for t in range(rows):
        s = int(np.searchsorted(cum[s], u[t]))
        states[t] = min(s, K - 1)
    z = rng.normal(size=(rows, N))
    x = np.empty((rows, N))
    for j in range(K):
        sel = states == j
        x[sel] = means[j] + z[sel] @ chol[j].T
    return x


def timed(fn, repeat):
    times = []
    for _ in range(repeat):
        t0 = time.process_time()
        fn()
        times.append(time.process_time() - t0)
    return statistics.median(times)


def report(title, rows, ours, peers):
    print(title)
    label, t_ours = ours
    print(f"  {label:44s} {rows / t_ours:12,.0f} rows/s {t_ours * 1e9 / rows:7.0f} ns/row")
    for label, t in peers:
        print(f"  {label:44s} {rows / t:12,.0f} rows/s {t * 1e9 / rows:7.0f} ns/row   "
              f"{t / t_ours:6.2f}x our time")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=200_000)
    ap.add_argument("--chunk", type=int, default=100_000)
    ap.add_argument("--repeat", type=int, default=5)
    a = ap.parse_args()

    from hmmlearn import __version__ as hl_version
    from hmmlearn import _hmmc
    from hmmlearn import hmm as hl
    from scipy.special import logsumexp
    from kestrune import _kestrune as kr

    means, covs, trans = parameters()
    x = make_rows(a.rows, means, covs, trans)
    chunks_np = [x[s:s + a.chunk] for s in range(0, a.rows, a.chunk)]
    chunks = [pl.DataFrame({f: c[:, i] for i, f in enumerate(features())}) for c in chunks_np]
    prior = 1e-3
    start = np.full(K, 1.0 / K) @ trans

    print(f"module: {kr.__file__}")
    print(f"python {sys.version.split()[0]}, polars {pl.__version__}, hmmlearn {hl_version}, "
          f"numpy {np.__version__}; bank threads {kr.thread_pool_size()}; load average {os.getloadavg()}")
    print(f"rows {a.rows} in chunks of {a.chunk}, k={K}, {N} features, full covariances, "
          f"median of {a.repeat}")

    def bank_runner(spec):
        def run():
            bank = kr.ModelBank(json.dumps([spec]))
            row = 0
            for df in chunks:
                bank.fit_predict(df, row_base=row)
                row += df.height
        return run

    fixed_spec = {"name": "h", "features": features(), "halflife": HALFLIFE,
                  "model": {"type": "hmm", "k": K, "precision_prior": prior, "learn": False,
                            "transition": trans.ravel().tolist(), "means": means.ravel().tolist(),
                            "covs": covs.ravel().tolist()}}
    learn_spec = {"name": "h", "features": features(), "halflife": HALFLIFE,
                  "model": {"type": "hmm", "k": K, "precision_prior": prior, "warm_rows": 200}}

    m = hl.GaussianHMM(n_components=K, covariance_type="full", init_params="", params="")
    m.startprob_ = start
    m.transmat_ = trans
    m.means_ = means
    m.covars_ = covs + prior * np.eye(N)

    def hl_score():
        for c in chunks_np:
            m.score(c)

    def hl_filter():
        for c in chunks_np:
            frame = m._compute_log_likelihood(c)
            _, fwd = _hmmc.forward_log(m.startprob_, m.transmat_, frame)
            lse = logsumexp(fwd, axis=1)
            gamma = np.exp(fwd - lse[:, None])
            np.diff(np.concatenate([[0.0], lse]))
            pred = np.vstack([m.startprob_, gamma[:-1] @ m.transmat_])
            pred.argmax(axis=1)

    def hl_em():
        for c in chunks_np:
            e = hl.GaussianHMM(n_components=K, covariance_type="full", n_iter=1, tol=0.0,
                               init_params="", params="stmc", min_covar=prior)
            e.startprob_ = start
            e.transmat_ = trans
            e.means_ = means
            e.covars_ = covs + prior * np.eye(N)
            e.fit(c)

    r = a.repeat
    ours_fixed = timed(bank_runner(fixed_spec), r)
    report("fixed states (learn false)", a.rows, ("ours hmm learn=false (fit_predict)", ours_fixed),
           [("hmmlearn score (forward only)", timed(hl_score, r)),
            ("hmmlearn forward + per-row outputs", timed(hl_filter, r))])
    ours_learn = timed(bank_runner(learn_spec), r)
    report("learning", a.rows, ("ours hmm learn=true (fit_predict)", ours_learn),
           [("hmmlearn fit, one Baum-Welch iteration", timed(hl_em, r))])

    # Agreement of the fixed-state filter on the first chunk, fresh bank.
    bank = kr.ModelBank(json.dumps([fixed_spec]))
    out = bank.fit_predict(chunks[0])[0].struct.unnest()
    c = chunks_np[0]
    frame = m._compute_log_likelihood(c)
    _, fwd = _hmmc.forward_log(m.startprob_, m.transmat_, frame)
    lse = logsumexp(fwd, axis=1)
    logl = np.diff(np.concatenate([[0.0], lse]))
    ours = out["logl"].to_numpy().astype(float)
    ok = np.isfinite(ours)
    print(f"agreement: per-row log-likelihood, {ok.sum()} rows, max abs diff "
          f"{np.max(np.abs(ours[ok] - logl[ok])):.3g}")


if __name__ == "__main__":
    main()
