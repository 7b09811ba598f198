"""What a text group key costs per row: random text keys over 1,000, 10,000
and 100,000 groups, against one or more module builds side by side.

    .venv/bin/python bench/text_keys_bench.py --module /path/to/before/pkg \\
        --module build-release/pkg [--rows N] [--length L] [--repeat N] [--cpu]

ew_cov (the mean of one feature, half-life 100: the cheapest model, so the
split and the stream lookups are most of a row) learns --rows rows
(1,000,000) in chunks of 100,000 in a fresh bank, then scores them; each
row's group is one of G random letter-and-digit texts of --length bytes (10),
drawn uniformly with one seed, so every module sees the same rows. Each
(G, module) pass runs in a fresh process, the modules' passes alternate
(A B A B ...), and a figure is the median of --repeat passes (5), so a drift
of the machine's load falls on each module alike. One pool thread unless
--threads. --cpu times a pass by the process's CPU seconds instead of the
wall clock.
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import time

CHUNK = 100_000
GROUPS = [1_000, 10_000, 100_000]
ALNUM = b"0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
SPEC = {"name": "m", "model": {"type": "ew_cov", "stats": ["mean"]}, "features": ["x"],
        "halflife": 100, "group": "g"}


def worker(a):
    """One timed pass in this process: prints the seconds as JSON."""
    import numpy as np
    import polars as pl

    sys.path.insert(0, a.worker)
    from kestrune import _kestrune as kr

    rng = np.random.default_rng(11)
    alphabet = np.frombuffer(ALNUM, dtype=np.uint8)
    names = np.unique(alphabet[rng.integers(0, len(alphabet), size=(2 * a.groups, a.length))]
                      .view(f"S{a.length}").ravel().astype(str))[:a.groups]
    assert len(names) == a.groups
    chunks = []
    for start in range(0, a.rows, CHUNK):
        n = min(CHUNK, a.rows - start)
        chunks.append(pl.DataFrame({"g": names[rng.integers(0, a.groups, size=n)], "x": rng.normal(size=n)}))
    bank = kr.ModelBank(json.dumps([SPEC]))
    clock = time.process_time if a.cpu else time.perf_counter
    t0 = clock()
    row = 0
    for df in chunks:
        bank.fit_predict(df, row_base=row)
        row += df.height
    t1 = clock()
    row = 0
    for df in chunks:
        bank.predict(df, row_base=row)
        row += df.height
    t2 = clock()
    print(json.dumps({"learn": t1 - t0, "score": t2 - t1}))


def one_pass(module, groups, a):
    env = dict(os.environ, KESTRUNE_MAX_THREADS=str(a.threads), OPENBLAS_NUM_THREADS="1")
    env.pop("PYTHONPATH", None)
    out = subprocess.run([sys.executable, os.path.abspath(__file__), "--worker", module, "--groups", str(groups),
                          "--rows", str(a.rows), "--length", str(a.length)] + (["--cpu"] if a.cpu else []),
                         capture_output=True, text=True, env=env)
    if out.returncode != 0:
        sys.exit(f"pass {module} failed:\n{out.stderr}")
    return json.loads(out.stdout.strip().splitlines()[-1])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--module", action="append", default=[],
                    help="a directory holding kestrune/ (repeatable; the first is the reference)")
    ap.add_argument("--rows", type=int, default=1_000_000)
    ap.add_argument("--length", type=int, default=10, help="bytes per key")
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--threads", type=int, default=1)
    ap.add_argument("--cpu", action="store_true", help="CPU seconds instead of wall seconds")
    ap.add_argument("--worker", help=argparse.SUPPRESS)
    ap.add_argument("--groups", type=int, help=argparse.SUPPRESS)
    a = ap.parse_args()
    if a.worker:
        worker(a)
        return
    if not a.module:
        sys.exit("give at least one --module")
    mods = [os.path.abspath(m) for m in a.module]
    print("modules: " + ", ".join(f"M{i} {m}" for i, m in enumerate(mods)))
    print(f"{a.rows:,} rows in chunks of {CHUNK:,}, keys of {a.length} bytes; threads {a.threads}; "
          f"median of {a.repeat}; {'CPU' if a.cpu else 'wall'} seconds; load average before {os.getloadavg()}")
    head = "| groups | phase | " + " | ".join(f"M{i} ns/row" for i in range(len(mods)))
    head += "".join(f" | M{i}/M0" for i in range(1, len(mods)))
    print(head + " |")
    print("|" + "---|" * head.count("|"))
    for g in GROUPS:
        runs = {m: [] for m in mods}
        for _ in range(a.repeat):
            for m in mods:
                runs[m].append(one_pass(m, g, a))
        for phase in ("learn", "score"):
            med = [statistics.median(r[phase] for r in runs[m]) for m in mods]
            cells = [f"{t / a.rows * 1e9:.0f}" for t in med] + [f"{t / med[0]:.3f}" for t in med[1:]]
            print(f"| {g:,} | {phase} | " + " | ".join(cells) + " |", flush=True)
    print(f"load average after {os.getloadavg()}")


if __name__ == "__main__":
    main()
