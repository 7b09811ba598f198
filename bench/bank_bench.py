"""Bank throughput through fit_predict on generated Polars chunks, end to end.

Run against the release build users get (bench/build_release.sh):
    PYTHONPATH=build-release/pkg .venv/bin/python bench/bank_bench.py [--rows N] [--chunk N]
        [--repeat N] [--threads N] [--case a|b|c|cov ...] [--sweep] [--micro build-release]

Default: (a) ew_ridge one group, (b) ew_ridge 1,000 groups, (c) five regression
kinds (--case picks some of them, or "cov": ew_cov mean and std, one group),
each the median of --repeat passes (3), with rows/s, ns per row and the
process's resident memory after each chunk (a memory that grows with the data shows up as a rising figure).
--threads N sizes the bank's pool (KESTRUNE_MAX_THREADS; 1 is the single-thread
mode). --sweep times ew_ridge and rls, one group, at 4, 8, 16, 32 and 64
features instead. Every case splits its per-row time by the module's
KESTRUNE_TIMING lines: extract, group, process (the row loop: model and stream
bookkeeping), assemble, and "outside" (the call's time beyond the engine's:
argument handling and building the Polars result). With --micro DIR the sweep
also runs DIR's C++ micro-benchmarks for the model alone on the same settings
(ewridge_bench BM_EwRidgeLearnBankSpec, filters_bench BM_RlsLearn) and reports
model ns per row and the rest (end to end minus model).
"""
import argparse
import json
import os
import re
import resource
import subprocess
import sys
import tempfile
import time

# NumPy's BLAS threads, once woken by the data generation, spin for a while
# and take cores from the pool being timed; the generation needs none of them.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np
import polars as pl

SWEEP = [4, 8, 16, 32, 64]
HALFLIFE = 500


def features(k):
    return [f"x{i}" for i in range(k)]


def ridge_spec(name, k=8, group=None, kind="ew_ridge"):
    spec = {"name": name, "model": {"type": kind, "ridge": 0.1}, "targets": ["y"],
            "features": features(k), "halflife": HALFLIFE}
    if group:
        spec["group"] = group
    return spec


def cov_spec(name, k=8):
    return {"name": name, "model": {"type": "ew_cov", "stats": ["mean", "std"]}, "features": features(k),
            "halflife": HALFLIFE}


CASES = ["a", "b", "c", "cov"]


def five_kinds(k=8):
    base = {"targets": ["y"], "features": features(k), "halflife": HALFLIFE}
    return [
        {"name": "ridge", "model": {"type": "ew_ridge", "ridge": 0.1}, **base},
        {"name": "rls", "model": {"type": "rls", "ridge": 0.1}, **base},
        {"name": "kalman", "model": {"type": "kalman", "coef_halflife": 1000}, **base},
        {"name": "huber", "model": {"type": "huber"}, **base},
        {"name": "lasso", "model": {"type": "lasso", "lasso_path": [0.1, 0.01]}, **base},
    ]


def make_chunk(rng, start, n, groups, k=8):
    x = rng.normal(size=(n, k))
    beta = np.linspace(-1.0, 1.0, k)
    cols = {f: x[:, i] for i, f in enumerate(features(k))}
    # Summed row by row, not by the BLAS, whose split over threads (and so the
    # last bits of y) follows the cores the process may use.
    cols["y"] = (x * beta).sum(axis=1) + 0.1 * rng.normal(size=n)
    if groups > 1:
        cols["g"] = (np.arange(start, start + n) % groups).astype(np.int64)
    return pl.DataFrame(cols)


def make_chunks(rows, chunk, groups, k=8, seed=1):
    """The same frames for every script and case of a given shape."""
    rng = np.random.default_rng(seed)
    return [make_chunk(rng, s, min(chunk, rows - s), groups, k) for s in range(0, rows, chunk)]


def rss_mib():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024.0
    return float("nan")


TIMING = re.compile(r"KESTRUNE_TIMING rows=(\d+) extract=([\d.]+)ms group=([\d.]+)ms "
                    r"process=([\d.]+)ms assemble=([\d.]+)ms total=([\d.]+)ms")
PHASES = ("extract", "group", "process", "assemble", "total")


class EngineTiming:
    """Collects the module's KESTRUNE_TIMING lines: it writes them straight to
    file descriptor 2, so the descriptor is pointed at a file for the block."""

    def __enter__(self):
        self.was = os.environ.get("KESTRUNE_TIMING")
        os.environ["KESTRUNE_TIMING"] = "1"
        sys.stderr.flush()
        self.file = tempfile.TemporaryFile(mode="w+b")
        self.saved = os.dup(2)
        os.dup2(self.file.fileno(), 2)
        return self

    def __exit__(self, *exc):
        os.dup2(self.saved, 2)
        os.close(self.saved)
        if self.was is None:
            del os.environ["KESTRUNE_TIMING"]
        else:
            os.environ["KESTRUNE_TIMING"] = self.was
        self.file.seek(0)
        text = self.file.read().decode("utf-8", "replace")
        self.file.close()
        self.ms = dict.fromkeys(PHASES, 0.0)
        self.runs = 0
        other = []
        for line in text.splitlines():
            m = TIMING.search(line)
            if not m:
                other.append(line)
                continue
            self.runs += 1
            for name, v in zip(PHASES, m.groups()[1:]):
                self.ms[name] += float(v)
        if other:  # anything else the run wrote belongs on the real stderr
            print("\n".join(other), file=sys.stderr)
        return False


def time_bank(kr, specs, chunks, chunk, repeat=1):
    """The median of `repeat` passes, each feeding every chunk to a new bank:
    wall seconds, the engine's phase milliseconds and RSS after each chunk."""
    passes = sorted((one_pass(kr, specs, chunks, chunk) for _ in range(repeat)), key=lambda p: p[0])
    return passes[len(passes) // 2]


def one_pass(kr, specs, chunks, chunk):
    bank = kr.ModelBank(json.dumps(specs))
    mem = []
    with EngineTiming() as tm:
        t0 = time.perf_counter()
        for i, df in enumerate(chunks):
            bank.fit_predict(df, row_base=i * chunk)
            mem.append(rss_mib())
        dt = time.perf_counter() - t0
    if tm.runs != len(chunks):
        # The line's format changed: the phases would read as zeros.
        sys.exit(f"expected {len(chunks)} KESTRUNE_TIMING lines, read {tm.runs}; update TIMING")
    return dt, tm.ms, mem


def split_text(rows, dt, ms):
    """Per-row ns by phase; "outside" is the wall time beyond the engine's."""
    ns = {p: ms[p] * 1e6 / rows for p in PHASES}
    ns["outside"] = dt * 1e9 / rows - ns["total"]
    return " ".join(f"{p}={ns[p]:.0f}" for p in ("extract", "group", "process", "assemble", "outside"))


def run_case(kr, label, specs, rows, chunk, groups, repeat):
    chunks = make_chunks(rows, chunk, groups)
    dt, ms, mem = time_bank(kr, specs, chunks, chunk, repeat)
    print(f"{label}: {rows / dt:,.0f} rows/s, {dt * 1e9 / rows:.0f} ns/row ({dt:.2f} s); "
          f"ns/row by phase: {split_text(rows, dt, ms)}")
    print("    RSS MiB after each chunk: " + " ".join(f"{m:.0f}" for m in mem))


def micro_ns(build_dir, binary, name):
    """ns per row by feature count from one C++ micro-benchmark family: the
    median of 3 repetitions."""
    exe = os.path.join(build_dir, binary)
    out = subprocess.run([exe, f"--benchmark_filter=^{name}/", "--benchmark_format=json",
                          "--benchmark_min_time=0.3", "--benchmark_repetitions=3"],
                         capture_output=True, text=True)
    if out.returncode != 0:
        sys.exit(f"{exe} failed:\n{out.stderr}")
    res = {}
    for b in json.loads(out.stdout)["benchmarks"]:
        if b.get("aggregate_name") != "median":
            continue
        k = int(b["run_name"].split("/")[1])
        res[k] = b["real_time"] * {"ns": 1, "us": 1e3, "ms": 1e6}[b["time_unit"]]
    return res


def sweep(kr, rows, chunk, repeat, micro_dir):
    micro = {}
    if micro_dir:
        micro["ew_ridge"] = micro_ns(micro_dir, "ewridge_bench", "BM_EwRidgeLearnBankSpec")
        micro["rls"] = micro_ns(micro_dir, "filters_bench", "BM_RlsLearn")
    print("features sweep, one group (ns per row; phases from KESTRUNE_TIMING"
          + ("; model alone from the C++ micro-benchmarks" if micro else "") + ")")
    for k in SWEEP:
        chunks = make_chunks(rows, chunk, 1, k)
        for kind in ("ew_ridge", "rls"):
            dt, ms, _ = time_bank(kr, [ridge_spec("m", k, kind=kind)], chunks, chunk, repeat)
            per_row = dt * 1e9 / rows
            line = f"  {kind:8s} k={k:2d}: {per_row:6.0f} ns/row ({rows / dt:,.0f} rows/s); {split_text(rows, dt, ms)}"
            if micro:
                model = micro[kind][k]
                line += f"; model {model:.0f}, rest {per_row - model:.0f} ({model / per_row:.0%} model)"
            print(line)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=1_000_000)
    ap.add_argument("--chunk", type=int, default=100_000)
    ap.add_argument("--repeat", type=int, default=3, help="passes per case; the median is shown")
    ap.add_argument("--threads", type=int, help="bank pool size (KESTRUNE_MAX_THREADS); 1: single thread")
    ap.add_argument("--sweep", action="store_true", help="ew_ridge and rls at 4..64 features")
    ap.add_argument("--micro", metavar="BUILD_DIR", help="also time the model alone (C++ benchmarks)")
    ap.add_argument("--case", choices=CASES, action="append",
                    help="run only this case (repeatable): a, b, c, or cov (ew_cov mean + std, one group)")
    a = ap.parse_args()
    if a.threads is not None:
        # Read when the pool is built, at the first bank call.
        os.environ["KESTRUNE_MAX_THREADS"] = str(a.threads)
    from kestrune import _kestrune as kr

    print(f"module: {kr.__file__}")
    print(f"pool threads: {kr.thread_pool_size()}; load average: {os.getloadavg()}")
    if a.sweep:
        sweep(kr, a.rows, a.chunk, a.repeat, a.micro)
    else:
        r = a.repeat
        cases = a.case or ["a", "b", "c"]
        if "a" in cases:
            run_case(kr, "(a) ew_ridge, 8 features, one group", [ridge_spec("r")], a.rows, a.chunk, 1, r)
        if "b" in cases:
            run_case(kr, "(b) ew_ridge, 8 features, 1000 groups", [ridge_spec("r", group="g")], a.rows, a.chunk,
                     1000, r)
        if "c" in cases:
            run_case(kr, "(c) five regression kinds", five_kinds(), a.rows, a.chunk, 1, r)
        if "cov" in cases:
            run_case(kr, "(cov) ew_cov mean + std, 8 columns, one group", [cov_spec("c")], a.rows, a.chunk, 1, r)
    print(f"peak RSS MiB: {resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024:.0f}")


if __name__ == "__main__":
    main()
