"""Reference numbers for the correlation-change detector tests.

Writes tests/cpp/core/refs/corrchange.inc: inputs and values computed
independently with numpy (np.corrcoef; Newey-West long-run variances with
Bartlett weights, from each row's influence on the correlation), scipy's
Kolmogorov distribution (kstwobign) for the monitor's critical value, and a
plain-Python SplitMix64 + Fisher-Yates port of the block permutation draw
whose window statistics are summed in the detector's order, so the
permutation critical values match bit for bit.
Run with a Python that has numpy and scipy:  python tools/corrchange_refs.py
"""
import math
import pathlib

import numpy as np
from scipy.stats import kstwobign

OUT = pathlib.Path(__file__).resolve().parent.parent / "tests" / "cpp" / "core" / "refs"
MASK = (1 << 64) - 1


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
    return "{" + ", ".join(num(v) for v in a) + "}"


# ---- numpy references ---------------------------------------------------------

def pairs(n):
    return [(i, j) for i in range(n) for j in range(i + 1, n)]


def corr(x, i, j):
    if len(x) < 2:
        return math.nan
    return np.corrcoef(x[:, i], x[:, j])[0, 1]


def newey_west(psi, b):
    """Bartlett-weighted long-run variance of a centred series."""
    L = len(psi)
    v = psi @ psi / L
    for k in range(1, min(b, L)):
        v += 2.0 * (1.0 - k / b) * (psi[k:] @ psi[:-k]) / L
    return v


def pair_lr_sd(x, i, j, b):
    a = x[:, i] - x[:, i].mean()
    c = x[:, j] - x[:, j].mean()
    a = a / np.sqrt(np.mean(a * a))
    c = c / np.sqrt(np.mean(c * c))
    rho = np.mean(a * c)
    psi = a * c - (a * a + c * c) * rho / 2.0
    v = newey_west(psi, b)
    return math.sqrt(v) if v > 0 else math.nan


def series_lr_sd(y, b):
    v = newey_west(y - y.mean(), b)
    return math.sqrt(v) if v > 0 else math.nan


def auto_bw(L):
    return max(1, int(math.floor(math.log(L))))


def monitor_stat(span, b):
    L = len(span)
    best, best_k = math.nan, 0
    for i, j in pairs(span.shape[1]):
        s = pair_lr_sd(span, i, j, b)
        rl = corr(span, i, j)
        d = [abs(corr(span[:k], i, j) - rl) * (k / math.sqrt(L)) / s for k in range(2, L + 1)]
        k = int(np.argmax(d))
        if math.isnan(best) or d[k] > best:
            best, best_k = d[k], k + 2
    return best, L - best_k


# ---- exact port of the permutation draw ------------------------------------------

def splitmix(state):
    state = (state + 0x9E3779B97F4A7C15) & MASK
    z = state
    z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & MASK
    z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & MASK
    return state, z ^ (z >> 31)


def rows_corr_exact(r, k, i, j):
    if k < 2:
        return math.nan
    si = sj = 0.0
    for t in range(k):
        si += r[t][i]
        sj += r[t][j]
    mi, mj = si / k, sj / k
    sxy = sxx = syy = 0.0
    for t in range(k):
        a, c = r[t][i] - mi, r[t][j] - mj
        sxy += a * c
        sxx += a * a
        syy += c * c
    q = sxx * syy
    return sxy / math.sqrt(q) if q > 0 else math.nan


def window_stat_exact(r, n, linf):
    out = 0.0
    for i, j in pairs(len(r[0])):
        r1 = rows_corr_exact(r[:n], n, i, j)
        r2 = rows_corr_exact(r[n:], n, i, j)
        if not (math.isfinite(r1) and math.isfinite(r2)):
            return math.nan
        d = abs(r1 - r2)
        out = max(out, d) if linf else out + d
    return out


def perm_crit_exact(window, n, block, n_perm, alpha, linf, state):
    total = 2 * n
    B = -(-total // block)
    order = list(range(B))
    kept = []
    for _ in range(n_perm):
        for m in range(B, 1, -1):
            state, z = splitmix(state)
            j = z % m
            order[m - 1], order[j] = order[j], order[m - 1]
        perm = [window[r] for k in order for r in range(k * block, min((k + 1) * block, total))]
        s = window_stat_exact(perm, n, linf)
        if math.isfinite(s):
            kept.append(s)
    if not kept:
        return None, state
    kept.sort()
    q = math.ceil(len(kept) * (1.0 - alpha))
    return kept[min(q, len(kept)) - 1], state


def window_run(x, n, block, n_perm, every, alpha, linf, seed):
    """The crit slot of every row and the generator word after the run."""
    ring, perm, since, state, crit = [], None, 0, seed, []
    for row in x:
        full = len(ring) + 1 >= 2 * n
        crit.append((perm if perm is not None else math.nan) if full else math.nan)
        ring = (ring + [list(row)])[-2 * n:]
        if len(ring) == 2 * n:
            if perm is None or since >= every:
                perm, state = perm_crit_exact(ring, n, block, n_perm, alpha, linf, state)
                since = 0
            else:
                since += 1
    return crit, state


def main():
    rng = np.random.default_rng(15)
    out = []

    # Kernels over one table of 12 rows of 3 columns.
    k = rng.normal(size=(12, 3))
    k[:, 1] += 0.6 * k[:, 0]
    out.append(f"const std::vector<std::vector<double>> kCcKernelX = {rows(k)};")
    out.append(f"const std::vector<double> kCcCorr5 = {flat([corr(k[:5], i, j) for i, j in pairs(3)])};")
    out.append(f"const std::vector<double> kCcCorr12 = {flat([corr(k, i, j) for i, j in pairs(3)])};")
    out.append(f"const std::vector<double> kCcPairLrSd = {flat([pair_lr_sd(k, i, j, b) for b in (1, 2, 5) for i, j in pairs(3)])};")
    out.append(f"const std::vector<double> kCcSeriesLrSd = {flat([series_lr_sd(k[:, 0], b) for b in (1, 2, 5)])};")

    # Monitor: 4 columns, spans of 16, a correlation break mid second span.
    x = rng.normal(size=(32, 4))
    x[24:, 2] = 0.9 * x[24:, 0] + 0.2 * x[24:, 2]
    out.append(f"const std::vector<std::vector<double>> kCcMonX = {rows(x)};")
    stats = [monitor_stat(x[s:s + 16], auto_bw(16)) for s in (0, 16)]
    out.append(f"const std::vector<double> kCcMonStat = {flat([s for s, _ in stats])};")
    out.append(f"const std::vector<double> kCcMonSince = {flat([c for _, c in stats])};")
    out.append(f"constexpr double kCcMonCrit = {num(kstwobign.ppf(1.0 - 0.05 / 6))};")

    # Window: 3 columns, span 5, blocks of 2, a break at row 20.
    w = rng.normal(size=(30, 3))
    w[20:, 1] = -0.8 * w[20:, 0] + 0.3 * w[20:, 1]
    crit, state = window_run(w.tolist(), 5, 2, 25, 3, 0.1, False, 42)
    out.append(f"const std::vector<std::vector<double>> kCcWinX = {rows(w)};")
    out.append(f"const std::vector<double> kCcWinCrit = {flat(crit)};")
    out.append(f"constexpr std::uint64_t kCcWinRng = {state}u;")

    # Sequential: 3 columns, history 10, up to 6 monitored rows, gamma 0.25.
    q = rng.normal(size=(16, 3))
    hist, mon = q[:10], q[10:]
    b = auto_bw(10)
    level = [corr(hist, i, j) for i, j in pairs(3)]
    scale = [pair_lr_sd(hist, i, j, b) for i, j in pairs(3)]
    seq = [math.nan]
    for m in range(2, 7):
        t = m / 10
        g = (1 + t) * (t / (1 + t)) ** 0.25
        a = m / math.sqrt(10)
        vals = [abs((corr(mon[:m], i, j) - level[p]) * a) / scale[p] / g for p, (i, j) in enumerate(pairs(3))]
        seq.append(max(vals))
    out.append(f"const std::vector<std::vector<double>> kCcSeqX = {rows(q)};")
    out.append(f"const std::vector<double> kCcSeqStat = {flat(seq)};  // rows 11 to 16 (none on the first monitored row)")

    OUT.mkdir(parents=True, exist_ok=True)
    (OUT / "corrchange.inc").write_text("// Generated by tools/corrchange_refs.py; do not edit.\n" + "\n".join(out) + "\n")


if __name__ == "__main__":
    main()
