"""Throughput of a wide marginal spec through fit_predict, and what sharding its
flushes gains, end to end on the release build (bench/build_release.sh):

    PYTHONPATH=build-release/pkg .venv/bin/python bench/marginal_bench.py [--rows N]
        [--chunk N] [--repeat N] [--threads 2,4,8]

The spec: 64 features x 4 targets, lags [1, 5], 10 bins (learned after 1,000
warm-up rows), one group, half-life 500 rows. For each pool size (one process
per size, KESTRUNE_MAX_THREADS) it times shards 1 and shards "auto" over
--rows generated rows fed in chunks of --chunk, the median of --repeat passes,
and prints rows/s and the speed-up of "auto" over 1. Both runs give the same
bits (tests/cpp/bank/marginal_stream_test.cpp); the script checks n_eff too.
"""
import argparse
import json
import os
import subprocess
import sys
import time

import numpy as np
import polars as pl

P, T = 64, 4


def spec(shards):
    return {"name": "m", "model": {"type": "marginal", "lags": [1, 5], "bins": 10,
                                   "shards": shards},
            "features": [f"x{i}" for i in range(P)], "targets": [f"y{j}" for j in range(T)],
            "halflife": 500}


def chunks(rows, chunk):
    rng = np.random.default_rng(4)
    out = []
    for start in range(0, rows, chunk):
        n = min(chunk, rows - start)
        x = rng.normal(size=(n, P))
        cols = {f"x{i}": x[:, i] for i in range(P)}
        for j in range(T):
            cols[f"y{j}"] = x[:, j] * 0.5 + rng.normal(size=n)
        out.append(pl.DataFrame(cols))
    return out


def child(args):
    import kestrune._kestrune as kr
    frames = chunks(args.rows, args.chunk)
    result = {"threads": kr.thread_pool_size()}
    digests = {}
    for shards in (1, "auto"):
        times = []
        for _ in range(args.repeat):
            b = kr.ModelBank(json.dumps([spec(shards)]))
            start, last = time.perf_counter(), None
            for i, f in enumerate(frames):
                last = b.fit_predict(f, row_base=i * args.chunk)
            times.append(time.perf_counter() - start)
        digests[str(shards)] = last[0].struct.field("n_eff").to_numpy().tobytes().hex()[:64]
        result[str(shards)] = args.rows / sorted(times)[len(times) // 2]
    result["same_n_eff"] = digests["1"] == digests["auto"]
    print(json.dumps(result))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=1_000_000)
    ap.add_argument("--chunk", type=int, default=100_000)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--threads", default="2,4,8")
    ap.add_argument("--child", action="store_true")
    args = ap.parse_args()
    if args.child:
        child(args)
        return
    print(f"load average {os.getloadavg()[0]:.2f}; {args.rows:,} rows in chunks of {args.chunk:,}; "
          f"{P} features x {T} targets, lags [1, 5], bins 10, one group")
    print(f"{'threads':>7} {'shards 1 rows/s':>16} {'auto rows/s':>12} {'speed-up':>9}")
    for threads in args.threads.split(","):
        env = dict(os.environ, KESTRUNE_MAX_THREADS=threads)
        out = subprocess.run([sys.executable, __file__, "--child", "--rows", str(args.rows),
                              "--chunk", str(args.chunk), "--repeat", str(args.repeat)],
                             env=env, capture_output=True, text=True, check=True).stdout
        r = json.loads(out)
        print(f"{r['threads']:>7} {r['1']:>16,.0f} {r['auto']:>12,.0f} {r['auto'] / r['1']:>8.2f}x"
              + ("" if r["same_n_eff"] else "  (n_eff differs!)"))


if __name__ == "__main__":
    main()
