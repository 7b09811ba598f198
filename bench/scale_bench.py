"""How the bank scales with its cores: rows/s at 1, 2, 4 and 8 threads, end to end.

Run against one or more release builds (bench/build_release.sh):
    .venv/bin/python bench/scale_bench.py --module BASE/build-release/pkg --module build-release/pkg
        [--case ridge1k|ridge100k|sgd100k|mix20k ...] [--threads 1,2,4,8] [--cores 2-9]
        [--rounds 3] [--chunks 1] [--rows 1000000] [--no-alone]

Cases, 8 features, each row's key drawn uniformly from G groups:
  ridge1k    ew_ridge, half-life 50, ridge 0.1, 1,000 groups;
  ridge100k  the same over 100,000 groups;
  sgd100k    sgd, half-life 50, 100,000 groups;
  mix20k     persist_bench.py's seven kinds (ew_ridge, rls, ew_cov, kalman, sgd,
             hmm, marginal) in one bank over 20,000 groups.
Each (case, threads, module) runs in a fresh process pinned by taskset to the
first t cores of --cores, with KESTRUNE_MAX_THREADS = POLARS_MAX_THREADS = t
set before anything loads. The modules' processes alternate (A B, then B A at
the next thread count), so a drift of the machine's load falls on each alike.
A process feeds a first chunk (every group once, then drawn keys, --rows rows
in all) that makes the streams, untimed; then --rounds rounds of --chunks
chunks of --rows rows through fit_predict, each round timed as a whole. A
figure is the median round: rows/s, the speed-up over 1 thread of the same
module, CPU time over wall time (every thread of the process, from
getrusage), and ns a row by phase from the module's KESTRUNE_TIMING lines:
extract, group, learn (the line's "process"), assemble and outside (the call's
wall time beyond the engine's: argument handling, the Polars result).

"alone" is the share of a chunk's wall time in which one thread of the
process works by itself. After the timed rounds, one more chunk runs while a
sampler thread reads every thread's CPU clock (clock_gettime, in ns) about
every 2 ms: an interval counts as alone when one thread ran for at
least half of it and no other for more than a tenth. The sampler's own thread
is left out of the count; it is not running during the timed rounds.
The script prints the load average before and after.

--ceiling adds, for each thread count t above 1, what this machine gives work
that shares nothing: t one-thread processes of the same case and module at
once, each pinned to one of the t cores, their timed rounds started together
(each waits at a barrier after its first chunk). Its figure is their rows/s
summed over one such process alone: the speed-up a perfectly parallel bank
would reach on these cores, with the clock each core keeps when all run, the
shared last-level cache and the memory bandwidth. Each of those processes
holds the whole case's streams, so at many groups it asks more of the shared
cache than t threads that split the groups do.
"""
import argparse
import json
import os
import resource
import statistics
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
K = 8
HALFLIFE = 50
CASES = {
    "ridge1k": ("ew_ridge, half-life 50, 1,000 groups", 1_000),
    "ridge100k": ("ew_ridge, half-life 50, 100,000 groups", 100_000),
    "sgd100k": ("sgd, 100,000 groups", 100_000),
    "mix20k": ("seven kinds, 20,000 groups", 20_000),
}
PHASE_NAMES = ("extract", "group", "learn", "assemble", "outside")


def case_specs(case):
    feats = [f"x{i}" for i in range(K)]
    base = {"targets": ["y"], "features": feats, "halflife": HALFLIFE, "group": "g"}
    if case.startswith("ridge"):
        return [{"name": "ridge", "model": {"type": "ew_ridge", "ridge": 0.1}, **base}]
    if case == "sgd100k":
        return [{"name": "sgd", "model": {"type": "sgd"}, **base}]
    import persist_bench
    return persist_bench.mix_specs()


def make_chunk(rng, rows, groups, first):
    import numpy as np
    import polars as pl

    x = rng.normal(size=(rows, K))
    beta = np.linspace(-1.0, 1.0, K)
    cols = {f"x{i}": x[:, i] for i in range(K)}
    # Summed row by row, not by the BLAS (whose split follows the cores).
    cols["y"] = (x * beta).sum(axis=1) + 0.1 * rng.normal(size=rows)
    g = rng.integers(0, groups, size=rows, dtype=np.int64)
    if first:
        g[: min(groups, rows)] = np.arange(min(groups, rows), dtype=np.int64)
    cols["g"] = g
    return pl.DataFrame(cols)


def thread_cpu_clock(tid):
    """The clock id of another thread's CPU time in this process (Linux's encoding:
    the thread id, inverted and shifted, with the per-thread and scheduler bits)."""
    return ((~tid) << 3) | 6


class AloneSampler:
    """Samples every thread's run time; the share of wall time one thread ran alone."""

    def __init__(self, interval=0.002):
        self.interval = interval
        self.alone = 0.0
        self.total = 0.0
        self.stop = threading.Event()
        self.own = None

    def read(self):
        # Each thread's CPU clock, read through clock_gettime: it counts a running
        # thread up to the moment of the read, where /proc's schedstat moves only
        # at scheduler ticks (every few ms), which made a 2 ms interval see one
        # thread's tick alone far more often than one thread worked alone.
        now = {}
        for tid in os.listdir("/proc/self/task"):
            if tid == self.own:
                continue
            try:
                now[tid] = time.clock_gettime_ns(thread_cpu_clock(int(tid)))
            except OSError:
                continue
        return time.perf_counter_ns(), now

    def loop(self):
        self.own = str(threading.get_native_id())
        t0, before = self.read()
        while not self.stop.is_set():
            time.sleep(self.interval)
            t1, after = self.read()
            span = t1 - t0
            if span > 0:
                busy = sorted((after[k] - before.get(k, after[k])) / span for k in after)
                if busy and busy[-1] >= 0.5 and (len(busy) < 2 or busy[-2] <= 0.1):
                    self.alone += span
                self.total += span
            t0, before = t1, after

    def __enter__(self):
        self.thread = threading.Thread(target=self.loop, daemon=True)
        self.thread.start()
        time.sleep(0.02)
        return self

    def __exit__(self, *exc):
        self.stop.set()
        self.thread.join()
        return False


def cpu_seconds():
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime


def usage():
    """The process's minor faults and system CPU seconds so far."""
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_minflt, r.ru_stime


def worker(a):
    """One process: the first chunk, the timed rounds and the sampled chunk; prints JSON."""
    os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
    sys.path.insert(0, HERE)
    sys.path.insert(0, a.worker)
    import numpy as np
    import bank_bench as bb
    from kestrune import _kestrune as kr

    groups = CASES[a.case][1]
    rng = np.random.default_rng(5)
    first = make_chunk(rng, a.rows, groups, True)
    chunks = [make_chunk(rng, a.rows, groups, False) for _ in range(a.chunks)]
    bank = kr.ModelBank(json.dumps(case_specs(a.case)))
    row = 0

    def feed(df):
        nonlocal row
        bank.fit_predict(df, row_base=row)
        row += df.height

    feed(first)
    if a.barrier:
        # The parent starts every process's timed rounds at once.
        print("ready", flush=True)
        sys.stdin.readline()
    rounds = []
    for _ in range(a.rounds):
        with bb.EngineTiming() as tm:
            (f0, s0), c0, t0 = usage(), cpu_seconds(), time.perf_counter()
            for df in chunks:
                feed(df)
            dt, dc = time.perf_counter() - t0, cpu_seconds() - c0
            f1, s1 = usage()
        if tm.runs != len(chunks):
            sys.exit(f"expected {len(chunks)} KESTRUNE_TIMING lines, read {tm.runs}")
        rows = a.rows * len(chunks)
        ns = {p: tm.ms[p] * 1e6 / rows for p in bb.PHASES}
        phases = {"extract": ns["extract"], "group": ns["group"], "learn": ns["process"],
                  "assemble": ns["assemble"], "outside": dt * 1e9 / rows - ns["total"]}
        rounds.append({"seconds": dt, "cpu": dc, "rows": rows, "phases": phases,
                       "faults": (f1 - f0) / len(chunks), "sys_ms": (s1 - s0) * 1e3 / len(chunks)})
    alone = None
    if a.alone:
        with AloneSampler() as s:
            feed(chunks[0])
        alone = s.alone / s.total if s.total else None
    print(json.dumps({"rounds": rounds, "alone": alone, "threads": kr.thread_pool_size()}))


def core_list(text):
    out = []
    for part in text.split(","):
        lo, _, hi = part.partition("-")
        out += list(range(int(lo), int(hi or lo) + 1))
    return out


def run_process(a, module, case, threads, cores):
    env = dict(os.environ, KESTRUNE_MAX_THREADS=str(threads), POLARS_MAX_THREADS=str(threads),
               OPENBLAS_NUM_THREADS="1")
    env.pop("PYTHONPATH", None)
    env.pop("KESTRUNE_TIMING", None)
    cmd = ["taskset", "-c", ",".join(map(str, cores[:threads])), sys.executable, os.path.abspath(__file__),
           "--worker", os.path.abspath(module), "--case", case, "--rows", str(a.rows),
           "--chunks", str(a.chunks), "--rounds", str(a.rounds)]
    if a.alone and threads > 1:
        cmd.append("--alone")
    out = subprocess.run(cmd, capture_output=True, text=True, env=env)
    if out.returncode != 0:
        sys.exit(f"{case} at {threads} threads ({module}) failed:\n{out.stderr}")
    r = json.loads(out.stdout.strip().splitlines()[-1])
    if r["threads"] != threads:
        sys.exit(f"{module}: the pool has {r['threads']} threads, asked for {threads}")
    mid = sorted(r["rounds"], key=lambda x: x["seconds"])[len(r["rounds"]) // 2]
    return {"rps": mid["rows"] / mid["seconds"], "cpu_wall": mid["cpu"] / mid["seconds"],
            "phases": mid["phases"], "alone": r["alone"] if threads > 1 else 1.0,
            "faults": mid["faults"], "sys_ms": mid["sys_ms"]}


def run_ceiling(a, module, case, threads, cores):
    """Rows/s of `threads` one-thread processes at once, one a core, summed."""
    env = dict(os.environ, KESTRUNE_MAX_THREADS="1", POLARS_MAX_THREADS="1", OPENBLAS_NUM_THREADS="1")
    env.pop("PYTHONPATH", None)
    env.pop("KESTRUNE_TIMING", None)
    procs = []
    for c in cores[:threads]:
        cmd = ["taskset", "-c", str(c), sys.executable, os.path.abspath(__file__), "--worker",
               os.path.abspath(module), "--case", case, "--rows", str(a.rows), "--chunks", str(a.chunks),
               "--rounds", str(a.rounds), "--barrier"]
        procs.append(subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                      stderr=subprocess.PIPE, text=True, env=env))
    for p in procs:
        if p.stdout.readline().strip() != "ready":
            sys.exit(f"{case}: a ceiling process ({module}) failed:\n{p.communicate()[1]}")
    for p in procs:
        p.stdin.write("go\n")
        p.stdin.flush()
    total = 0.0
    for p in procs:
        out, err = p.communicate()
        if p.returncode != 0:
            sys.exit(f"{case}: a ceiling process ({module}) failed:\n{err}")
        r = json.loads(out.strip().splitlines()[-1])
        mid = sorted(r["rounds"], key=lambda x: x["seconds"])[len(r["rounds"]) // 2]
        total += mid["rows"] / mid["seconds"]
    return total


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--module", action="append",
                    help="a directory holding kestrune/ (repeatable; default: PYTHONPATH's first entry)")
    ap.add_argument("--case", action="append", choices=list(CASES))
    ap.add_argument("--threads", default="1,2,4,8")
    ap.add_argument("--cores", help="the cores to pin to, t threads taking the first t (default: 0 ..)")
    ap.add_argument("--rows", type=int, default=1_000_000)
    ap.add_argument("--chunks", type=int, default=1, help="timed chunks a round")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--no-alone", dest="alone", action="store_false", help="skip the sampled chunk")
    ap.add_argument("--ceiling", action="store_true",
                    help="also run t one-thread processes at once: the machine's speed-up for work that shares nothing")
    ap.add_argument("--alone", action="store_true", help=argparse.SUPPRESS)
    ap.add_argument("--barrier", action="store_true", help=argparse.SUPPRESS)
    ap.add_argument("--worker", help=argparse.SUPPRESS)
    a = ap.parse_args()
    if a.worker:
        a.case = a.case[0]
        worker(a)
        return
    modules = a.module or [os.environ.get("PYTHONPATH", "").split(os.pathsep)[0] or "build-release/pkg"]
    threads = [int(t) for t in a.threads.split(",")]
    cores = core_list(a.cores) if a.cores else list(range(max(threads)))
    if len(cores) < max(threads):
        sys.exit(f"--cores gives {len(cores)} cores, {max(threads)} threads asked for")
    print(f"load average at start: {os.getloadavg()}; cores {','.join(map(str, cores[:max(threads)]))}; "
          f"{a.rows:,}-row chunks, {a.chunks} a round, median of {a.rounds} rounds")
    for i, m in enumerate(modules):
        print(f"  M{i}: {m}", flush=True)
    for case in a.case or list(CASES):
        results = {}
        for n, t in enumerate(threads):
            order = list(range(len(modules)))
            if n % 2:
                order.reverse()
            for i in order:
                results[i, t] = run_process(a, modules[i], case, t, cores)
                if a.ceiling and t > 1:
                    results[i, t]["ceiling"] = run_ceiling(a, modules[i], case, t, cores)
        print(f"\n{CASES[case][0]}")
        ceiling = " ceiling |" if a.ceiling else ""
        print("| module | threads | rows/s | speed-up | CPU/wall | " + " | ".join(PHASE_NAMES)
              + " (ns a row) | alone | faults | sys ms |" + ceiling)
        print("|---|---|---|---|---|" + "---|" * len(PHASE_NAMES) + "---|---|---|" + ("---|" if a.ceiling else ""))
        for i in range(len(modules)):
            one = results.get((i, 1))
            for t in threads:
                r = results[i, t]
                up = f"{r['rps'] / one['rps']:.2f}x" if one else "-"
                ph = " | ".join(f"{r['phases'][p]:.0f}" for p in PHASE_NAMES)
                alone = f"{r['alone']:.1%}" if r["alone"] is not None else "-"
                cell = ""
                if a.ceiling:
                    cell = f" {r['ceiling'] / one['rps']:.2f}x |" if "ceiling" in r and one else " - |"
                print(f"| M{i} | {t} | {r['rps'] / 1e6:.3f}M | {up} | {r['cpu_wall']:.2f} | {ph} | {alone} | "
                      f"{r['faults']:,.0f} | {r['sys_ms']:.0f} |" + cell,
                      flush=True)
    print(f"\nload average at end: {os.getloadavg()}")


if __name__ == "__main__":
    main()
