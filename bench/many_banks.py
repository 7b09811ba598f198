"""Resident memory per bank when a process holds many banks.

Run against the release build users get (bench/build_release.sh):
    PYTHONPATH=build-release/pkg .venv/bin/python bench/many_banks.py
    PYTHONPATH=build-release/pkg .venv/bin/python bench/many_banks.py --banks 500 --rows 100000 [--chunks 50]

Builds N banks, feeds each the same generated rows (one chunk, or --chunks
equal chunks) and drops every output. Prints the process's resident memory
grown per bank beside the bank's state (its save_bytes length), and the
difference: what a bank keeps beyond its models, which should not follow the
chunk's length. The same for the second half of the banks alone, once the
run's own working memory has been reached. The banks hold --spec: "ridge"
(ew_ridge, 8 features), "pair" (ew_ridge and rls) or "five" (bank_bench.py's
five kinds, the default), over --groups groups (1).

Without --banks it runs the standard cases, each in a process of its own so
one case's freed memory does not hide the next one's: 500 banks x one
100,000-row chunk, the same rows in 50 chunks, and 100 banks x one
400,000-row chunk.
"""
import argparse
import gc
import json
import os
import subprocess
import sys

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bank_bench import five_kinds, make_chunks, ridge_spec, rss_mib  # noqa: E402

STANDARD = [(500, 100_000, 1), (500, 100_000, 50), (100, 400_000, 1)]


def specs_of(name):
    if name == "ridge":
        return [ridge_spec("ridge")]
    if name == "pair":
        return [ridge_spec("ridge"), ridge_spec("rls", kind="rls")]
    if name == "five":
        return five_kinds()
    sys.exit(f"unknown --spec {name!r}: ridge, pair or five")


def one_case(banks, rows, chunks, spec, groups):
    from kestrune import _kestrune as kr

    per = -(-rows // chunks)
    frames = make_chunks(rows, per, groups)
    specs = specs_of(spec)
    if groups > 1:
        for s in specs:
            s["group"] = "g"
    text = json.dumps(specs)
    # One bank fed first, then dropped: the module's one-time memory (the
    # pool's threads, their allocator arenas, the run's working memory) is
    # not the banks'.
    warm = kr.ModelBank(text)
    for i, df in enumerate(frames):
        warm.fit_predict(df, row_base=i * per)
    del warm
    gc.collect()
    held = [kr.ModelBank(text) for _ in range(banks)]
    gc.collect()
    rss = [rss_mib()]
    half = banks // 2
    for part in (held[:half], held[half:]):
        for bank in part:
            for i, df in enumerate(frames):
                bank.fit_predict(df, row_base=i * per)
        gc.collect()
        rss.append(rss_mib())
    state = sum(len(b.save_bytes()) for b in held) / banks
    grown = (rss[2] - rss[0]) * 1048576.0 / banks
    # The second half's banks alone: what one more bank adds once the run's
    # own working memory has been reached.
    slope = (rss[2] - rss[1]) * 1048576.0 / (banks - half)
    print(f"{banks} banks x {rows:,} rows in {chunks} chunk(s), spec {spec}, {groups} group(s): "
          f"RSS +{(rss[2] - rss[0]) / 1024.0:.2f} GiB; per bank {grown / 1048576.0:.2f} MiB, "
          f"state {state / 1024.0:.1f} KiB, beyond the state {(grown - state) / 1048576.0:.2f} MiB; "
          f"the last {banks - half} banks {slope / 1048576.0:.2f} MiB each, "
          f"{(slope - state) / 1048576.0:.2f} MiB beyond the state", flush=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--banks", type=int)
    ap.add_argument("--rows", type=int, default=100_000)
    ap.add_argument("--chunks", type=int, default=1)
    ap.add_argument("--spec", default="five")
    ap.add_argument("--groups", type=int, default=1)
    a = ap.parse_args()
    if a.banks is not None:
        one_case(a.banks, a.rows, a.chunks, a.spec, a.groups)
        return
    for banks, rows, chunks in STANDARD:
        subprocess.run([sys.executable, __file__, "--banks", str(banks), "--rows", str(rows),
                        "--chunks", str(chunks), "--spec", a.spec, "--groups", str(a.groups)], check=True)


if __name__ == "__main__":
    main()
