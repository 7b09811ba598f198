"""A load of chosen bytes on a pool against one thread: peak memory and CPU time.

    .venv/bin/python bench/chosen_load.py --pkg BASE/build-release/pkg --pkg build-release/pkg
        [--case keys|floats|ordinary ...] [--threads N[,N...]] [--repeat N] [--warm N]
        [--no-broken] [--beside] [--dir DIR]

Keys and floats may hold, over and over, the bytes a saved state begins with (its map's head
and first key), which a load on several threads takes for places where a state may begin.
Cases (their bytes are made once, by the first --pkg, into --dir; each is also loaded with
its last field broken, which is refused, unless --no-broken):
  keys      6,000 holt streams of one row each, keys "\\u13a5clock" * 500 + i (28 MiB)
  floats    800 ew_ridge streams (window 1000) of 300 rows whose floats' bytes begin with the
            state's head (98 MiB)
  ordinary  nothing chosen, for what a pool costs anyway: seven kinds (ew_ridge, rls, ew_cov,
            kalman, sgd, holt, marginal) of 4 features over 4,000 groups, 28,000 streams
            (42 MiB)
Each load runs in a fresh process, KESTRUNE_MAX_THREADS 1 and each of --threads (8), --repeat
times (2), interleaved over the builds; with --warm N the process loads N times first (each
bank dropped) and the next load is timed. With --beside, each pool size N is also set against N
one-thread loads in N processes at once, each on a CPU of its own (of those the script may run
on): what the machine itself takes from N threads working at once, shared caches, memory and
cores a host may give another guest, with no pool and no address space in common. Printed per case, build and thread count: the peak
resident memory the load adds (VmHWM after it over VmRSS before, the peak reset first), its
CPU time (every thread; and by the scheduler's count of each thread, the calling thread's, the
pool's workers' and any other's) and wall time, the CPU and wall time of the bank's drop after it
(a refused load drops nothing), the medians, and the pool's over one thread's.
"""
import argparse
import json
import os
import statistics
import struct
import subprocess
import sys
import tempfile

STATE_HEAD = b"\x8e\xa5clock"

MAKE = r"""
import json, struct, sys
import polars as pl
import kestrune._kestrune as kr
case, path = sys.argv[1], sys.argv[2]
if case == "keys":
    n = 6000
    b = kr.ModelBank(json.dumps([{"name": "h", "model": {"type": "holt"}, "features": [], "targets": ["y"],
                                  "halflife": 20, "group": "k"}]))
    b.fit_predict(pl.DataFrame({"k": ["\u13a5clock" * 500 + str(i) for i in range(n)], "y": [1.0] * n}))
elif case == "ordinary":
    import numpy as np
    groups, rows, k = 4000, 40, 4
    feats = [f"x{i}" for i in range(k)]
    base = {"features": feats, "halflife": 50, "group": "g"}
    reg = {**base, "targets": ["y"]}
    b = kr.ModelBank(json.dumps([
        {"name": "ridge", "model": {"type": "ew_ridge", "ridge": 0.1}, **reg},
        {"name": "rls", "model": {"type": "rls", "ridge": 0.1}, **reg},
        {"name": "cov", "model": {"type": "ew_cov"}, **base},
        {"name": "kalman", "model": {"type": "kalman", "coef_halflife": 1000}, **reg},
        {"name": "sgd", "model": {"type": "sgd"}, **reg},
        {"name": "holt", "model": {"type": "holt"}, "features": [], "targets": ["y"], "halflife": 20, "group": "g"},
        {"name": "marginal", "model": {"type": "marginal", "lags": [1]}, **reg}]))
    rng = np.random.default_rng(1)
    n = groups * rows
    x = rng.normal(size=(n, k))
    cols = {f: x[:, i] for i, f in enumerate(feats)}
    cols["y"] = x[:, 0] - 0.5 * x[:, 1] + 0.1 * rng.normal(size=n)
    cols["g"] = np.arange(n) % groups
    b.fit_predict(pl.DataFrame(cols))
else:
    x = struct.unpack(">d", b"\x8e\xa5clock\x00")[0]
    groups, rows = 800, 300
    b = kr.ModelBank(json.dumps([{"name": "r", "model": {"type": "ew_ridge", "window": 1000},
                                  "features": ["x1", "x2"], "targets": ["y"], "halflife": 20, "group": "k"}]))
    b.fit_predict(pl.DataFrame({"k": [f"g{i}" for i in range(groups)] * rows, "x1": [x] * (groups * rows),
                                "x2": [x] * (groups * rows), "y": [x] * (groups * rows)}))
open(path, "wb").write(b.save_bytes())
"""

LOAD = r"""
import hashlib, json, os, sys, time
import kestrune._kestrune as kr
data = open(sys.argv[1], "rb").read()
loads = int(sys.argv[2])
def status(key):
    for line in open("/proc/self/status"):
        if line.startswith(key):
            return int(line.split()[1])
def thread_cpu():
    # Each thread's time on a CPU (ns, the scheduler's own count) by name.
    out = {}
    for t in os.listdir("/proc/self/task"):
        try:
            name = open(f"/proc/self/task/{t}/comm").read().strip()
            ns = int(open(f"/proc/self/task/{t}/schedstat").read().split()[0])
        except OSError:
            continue
        out[t] = (name, ns)
    return out
got = []
start = status("VmRSS:")
for _ in range(loads):
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    before = status("VmRSS:")
    threads = thread_cpu()
    cpu, wall = time.process_time(), time.perf_counter()
    bank = None
    try:
        bank = kr.ModelBank.load_bytes(data)
        out = "bank "
    except ValueError as e:
        out = "refused " + str(e)
    cpu, wall = time.process_time() - cpu, time.perf_counter() - wall
    peak = status("VmHWM:")
    mib = (peak - before) / 1024
    after = thread_cpu()
    per = {}
    for t, (name, ns) in after.items():
        name = "main" if t == str(os.getpid()) else name
        per[name] = per.get(name, 0) + (ns - threads.get(t, (name, 0))[1]) / 1e9
    if bank is not None:
        out += hashlib.sha256(bank.save_bytes()).hexdigest()[:16]
    drop, drop_wall = time.process_time(), time.perf_counter()
    del bank
    drop, drop_wall = time.process_time() - drop, time.perf_counter() - drop_wall
    got.append({"out": out, "mib": mib, "fresh": (peak - start) / 1024, "cpu": cpu, "wall": wall, "threads": per,
                "drop": drop, "drop_wall": drop_wall})
print(json.dumps(got))
"""


def broken(data):
    # rows_fed, the file's last field, as text.
    at = data.rindex(b"\xa8rows_fed")
    return data[:at + 9] + b"\xa1x"


def child(pkg, code, args, threads=1):
    env = dict(os.environ, PYTHONPATH=pkg, KESTRUNE_MAX_THREADS=str(threads))
    p = subprocess.run([sys.executable, "-c", code, *args], env=env, capture_output=True, text=True)
    if p.returncode != 0:
        raise SystemExit(f"{pkg}: status {p.returncode}: {p.stderr[-2000:]}")
    return p.stdout


def beside(pkg, name, n, loads):
    # n one-thread loads at once, each process on a CPU of its own; their median CPU time.
    cpus = sorted(os.sched_getaffinity(0))
    env = dict(os.environ, PYTHONPATH=pkg, KESTRUNE_MAX_THREADS="1")
    procs = [subprocess.Popen(["taskset", "-c", str(cpus[i % len(cpus)]), sys.executable, "-c", LOAD, name, str(loads)],
                              env=env, stdout=subprocess.PIPE, text=True) for i in range(n)]
    return statistics.median(json.loads(p.communicate()[0])[-1]["cpu"] for p in procs)


def thread_groups(per):
    # Each thread's CPU by role: the calling thread, the pool's workers, any other.
    main = per.get("main", 0.0)
    pool = sum(v for k, v in per.items() if k.startswith("kestrune-"))
    return main, pool, sum(per.values()) - main - pool


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--pkg", action="append", default=[])
    ap.add_argument("--case", action="append", choices=["keys", "floats", "ordinary"], default=[])
    ap.add_argument("--threads", default="8", help="pool sizes to set beside 1, comma-separated (8)")
    ap.add_argument("--repeat", type=int, default=2)
    ap.add_argument("--warm", type=int, default=0, help="loads in one process before the timed one (0)")
    ap.add_argument("--no-broken", action="store_true", help="skip the copies with their last field broken")
    ap.add_argument("--beside", action="store_true",
                    help="also N one-thread loads in N processes at once, for each pool size N")
    ap.add_argument("--dir", default=None)
    a = ap.parse_args()
    pkgs = [os.path.abspath(p) for p in a.pkg] or [os.path.join(os.path.dirname(__file__), "..", "build-release", "pkg")]
    cases = a.case or ["keys", "floats", "ordinary"]
    pools = [1] + [int(t) for t in a.threads.split(",") if int(t) != 1]
    d = a.dir or tempfile.mkdtemp(prefix="chosen_load_")
    os.makedirs(d, exist_ok=True)
    for case in cases:
        path = os.path.join(d, case)
        if not os.path.exists(path):
            child(pkgs[0], MAKE, [case, path])
        data = open(path, "rb").read()
        open(path + "_broken", "wb").write(broken(data))
        print(f"{case}: {len(data) / 2**20:.1f} MiB, the state's head {data.count(STATE_HEAD):,} times")
        for name in (case,) if a.no_broken else (case, case + "_broken"):
            got = {}
            for _ in range(a.repeat):
                for pkg in pkgs:
                    for t in pools:
                        runs = json.loads(child(pkg, LOAD, [os.path.join(d, name), str(a.warm + 1)], t))
                        got.setdefault((pkg, t), []).append(runs[-1])
                        if a.beside and t != 1:
                            got.setdefault((pkg, -t), []).append(beside(pkg, os.path.join(d, name), t, a.warm + 1))
            for pkg in pkgs:
                one = got[(pkg, 1)]
                for t in pools:
                    runs = got[(pkg, t)]
                    mib = statistics.median(r["mib"] for r in runs)
                    fresh = statistics.median(r["fresh"] for r in runs)
                    cpu = statistics.median(r["cpu"] for r in runs)
                    wall = statistics.median(r["wall"] for r in runs)
                    drop = statistics.median(r["drop"] for r in runs)
                    drop_wall = statistics.median(r["drop_wall"] for r in runs)
                    refused = name.endswith("_broken")
                    dropped = "" if refused else f"; drop {drop:.3f} s CPU, {drop_wall:.3f} s wall"
                    m, w, o = (statistics.median(thread_groups(r["threads"])[i] for r in runs) for i in range(3))
                    ratio = ""
                    if t != 1:
                        # A warm load may add nothing to the peak on one thread (it takes
                        # what the load before it gave back): no ratio then.
                        one_mib = statistics.median(r["mib"] for r in one)
                        memory = f"x{mib / one_mib:.2f} memory" if one_mib >= 1 else f"+{mib:.1f} MiB memory"
                        if a.warm:
                            # What loads before it left resident counts too: a load that
                            # stacks on their pages shows here, not in what it adds.
                            memory += f" (x{fresh / statistics.median(r['fresh'] for r in one):.2f} over the fresh process)"
                        one_drop = statistics.median(r["drop"] for r in one)
                        ratio = (f"  {memory}, x{cpu / statistics.median(r['cpu'] for r in one):.2f} CPU"
                                 f"{f', drop x{drop / one_drop:.2f}' if not refused and one_drop > 0 else ''}")
                    if a.beside and t != 1:
                        at_once = statistics.median(got[(pkg, -t)])
                        ratio += f" ({t} one-thread processes at once: x{at_once / statistics.median(r['cpu'] for r in one):.2f} CPU)"
                    outs = {r["out"][:60] for r in runs + one}
                    print(f"  {name:14s} {pkg[-40:]:40s} {t:2d} threads: +{mib:7.1f} MiB"
                          f"{f' (+{fresh:.1f} over the fresh process)' if a.warm else ''} {cpu:6.3f} s CPU "
                          f"(main {m:.3f}, pool {w:.3f}, other {o:.3f}) {wall:6.3f} s wall{dropped}{ratio}"
                          f"{'' if len(outs) == 1 else '  OUTCOMES DIFFER: ' + str(outs)}")


if __name__ == "__main__":
    main()
