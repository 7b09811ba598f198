"""The memory a stream of runs takes, against what one run must hold.

Run against the release build users get (bench/build_release.sh):
    PYTHONPATH=build-release/pkg .venv/bin/python bench/memory_bench.py
    PYTHONPATH=build-release/pkg .venv/bin/python bench/memory_bench.py --shape grouped100 --threads 8 \
        --chunks 24 [--cap-gb 8] [--method fit_predict|predict|fit_predict_arrow|predict_arrow] [--hold]

A bank of ew_ridge (halflife [20, 200], emit_sigma, 4 features) and ew_cov (4
features) is fed --chunks chunks of --rows rows (one generated frame, fed
again and again at rising row_base). Shapes: "ungrouped", "grouped100" (100
groups) and "grouped20000" (20,000 groups). Each case runs in a process of
its own, under KESTRUNE_MAX_THREADS=--threads, with an address-space cap of
--cap-gb GB set after the module's first run when asked (Polars warmed and
settled first, as the README advises), and with MALLOC_ARENA_MAX as the
environment gives it (--arenas sets it for the child). Each run's outputs are
dropped before the next run, unless --hold keeps them while the next run makes
its own, as a loop `out = bank.fit_predict(...)` does.

The floor is what one run must hold at once: the input frame, one chunk's
outputs (Polars' estimated size of the returned columns) and the bank's state
(its save_bytes length). Resident memory is read over the process's start
(after imports, before the frame is made): "steady" is the median after the
last third of the runs (each run's outputs alive, as a caller holds them),
"peak" the highest resident memory during any run (the kernel's high-water
mark, reset before each run). The address space is VmSize after chunk 6 and
after the last. The table prints each figure in MiB and over the floor.
"""
import argparse
import json
import os
import resource
import statistics
import subprocess
import sys
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

SHAPES = {"ungrouped": 0, "grouped100": 100, "grouped20000": 20_000}
METHODS = ["fit_predict", "predict", "fit_predict_arrow", "predict_arrow"]


def status_kib(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def glibc_heap():
    """glibc's heap: (bytes in use, free bytes its arenas keep, mmapped bytes), in MiB."""
    import ctypes

    class MallInfo2(ctypes.Structure):
        _fields_ = [(n, ctypes.c_size_t) for n in
                    ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks",
                     "fordblks", "keepcost")]

    libc = ctypes.CDLL("libc.so.6")
    libc.mallinfo2.restype = MallInfo2
    m = libc.mallinfo2()
    return m.uordblks / 2**20, m.fordblks / 2**20, m.hblkhd / 2**20


def reset_peak():
    # Writing 5 resets the high-water mark of the resident set (Linux 4.0+).
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        return True
    except OSError:
        return False


def specs(groups):
    feats = ["x0", "x1", "x2", "x3"]
    ridge = {"name": "ridge", "model": {"type": "ew_ridge"}, "features": feats, "targets": ["y"],
             "halflife": [20, 200], "emit_sigma": True}
    cov = {"name": "cov", "model": {"type": "ew_cov"}, "features": feats, "halflife": 50}
    if groups:
        ridge["group"] = "g"
        cov["group"] = "g"
    return [ridge, cov]


def make_frame(rows, groups, seed=7):
    import numpy as np
    import polars as pl

    rng = np.random.default_rng(seed)
    x = rng.normal(size=(rows, 4))
    cols = {f"x{i}": x[:, i].copy() for i in range(4)}
    cols["y"] = x[:, 0] * 0.5 - x[:, 1] * 0.25 + x[:, 2] * 0.125 + 0.1 * rng.normal(size=rows)
    if groups:
        cols["g"] = (np.arange(rows) % groups).astype(np.int64)
    del x
    return pl.DataFrame(cols)


def output_bytes(outputs, arrow):
    if arrow:
        import polars as pl

        return sum(pl.Series(o).estimated_size() for o in outputs)
    return sum(s.estimated_size() for s in outputs)


def one_case(args):
    import polars as pl  # noqa: F401

    from kestrune import _kestrune as kr

    start_rss = status_kib("VmRSS")
    frame = make_frame(args.rows, SHAPES[args.shape])
    bank = kr.ModelBank(json.dumps(specs(SHAPES[args.shape])))
    learns = args.method in ("fit_predict", "fit_predict_arrow")
    arrow = args.method.endswith("_arrow")
    if not learns:
        # Scoring reads a bank that has learned.
        bank.fit_predict(frame, row_base=0)
    run = getattr(bank, args.method)

    def call(i):
        if arrow:
            return run(frame)
        return run(frame, row_base=i * args.rows)

    rss, peaks, vsz = [], [], []
    out = None
    can_reset = True
    for i in range(args.chunks):
        if i == 1 and args.cap_gb:
            # Set once the module's pool and Polars have run and settled.
            time.sleep(1.0)
            cap = int(args.cap_gb * 1e9)
            resource.setrlimit(resource.RLIMIT_AS, (cap, resource.getrlimit(resource.RLIMIT_AS)[1]))
        if not args.hold:
            out = None
        can_reset = reset_peak() and can_reset
        out = call(i)
        peaks.append(status_kib("VmHWM"))
        rss.append(status_kib("VmRSS"))
        vsz.append(status_kib("VmSize"))
        if os.environ.get("MEMBENCH_DIAG"):
            used, kept, mapped = glibc_heap()
            print(f"chunk {i}: rss {(rss[-1] - start_rss) / 1024:.0f} peak {(peaks[-1] - start_rss) / 1024:.0f} "
                  f"vsz {vsz[-1] / 1024:.0f} MiB; glibc in use {used:.0f} arena-free {kept:.0f} "
                  f"mmapped {mapped:.0f} MiB", file=sys.stderr, flush=True)
    floor = frame.estimated_size() + output_bytes(out, arrow) + len(bank.save_bytes())
    third = max(1, len(rss) // 3)
    steady = statistics.median(rss[-third:]) - start_rss
    peak = (max(peaks) if can_reset else status_kib("VmHWM")) - start_rss
    at6 = vsz[min(5, len(vsz) - 1)]
    print(json.dumps({
        "floor_mib": floor / 2**20,
        "steady_mib": steady / 1024,
        "peak_mib": peak / 1024,
        "vsz6_mib": at6 / 1024,
        "vsz_last_mib": vsz[-1] / 1024,
        "first_rss_mib": (rss[0] - start_rss) / 1024,
    }))


def run_child(args, shape, threads, method, cap_gb):
    env = dict(os.environ)
    env["KESTRUNE_MAX_THREADS"] = str(threads)
    if args.arenas:
        env["MALLOC_ARENA_MAX"] = args.arenas
    cmd = [sys.executable, os.path.abspath(__file__), "--child", "--shape", shape, "--threads", str(threads),
           "--method", method, "--rows", str(args.rows), "--chunks", str(args.chunks)]
    if args.hold:
        cmd.append("--hold")
    if cap_gb:
        cmd += ["--cap-gb", str(cap_gb)]
    p = subprocess.run(cmd, env=env, capture_output=True, text=True)
    if p.returncode != 0:
        return {"error": (p.stderr.strip().splitlines() or ["exit %d" % p.returncode])[-1]}
    return json.loads(p.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--shape", action="append", choices=list(SHAPES))
    parser.add_argument("--threads", action="append", type=int)
    parser.add_argument("--method", action="append", choices=METHODS)
    parser.add_argument("--cap-gb", action="append", type=float,
                        help="address-space cap in GB (0: none); repeatable")
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--chunks", type=int, default=24)
    parser.add_argument("--arenas", help="MALLOC_ARENA_MAX for the children")
    parser.add_argument("--hold", action="store_true",
                        help="keep each run's outputs while the next run makes its own")
    parser.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        args.shape, args.threads, args.method = args.shape[0], args.threads[0], args.method[0]
        args.cap_gb = (args.cap_gb or [0])[0]
        one_case(args)
        return
    shapes = args.shape or list(SHAPES)
    threads = args.threads or [1, 8]
    methods = args.method or ["fit_predict"]
    caps = args.cap_gb or [0, 8]
    print(f"rows {args.rows:,} x {args.chunks} chunks{'; outputs held' if args.hold else ''}; MALLOC_ARENA_MAX="
          f"{args.arenas or os.environ.get('MALLOC_ARENA_MAX', 'unset')}; load {os.getloadavg()[0]:.1f}")
    print("| shape | method | threads | cap | floor MiB | steady MiB (x floor) | peak MiB (x floor) "
          "| address space chunk 6 -> last |")
    print("|---|---|---|---|---|---|---|---|")
    for shape in shapes:
        for method in methods:
            for t in threads:
                for cap in caps:
                    r = run_child(args, shape, t, method, cap)
                    cap_text = f"{cap:g} GB" if cap else "none"
                    if "error" in r:
                        print(f"| {shape} | {method} | {t} | {cap_text} | failed: {r['error']} ||||")
                        continue
                    f = r["floor_mib"]
                    print(f"| {shape} | {method} | {t} | {cap_text} | {f:.0f} | {r['steady_mib']:.0f} "
                          f"({r['steady_mib'] / f:.2f}) | {r['peak_mib']:.0f} ({r['peak_mib'] / f:.2f}) | "
                          f"{r['vsz6_mib']:.0f} -> {r['vsz_last_mib']:.0f} "
                          f"({r['vsz_last_mib'] / r['vsz6_mib']:.2f}) |", flush=True)


if __name__ == "__main__":
    main()
