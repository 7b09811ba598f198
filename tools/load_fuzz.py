"""Damaged state files, for as long as asked: every load either refuses with a
ValueError or gives a bank that saves and runs. The test suite runs a few
seconds of the same; this is the long run.

    PYTHONPATH=build/pkg .venv/bin/python tools/load_fuzz.py [--seconds 600] [--seed 1]
        [--stall 30] [--rss-mib 512]

Seeds: a bank of every kind of the test suite's kind table, saved in warm-up
and after 2,500 rows, and a bank whose groups close (grams, principal-component
bases, high-water keys). Each try takes one seed and cuts it short, overwrites
bytes with random values or with length-announcing markers, inserts bytes, or
splices two seeds. A crash ends the process; any exception but ValueError, a
load taking longer than --stall seconds, or a resident size growing by more
than --rss-mib MiB over the run is reported and gives exit status 1.
"""
import argparse
import faulthandler
import os
import random
import resource
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "python"))

import kestrune._kestrune as kr  # noqa: E402
from conftest import KIND_SPECS, bank, heavy_frame  # noqa: E402

CLOSING = [
    {"name": "close_pca", "model": {"type": "ew_cov", "pca": 2}, "features": ["f0", "f1", "f2"],
     "halflife": 40, "group": "g", "session": "s", "group_close": "session"},
    {"name": "close_ridge", "model": {"type": "ew_ridge"}, "features": ["f0", "f1"],
     "targets": ["y"], "halflife": 30, "group": "s", "group_close": "monotone"},
]

# Markers that announce a length or a container: the likeliest way for a
# damaged file to ask for more than it holds.
LENGTH_MARKERS = [0xC4, 0xC5, 0xC6, 0xD9, 0xDA, 0xDB, 0xDC, 0xDD, 0xDE, 0xDF, 0xCF, 0xFF, 0x00, 0xC0, 0xC1]


def seeds(frame):
    out = []
    for name, specs in list(KIND_SPECS.items()) + [("closing", CLOSING)]:
        try:
            b = bank(*specs)
        except ValueError:
            continue
        for cut in (40, 2500):
            b = bank(*specs)
            b.fit_predict(frame.slice(0, cut))
            out.append((f"{name}@{cut}", b.save_bytes()))
    return out


def mutate(rng, pool):
    name, data = rng.choice(pool)
    data = bytearray(data)
    how = rng.randrange(5)
    if how == 0:
        data = data[:rng.randrange(len(data))]
    elif how == 4:
        _, other = rng.choice(pool)
        at = rng.randrange(len(data))
        data = data[:at] + other[rng.randrange(len(other)):]
    else:
        for _ in range(rng.randint(1, 6)):
            at = rng.randrange(len(data))
            if how == 1:
                data[at] = rng.randrange(256)
            elif how == 2:
                data[at] = rng.choice(LENGTH_MARKERS)
            else:
                data[at:at] = bytes(rng.randrange(256) for _ in range(rng.randint(1, 9)))
    return name, bytes(data)


def rss_mib():
    # ru_maxrss is in KiB on Linux.
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--seconds", type=float, default=600)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--stall", type=float, default=30)
    ap.add_argument("--rss-mib", type=float, default=512)
    args = ap.parse_args()

    frame = heavy_frame(3000)
    pool = seeds(frame)
    tail = frame.slice(2500, 50)
    rng = random.Random(args.seed)
    start_rss = rss_mib()
    tries = loaded = 0
    failures = []
    deadline = time.monotonic() + args.seconds
    while time.monotonic() < deadline:
        tries += 1
        name, data = mutate(rng, pool)
        # A load that hangs dumps every thread's stack and ends the run.
        faulthandler.dump_traceback_later(args.stall, exit=True)
        try:
            b = kr.ModelBank.load_bytes(data)
        except ValueError:
            continue
        except Exception as e:  # noqa: BLE001 - any other class is the fault looked for
            failures.append(f"try {tries} ({name}): {type(e).__name__}: {e}")
            continue
        finally:
            faulthandler.cancel_dump_traceback_later()
        loaded += 1
        try:
            b.save_bytes()
            b.fit_predict(tail, row_base=2500)
        except ValueError:
            pass
        except Exception as e:  # noqa: BLE001
            failures.append(f"try {tries} ({name}), after loading: {type(e).__name__}: {e}")
    grown = rss_mib() - start_rss
    print(f"{tries} tries over {len(pool)} seed files: {loaded} loaded, {tries - loaded} refused; "
          f"peak resident size grew {grown:.0f} MiB")
    for f in failures[:20]:
        print(f)
    if grown > args.rss_mib:
        print(f"resident size grew more than {args.rss_mib:.0f} MiB")
        return 1
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
