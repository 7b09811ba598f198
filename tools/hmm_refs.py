"""Reference numbers for the hidden Markov model and equicorrelation tests.

Writes tests/cpp/core/refs/hmm_refs.inc: the inputs as C++ initialiser lists
and values computed independently:
- fixed states: hmmlearn's GaussianHMM forward pass (no learning), filtered
  probabilities and per-row log predictive densities;
- learning states: a direct numpy normalised forward filter with decayed
  state moments and expected transition counts;
- equicorrelation: scipy's multivariate normal log density over the full
  block-equicorrelation matrix.
Run with a Python that has numpy, scipy and hmmlearn:
    python tools/hmm_refs.py
"""
import math
import pathlib

import numpy as np
from hmmlearn import hmm as hl
from hmmlearn import _hmmc
from scipy.special import logsumexp
from scipy.stats import multivariate_normal

OUT = pathlib.Path(__file__).resolve().parent.parent / "tests" / "cpp" / "core" / "refs"
LN2PI = 1.8378770664093453


def num(v):
    v = float(v)
    if math.isnan(v):
        return "kNaN"
    if math.isinf(v):
        return "kInf" if v > 0 else "-kInf"
    return repr(v)


def rows(a):
    return "{" + ", ".join("{" + ", ".join(num(v) for v in r) + "}" for r in a) + "}"


def flat(a):
    return "{" + ", ".join(num(v) for v in np.ravel(a)) + "}"


# ---- the shared fixture --------------------------------------------------------

K, N = 2, 2
MEANS = np.array([[0.0, 0.0], [3.0, 3.0]])
COVS = np.array([[[1.0, 0.3], [0.3, 1.0]], [[0.5, -0.1], [-0.1, 0.8]]])
TRANS = np.array([[0.9, 0.1], [0.2, 0.8]])
PRIOR = 1e-3  # precision_prior: the ridge on every state covariance


def fixture_rows():
    rng = np.random.default_rng(5)
    state, out = 0, []
    for _ in range(40):
        if rng.uniform() > TRANS[state, state]:
            state = 1 - state
        out.append(rng.multivariate_normal(MEANS[state], COVS[state]))
    return np.array(out)


# ---- fixed states: hmmlearn's forward pass ------------------------------------

def fixed(x):
    m = hl.GaussianHMM(n_components=K, covariance_type="full", init_params="", params="")
    m.startprob_ = np.full(K, 1.0 / K) @ TRANS
    m.transmat_ = TRANS
    m.means_ = MEANS
    m.covars_ = COVS + PRIOR * np.eye(N)
    frame = m._compute_log_likelihood(x)
    _, fwd = _hmmc.forward_log(m.startprob_, m.transmat_, frame)
    lse = logsumexp(fwd, axis=1)
    gamma = np.exp(fwd - lse[:, None])
    logl = np.diff(np.concatenate([[0.0], lse]))
    pred = np.vstack([m.startprob_, gamma[:-1] @ TRANS])
    return gamma, pred, logl


# ---- learning states: numpy forward filter ------------------------------------

class State:
    def __init__(self, m, c):
        self.w, self.m, self.c, self.ps = 1.0, m.copy(), c.copy(), 1.0

    def push(self, x, a, b):
        wn = a * self.w + b
        if b < 0 or not wn > 0:
            return
        d = x - self.m
        t, r = b / wn, a * self.w / wn
        self.c = r * self.c + r * t * np.outer(d, d)
        self.m = self.m + t * d
        self.ps = 1.0 if r <= 0 else self.ps * r
        self.w = wn

    def cov(self):
        return self.c + PRIOR * self.ps * np.eye(N)


def learning(x, weights, lam, diagonal):
    states = [State(MEANS[j], COVS[j]) for j in range(K)]
    p = np.full(K, 1.0 / K)
    a = np.zeros((K, K))
    n_eff = 0.0
    out = []
    for xi, w in zip(x, weights):
        r = a + 1.0 * K * TRANS  # transition_prior = 1
        t = r / r.sum(axis=1, keepdims=True)
        pi = p @ t
        if diagonal:
            ell = np.array([-0.5 * N * LN2PI - 0.5 * np.sum(np.log(np.diag(s.c) + PRIOR * s.ps))
                            - 0.5 * np.sum((xi - s.m) ** 2 / (np.diag(s.c) + PRIOR * s.ps))
                            for s in states])
        else:
            ell = np.array([multivariate_normal(s.m, s.cov()).logpdf(xi) for s in states])
        h = np.log(pi) + ell
        logl = logsumexp(h)
        gamma = np.exp(h - logl)
        out.append(np.concatenate([p, pi, [float(np.argmax(pi))], [logl], gamma, [n_eff]]))
        n_eff = lam * n_eff + w
        xi_ij = p[:, None] * t * np.exp(ell - ell.max())[None, :]
        a = lam * a + xi_ij * w / xi_ij.sum()
        for j, s in enumerate(states):
            s.push(xi, lam, gamma[j] * w)
        p = gamma
    return np.array(out)


# ---- equicorrelation: scipy over the full block matrix ------------------------

def deco():
    rng = np.random.default_rng(9)
    blocks = [[0, 1, 2], [3, 4]]
    rho = {(0, 0): 0.4, (1, 1): -0.2, (0, 1): 0.1}
    n = 5
    r = np.eye(n)
    bof = {c: b for b, cols in enumerate(blocks) for c in cols}
    for i in range(n):
        for j in range(n):
            if i != j:
                a, b = sorted((bof[i], bof[j]))
                r[i, j] = rho[(a, b)]
    z = rng.normal(size=(6, n))
    logl = [multivariate_normal(np.zeros(n), r).logpdf(v) for v in z]
    return (f"const std::vector<std::vector<std::uint64_t>> kDecoBlocks = {{{{0, 1, 2}}, {{3, 4}}}};\n"
            f"const std::vector<double> kDecoRho = {flat([rho[(0, 0)], rho[(1, 1)], rho[(0, 1)]])};\n"
            f"const std::vector<std::vector<double>> kDecoZ = {rows(z)};\n"
            f"const std::vector<double> kDecoLogl = {flat(logl)};\n")


def main():
    x = fixture_rows()
    gamma, pred, logl = fixed(x)
    rng = np.random.default_rng(3)
    weights = rng.uniform(0.5, 2.0, size=len(x))
    lam = 0.97
    full = learning(x, weights, lam, diagonal=False)
    diag = learning(x, weights, lam, diagonal=True)
    text = (
        "// Generated by tools/hmm_refs.py; do not edit.\n"
        f"const std::vector<double> kHmmMeans = {flat(MEANS)};\n"
        f"const std::vector<double> kHmmCovs = {flat(COVS)};\n"
        f"const std::vector<double> kHmmTrans = {flat(TRANS)};\n"
        f"constexpr double kHmmPrior = {num(PRIOR)};\n"
        f"const std::vector<std::vector<double>> kHmmX = {rows(x)};\n"
        f"const std::vector<std::vector<double>> kHmmFixedGamma = {rows(gamma)};\n"
        f"const std::vector<std::vector<double>> kHmmFixedPred = {rows(pred)};\n"
        f"const std::vector<double> kHmmFixedLogl = {flat(logl)};\n"
        f"const std::vector<double> kHmmW = {flat(weights)};\n"
        f"constexpr double kHmmLam = {num(lam)};\n"
        "// Per row: p (k), p1 (k), state, logl, then the filtered p (k) and n_eff before.\n"
        f"const std::vector<std::vector<double>> kHmmLearnFull = {rows(full)};\n"
        f"const std::vector<std::vector<double>> kHmmLearnDiag = {rows(diag)};\n"
        + deco())
    OUT.mkdir(parents=True, exist_ok=True)
    (OUT / "hmm_refs.inc").write_text(text)


if __name__ == "__main__":
    main()
