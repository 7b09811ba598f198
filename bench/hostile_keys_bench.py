"""Group keys chosen to collide against random ones: every model kind learns
one chunk of 100,000 distinct keys (one row each) in a fresh bank, then
scores the same chunk. Prints one markdown table of seconds and the ratio
hostile / random per (kind, key column).

    PYTHONPATH=build-release/pkg .venv/bin/python bench/hostile_keys_bench.py
        [--kind LABEL ...] [--keys N] [--repeat N]

The hostile keys target a table that places a hash by the top bits of
hash * 0x9E3779B97F4A7C15 with no seed: integers k * 0x9E3779B97F4A7C15^-1
mod 2^64 (every product is k, so all would land in the first slot), and
10-letter texts whose 64-bit FNV-1a hashes times that constant share their
top 10 bits (found by trying random texts). The random keys are distinct
draws of the same forms. One pool thread unless KESTRUNE_MAX_THREADS says
otherwise; each figure is the median of --repeat passes (3).
"""
import argparse
import os
import sys
import time

os.environ.setdefault("KESTRUNE_MAX_THREADS", "1")
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np
import polars as pl

from kinds_bench import KINDS, K, X, Y8, CLASSES, spec_of

GOLDEN = 0x9E3779B97F4A7C15
FNV_OFFSET = 0xCBF29CE484222325
FNV_PRIME = 0x100000001B3
TEXT_LEN = 10


def hostile_ints(n):
    inv = pow(GOLDEN, -1, 1 << 64)
    k = np.arange(1, n + 1, dtype=np.uint64)
    return (k * np.uint64(inv)).view(np.int64)


def random_ints(n, rng):
    return np.unique(rng.integers(-(1 << 63), (1 << 63) - 1, size=2 * n, dtype=np.int64))[:n]


def fnv1a(letters):
    h = np.full(letters.shape[0], FNV_OFFSET, dtype=np.uint64)
    for j in range(letters.shape[1]):
        h ^= letters[:, j]
        h *= np.uint64(FNV_PRIME)
    return h


def texts_of(letters):
    return letters.astype(np.uint8).view(f"S{TEXT_LEN}").ravel().astype(str)


def hostile_texts(n, rng, bits=10):
    found = []
    total = 0
    while total < n:
        letters = rng.integers(97, 123, size=(1 << 22, TEXT_LEN), dtype=np.uint64)
        top = (fnv1a(letters) * np.uint64(GOLDEN)) >> np.uint64(64 - bits)
        keep = letters[top == 0]
        found.append(keep)
        total += keep.shape[0]
    return np.unique(texts_of(np.concatenate(found)))[:n]


def random_texts(n, rng):
    return np.unique(texts_of(rng.integers(97, 123, size=(2 * n, TEXT_LEN), dtype=np.uint64)))[:n]


def frame(keys, form, rng):
    n = len(keys)
    x = rng.normal(size=(n, K))
    cols = {"g": keys, **{f: x[:, i] for i, f in enumerate(X)}}
    cols["y"] = x.sum(axis=1) + 0.1 * rng.normal(size=n)
    for t in Y8:
        cols[t] = rng.normal(size=n)
    if form == "class":
        cols["c"] = np.array(CLASSES)[np.digitize(cols["y"], [-0.5, 0.5])]
    return pl.DataFrame(cols)


def grouped_spec(label, model, feats, targets, extra):
    spec = spec_of(label, model, feats, targets, extra)
    spec["group"] = "g"
    return spec


def time_kind(kr, spec, df, repeat):
    import json

    learn, score = [], []
    for _ in range(repeat):
        bank = kr.ModelBank(json.dumps([spec]))
        t0 = time.perf_counter()
        bank.fit_predict(df, row_base=0)
        t1 = time.perf_counter()
        bank.predict(df, row_base=0)
        t2 = time.perf_counter()
        learn.append(t1 - t0)
        score.append(t2 - t1)
    return float(np.median(learn)), float(np.median(score))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--kind", action="append", help="only this label of kinds_bench.py (repeatable)")
    ap.add_argument("--keys", type=int, default=100_000, help="distinct keys in the chunk")
    ap.add_argument("--repeat", type=int, default=3, help="passes per case; the median is shown")
    a = ap.parse_args()
    kinds = [k for k in KINDS if not a.kind or k[0] in a.kind]
    if a.kind and len(kinds) != len(a.kind):
        sys.exit(f"unknown kind among {a.kind}; labels: {[k[0] for k in KINDS]}")
    from kestrune import _kestrune as kr

    rng = np.random.default_rng(7)
    t0 = time.perf_counter()
    keys = {
        "Int64": (hostile_ints(a.keys), random_ints(a.keys, rng)),
        "String": (hostile_texts(a.keys, rng), random_texts(a.keys, rng)),
    }
    print(f"module: {kr.__file__}")
    print(f"pool threads: {kr.thread_pool_size()}; load average: {os.getloadavg()}; "
          f"{a.keys:,} keys per chunk (made in {time.perf_counter() - t0:.1f} s)")
    print()
    print("| kind | key column | learn hostile s | learn random s | ratio | score hostile s | score random s | ratio |")
    print("|---|---|---:|---:|---:|---:|---:|---:|")
    for label, model, feats, targets, _rows, form, extra in kinds:
        spec = grouped_spec(label, model, feats, targets, extra)
        for dtype, (bad, good) in keys.items():
            if "group_close" in spec:
                # Groups that close when a larger key comes: the keys in order.
                bad, good = np.sort(bad), np.sort(good)
            lb, sb = time_kind(kr, spec, frame(bad, form, np.random.default_rng(1)), a.repeat)
            lg, sg = time_kind(kr, spec, frame(good, form, np.random.default_rng(1)), a.repeat)
            print(f"| {label} | {dtype} | {lb:.3f} | {lg:.3f} | {lb / lg:.2f} | {sb:.3f} | {sg:.3f} | {sb / sg:.2f} |",
                  flush=True)


if __name__ == "__main__":
    main()
