"""Reference outputs for the change-point detector's C++ tests.

A direct run-length recursion in numpy: every run hypothesis keeps the rows
it has learned (with their learning weights) and its statistics are taken
from them in one batch; the predictive densities come from scipy.stats.t
and scipy.stats.multivariate_t with the conjugate posterior's parameters.
p_change is the posterior probability that the run length after the row is
0 or 1. Prints C++ initialisers:

    python tools/bocpd_refs.py > tests/cpp/core/refs/bocpd_refs.inc

Needs numpy and scipy (a separate venv, e.g. .venv-ref).
"""
import math

import numpy as np
from scipy import stats
from scipy.special import logsumexp


def posterior(case, rows):
    d = case["d"]
    mu0 = np.array(case.get("prior_mean", [0.0] * d))
    psi0 = np.array(case.get("prior_scale", np.eye(d).ravel())).reshape(d, d)
    k0 = case.get("kappa", 1.0)
    nu0 = case.get("nu", d + 2.0)
    if rows:
        X = np.array([r[0] for r in rows])
        t = np.array([r[1] for r in rows])
    else:
        X = np.zeros((0, d))
        t = np.zeros(0)
    n = t.sum()
    xbar = (t[:, None] * X).sum(0) / n if n > 0 else np.zeros(d)
    dev = X - xbar
    m2 = (t[:, None, None] * dev[:, :, None] * dev[:, None, :]).sum(0)
    kn, nun = k0 + n, nu0 + n
    mean = (k0 * mu0 + n * xbar) / kn
    psin = psi0 + m2 + (k0 * n / kn) * np.outer(xbar - mu0, xbar - mu0)
    return mean, psin, kn, nun


def density(case, rows, x):
    """(A, N): the row's log density under the run and its log normaliser."""
    d = case["d"]
    mean, psin, kn, nun = posterior(case, rows)
    if case["emission"] == "gaussian":
        df = nun - d + 1
        shape = psin * (kn + 1) / (kn * df)
        dist = stats.multivariate_t(loc=mean, shape=shape, df=df)
        return dist.logpdf(x), dist.logpdf(mean)
    a = n = 0.0
    for f in range(d):
        s = math.sqrt(psin[f, f] * (kn + 1) / (nun * kn))
        a += stats.t.logpdf(x[f], df=nun, loc=mean[f], scale=s)
        n += stats.t.logpdf(mean[f], df=nun, loc=mean[f], scale=s)
    return a, n


def run(case, X, W):
    d = case["d"]
    runs = [{"len": 0.0, "rows": []}]
    lj = np.array([0.0])
    n_eff = 0.0
    outs = []
    for x, w in zip(X, W):
        q = 1.0 / case["hazard"]
        dens = [density(case, r["rows"], x) for r in runs]
        A = np.array([a for a, _ in dens])
        N = np.array([n for _, n in dens])
        B = np.ones(len(runs))
        if case["emission"] == "robust":
            B = np.minimum(np.exp(case["beta"] * (A - N)), 1.0)
        p = np.exp(lj - logsumexp(lj))
        mode = int(np.argmax(p))  # first of equal maxima
        lens = np.array([r["len"] for r in runs])
        means = np.array([posterior(case, r["rows"])[0] for r in runs])
        u = B * A + lj
        G = np.concatenate([[logsumexp(u + math.log(q))], u + math.log(1 - q)])
        Z = logsumexp(G)
        out = [math.exp(logsumexp(G[:2]) - Z), lens[mode], float(p @ lens)]
        out += list(p @ means)
        out.append(float(logsumexp(np.log(p) + A)))
        outs.append(out if case["min_periods"] <= n_eff else [math.nan] * (d + 4))
        if w <= 0:
            continue
        n_eff += w
        for r, b in zip(runs, B):
            r["len"] += 1
            if b * w > 0:
                r["rows"].append((np.array(x), b * w))
        runs = [{"len": 0.0, "rows": []}] + runs
        lj = G
        prune = case.get("prune", 1e-6)
        if prune > 0:
            keep = prune <= np.exp(lj - logsumexp(lj))
            if keep.any():
                keep[0] = True
                runs = [r for r, k in zip(runs, keep) if k]
                lj = lj[keep]
        cap = case.get("max_run", 10000)
        if len(runs) > cap:
            tail = logsumexp(lj[cap - 1:])
            runs, lj = runs[:cap], lj[:cap].copy()
            lj[cap - 1] = tail
    return outs, lj


def cpp(v):
    v = float(v)
    if math.isnan(v):
        return "kNaN"
    return repr(v)


def emit(name, case, X, W):
    outs, lj = run(case, X, W)
    print(f"// {name}: {case}")
    print(f"const std::vector<std::vector<double>> k{name}X = {{")
    for x in X:
        print("    {" + ", ".join(cpp(v) for v in x) + "},")
    print("};")
    print(f"const std::vector<double> k{name}W = {{" + ", ".join(cpp(w) for w in W) + "};")
    print(f"const std::vector<std::vector<double>> k{name}Out = {{")
    for o in outs:
        print("    {" + ", ".join(cpp(v) for v in o) + "},")
    print("};")
    print(f"const std::vector<double> k{name}LogJoint = {{" + ", ".join(cpp(v) for v in lj) + "};")
    print()


def main():
    rng = np.random.default_rng(20261214)
    # Two segments with a shift in level (and in spread for the second).
    n1, n2 = 14, 12
    X2 = np.round(np.concatenate([rng.normal([0.5, -0.2], [0.6, 0.8], (n1, 2)),
                                  rng.normal([3.0, 1.5], [1.0, 0.5], (n2, 2))]), 3)
    W = np.round(rng.choice([1.0, 0.5, 2.0, 0.0], n1 + n2, p=[0.6, 0.15, 0.15, 0.1]), 3)
    W[0] = 1.0
    print("// Generated by tools/bocpd_refs.py.")
    emit("Diag", {"d": 2, "emission": "diag", "hazard": 20.0, "prune": 0.0,
                  "min_periods": 0.0}, X2, W)
    emit("Gauss", {"d": 2, "emission": "gaussian", "hazard": 15.0, "prune": 0.0,
                   "prior_mean": [0.2, -0.1], "prior_scale": [1.5, 0.3, 0.3, 0.8],
                   "kappa": 0.5, "nu": 4.5, "min_periods": 0.0}, X2, W)
    emit("Robust", {"d": 2, "emission": "robust", "hazard": 30.0, "beta": 0.5,
                    "prune": 0.0, "min_periods": 0.0}, X2, W)
    emit("Pruned", {"d": 2, "emission": "diag", "hazard": 10.0, "prune": 1e-3,
                    "max_run": 6, "min_periods": 2.0}, X2, W)
    emit("Capped", {"d": 2, "emission": "diag", "hazard": 40.0, "prune": 0.0,
                    "max_run": 3, "min_periods": 0.0}, X2, W)


if __name__ == "__main__":
    main()
