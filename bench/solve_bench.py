"""ew_ridge where the solve sets the speed: short half-lives, one group and many.

With no `solve_every` a finite half-life h solves about every h/50 rows, so at
h <= 50 ew_ridge solves on every row. Cases (8 features + intercept, ridge 0.1,
bank_bench.py's frames, chunks of 100,000 rows, one pool thread unless
--threads):
  - one group at half-lives 10, 50, 200, 500, 10,000;
  - half-life 50 over 1,000, 10,000 and 100,000 groups (`g` = row mod G);
  - one group at half-life 50 with two ridge values ([0.1, 1.0]): a grid
    solves by the general path, not the fixed-width one (no peer figure).

Run against one or more module builds side by side; each (case, module) pass
runs in a fresh process, passes alternate between the modules (A B A B ...),
and a figure is the median of --repeat passes, so a drift of the machine's
load falls on every module alike:
    .venv/bin/python bench/solve_bench.py --module BASE/build-release/pkg \\
        --module build-release/pkg [--rows N] [--repeat N] [--case one|groups ...]
    .venv-bench/bin/python bench/solve_bench.py --module build-release/pkg --peer

--cpu times each pass by the process's CPU seconds (every thread's) instead of
the wall clock: on a machine loaded by others a pass waits for a core, and
wall figures then say more about the load than about the build.
--peer (in .venv-bench: bench/setup_venv.sh) adds polars-ols' `rls` with the
same half-life (`.over("g")` for the grouped cases), computed per chunk, and
the ratio of its time to each module's (above 1: we are faster).
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
K = 8
RIDGE = 0.1
GRID = [0.1, 1.0]
CHUNK = 100_000
ONE_GROUP = [10, 50, 200, 500, 10_000]
GROUPS = [1_000, 10_000, 100_000]


def cases(picked):
    out = []
    if "one" in picked:
        out += [(f"one group, half-life {h}", h, 1) for h in ONE_GROUP]
    if "groups" in picked:
        out += [(f"{g:,} groups, half-life 50", 50, g) for g in GROUPS]
    if "general" in picked:
        out += [("one group, half-life 50, ridge grid", 50, 1, True)]
    return [c if len(c) == 4 else c + (False,) for c in out]


def spec(halflife, groups, grid=False):
    ridge = GRID if grid else RIDGE
    s = {"name": "m", "model": {"type": "ew_ridge", "ridge": ridge}, "targets": ["y"],
         "features": [f"x{i}" for i in range(K)], "halflife": halflife}
    if groups > 1:
        s["group"] = "g"
    return s


def worker(a):
    """One timed pass in this process: prints the seconds as JSON."""
    os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
    sys.path.insert(0, HERE)
    import bank_bench as bb
    chunks = bb.make_chunks(a.rows, CHUNK, a.groups, K)
    if a.worker == "peer":
        import polars as pl
        import polars_ols  # noqa: F401  (registers the least_squares namespace)
        x = [pl.col(f"x{i}") for i in range(K)]
        p0 = 0.5 ** (1.0 / a.halflife) / RIDGE
        e = pl.col("y").least_squares.rls(*x, add_intercept=True, half_life=a.halflife,
                                          initial_state_covariance=p0, mode="predictions")
        if a.groups > 1:
            e = e.over("g")
        t0, c0 = time.perf_counter(), time.process_time()
        for df in chunks:
            df.select(e)
        dt, dc = time.perf_counter() - t0, time.process_time() - c0
    else:
        sys.path.insert(0, a.worker)
        from kestrune import _kestrune as kr
        bank = kr.ModelBank(json.dumps([spec(a.halflife, a.groups, a.grid)]))
        t0, c0 = time.perf_counter(), time.process_time()
        row = 0
        for df in chunks:
            bank.fit_predict(df, row_base=row)
            row += df.height
        dt, dc = time.perf_counter() - t0, time.process_time() - c0
    print(json.dumps({"seconds": dt, "cpu": dc}))


def one_pass(who, halflife, groups, rows, threads, cpu, grid):
    env = dict(os.environ, KESTRUNE_MAX_THREADS=str(threads), POLARS_MAX_THREADS=str(threads),
               OPENBLAS_NUM_THREADS="1")
    env.pop("PYTHONPATH", None)
    out = subprocess.run([sys.executable, os.path.abspath(__file__), "--worker", who,
                          "--halflife", str(halflife), "--groups", str(groups), "--rows", str(rows)]
                         + (["--grid"] if grid else []),
                         capture_output=True, text=True, env=env)
    if out.returncode != 0:
        sys.exit(f"pass {who} failed:\n{out.stderr}")
    return json.loads(out.stdout.strip().splitlines()[-1])["cpu" if cpu else "seconds"]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--module", action="append", default=[],
                    help="a directory holding kestrune/ (repeatable; the first is the reference)")
    ap.add_argument("--rows", type=int, default=1_000_000)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--threads", type=int, default=1)
    ap.add_argument("--case", action="append", choices=["one", "groups", "general"])
    ap.add_argument("--peer", action="store_true", help="add polars-ols rls (needs .venv-bench)")
    ap.add_argument("--cpu", action="store_true",
                    help="time by the process's CPU seconds instead of wall seconds (a loaded machine)")
    ap.add_argument("--worker", help=argparse.SUPPRESS)
    ap.add_argument("--halflife", type=float, help=argparse.SUPPRESS)
    ap.add_argument("--groups", type=int, help=argparse.SUPPRESS)
    ap.add_argument("--grid", action="store_true", help=argparse.SUPPRESS)
    a = ap.parse_args()
    if a.worker:
        if a.halflife.is_integer():
            a.halflife = int(a.halflife)
        worker(a)
        return
    if not a.module:
        sys.exit("give at least one --module")
    who = [os.path.abspath(m) for m in a.module] + (["peer"] if a.peer else [])
    print(f"modules: {', '.join(who)}")
    print(f"rows {a.rows:,} in chunks of {CHUNK:,}; threads {a.threads}; median of {a.repeat}; "
          f"{'CPU' if a.cpu else 'wall'} seconds; "
          f"load average before {os.getloadavg()}")
    names = [f"M{i}" for i in range(len(a.module))] + (["polars-ols"] if a.peer else [])
    head = "| case | " + " | ".join(f"{n} rows/s" for n in names)
    if len(a.module) > 1:
        head += " | " + " | ".join(f"M{i}/M0" for i in range(1, len(a.module)))
    if a.peer:
        head += " | " + " | ".join(f"polars-ols time / M{i}" for i in range(len(a.module)))
    print(head + " |")
    print("|" + "---|" * (head.count("|")))
    for label, h, g, grid in cases(a.case or ["one", "groups", "general"]):
        runs = [w for w in who if not (grid and w == "peer")]
        times = {w: [] for w in runs}
        for _ in range(a.repeat):
            for w in runs:
                times[w].append(one_pass(w, h, g, a.rows, a.threads, a.cpu, grid))
        med = [statistics.median(times[w]) for w in runs]
        cells = [f"{a.rows / t / 1e6:.2f}M" for t in med]
        mods = med[:len(a.module)]
        if a.peer and grid:
            cells.append("—")
        cells += [f"{mods[0] / t:.2f}x" for t in mods[1:]]
        if a.peer:
            cells += ["—" if grid else f"{med[-1] / t:.2f}x" for t in mods]
        print(f"| {label} | " + " | ".join(cells) + " |", flush=True)
    print(f"load average after {os.getloadavg()}")


if __name__ == "__main__":
    main()
