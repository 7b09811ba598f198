"""Saving, loading and exporting big banks: MB/s, µs per stream and peak memory.

Run against the release build users get (bench/build_release.sh):
    PYTHONPATH=build-release/pkg .venv/bin/python bench/persist_bench.py
        [--streams 1000,10000,100000] [--repeat N] [--rows-per-group N] [--dir DIR]
        [--case mix|ridge]

Cases: `mix` is one bank of seven kinds (ew_ridge, rls, ew_cov, kalman, sgd, hmm, marginal;
8 features, one stream per kind and group), with as many groups as give the number of
streams; `ridge` is ew_ridge alone with 8 features, one stream per group. Each bank first
learns --rows-per-group generated rows per group (20), then each call is timed as the median
of --repeat calls (3):
  save_bytes, load_bytes (ModelBank.load_bytes of those bytes), save (to a file in --dir,
  with its fsync) and load through the file (read the file, then load_bytes), pickle's
  round trip of the bank (dumps then loads), save_json_string (compact; its figure includes
  the read-back check, MB/s of JSON text).
MB/s counts 10^6 bytes of the saved state per second (of JSON text for the export).
Peak is the resident memory a call adds above what was resident before it (Linux: the
high-water mark reset through /proc/self/clear_refs), beside the bank's own (what loading it
added, the bytes freed) and the output's size: a save's target is at most 1.1x the output,
a load's at most 1.1x the bank.
The peer line is Python's `pickle` of the same content as a Python tree (the JSON export
read by `json.loads`), dumps and loads, timed against the state's size.
"""
import argparse
import ctypes
import gc
import json
import os
import pickle
import statistics
import tempfile
import time

import numpy as np
import polars as pl

K = 8
HALFLIFE = 500
CHUNK = 200_000


def features():
    return [f"x{i}" for i in range(K)]


def mix_specs():
    base = {"features": features(), "halflife": HALFLIFE, "group": "g"}
    reg = {**base, "targets": ["y"]}
    return [
        {"name": "ridge", "model": {"type": "ew_ridge", "ridge": 0.1}, **reg},
        {"name": "rls", "model": {"type": "rls", "ridge": 0.1}, **reg},
        {"name": "cov", "model": {"type": "ew_cov"}, **base},
        {"name": "kalman", "model": {"type": "kalman", "coef_halflife": 1000}, **reg},
        {"name": "sgd", "model": {"type": "sgd"}, **reg},
        {"name": "hmm", "model": {"type": "hmm", "k": 2, "precision_prior": 1, "warm_rows": 10},
         **{**base, "features": features()[:2]}},
        {"name": "marginal", "model": {"type": "marginal", "lags": [1]}, **reg},
    ]


def ridge_specs():
    return [{"name": "ridge", "model": {"type": "ew_ridge", "ridge": 0.1}, "targets": ["y"],
             "features": features(), "halflife": HALFLIFE, "group": "g"}]


def make_frame(rows, groups, seed=1):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(rows, K))
    beta = rng.normal(size=K)
    cols = {f: x[:, i] for i, f in enumerate(features())}
    # Summed row by row, not by the BLAS, whose split over threads (and so the
    # last bits of y) follows the cores the process may use.
    cols["y"] = (x * beta).sum(axis=1) + 0.1 * rng.normal(size=rows)
    cols["g"] = np.arange(rows) % groups
    return pl.DataFrame(cols)


_libc = ctypes.CDLL("libc.so.6")


def settle():
    gc.collect()
    _libc.malloc_trim(0)


def status_kb(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(field)


def rss():
    return status_kb("VmRSS") * 1024


def peak_of(fn):
    """What fn adds to the resident memory at its highest, and its result."""
    settle()
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    before = rss()
    out = fn()
    return status_kb("VmHWM") * 1024 - before, out


def median_time(fn, repeat):
    times = []
    for _ in range(repeat):
        settle()
        start = time.perf_counter()
        out = fn()
        times.append(time.perf_counter() - start)
        del out
    return statistics.median(times)


def line(label, size, seconds, streams, peak=None, against=None, against_name=""):
    text = (f"  {label:<22} {seconds * 1e3:10.1f} ms {size / seconds / 1e6:9.1f} MB/s "
            f"{seconds / streams * 1e6:8.2f} µs/stream")
    if peak is not None:
        text += f"   peak +{peak / 1e6:9.1f} MB"
        if against:
            text += f" ({peak / against:5.2f}x {against_name})"
    print(text)


def run_case(kr, label, specs, streams, rows_per_group, repeat, directory):
    groups = max(1, streams // len(specs))
    rows = groups * rows_per_group
    bank = kr.ModelBank(json.dumps(specs))
    start = 0
    while start < rows:
        n = min(CHUNK, rows - start)
        df = make_frame(n, groups, seed=start + 1)
        df = df.with_columns(g=(pl.int_range(start, start + n, eager=True) % groups))
        bank.fit_predict(df, row_base=start)
        start += n
    del df
    data = bank.save_bytes()
    del bank
    settle()
    path = os.path.join(directory, "bank.state")
    n_streams = groups * len(specs)
    size = len(data)

    # The bank's own memory: what loading it adds once the bytes are freed.
    settle()
    before = rss()
    bank = kr.ModelBank.load_bytes(data)
    settle()
    own = rss() - before
    print(f"{label}: {n_streams:,} streams ({groups:,} groups x {len(specs)} specs), "
          f"state {size / 1e6:.1f} MB, bank resident {own / 1e6:.1f} MB")

    peak, out = peak_of(bank.save_bytes)
    assert out == data
    del out
    line("save_bytes", size, median_time(bank.save_bytes, repeat), n_streams, peak, size, "output")

    peak, out = peak_of(lambda: kr.ModelBank.load_bytes(data))
    del out
    line("load_bytes", size, median_time(lambda: kr.ModelBank.load_bytes(data), repeat),
         n_streams, peak, own, "bank")

    peak, _ = peak_of(lambda: bank.save(path))
    line("save (file)", size, median_time(lambda: bank.save(path), repeat), n_streams, peak,
         size, "output")

    def load_file():
        with open(path, "rb") as f:
            return kr.ModelBank.load_bytes(f.read())

    peak, out = peak_of(load_file)
    del out
    line("load (file)", size, median_time(load_file, repeat), n_streams, peak, own + size,
         "bank+input")
    os.unlink(path)

    peak, out = peak_of(lambda: pickle.loads(pickle.dumps(bank)))
    del out
    line("pickle round trip", size,
         median_time(lambda: pickle.loads(pickle.dumps(bank)), repeat), n_streams, peak)

    peak, text = peak_of(lambda: bank.save_json_string(pretty=False))
    n_text = len(text.encode())
    tree = json.loads(text)
    del text
    line("save_json_string", n_text,
         median_time(lambda: bank.save_json_string(pretty=False), repeat), n_streams, peak,
         n_text, "text")

    # The peer: pickle of the same content as a Python tree, against the state's size.
    dumped = pickle.dumps(tree, protocol=pickle.HIGHEST_PROTOCOL)
    dt_dump = median_time(lambda: pickle.dumps(tree, protocol=pickle.HIGHEST_PROTOCOL), repeat)
    dt_load = median_time(lambda: pickle.loads(dumped), repeat)
    line("peer: pickle.dumps", size, dt_dump, n_streams)
    line("peer: pickle.loads", size, dt_load, n_streams)
    print(f"  (the peer's pickle is {len(dumped) / 1e6:.1f} MB)")
    del tree, dumped, bank, data
    settle()


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--streams", default="1000,10000,100000")
    ap.add_argument("--rows-per-group", type=int, default=20)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--case", action="append", choices=["mix", "ridge"])
    ap.add_argument("--dir", default=None)
    args = ap.parse_args()
    cases = args.case or ["mix", "ridge"]

    import kestrune._kestrune as kr

    print(f"kestrune {kr.native_version()}, polars {pl.__version__}, "
          f"load average {os.getloadavg()[0]:.2f}, {args.rows_per_group} rows per group, "
          f"median of {args.repeat}")
    with tempfile.TemporaryDirectory(dir=args.dir) as directory:
        for streams in (int(s) for s in args.streams.split(",")):
            if "mix" in cases:
                run_case(kr, "mix of seven kinds", mix_specs(), streams, args.rows_per_group,
                         args.repeat, directory)
            if "ridge" in cases:
                run_case(kr, "ew_ridge, 8 features", ridge_specs(), streams,
                         args.rows_per_group, args.repeat, directory)


if __name__ == "__main__":
    main()
