"""One stream over a pool of processes (examples/process_pool.py) against one
bank on the same cores.

Run against the release build users get (bench/build_release.sh):
    PYTHONPATH=build-release/pkg .venv/bin/python bench/process_pool_bench.py
    PYTHONPATH=build-release/pkg .venv/bin/python bench/process_pool_bench.py --n 2,4,8 \
        --chunk-rows 1000,12000,60000 --repeat 5 [--no-pin] [--specs example|five]
        [--example FILE ...] [--profile]

Generated rows (--rows, 600,000) of --symbols groups (1,200), each row's group
drawn uniformly, on an increasing clock t, y = x / 2 + noise, fed in chunks of
each --chunk-rows size to the example's two specs (ew_ridge and ew_cov, grouped
by symbol), or with --specs five to five regression kinds (ew_ridge, rls,
kalman, huber, lasso: more work per row for the same input). For each N of --n, two setups, each in a process of its own:
- "bank": one bank with KESTRUNE_MAX_THREADS=N;
- "pool": the example's BankPool with N partitions (its workers under
  "forkserver", each sized to its share of the cores: one thread when pinned).
Each process is pinned to N cores (the first N the benchmark may use) unless
--no-pin, so both setups have the same cores: the pool's driver shares them
with its workers. A pass feeds every chunk to a new bank or a new pool and
keeps the outputs (a Polars frame per chunk, as a user gets them); the pool's
start-up (its processes and their imports) and its close are not in it.
Figures: rows/s of the median pass, the slowest pass, and for the pool its
start-up and the CPU seconds its driver (all its threads, Polars' included:
mapping keys, splitting, sending, receiving and joining) and its workers spent
per pass. Every pass's
outputs are held to one digest (each field's validity and exact value bits),
and a pool's to the bank's of the same chunking: a mismatch stops the run.

--example FILE times another copy of the recipe (its module name must be
process_pool); given more than once, each case times every copy in turn, a
row each: an A/B of a change to the recipe under the same load. --profile runs
one pool pass of each case under cProfile in the driver and prints its top
functions.
"""
import argparse
import hashlib
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np
import polars as pl

HERE = os.path.dirname(os.path.abspath(__file__))
EXAMPLE = os.path.join(HERE, os.pardir, "examples", "process_pool.py")


def five_kinds():
    """More work per row than the example's specs, on the same columns."""
    base = {"features": ["x"], "targets": ["y"], "halflife": 50, "clock": "t", "max_dclock": 100,
            "group": "sym"}
    return [{"name": "ridge", "model": {"type": "ew_ridge"}, **base},
            {"name": "rls", "model": {"type": "rls", "ridge": 0.1}, **base},
            {"name": "kalman", "model": {"type": "kalman", "coef_halflife": 1000}, **base},
            {"name": "huber", "model": {"type": "huber"}, **base},
            {"name": "lasso", "model": {"type": "lasso", "lasso_path": [0.1, 0.01]}, **base}]


def make_frame(rows, symbols, seed=0):
    rng = np.random.default_rng(seed)
    names = pl.Series("sym", [f"S{i:04d}" for i in range(symbols)])
    x = rng.standard_normal(rows)
    return pl.DataFrame({"sym": names.gather(rng.integers(0, symbols, rows)),
                         "t": np.arange(rows, dtype=np.float64), "x": x,
                         "y": 0.5 * x + rng.standard_normal(rows)})


def digest(frame):
    """Every field's validity and exact value bits, in row order."""
    h = hashlib.sha256()
    for col in frame.get_columns():
        for name, f in col.struct.unnest().to_dict().items():
            if isinstance(f.dtype, pl.List):
                h.update(f.list.len().fill_null(-1).to_numpy().tobytes())
                f = f.explode(empty_as_null=False, keep_nulls=False)
            h.update(f"{col.name}.{name}".encode())
            h.update(f.is_null().to_numpy().tobytes())
            if f.dtype == pl.Float64:
                h.update(f.fill_null(0.0).to_numpy().view(np.uint64).tobytes())
            else:
                h.update(f.to_physical().fill_null(0).cast(pl.Int64).to_numpy().tobytes())
    return h.hexdigest()


def cpu_seconds(pid):
    """User + system CPU time of a process so far (Linux)."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def one_setup(a):
    """Runs in a process of its own: --setup bank|pool, N, one chunk size."""
    n = a.n[0]
    if a.pin:
        os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:n])
    if a.setup == "bank":
        os.environ["KESTRUNE_MAX_THREADS"] = str(n)
    sys.path.insert(0, os.path.dirname(os.path.abspath(a.example)))
    import process_pool as example
    from kestrune import _kestrune as kr

    df = pl.read_ipc(a.data)
    rows = a.chunk_rows[0]
    chunks = [df.slice(s, rows) for s in range(0, df.height, rows)]
    specs = example.SPECS if a.specs == "example" else five_kinds()
    passes, digests, extra = [], set(), []
    for i in range(a.repeat):
        if a.setup == "bank":
            bank = kr.ModelBank(json.dumps(specs))
            t0 = time.perf_counter()
            outs = [pl.DataFrame(bank.fit_predict(c)) for c in chunks]
            passes.append(time.perf_counter() - t0)
            extra.append({"threads": kr.thread_pool_size()})
        else:
            t0 = time.perf_counter()
            with example.BankPool(specs, n, "sym") as pool:
                t1 = time.perf_counter()
                pids = [w.pid for w in pool.workers]
                cpu0 = [cpu_seconds(p) for p in pids]
                d0 = time.process_time()
                if a.profile and i == 0:
                    import cProfile
                    import pstats
                    prof = cProfile.Profile()
                    outs = prof.runcall(lambda: [pool.feed(c) for c in chunks])
                else:
                    outs = [pool.feed(c) for c in chunks]
                t2 = time.perf_counter()
                driver = time.process_time() - d0
                workers = [cpu_seconds(p) - c for p, c in zip(pids, cpu0)]
                pool.close()
            if a.profile and i == 0:
                print(f"--- driver profile, N={n}, chunks of {rows:,} (cumulative) ---", file=sys.stderr)
                pstats.Stats(prof, stream=sys.stderr).sort_stats("cumulative").print_stats(18)
                print("--- (own time) ---", file=sys.stderr)
                pstats.Stats(prof, stream=sys.stderr).sort_stats("tottime").print_stats(12)
                continue  # a profiled pass is not timed
            passes.append(t2 - t1)
            extra.append({"threads": pool.threads[0], "start": t1 - t0,
                          "driver_cpu": driver, "workers_cpu": sum(workers)})
        digests.add(digest(pl.concat(outs)))
    print(json.dumps({"passes": passes, "digests": sorted(digests), "extra": extra,
                      "load": os.getloadavg()}))


def run_setup(a, setup, n, rows, data, example):
    cmd = [sys.executable, os.path.abspath(__file__), "--setup", setup, "--n", str(n),
           "--chunk-rows", str(rows), "--data", data, "--repeat", str(a.repeat),
           "--example", example, "--specs", a.specs]
    if not a.pin:
        cmd.append("--no-pin")
    if a.profile and setup == "pool":
        cmd.append("--profile")
    out = subprocess.run(cmd, check=True, stdout=subprocess.PIPE, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ints = lambda s: [int(v) for v in s.split(",")]  # noqa: E731
    ap.add_argument("--n", type=ints, default=[2, 4])
    ap.add_argument("--chunk-rows", type=ints, default=[1000, 12000, 60000])
    ap.add_argument("--rows", type=int, default=600_000)
    ap.add_argument("--symbols", type=int, default=1200)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--no-pin", dest="pin", action="store_false")
    ap.add_argument("--specs", choices=["example", "five"], default="example")
    ap.add_argument("--example", action="append")
    ap.add_argument("--profile", action="store_true")
    ap.add_argument("--setup", choices=["bank", "pool"], help=argparse.SUPPRESS)
    ap.add_argument("--data", help=argparse.SUPPRESS)
    a = ap.parse_args()
    if a.setup:
        a.example = a.example[0]
        one_setup(a)
        return
    examples = a.example or [os.path.normpath(EXAMPLE)]
    cores = len(os.sched_getaffinity(0))
    if a.pin and max(a.n) > cores:
        sys.exit(f"--n {max(a.n)} is more than the {cores} cores this process may use")
    if a.profile:
        a.repeat += 1  # the profiled pass is not timed
    import kestrune
    print(f"module: {os.path.dirname(kestrune.__file__)}")
    for i, ex in enumerate(examples):
        print(f"recipe {i + 1}: {ex}")
    print(f"{os.cpu_count()} cores ({cores} usable), {'pinned to the first N' if a.pin else 'not pinned'}; "
          f"Polars {pl.__version__}; load average at start: {os.getloadavg()}")
    print(f"{a.rows:,} rows, {a.symbols:,} symbols, specs: {a.specs}; median of {a.repeat - a.profile} passes")
    print()
    print("| N | chunk rows | recipe | one bank, N threads | pool of N workers | pool / bank | bank slowest | "
          "pool slowest | pool start-up s | driver CPU s | workers CPU s | load |")
    print("|---|---|---|---|---|---|---|---|---|---|---|---|")
    with tempfile.TemporaryDirectory() as tmp:
        data = os.path.join(tmp, "rows.arrow")
        make_frame(a.rows, a.symbols).write_ipc(data)
        for n in a.n:
            for rows in a.chunk_rows:
                bank = run_setup(a, "bank", n, rows, data, examples[0])
                if len(bank["digests"]) != 1:
                    sys.exit(f"N={n}, chunks of {rows}: one bank's passes differ: {bank['digests']}")
                if bank["extra"][0]["threads"] != n:
                    sys.exit(f"N={n}: the bank started {bank['extra'][0]['threads']} threads")
                b = statistics.median(bank["passes"])
                for i, ex in enumerate(examples):
                    pool = run_setup(a, "pool", n, rows, data, ex)
                    if pool["digests"] != bank["digests"]:
                        sys.exit(f"N={n}, chunks of {rows}, recipe {i + 1}: outputs differ: "
                                 f"bank {bank['digests']}, pool {pool['digests']}")
                    p = statistics.median(pool["passes"])
                    med = lambda k: statistics.median(e[k] for e in pool["extra"])  # noqa: E731
                    print(f"| {n} | {rows:,} | {i + 1} | {a.rows / b:,.0f} | {a.rows / p:,.0f} | {b / p:.2f} | "
                          f"{a.rows / max(bank['passes']):,.0f} | {a.rows / max(pool['passes']):,.0f} | "
                          f"{med('start'):.2f} | {med('driver_cpu'):.2f} | {med('workers_cpu'):.2f} | "
                          f"{pool['load'][0]:.1f} |", flush=True)
    print()
    print("rows/s of the median pass (bank slowest / pool slowest: of the slowest pass); pool / bank > 1: "
          "the pool is faster. Outputs of every pass equal, bit for bit.")
    print(f"load average at the end: {os.getloadavg()}")


if __name__ == "__main__":
    main()
