"""Loading and saving a big bank beside a plain copy of the same bytes: MB/s in CPU time.

    taskset -c 5 .venv/bin/python bench/persist_speed.py --pkg BASE/build-release/pkg \\
        --pkg build-release/pkg [--case ridge|mix|small ...] [--streams N] [--small-streams N]
        [--rows-per-group N] [--repeat N] [--threads N] [--dir DIR] [--call NAME ...]

Each --pkg is a directory holding kestrune/ (a release build's pkg/; default: this tree's
build-release/pkg); give it more than once to compare builds. Each build runs in a child
process of its own (two builds of the module in one process can clash on their shared
symbols), pinned as the parent is, with KESTRUNE_MAX_THREADS=--threads (1). The children
build their banks first, then the rounds run in turn, A B then B A, so every build is timed
under the same load; a round times each call once:
  copy        the saved bytes copied into a fresh private mapping of their size, its pages
              faulted in by the copy as a new bytes object's are: the limit (a plain
              `bytearray(data)` could take pages the C library kept from an earlier
              round, already faulted in, and look faster than a first copy is)
  save_bytes  the bank's bytes
  load_bytes  ModelBank.load_bytes of them (the loaded bank is freed untimed)
  save        to a file in --dir (default: a temporary directory), its fsync included
  pickle      pickle.dumps of the bank (the same bytes, in a pickle)
(--call NAME, repeatable, times only those, the copy always.)
Printed per call and build: MB/s (10^6 bytes of saved state per second of CPU time:
time.process_time, every thread of the process) as min / median / max over --repeat rounds
(5), the median's share of the same build's copy, and the median's speed over the first
build's. With --threads above 1 the wall time's MB/s is printed beside it, and `save` always
shows its wall time too (the fsync's wait is no CPU time). Each build's sha256 of its saved
bytes is printed: the builds must agree.

Cases (each learns --rows-per-group generated rows per group first, 20; the saves are timed
on the bank loaded from its bytes, as persist_bench.py times them):
  ridge  ew_ridge, 8 features, one stream per group: --streams streams (100,000)
  mix    persist_bench.py's seven kinds over the same groups: --streams streams in all
  small  ew_ridge of one feature, one stream per group: --small-streams streams (200,000)

Each child holds its bank twice (the one it saves and the one a load makes) and the saved bytes
a few times over: about 21 KB a stream of ridge, 15 of mix and 13 of small, over some 120 MB of
its own (release builds, 20 rows per group), and all the builds' children are alive at once.
A case whose children would need more than the memory available now is refused before anything
is built, with what it needs and the flag that lowers it.
"""
import argparse
import gc
import hashlib
import json
import mmap
import os
import pickle
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
CALLS = ["copy", "save_bytes", "load_bytes", "save", "pickle"]


def small_specs(features):
    return [{"name": "small", "model": {"type": "ew_ridge", "ridge": 0.1}, "targets": ["y"],
             "features": features[:1], "halflife": 500, "group": "g"}]


def build_bank(kr, case, streams, rows_per_group):
    import polars as pl
    import persist_bench as pb

    specs = {"ridge": pb.ridge_specs, "mix": pb.mix_specs,
             "small": lambda: small_specs(pb.features())}[case]()
    groups = max(1, streams // len(specs))
    rows = groups * rows_per_group
    bank = kr.ModelBank(json.dumps(specs))
    start = 0
    while start < rows:
        n = min(pb.CHUNK, rows - start)
        df = pb.make_frame(n, groups, seed=start + 1)
        df = df.with_columns(g=(pl.int_range(start, start + n, eager=True) % groups))
        bank.fit_predict(df, row_base=start)
        start += n
    return bank, groups * len(specs)


# What a child holds at its peak, measured (persist_speed's children under
# /usr/bin/time, 10,000 to 100,000 streams) with about a tenth to spare: bytes
# a stream, and the interpreter, Polars and the module besides.
CHILD_BYTES_PER_STREAM = {"ridge": 23_000, "mix": 17_000, "small": 14_500}
CHILD_BASE_BYTES = 150 << 20


def child_bytes(case, streams):
    return CHILD_BASE_BYTES + CHILD_BYTES_PER_STREAM[case] * streams


def cgroup_room():
    """What the process's memory cgroup (version 2 or 1) has left under its
    limit, or None without one. A container sees its own group at the mount's
    root, whatever path /proc/self/cgroup names."""
    try:
        with open("/proc/self/cgroup") as f:
            lines = [line.strip().split(":", 2) for line in f]
    except OSError:
        return None
    files = []
    for _, controllers, path in lines:
        if controllers == "":
            files.append(("/sys/fs/cgroup", path, "memory.max", "memory.current"))
        elif "memory" in controllers.split(","):
            files.append(("/sys/fs/cgroup/memory", path, "memory.limit_in_bytes", "memory.usage_in_bytes"))
    for root, path, limit_file, usage_file in files:
        for base in (os.path.join(root, path.lstrip("/")), root):
            try:
                with open(os.path.join(base, limit_file)) as f:
                    limit = f.read().strip()
                with open(os.path.join(base, usage_file)) as f:
                    usage = int(f.read())
            except (OSError, ValueError):
                continue
            if limit == "max" or int(limit) >= 1 << 62:
                break
            return max(0, int(limit) - usage)
    return None


def available_bytes():
    """The memory the children may take now: what the system says is available,
    or what a memory cgroup's limit leaves, the smaller; None when unknown."""
    found = []
    try:
        with open("/proc/meminfo") as f:
            found += [int(line.split()[1]) * 1024 for line in f if line.startswith("MemAvailable:")]
    except (OSError, ValueError):
        pass
    room = cgroup_room()
    if room is not None:
        found.append(room)
    return min(found) if found else None


def refuse_what_does_not_fit(cases, args):
    available = available_bytes()
    if available is None:
        return
    builds = len(args.pkg)
    for case in cases:
        streams = args.small_streams if case == "small" else args.streams
        need = builds * child_bytes(case, streams)
        if need <= available:
            continue
        flag = "--small-streams" if case == "small" else "--streams"
        fits = max(0, (available // builds - CHILD_BASE_BYTES) // CHILD_BYTES_PER_STREAM[case])
        each = f"{child_bytes(case, streams) / 2**30:,.1f} GiB"
        held = f"{builds} builds' children at {each} each, alive at once" if builds > 1 else "one child"
        fewer = " or compare fewer builds at once" if builds > 1 else ""
        sys.exit(f"persist_speed.py: --case {case} at {streams:,} streams needs about {need / 2**30:,.1f} GiB "
                 f"({held}), and {available / 2**30:,.1f} GiB is available now; lower {flag} (up to about "
                 f"{fits:,} fit){fewer}")


def timed(fn):
    gc.collect()
    wall, cpu = time.perf_counter(), time.process_time()
    out = fn()
    cpu, wall = time.process_time() - cpu, time.perf_counter() - wall
    del out
    gc.collect()
    return cpu, wall


def fresh_copy(data):
    # A private anonymous mapping made for this copy alone (shared ones fault
    # slower): every round pays for fresh pages as the first one does, whatever
    # the C library kept from an earlier round. Unmapped when freed, untimed.
    m = mmap.mmap(-1, len(data), flags=mmap.MAP_PRIVATE | mmap.MAP_ANONYMOUS)
    m[:] = data
    return m


def child(args):
    sys.path.insert(0, HERE)
    import kestrune._kestrune as kr

    bank, streams = build_bank(kr, args.case[0], args.streams, args.rows_per_group)
    data = bank.save_bytes()
    # Timed on the bank as loaded, as persist_bench.py times it: the state a
    # resumed worker saves.
    del bank
    gc.collect()
    bank = kr.ModelBank.load_bytes(data)
    path = os.path.join(args.dir, f"bank-{os.getpid()}.state")
    print(json.dumps({"streams": streams, "size": len(data),
                      "sha256": hashlib.sha256(data).hexdigest(),
                      "version": kr.native_version()}), flush=True)
    calls = {
        "copy": lambda: fresh_copy(data),
        "save_bytes": bank.save_bytes,
        "load_bytes": lambda: kr.ModelBank.load_bytes(data),
        "save": lambda: bank.save(path),
        "pickle": lambda: pickle.dumps(bank, protocol=pickle.HIGHEST_PROTOCOL),
    }
    for line in sys.stdin:
        if line.strip() != "round":
            break
        print(json.dumps({name: timed(calls[name]) for name in args.call}), flush=True)
    if os.path.exists(path):
        os.unlink(path)


class Child:
    def __init__(self, pkg, args, directory):
        env = dict(os.environ, PYTHONPATH=os.path.abspath(pkg), KESTRUNE_MAX_THREADS=str(args.threads),
                   OPENBLAS_NUM_THREADS=os.environ.get("OPENBLAS_NUM_THREADS", "1"))
        argv = [sys.executable, os.path.abspath(__file__), "--child", "--case", args.case[0],
                *(a for name in args.call for a in ("--call", name)),
                "--streams", str(args.streams), "--rows-per-group", str(args.rows_per_group),
                "--dir", directory]
        self.pkg = pkg
        self.proc = subprocess.Popen(argv, env=env, text=True, stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE)
        self.times = {name: [] for name in args.call}

    def read(self):
        line = self.proc.stdout.readline()
        if not line:
            sys.exit(f"the child of {self.pkg} ended (status {self.proc.wait()})")
        return json.loads(line)

    def round(self):
        self.proc.stdin.write("round\n")
        self.proc.stdin.flush()
        for name, t in self.read().items():
            self.times[name].append(t)

    def close(self):
        self.proc.stdin.close()
        self.proc.wait()


def run_case(case, streams, args, directory):
    sub = argparse.Namespace(**{**vars(args), "case": [case], "streams": streams})
    children = []
    # Built one after the other: each build's bank-making has the core to itself.
    for pkg in args.pkg:
        c = Child(pkg, sub, directory)
        c.info = c.read()
        children.append(c)
    first = children[0].info
    print(f"\n{case}: {first['streams']:,} streams, state {first['size'] / 1e6:.1f} MB")
    for c in children:
        same = "" if c.info["sha256"] == first["sha256"] else "   DIFFERS from the first build"
        print(f"  {c.pkg}: kestrune {c.info['version']}, sha256 {c.info['sha256'][:16]}...{same}")
    for r in range(args.repeat):
        for c in (children if r % 2 == 0 else children[::-1]):
            c.round()
    for c in children:
        c.close()

    size = first["size"]
    wall = args.threads > 1

    def rates(c, name, which):
        return sorted(size / t[which] / 1e6 for t in c.times[name])

    head = f"  {'call':<11} {'build':<5} {'CPU MB/s min / median / max':>30} {'x copy':>7} {'x first':>8}"
    if wall:
        head += f" {'wall MB/s median':>17}"
    print(head)
    for name in args.call:
        base = statistics.median(rates(children[0], name, 0))
        for i, c in enumerate(children):
            r = rates(c, name, 0)
            med = statistics.median(r)
            copy = statistics.median(rates(c, "copy", 0))
            text = (f"  {name:<11} {chr(ord('A') + i):<5} {r[0]:9.1f} / {med:7.1f} / {r[-1]:7.1f} "
                    f"{med / copy:7.2f} {med / base:8.2f}")
            if wall or name == "save":
                text += f" {statistics.median(rates(c, name, 1)):11.1f} wall"
            print(text)
    for i, c in enumerate(children):
        print(f"  {chr(ord('A') + i)} = {c.pkg}")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--pkg", action="append")
    ap.add_argument("--case", action="append", choices=["ridge", "mix", "small"])
    ap.add_argument("--streams", type=int, default=100_000)
    ap.add_argument("--small-streams", type=int, default=200_000)
    ap.add_argument("--rows-per-group", type=int, default=20)
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--threads", type=int, default=1)
    ap.add_argument("--dir", default=None)
    ap.add_argument("--call", action="append", choices=CALLS)
    ap.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args()
    args.call = [c for c in CALLS if c in (args.call or CALLS)]
    if "copy" not in args.call:
        args.call.insert(0, "copy")
    if args.child:
        child(args)
        return
    args.pkg = args.pkg or [os.path.join(HERE, "..", "build-release", "pkg")]
    cases = args.case or ["ridge", "mix", "small"]
    refuse_what_does_not_fit(cases, args)
    print(f"load average {os.getloadavg()[0]:.2f}, KESTRUNE_MAX_THREADS={args.threads}, "
          f"{args.rows_per_group} rows per group, {args.repeat} rounds, "
          f"cores {sorted(os.sched_getaffinity(0))}")
    with tempfile.TemporaryDirectory(dir=args.dir) as directory:
        for case in cases:
            run_case(case, args.small_streams if case == "small" else args.streams, args, directory)


if __name__ == "__main__":
    main()
