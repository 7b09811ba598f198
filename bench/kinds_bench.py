"""Every model kind alone through the bank: 8 features (8 targets for the
kinds that read targets only), one group, one pool thread, on generated
stationary rows; rows/s and ns per row end to end, beside the model alone
from the C++ benchmark build-release/kinds_bench (the same spec built as the
bank builds it and learning as many rows from fresh through the live-model
dispatch). Prints one markdown table.

    PYTHONPATH=build-release/pkg .venv/bin/python bench/kinds_bench.py [--micro build-release]
        [--kind NAME ...] [--scale F] [--repeat N]

--kind picks rows of the table by label (repeatable); --scale multiplies
every row count (0.1 for a quick look); each figure is the median of
--repeat passes (3). "model" is the C++ figure, "rest" end to end minus it:
reading the columns, stream bookkeeping, output buffers and the Polars
result. The bank's phases (KESTRUNE_TIMING) split the end-to-end figure as
bank_bench.py does.
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
os.environ["KESTRUNE_MAX_THREADS"] = "1"  # read when the pool is built

import numpy as np
import polars as pl

from bank_bench import HALFLIFE, features, time_bank, split_text

K = 8
CHUNK = 100_000
CLASSES = ["c0", "c1", "c2"]
X = features(K)
Y8 = [f"y{i}" for i in range(K)]

# label, model, features, targets, rows, target form ("value" or "class"),
# other spec keys (halflife None: the kind takes none). Row counts keep each
# bank pass near a second or two.
NO_DECAY = {"halflife": None}
KINDS = [
    ("ew_ridge", {"type": "ew_ridge", "ridge": 0.1}, X, ["y"], 1_000_000, "value", {}),
    ("lasso", {"type": "lasso", "lasso_path": [0.1, 0.01]}, X, ["y"], 500_000, "value", {}),
    ("kalman", {"type": "kalman", "coef_halflife": 1000}, X, ["y"], 500_000, "value", {}),
    ("huber", {"type": "huber"}, X, ["y"], 500_000, "value", {}),
    ("quantile", {"type": "quantile", "quantile": 0.3}, X, ["y"], 500_000, "value", {}),
    ("ftrl", {"type": "ftrl", "loss": "squared"}, X, ["y"], 1_000_000, "value", {}),
    ("ew_cov mean+std", {"type": "ew_cov", "stats": ["mean", "std"]}, X, [], 1_000_000, "value", {}),
    ("sgd", {"type": "sgd"}, X, ["y"], 1_000_000, "value", {}),
    ("pa", {"type": "pa"}, X, ["y"], 1_000_000, "value", {}),
    ("holt (8 targets)", {"type": "holt"}, [], Y8, 1_000_000, "value", {}),
    ("rls", {"type": "rls", "ridge": 0.1}, X, ["y"], 1_000_000, "value", {}),
    ("kmeans k=4", {"type": "kmeans", "k": 4}, X, [], 500_000, "value", {}),
    ("micro", {"type": "micro", "eps": 1.0}, X, [], 500_000, "value", {}),
    ("ew_class 3 classes", {"type": "ew_class", "classes": CLASSES, "precision_prior": 1.0}, X, ["c"], 500_000, "class", {}),
    ("seqtest (8 targets)", {"type": "seqtest"}, [], Y8, 1_000_000, "value", NO_DECAY),
    ("marginal", {"type": "marginal"}, X, ["y"], 200_000, "value", {}),
    ("deco", {"type": "deco"}, X, [], 200_000, "value", {}),
    # rcov emits a block when its group closes: a group per 1,000 rows.
    ("rcov (group per 1k rows)", {"type": "rcov", "block_rows": 1_000}, X, [], 100_000, "value",
     {**NO_DECAY, "group": "blk", "group_close": "monotone"}),
    ("hmm k=3", {"type": "hmm", "k": 3, "precision_prior": 0.001, "warm_rows": 200}, X, [], 200_000,
     "value", {}),
    ("corrchange", {"type": "corrchange", "span_rows": 64}, X, [], 200_000, "value", NO_DECAY),
    ("corrchange window", {"type": "corrchange", "kind": "window", "span_rows": 64}, X, [], 20_000, "value", NO_DECAY),
    # Stationary rows: the run-length posterior keeps thousands of runs.
    ("bocpd", {"type": "bocpd"}, X, [], 50_000, "value", NO_DECAY),
    ("bocpd 1 column", {"type": "bocpd"}, X[:1], [], 10_000, "value", NO_DECAY),
]


def spec_of(label, model, feats, targets, extra):
    spec = {"name": "m", "model": model, "features": feats, "halflife": HALFLIFE, **extra}
    if spec["halflife"] is None:
        del spec["halflife"]
    if targets:
        spec["targets"] = targets
    return spec


def frames(rows, form):
    """The rows kinds_bench.cpp generates, in distribution: features N(0, 1),
    each target a linear mix of them plus noise, or its tertile's class."""
    rng = np.random.default_rng(1)
    beta = np.linspace(-1.0, 1.0, K)
    out = []
    for s in range(0, rows, CHUNK):
        n = min(CHUNK, rows - s)
        x = rng.normal(size=(n, K))
        cols = {f: x[:, i] for i, f in enumerate(X)}
        # Summed row by row, not by the BLAS, whose split over threads (and so the
        # last bits of y) follows the cores the process may use.
        cols["y"] = (x * beta).sum(axis=1) + 0.1 * rng.normal(size=n)
        for t in Y8:
            cols[t] = rng.normal(size=n)
        cols["blk"] = np.arange(s, s + n) // 1_000
        if form == "class":
            cols["c"] = np.array(CLASSES)[np.digitize(cols["y"], [-0.5, 0.5])]
        out.append(pl.DataFrame(cols))
    return out


def micro_ns(build_dir, kinds, repeat):
    """ns per row of the model alone, by label: the median of `repeat`."""
    exe = os.path.join(build_dir, "kinds_bench")
    with tempfile.NamedTemporaryFile("w", suffix=".tsv", delete=False) as f:
        for label, model, feats, targets, rows, form, extra in kinds:
            spec = spec_of(label, model, feats, targets, extra)
            f.write(f"{label}\t{rows}\t{form}\t{json.dumps(spec)}\n")
        path = f.name
    try:
        out = subprocess.run([exe, path, "--benchmark_format=json", f"--benchmark_repetitions={repeat}"],
                             capture_output=True, text=True)
    finally:
        os.unlink(path)
    if out.returncode != 0:
        sys.exit(f"{exe} failed:\n{out.stderr}")
    res = {}
    for b in json.loads(out.stdout)["benchmarks"]:
        if repeat > 1 and b.get("aggregate_name") != "median":
            continue
        res[b["run_name"].split("/")[0]] = b["ns_per_row"]
    return res


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--micro", metavar="BUILD_DIR", help="also time the model alone (DIR/kinds_bench)")
    ap.add_argument("--kind", action="append", help="only this label (repeatable)")
    ap.add_argument("--scale", type=float, default=1.0, help="multiplies every row count")
    ap.add_argument("--repeat", type=int, default=3, help="passes per kind; the median is shown")
    a = ap.parse_args()
    kinds = [(label, m, f, t, max(1, int(rows * a.scale)), form, e)
             for label, m, f, t, rows, form, e in KINDS if not a.kind or label in a.kind]
    if a.kind and len(kinds) != len(a.kind):
        sys.exit(f"unknown kind among {a.kind}; labels: {[k[0] for k in KINDS]}")
    from kestrune import _kestrune as kr

    print(f"module: {kr.__file__}")
    print(f"pool threads: {kr.thread_pool_size()}; load average: {os.getloadavg()}")
    micro = micro_ns(a.micro, kinds, a.repeat) if a.micro else {}
    print()
    print("| kind | rows | rows/s | ns/row | model ns/row | rest ns/row | model share | bank phases ns/row |")
    print("|---|---:|---:|---:|---:|---:|---:|---|")
    for label, model, feats, targets, rows, form, extra in kinds:
        chunks = frames(rows, form)
        dt, ms, _ = time_bank(kr, [spec_of(label, model, feats, targets, extra)], chunks, CHUNK, a.repeat)
        per_row = dt * 1e9 / rows
        m = micro.get(label)
        cells = [f"{m:,.0f}", f"{per_row - m:,.0f}", f"{m / per_row:.0%}"] if m is not None else ["", "", ""]
        print(f"| {label} | {rows:,} | {rows / dt:,.0f} | {per_row:,.0f} | " + " | ".join(cells)
              + f" | {split_text(rows, dt, ms)} |", flush=True)


if __name__ == "__main__":
    main()
