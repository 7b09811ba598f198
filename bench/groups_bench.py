"""Every model kind over many groups: a stream per group, each chunk holding
a few rows of many of them. Prints markdown tables.

    PYTHONPATH=build-release/pkg .venv-bench/bin/python bench/groups_bench.py
        [--kind LABEL ...] [--groups 1,1000,10000,100000,1000000] [--threads N] [--quick]

Each kind runs kinds_bench.py's spec (8 features) with `group` set to a
column `g`, on kinds_bench.py's rows in chunks of 50,000, on one pool thread
unless --threads says otherwise. For G groups a new bank first learns one
row of every group (g = 0 .. G-1, in order: the warm-up, timed apart as the
cost of a new stream), then the timed rows, each in a group drawn uniformly
from 0 .. G-1 with one seed, so every G sees the same rows and the same
draws. A stream visit is one group's rows in one chunk: the distinct groups
of each chunk, summed over the chunks.

  1. cost per visit: ns/row at 1 group and at 100,000; extra per visit =
     (t_100000 - t_1) / visits at 100,000.
  2. rows/s for each G of --groups; the 1,000,000 case (1,000,000 warm-up
     rows, then the timed rows) runs for ew_ridge, ew_cov, sgd and rls only,
     unless --kind names the kinds.
  3. heap per stream against saved bytes per stream: in a fresh process per
     kind, glibc's mallinfo2 (uordblks + hblkhd) before and after a bank of
     100,000 streams learns two rows each; saved = len(save_bytes()) / streams.
  4. bank size: a 10,000-row chunk of 10,000 distinct groups, in banks of
     each G >= 10,000 that the kind ran (time of that chunk only, median of 3).
  5. peers: ew_ridge and rls against polars-ols rls(...).over("g"), ew_cov
     mean+std against Polars ewm_mean + ewm_std .over("g"), on one
     500,000-row frame at 1,000, 10,000 and 100,000 groups; ours from a fresh
     bank in 100,000-row chunks, the peer on the whole frame; in a subprocess
     with POLARS_MAX_THREADS set to the bank's thread count.

A first heap reading on 1,000 streams sizes each kind's banks: one that
would take more than 12 GiB, or leave less than 4 GiB available, is left
out ("needs ~N GiB"); heap figures are read on fewer streams where 100,000
would take more than 4 GiB. --quick divides the rows by 10, builds 10,000
streams for the heap figures, runs 1, 1,000 and 100,000 groups and a
100,000-row peer frame.
"""
import argparse
import ctypes
import gc
import json
import os
import statistics
import subprocess
import sys
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np

import kinds_bench as kb  # noqa: E402  (sets KESTRUNE_MAX_THREADS=1; main sets --threads after it)
import polars as pl  # noqa: E402  (the peer child's POLARS_MAX_THREADS is set before it starts)
from bank_bench import HALFLIFE, EngineTiming, PHASES  # noqa: E402

CHUNK = 50_000
MANY = 100_000  # the groups of the per-visit figure
MILLION = 1_000_000
ROWS = 200_000  # timed rows per kind, or kinds_bench's count where smaller
FOUR = ["ew_ridge", "ew_cov mean+std", "sgd", "rls"]  # the kinds run at 1,000,000 groups by default
BANK_CHUNK = 10_000  # the bank-size case's chunk: this many rows in as many groups
PEER_ROWS = 500_000
PEER_CHUNK = 100_000
PEER_GROUPS = [1_000, 10_000, 100_000]
SEED = 2
PROBE = 1_000  # streams of the first heap reading, which sizes the rest
MARGIN = 4 << 30  # memory a bank must leave available
BANK_BUDGET = 12 << 30  # and the most one bank may take (a million ew_ridge streams: about 11 GiB)
HEAP_BUDGET = 4 << 30  # a kind whose 100,000 streams would take more is read on fewer
# kinds_bench's labels, but for rcov's, which says how that table groups it.
KINDS = [("rcov" if m["type"] == "rcov" else label, m, f, t, rows, form, e)
         for label, m, f, t, rows, form, e in kb.KINDS]


def group_spec(label, model, feats, targets, extra):
    """kinds_bench's spec for the label, grouped by `g`. rcov's groups are its
    blocks: there `g` closes on a session column that never changes, so its
    streams stay open as any other kind's."""
    extra = dict(extra)
    if extra.get("group_close") == "monotone":
        extra.update(group_close="session", session="day")
    extra["group"] = "g"
    return kb.spec_of(label, model, feats, targets, extra)


def kind_rows(rows, quick):
    n = min(ROWS, rows)
    return max(5_000, n // 10) if quick else n


def base_frame(rows, form):
    """kinds_bench's rows (its generator, its seed) as one frame, with the
    constant session column rcov closes on."""
    return pl.concat(kb.frames(rows, form)).with_columns(pl.lit(0, dtype=pl.Int64).alias("day"))


def with_groups(df, g):
    return df.with_columns(pl.Series("g", g, dtype=pl.Int64))


def chunks_of(df, chunk):
    return [df.slice(s, chunk) for s in range(0, df.height, chunk)]


def drawn_groups(rows, groups, seed=SEED):
    return np.random.default_rng(seed).integers(0, groups, size=rows)


def visits(g, chunk):
    return sum(len(np.unique(g[s:s + chunk])) for s in range(0, len(g), chunk))


class Fed:
    """A bank and the rows it has been fed (row_base goes on across calls)."""

    def __init__(self, kr, spec):
        self.bank = kr.ModelBank(json.dumps([spec]))
        self.row = 0

    def feed(self, chunks):
        for df in chunks:
            self.bank.fit_predict(df, row_base=self.row)
            self.row += df.height

    def timed(self, chunks):
        t0 = time.perf_counter()
        self.feed(chunks)
        return time.perf_counter() - t0


def warm(fed, frame, groups):
    """One row of every group, in group order: seconds."""
    reps = -(-groups // frame.height)
    rows = pl.concat([frame] * reps).slice(0, groups) if reps > 1 else frame.slice(0, groups)
    return fed.timed(chunks_of(with_groups(rows, np.arange(groups)), CHUNK))


def timed_passes(fed, chunks):
    """The median seconds of up to 3 passes over the chunks on the same bank
    (one pass when it takes a second or more), and the engine's phase ms per
    pass."""
    times = []
    with EngineTiming() as tm:
        while len(times) < 3:
            times.append(fed.timed(chunks))
            if times[0] >= 1.0:
                break
    ms = {p: v / len(times) for p, v in tm.ms.items()}
    return statistics.median(times), ms


def bank_size_ms(fed, frame, groups):
    """Median ms of 3 chunks of BANK_CHUNK rows, each in BANK_CHUNK distinct
    groups of the bank's."""
    rng = np.random.default_rng(SEED + 1)
    times = []
    for i in range(3):
        rows = frame.slice((i * BANK_CHUNK) % max(1, frame.height - BANK_CHUNK), BANK_CHUNK)
        g = rng.choice(groups, size=rows.height, replace=False)
        times.append(fed.timed([with_groups(rows, g)]) * 1e3)
    return statistics.median(times)


def mem_available():
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith("MemAvailable:"):
                return int(line.split()[1]) * 1024
    return 0


def fits(streams, per_stream):
    """Whether a bank of `streams` streams takes at most BANK_BUDGET and
    leaves MARGIN of the memory available now."""
    need = streams * per_stream
    return need <= BANK_BUDGET and need <= mem_available() - MARGIN


def give_back():
    """Hands the freed heap back to the system: a million streams' worth of
    free chunks would otherwise stay with this process and read as memory
    not available to the next bank."""
    gc.collect()
    ctypes.CDLL(None).malloc_trim(0)


def run_kind(kr, kind, groups_list, quick, per_stream):
    """Timings of one kind for each G that fits in memory (per_stream: a
    probe's heap bytes per stream); the others are left out with the bytes
    they would need."""
    label, model, feats, targets, rows, form, extra = kind
    spec = group_spec(label, model, feats, targets, extra)
    n = kind_rows(rows, quick)
    frame = base_frame(n, form)
    out = {"rows": n, "by_groups": {}, "bank_ms": {}, "skipped": {}}
    for groups in groups_list:
        if not fits(groups, per_stream):
            out["skipped"][groups] = groups * per_stream
            continue
        g = drawn_groups(n, groups)
        chunks = chunks_of(with_groups(frame, g), CHUNK)
        fed = Fed(kr, spec)
        t_warm = warm(fed, frame, groups)
        dt, ms = timed_passes(fed, chunks)
        out["by_groups"][groups] = {"seconds": dt, "ms": ms, "visits": visits(g, CHUNK),
                                    "warm_us": t_warm * 1e6 / groups}
        if groups >= BANK_CHUNK and frame.height >= BANK_CHUNK:
            out["bank_ms"][groups] = bank_size_ms(fed, frame, groups)
        del fed, chunks
        give_back()
    return out


# --- heap per stream, in a child process per kind ---------------------------

class Mallinfo2(ctypes.Structure):
    _fields_ = [(f, ctypes.c_size_t) for f in
                ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks",
                 "fordblks", "keepcost")]


def heap_bytes():
    """The bytes glibc's malloc has handed out and not taken back, over all
    its arenas (the pool thread's included)."""
    libc = ctypes.CDLL(None)
    libc.mallinfo2.restype = Mallinfo2
    m = libc.mallinfo2()
    return m.uordblks + m.hblkhd


def heap_child(label, streams):
    """Prints {"heap": bytes, "saved": bytes, "streams": n} for a bank of
    `streams` streams that learned two rows each. The frames are made and a
    first bank has run before the first reading, so the pool, the module's
    caches and Polars are in place; the outputs are dropped before the
    second."""
    from kestrune import _kestrune as kr
    kind = next(k for k in KINDS if k[0] == label)
    _, model, feats, targets, _, form, extra = kind
    spec = group_spec(label, model, feats, targets, extra)
    frame = base_frame(2 * streams, form)
    g = np.concatenate([np.arange(streams), np.arange(streams)])
    chunks = chunks_of(with_groups(frame, g), CHUNK)
    Fed(kr, spec).feed([with_groups(frame.slice(0, 100), np.arange(100))])
    gc.collect()
    before = heap_bytes()
    fed = Fed(kr, spec)
    fed.feed(chunks)
    gc.collect()
    after = heap_bytes()
    saved = len(fed.bank.save_bytes())
    print(json.dumps({"heap": after - before, "saved": saved, "streams": streams}))


def heap_of(label, streams, threads):
    """(the child's reading, None), or (None, its last line of error)."""
    env = dict(os.environ, KESTRUNE_MAX_THREADS=str(threads))
    out = subprocess.run([sys.executable, os.path.abspath(__file__), "--heap-child", label,
                          "--streams", str(streams)], capture_output=True, text=True, env=env)
    if out.returncode != 0:
        last = out.stderr.strip().splitlines()
        return None, last[-1] if last else f"exit status {out.returncode}"
    return json.loads(out.stdout.strip().splitlines()[-1]), None


# --- peers, in a child process -----------------------------------------------

def median_time(fn, budget=2.0):
    """Median of up to 3 calls; one when the first takes `budget` seconds."""
    times = []
    while len(times) < 3:
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
        if times[0] >= budget:
            break
    return statistics.median(times)


def peer_child(rows, groups_list, labels):
    """Prints one JSON line per (case, groups): our seconds and the peer's."""
    from kestrune import _kestrune as kr
    import bank_bench
    import peers
    peers.bb = bank_bench
    try:
        import polars_ols  # noqa: F401  (registers the least_squares namespace)
        have_ols = True
    except ImportError:
        have_ols = False
    x = kb.X
    by = {k[0]: k for k in KINDS}
    cases = []
    if have_ols:
        for label in [v for v in ("ew_ridge", "rls") if v in labels]:
            # The prior matched as peers.py matches it.
            p0 = 0.5 ** (1.0 / HALFLIFE) / by[label][1]["ridge"]
            cases.append((label, "polars-ols rls .over(g)",
                          lambda p0=p0: peers.olsrls_expr(pl, x, p0).over("g")))
    if "ew_cov mean+std" in labels:
        cases.append(("ew_cov mean+std", "polars ewm_mean + ewm_std .over(g)", lambda: (
            [pl.col(c).ewm_mean(half_life=HALFLIFE).over("g").name.suffix("_m") for c in x]
            + [pl.col(c).ewm_std(half_life=HALFLIFE).over("g").name.suffix("_s") for c in x])))
    frame = base_frame(rows, "value")
    print(json.dumps({"polars": pl.__version__, "polars_threads": pl.thread_pool_size(),
                      "bank_threads": kr.thread_pool_size(), "have_ols": have_ols}), flush=True)
    for groups in groups_list:
        df = with_groups(frame, drawn_groups(rows, groups))
        chunks = chunks_of(df, PEER_CHUNK)
        for label, peer, expr in cases:
            _, model, feats, targets, _, _, extra = by[label]
            spec = group_spec(label, model, feats, targets, extra)
            ours = median_time(lambda: Fed(kr, spec).feed(chunks))
            theirs = median_time(lambda: df.select(expr()))
            print(json.dumps({"kind": label, "peer": peer, "groups": groups, "ours": ours, "peer_s": theirs}),
                  flush=True)


def peers_run(rows, groups_list, labels, threads):
    env = dict(os.environ, KESTRUNE_MAX_THREADS=str(threads), POLARS_MAX_THREADS=str(threads))
    out = subprocess.run([sys.executable, os.path.abspath(__file__), "--peer-child", "--threads", str(threads),
                          "--peer-rows", str(rows), "--groups", ",".join(map(str, groups_list))]
                         + [f"--kind={v}" for v in labels],
                         capture_output=True, text=True, env=env)
    if out.returncode != 0:
        print(f"peer run failed:\n{out.stderr}", file=sys.stderr)
        return None, []
    lines = [json.loads(line) for line in out.stdout.splitlines() if line.startswith("{")]
    return lines[0], lines[1:]


# --- tables ------------------------------------------------------------------

def num(v, fmt="{:,.0f}"):
    return "" if v is None else fmt.format(v)


def phase_text(rows, ms):
    return " ".join(f"{p}={ms[p] * 1e6 / rows:,.0f}" for p in PHASES if p != "total")


def gib(n):
    return f"needs ~{n / (1 << 30):,.1f} GiB"


def print_visit_table(results):
    print(f"\n### 1. Cost per stream visit ({CHUNK:,}-row chunks; ns/row; visits = distinct groups "
          "per chunk, summed)\n")
    print(f"| kind | rows | 1 group | {MANY:,} groups | visits | extra per visit µs | new stream µs "
          f"| phases at {MANY:,} groups (ns/row) |")
    print("|---|---:|---:|---:|---:|---:|---:|---|")
    for label, r in results.items():
        one, many = r["by_groups"].get(1), r["by_groups"].get(MANY)
        if not one or not many:
            if MANY in r["skipped"]:
                print(f"| {label} | {r['rows']:,} | | {gib(r['skipped'][MANY])} | | | | |")
            continue
        n = r["rows"]
        t1, tm = one["seconds"] * 1e9 / n, many["seconds"] * 1e9 / n
        extra = (many["seconds"] - one["seconds"]) * 1e6 / many["visits"]
        print(f"| {label} | {n:,} | {t1:,.0f} | {tm:,.0f} | {many['visits']:,} | {extra:,.1f} "
              f"| {many['warm_us']:,.1f} | {phase_text(n, many['ms'])} |")


def print_rows_table(results, groups_list):
    print("\n### 2. Rows/s by groups (the timed rows, after one warm-up row per group)\n")
    print("| kind | rows | " + " | ".join(f"{g:,} group{'s' if g > 1 else ''}" for g in groups_list) + " |")
    print("|---|---:|" + "---:|" * len(groups_list))
    for label, r in results.items():
        cells = []
        for g in groups_list:
            b = r["by_groups"].get(g)
            cells.append(num(r["rows"] / b["seconds"]) if b else gib(r["skipped"][g]) if g in r["skipped"] else "")
        print(f"| {label} | {r['rows']:,} | " + " | ".join(cells) + " |")


def print_heap_table(heaps):
    print("\n### 3. Heap per stream (a fresh process per kind; each stream learned two rows)\n")
    print("| kind | streams | heap B/stream | saved B/stream | heap / saved |")
    print("|---|---:|---:|---:|---:|")
    for label, (h, err) in heaps.items():
        if h is None:
            print(f"| {label} | | {err} | | |")
            continue
        hb, sb = h["heap"] / h["streams"], h["saved"] / h["streams"]
        print(f"| {label} | {h['streams']:,} | {hb:,.0f} | {sb:,.0f} | {hb / sb:.2f} |")


def print_bank_table(results, groups_list):
    sizes = [g for g in groups_list if g >= BANK_CHUNK]
    if len(sizes) < 2:
        return
    print(f"\n### 4. Bank size: one {BANK_CHUNK:,}-row chunk touching {BANK_CHUNK:,} streams (ms, median "
          "of 3 chunks)\n")
    print("| kind | " + " | ".join(f"bank of {g:,}" for g in sizes) + f" | {sizes[-1]:,} / {sizes[0]:,} |")
    print("|---|" + "---:|" * (len(sizes) + 1))
    for label, r in results.items():
        ms = r["bank_ms"]
        cells = [num(ms.get(g), "{:,.1f}") for g in sizes]
        ratio = ms[sizes[-1]] / ms[sizes[0]] if sizes[0] in ms and sizes[-1] in ms else None
        print(f"| {label} | " + " | ".join(cells) + f" | {num(ratio, '{:.1f}x')} |")


def print_peers(peer_rows, peer_labels, groups, threads):
    info, lines = peers_run(peer_rows, groups, peer_labels, threads)
    if info is None:
        return
    print(f"\n### 5. Peers, .over(\"g\"): one {peer_rows:,}-row frame (ours: a fresh bank, "
          f"{PEER_CHUNK:,}-row chunks); threads: bank {info['bank_threads']}, "
          f"polars {info['polars_threads']} (polars {info['polars']})\n")
    if not info["have_ols"]:
        print("polars-ols is not installed here (bench/setup_venv.sh): its rows are left out.\n")
    print("| kind | peer | groups | ours rows/s | peer rows/s | peer time / ours |")
    print("|---|---|---:|---:|---:|---:|")
    for p in lines:
        print(f"| {p['kind']} | {p['peer']} | {p['groups']:,} | {peer_rows / p['ours']:,.0f} "
              f"| {peer_rows / p['peer_s']:,.0f} | {p['peer_s'] / p['ours']:.2f}x |")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--kind", action="append", help="only this label (kinds_bench's; rcov: \"rcov\"), repeatable")
    ap.add_argument("--groups", help="comma-separated group counts (default 1,1000,10000,100000,1000000)")
    ap.add_argument("--threads", type=int, default=1, help="bank pool threads (and Polars' for the peers)")
    ap.add_argument("--quick", action="store_true", help="a tenth of the rows, smaller banks")
    ap.add_argument("--heap-child", help=argparse.SUPPRESS)
    ap.add_argument("--streams", type=int, default=MANY, help=argparse.SUPPRESS)
    ap.add_argument("--peer-child", action="store_true", help=argparse.SUPPRESS)
    ap.add_argument("--peer-rows", type=int, default=PEER_ROWS, help=argparse.SUPPRESS)
    a = ap.parse_args()
    if a.threads < 1:
        sys.exit("--threads must be at least 1")
    # Read when the pool is built, at the first bank call; kinds_bench set 1.
    os.environ["KESTRUNE_MAX_THREADS"] = str(a.threads)
    try:
        groups_list = [int(v.replace("_", "")) for v in a.groups.split(",")] if a.groups else None
    except ValueError:
        sys.exit(f"--groups: a comma-separated list of counts, not {a.groups!r}")
    if groups_list is not None and any(g < 1 for g in groups_list):
        sys.exit("--groups: every count must be at least 1")
    if a.heap_child:
        return heap_child(a.heap_child, a.streams)
    if a.peer_child:
        return peer_child(a.peer_rows, groups_list, a.kind or [])

    kinds = [k for k in KINDS if not a.kind or k[0] in a.kind]
    if a.kind and len(kinds) != len(set(a.kind)):
        sys.exit(f"unknown kind among {a.kind}; labels: {[k[0] for k in KINDS]}")
    if groups_list is None:
        groups_list = [1, 1_000, MANY] if a.quick else [1, 1_000, 10_000, MANY, MILLION]
    groups_list = sorted(set(groups_list))
    streams = 10_000 if a.quick else MANY
    peer_rows = PEER_ROWS // 5 if a.quick else PEER_ROWS

    from kestrune import _kestrune as kr
    covered = {m["type"] for _, m, *_ in KINDS}
    missing = [k for k in kr.model_kinds() if k not in covered]
    print(f"module: {kr.__file__}")
    print(f"pool threads: {kr.thread_pool_size()}; load average: {os.getloadavg()}; "
          f"memory available: {mem_available() / (1 << 30):.1f} GiB")
    if missing:
        print(f"kinds with no kinds_bench row (not run): {missing}")
    big = [g for g in groups_list if g >= MILLION]
    print(f"chunks of {CHUNK:,} rows; timed rows per kind: the smaller of {ROWS:,} and kinds_bench's"
          f"{', / 10' if a.quick else ''}; groups {groups_list}"
          + (f" ({', '.join(f'{g:,}' for g in big)} for {', '.join(FOUR)} only)" if big and not a.kind else "")
          + f"; a bank that would leave less than {MARGIN >> 30} GiB available is left out")
    t_start = time.perf_counter()

    results, heaps = {}, {}
    for kind in kinds:
        label = kind[0]
        t0 = time.perf_counter()
        probe, err = heap_of(label, PROBE, a.threads)
        if probe is None:
            heaps[label] = (None, f"failed: {err}")
            continue
        per_stream = probe["heap"] / PROBE
        glist = [g for g in groups_list if g < MILLION or a.kind or label in FOUR]
        results[label] = run_kind(kr, kind, glist, a.quick, per_stream)
        n = streams
        while n > PROBE and not (n * per_stream <= HEAP_BUDGET and fits(n, per_stream)):
            n //= 10
        heaps[label] = heap_of(label, n, a.threads) if n > PROBE else (probe, None)
        print(f"  {label}: {time.perf_counter() - t0:.1f} s", file=sys.stderr, flush=True)

    print_visit_table(results)
    print_rows_table(results, groups_list)
    print_heap_table(heaps)
    print_bank_table(results, groups_list)
    peer_labels = [k[0] for k in kinds if k[0] in ("ew_ridge", "rls", "ew_cov mean+std")]
    if peer_labels:
        print_peers(peer_rows, peer_labels, [g for g in PEER_GROUPS if g <= peer_rows], a.threads)
    print(f"\nload average at the end: {os.getloadavg()}; {time.perf_counter() - t_start:.0f} s in all")


if __name__ == "__main__":
    main()
