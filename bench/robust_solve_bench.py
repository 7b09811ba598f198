"""The kinds whose solve sets the speed at short half-lives: lasso
(`lasso_path` [0.1, 0.01]), huber and quantile, 8 features, one group, one
pool thread, at half-lives 20, 50 and 500 (the builder's cadence: a solve on
about every row at 50 and below, every tenth row at 500).

    .venv/bin/python bench/robust_solve_bench.py DIR [DIR ...]
        [--kind lasso|huber|quantile ...] [--halflife 20,50,500] [--rows N] [--repeat N]

Each DIR is a build directory (its pkg/ is used) or a directory holding
kestrune/_kestrune*.so. A pass is a child process that loads one module,
makes the frames (untimed) and feeds every chunk to a new bank; the passes
of the modules run in turn (A B A B ...), so two builds are compared side by
side on a shared machine (two builds of the module in one process can clash
on their shared symbols). Printed: rows/s per module (the median of --repeat
passes) and, with two or more, each module's speed over the first's. Every
pass also hashes every output column and the saved bytes, which must match
the first module's to the bit ("same" column).
"""
import argparse
import glob
import hashlib
import importlib.machinery
import importlib.util
import io
import json
import os
import statistics
import subprocess
import sys
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
os.environ["KESTRUNE_MAX_THREADS"] = "1"  # read when a module's pool is built

import numpy as np
import polars as pl

K = 8
CHUNK = 100_000
X = [f"x{i}" for i in range(K)]
MODELS = {
    "lasso": {"type": "lasso", "lasso_path": [0.1, 0.01]},
    "huber": {"type": "huber"},
    "quantile": {"type": "quantile", "quantile": 0.3},
}


def load_module(path, tag):
    """kestrune._kestrune from `path` under the package name `tag`."""
    d = os.path.join(path, "pkg") if os.path.isdir(os.path.join(path, "pkg")) else path
    found = glob.glob(os.path.join(d, "kestrune", "_kestrune*.so"))
    if len(found) != 1:
        sys.exit(f"no single kestrune/_kestrune*.so under {d}")
    name = f"{tag}._kestrune"
    loader = importlib.machinery.ExtensionFileLoader(name, found[0])
    spec = importlib.util.spec_from_file_location(name, found[0], loader=loader)
    mod = importlib.util.module_from_spec(spec)
    loader.exec_module(mod)
    return mod


def frames(rows):
    """Features N(0, 1), y a linear mix of them plus noise (as kinds_bench.py)."""
    rng = np.random.default_rng(1)
    beta = np.linspace(-1.0, 1.0, K)
    out = []
    for s in range(0, rows, CHUNK):
        n = min(CHUNK, rows - s)
        x = rng.normal(size=(n, K))
        cols = {f: x[:, i] for i, f in enumerate(X)}
        cols["y"] = (x * beta).sum(axis=1) + 0.1 * rng.normal(size=n)
        out.append(pl.DataFrame(cols))
    return out


def one_pass(mod, spec, chunks):
    bank = mod.ModelBank(spec)
    outs = []
    t0 = time.perf_counter()
    for i, df in enumerate(chunks):
        outs.append(bank.fit_predict(df, row_base=i * CHUNK))
    dt = time.perf_counter() - t0
    return dt, bank, outs


def fingerprint(bank, outs):
    """A digest of the outputs' Arrow IPC bytes and the saved state."""
    h = hashlib.sha256()
    for o in outs:
        for ser in o:
            buf = io.BytesIO()
            ser.to_frame().write_ipc(buf)
            h.update(buf.getvalue())
    h.update(bytes(bank.save_bytes()))
    return h.hexdigest()


def child(a):
    mod = load_module(a.child, "kestrune_bench")
    spec = json.dumps([{"name": "m", "model": MODELS[a.kind[0]], "features": X, "targets": ["y"],
                        "halflife": float(a.halflife)}])
    chunks = frames(a.rows)
    dt, bank, outs = one_pass(mod, spec, chunks)
    print(json.dumps({"seconds": dt, "digest": fingerprint(bank, outs), "threads": mod.thread_pool_size()}))


def run_pass(d, kind, h, rows):
    out = subprocess.run([sys.executable, os.path.abspath(__file__), "--child", d, "--kind", kind,
                          "--halflife", str(h), "--rows", str(rows)], capture_output=True, text=True)
    if out.returncode != 0:
        sys.exit(f"pass of {d} ({kind}, half-life {h}) failed:\n{out.stderr}")
    return json.loads(out.stdout.strip().splitlines()[-1])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("dirs", nargs="*", help="build directories (or pkg directories) to compare")
    ap.add_argument("--kind", action="append", choices=sorted(MODELS), help="only this kind (repeatable)")
    ap.add_argument("--halflife", default="20,50,500", help="comma-separated half-lives")
    ap.add_argument("--rows", type=int, default=400_000, help="rows per pass")
    ap.add_argument("--repeat", type=int, default=5, help="passes per module; the median is shown")
    ap.add_argument("--child", help=argparse.SUPPRESS)
    a = ap.parse_args()
    if a.child:
        return child(a)
    if not a.dirs:
        ap.error("give at least one build directory")
    kinds = a.kind or list(MODELS)
    halflives = [float(h) for h in a.halflife.split(",")]

    print(f"load average: {os.getloadavg()}; rows per pass: {a.rows:,}; passes: {a.repeat}")
    for i, d in enumerate(a.dirs):
        print(f"  [{i}] {d}")
    n = len(a.dirs)
    head = " | ".join(f"[{i}] rows/s" for i in range(n))
    ratio = " | ".join(f"[{i}]/[0]" for i in range(1, n))
    print()
    print(f"| kind | half-life | {head} |" + (f" {ratio} | same |" if n > 1 else ""))
    print("|---|---:|" + "---:|" * n + ("---:|" * (n - 1) + "---|" if n > 1 else ""))
    for kind in kinds:
        for h in halflives:
            times = [[] for _ in a.dirs]
            digests = [set() for _ in a.dirs]
            for _ in range(a.repeat):
                for i, d in enumerate(a.dirs):
                    r = run_pass(d, kind, h, a.rows)
                    if r["threads"] != 1:
                        sys.exit(f"{d}: the pool has {r['threads']} threads, not 1")
                    times[i].append(r["seconds"])
                    digests[i].add(r["digest"])
            rates = [a.rows / statistics.median(t) for t in times]
            line = f"| {kind} | {h:g} | " + " | ".join(f"{v:,.0f}" for v in rates) + " |"
            if n > 1:
                line += " " + " | ".join(f"{v / rates[0]:.2f}x" for v in rates[1:]) + " | "
                line += ("yes" if all(dg == digests[0] and len(dg) == 1 for dg in digests) else "NO") + " |"
            print(line, flush=True)
    print(f"\nload average at the end: {os.getloadavg()}")


if __name__ == "__main__":
    main()
