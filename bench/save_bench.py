"""Saving a bank: save_bytes (the state file's MessagePack bytes) and save (the
same bytes written to a file whole, forced to the device and renamed).

Run against the release build users get (bench/build_release.sh):
    PYTHONPATH=build-release/pkg .venv/bin/python bench/save_bench.py [--rows N] [--repeat N]
        [--groups N] [--features K] [--dir DIR]

Cases: (a) ew_ridge over 1,000 groups with 16 features; (b) five kinds (ew_ridge, rls,
kalman, huber, lasso) in one bank over the same 1,000 groups. Each bank first learns --rows
generated rows (200,000: 200 per group), then each figure is the median of --repeat calls
(7): the state's size, bytes per group, save_bytes's time and MB/s (10^6 bytes per second),
save's time and MB/s into --dir (default: a temporary directory; the figure includes
the fsync, so it depends on the file system), and save_json_string's time and MB/s,
compact and pretty (its size is the text's; the figure includes the read-back check).
"""
import argparse
import json
import os
import statistics
import tempfile
import time

import numpy as np
import polars as pl

HALFLIFE = 500


def features(k):
    return [f"x{i}" for i in range(k)]


def ridge_only(k):
    return [{"name": "ridge", "model": {"type": "ew_ridge", "ridge": 0.1}, "targets": ["y"],
             "features": features(k), "halflife": HALFLIFE, "group": "g"}]


def five_kinds(k):
    base = {"targets": ["y"], "features": features(k), "halflife": HALFLIFE, "group": "g"}
    return [
        {"name": "ridge", "model": {"type": "ew_ridge", "ridge": 0.1}, **base},
        {"name": "rls", "model": {"type": "rls", "ridge": 0.1}, **base},
        {"name": "kalman", "model": {"type": "kalman", "coef_halflife": 1000}, **base},
        {"name": "huber", "model": {"type": "huber"}, **base},
        {"name": "lasso", "model": {"type": "lasso", "lasso_path": [0.1, 0.01]}, **base},
    ]


def make_frame(rows, groups, k, seed=1):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(rows, k))
    beta = rng.normal(size=k)
    cols = {f: x[:, i] for i, f in enumerate(features(k))}
    # Summed row by row, not by the BLAS, whose split over threads (and so the
    # last bits of y) follows the cores the process may use.
    cols["y"] = (x * beta).sum(axis=1) + 0.1 * rng.normal(size=rows)
    cols["g"] = np.arange(rows) % groups
    return pl.DataFrame(cols)


def median_time(fn, repeat):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def run_case(kr, label, specs, df, groups, repeat, directory):
    bank = kr.ModelBank(json.dumps(specs))
    for start in range(0, len(df), 100_000):
        bank.fit_predict(df.slice(start, 100_000), row_base=start)
    data = bank.save_bytes()
    assert bank.save_bytes() == data
    dt_bytes = median_time(bank.save_bytes, repeat)
    path = os.path.join(directory, f"{label}.state")
    dt_file = median_time(lambda: bank.save(path), repeat)
    assert open(path, "rb").read() == data
    os.unlink(path)
    size = len(data)
    print(f"{label:<28} {size / 1e6:9.2f} MB {size / groups:11,.0f} B/group  "
          f"save_bytes {dt_bytes * 1e3:8.2f} ms {size / dt_bytes / 1e6:8.1f} MB/s  "
          f"save {dt_file * 1e3:8.2f} ms {size / dt_file / 1e6:8.1f} MB/s")
    for pretty in (False, True):
        text = bank.save_json_string(pretty=pretty)
        n = len(text.encode())
        dt = median_time(lambda: bank.save_json_string(pretty=pretty), repeat)
        name = "pretty" if pretty else "compact"
        print(f"{'':<28} {n / 1e6:9.2f} MB JSON {name:<8} "
              f"save_json_string {dt * 1e3:8.2f} ms {n / dt / 1e6:8.1f} MB/s")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--rows", type=int, default=200_000)
    ap.add_argument("--groups", type=int, default=1_000)
    ap.add_argument("--features", type=int, default=16)
    ap.add_argument("--repeat", type=int, default=7)
    ap.add_argument("--dir", default=None)
    args = ap.parse_args()

    import kestrune._kestrune as kr

    print(f"kestrune {kr.native_version()}, polars {pl.__version__}, "
          f"load average {os.getloadavg()[0]:.2f}, {args.rows:,} rows, {args.groups:,} groups, "
          f"{args.features} features, median of {args.repeat}")
    df = make_frame(args.rows, args.groups, args.features)
    with tempfile.TemporaryDirectory(dir=args.dir) as directory:
        run_case(kr, "(a) ew_ridge", ridge_only(args.features), df, args.groups, args.repeat,
                 directory)
        run_case(kr, "(b) five kinds", five_kinds(args.features), df, args.groups, args.repeat,
                 directory)


if __name__ == "__main__":
    main()
