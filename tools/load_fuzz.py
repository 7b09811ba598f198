"""Damaged state files, for as long as asked: every load either refuses with a
ValueError or gives a bank that saves bytes that load back the same, and
runs (or, its specs naming an output by a name holding a NUL, is stopped). The test suite runs a few seconds of the same; this is the long run.

    PYTHONPATH=build/pkg .venv/bin/python tools/load_fuzz.py [--seconds 600] [--seed 1]
        [--stall 30] [--rss-mib 512] [--as-gib 6] [--keep DIR]

Seeds are the test suite's: a state file of every kind, of the closing-groups
row and of every row of the optional-record table. Each try takes one seed and
cuts it short, overwrites bytes with random values or with length-announcing
markers, inserts bytes, splices two seeds, or (in a well-formed file) puts a
number no run writes (NaN, infinities, negatives, huge counts) in place of one
saved number. A crash ends the process; any exception but ValueError, a load
taking longer than --stall seconds, or a resident size growing by more than
--rss-mib MiB over the run is reported and gives exit status 1. The run's
address space is capped at --as-gib GiB, so a file that asks for more memory
fails as a MemoryError (reported) instead of exhausting the machine; --keep
writes each failing input to DIR to reproduce it.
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
from conftest import heavy_frame  # noqa: E402
from test_load import (ODD_NUMBERS, fuzz_seeds, mp_decode, mp_encode, saved_numbers,  # noqa: E402
                       stopped_by_a_nul_name)
from test_load_optional import with_instants  # noqa: E402

# Markers that announce a length or a container: the likeliest way for a
# damaged file to ask for more than it holds.
LENGTH_MARKERS = [0xC4, 0xC5, 0xC6, 0xD9, 0xDA, 0xDB, 0xDC, 0xDD, 0xDE, 0xDF, 0xCF, 0xFF, 0x00, 0xC0, 0xC1]


class Seeds:
    def __init__(self, frame):
        self.files = fuzz_seeds(frame)
        self.docs = [mp_decode(s) for s in self.files]
        self.numbers = [saved_numbers(d["states"], []) for d in self.docs]

    def mutate(self, rng):
        i = rng.randrange(len(self.files))
        how = rng.randrange(6)
        if how == 5 and self.numbers[i]:
            at, key = rng.choice(self.numbers[i])
            old, at[key] = at[key], rng.choice(ODD_NUMBERS)
            data = mp_encode(self.docs[i])
            at[key] = old
            return i, data
        data = bytearray(self.files[i])
        if how == 0:
            data = data[:rng.randrange(len(data))]
        elif how == 4:
            other = rng.choice(self.files)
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
        return i, bytes(data)


def rss_mib():
    # ru_maxrss is in KiB on Linux.
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--seconds", type=float, default=600)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--stall", type=float, default=30)
    ap.add_argument("--rss-mib", type=float, default=512)
    ap.add_argument("--as-gib", type=float, default=6)
    ap.add_argument("--keep", default=None)
    args = ap.parse_args()

    frame = with_instants(heavy_frame(3000))
    seeds = Seeds(frame)
    tail = frame.slice(2500, 50)
    rng = random.Random(args.seed)
    start_rss = rss_mib()
    cap = int(args.as_gib * 2**30)
    resource.setrlimit(resource.RLIMIT_AS, (cap, cap))

    def keep(data):
        if args.keep:
            os.makedirs(args.keep, exist_ok=True)
            with open(os.path.join(args.keep, f"try-{tries}.bin"), "wb") as f:
                f.write(data)
    tries = loaded = 0
    failures = []
    deadline = time.monotonic() + args.seconds
    while time.monotonic() < deadline:
        tries += 1
        seed, data = seeds.mutate(rng)
        where = f"try {tries} (seed file {seed})"
        # A load that hangs dumps every thread's stack and ends the run.
        faulthandler.dump_traceback_later(args.stall, exit=True)
        try:
            b = kr.ModelBank.load_bytes(data)
        except ValueError:
            continue
        except Exception as e:  # noqa: BLE001 - any other class is the fault looked for
            failures.append(f"{where}: {type(e).__name__}: {e}")
            keep(data)
            continue
        finally:
            faulthandler.cancel_dump_traceback_later()
        loaded += 1
        # Its own bytes must load back the same: a refusal here is a fault too,
        # unless the bank loaded stopped (a NUL in a name of an output).
        try:
            again = b.save_bytes()
            if kr.ModelBank.load_bytes(again).save_bytes() != again:
                failures.append(f"{where}: the loaded bank's bytes do not load back the same")
                keep(data)
        except ValueError as e:
            if not stopped_by_a_nul_name(e):
                failures.append(f"{where}, saving or loading back: ValueError: {e}")
                keep(data)
        except Exception as e:  # noqa: BLE001
            failures.append(f"{where}, saving or loading back: {type(e).__name__}: {e}")
            keep(data)
        try:
            b.fit_predict(tail, row_base=2500)
        except ValueError:
            pass
        except Exception as e:  # noqa: BLE001
            failures.append(f"{where}, running after loading: {type(e).__name__}: {e}")
            keep(data)
    grown = rss_mib() - start_rss
    print(f"{tries} tries over {len(seeds.files)} seed files: {loaded} loaded, {tries - loaded} refused; "
          f"peak resident size grew {grown:.0f} MiB")
    for f in failures[:20]:
        print(f)
    if grown > args.rss_mib:
        print(f"resident size grew more than {args.rss_mib:.0f} MiB")
        return 1
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
