"""Bank throughput through fit_predict on generated chunks.

Run (after scripts/setup.sh):
    PYTHONPATH=build/pkg .venv/bin/python bench/bank_bench.py [--rows N] [--chunk N]
Prints rows per second and the process's resident memory after each case, so a
memory that grows with the data shows up as a rising figure.
"""
import argparse
import json
import os
import resource
import time

import numpy as np
import polars as pl

from kestrune import _kestrune as kr

FEATURES = [f"x{i}" for i in range(8)]


def ridge_spec(name, group=None):
    spec = {"name": name, "model": {"type": "ew_ridge", "ridge": 0.1}, "targets": ["y"],
            "features": FEATURES, "halflife": 500}
    if group:
        spec["group"] = group
    return spec


def five_kinds():
    base = {"targets": ["y"], "features": FEATURES, "halflife": 500}
    return [
        {"name": "ridge", "model": {"type": "ew_ridge", "ridge": 0.1}, **base},
        {"name": "rls", "model": {"type": "rls", "ridge": 0.1}, **base},
        {"name": "kalman", "model": {"type": "kalman", "coef_halflife": 1000}, **base},
        {"name": "huber", "model": {"type": "huber"}, **base},
        {"name": "lasso", "model": {"type": "lasso", "lasso_path": [0.1, 0.01]}, **base},
    ]


def make_chunk(rng, start, n, groups):
    x = rng.normal(size=(n, len(FEATURES)))
    beta = np.linspace(-1.0, 1.0, len(FEATURES))
    cols = {f: x[:, i] for i, f in enumerate(FEATURES)}
    cols["y"] = x @ beta + 0.1 * rng.normal(size=n)
    if groups > 1:
        cols["g"] = (np.arange(start, start + n) % groups).astype(np.int64)
    return pl.DataFrame(cols)


def rss_mib():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024.0
    return float("nan")


def run_case(label, specs, rows, chunk, groups):
    rng = np.random.default_rng(1)
    chunks = [make_chunk(rng, s, min(chunk, rows - s), groups) for s in range(0, rows, chunk)]
    bank = kr.ModelBank(json.dumps(specs))
    mem = []
    t0 = time.perf_counter()
    for i, df in enumerate(chunks):
        bank.fit_predict(df, row_base=i * chunk)
        mem.append(rss_mib())
    dt = time.perf_counter() - t0
    print(f"{label}: {rows / dt:,.0f} rows/s ({dt:.2f} s); RSS MiB after each chunk: "
          + " ".join(f"{m:.0f}" for m in mem))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=1_000_000)
    ap.add_argument("--chunk", type=int, default=100_000)
    a = ap.parse_args()
    print(f"pool threads: {kr.thread_pool_size()}")
    run_case("(a) ew_ridge, 8 features, one group", [ridge_spec("r")], a.rows, a.chunk, 1)
    run_case("(b) ew_ridge, 8 features, 1000 groups", [ridge_spec("r", "g")], a.rows, a.chunk, 1000)
    run_case("(c) five regression kinds", five_kinds(), a.rows, a.chunk, 1)
    print(f"peak RSS MiB: {resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024:.0f}")


if __name__ == "__main__":
    main()
