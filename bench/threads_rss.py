"""Resident memory of many banks driven each from a thread of its own, or all
from one thread, under MALLOC_ARENA_MAX unset, 2, 4 and 8.

Run against the release build users get (bench/build_release.sh):
    PYTHONPATH=build-release/pkg .venv/bin/python bench/threads_rss.py [--banks 32] [--rounds 10]
        [--rows 100000] [--groups 100] [--arenas unset,2,4,8]

Each case runs in a process of its own: --banks banks of bank_bench.py's five
regression kinds over --groups groups, each fed the same chunk of --rows rows
--rounds times (outputs dropped), either every bank from its own thread at
once ("threads") or every bank in turn from one thread ("one"). Prints the
process's resident memory after the first round and after the last (steady:
the banks' state stops growing once every group is seen), the last round's
time, and the difference between the two ways.
"""
import argparse
import json
import os
import subprocess
import sys
import threading
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bank_bench import five_kinds, make_chunks, rss_mib  # noqa: E402


def one_case(way, banks, rounds, rows, groups):
    import kestrune._kestrune as kr

    (chunk,) = make_chunks(rows, rows, groups)
    all_banks = [kr.ModelBank(json.dumps(five_kinds())) for _ in range(banks)]
    first = None
    for r in range(rounds):
        start = time.perf_counter()
        if way == "threads":
            threads = [threading.Thread(target=b.fit_predict, args=(chunk,)) for b in all_banks]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
        else:
            for b in all_banks:
                b.fit_predict(chunk)
        took = time.perf_counter() - start
        if r == 0:
            first = rss_mib()
    print(json.dumps({"first": first, "last": rss_mib(), "round_s": took}))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--banks", type=int, default=32)
    parser.add_argument("--rounds", type=int, default=10)
    parser.add_argument("--rows", type=int, default=100_000)
    parser.add_argument("--groups", type=int, default=100)
    parser.add_argument("--arenas", default="unset,2,4,8")
    parser.add_argument("--case", choices=["threads", "one"], help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.case:
        one_case(args.case, args.banks, args.rounds, args.rows, args.groups)
        return
    print(f"{args.banks} banks (five kinds, {args.groups} groups), {args.rounds} rounds of one "
          f"{args.rows}-row chunk; pool of {os.environ.get('KESTRUNE_MAX_THREADS', 'every core')}")
    print(f"{'MALLOC_ARENA_MAX':>16} {'way':>8} {'first MiB':>10} {'last MiB':>10} {'round s':>8}")
    for arenas in args.arenas.split(","):
        env = dict(os.environ)
        env.pop("MALLOC_ARENA_MAX", None)
        if arenas != "unset":
            env["MALLOC_ARENA_MAX"] = arenas
        last = {}
        for way in ("one", "threads"):
            out = subprocess.run([sys.executable, __file__, "--case", way, "--banks", str(args.banks),
                                  "--rounds", str(args.rounds), "--rows", str(args.rows),
                                  "--groups", str(args.groups)],
                                 env=env, capture_output=True, text=True, check=True).stdout
            r = json.loads(out)
            last[way] = r["last"]
            print(f"{arenas:>16} {way:>8} {r['first']:>10.0f} {r['last']:>10.0f} {r['round_s']:>8.2f}")
        print(f"{arenas:>16} {'more':>8} {'':>10} {last['threads'] - last['one']:>10.0f}")


if __name__ == "__main__":
    main()
