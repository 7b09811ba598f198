"""A pipeline that survives being killed: it resumes from its last checkpoint.

Day files (one Parquet file per day, named by its date) are fed to a bank one
day per chunk, in date order. Each day's outputs go to a file of their own, and
every N days the bank is saved with `ModelBank.save`. Kill it at any moment and
start it again: it loads the newest checkpoint and feeds only the days after it.

The position is the checkpoint's file name, bank-<last day learned>.kst, so the
state and the position are written by the one atomic save and can never
disagree. What a kill between two steps leaves behind:
- while a day is learned or its outputs are written: that day (and any since
  the checkpoint) is fed again, and its outputs file is written again with the
  same bits; outputs are written atomically, so a half-written file is never
  seen, and a day fed again replaces its own file;
- while a checkpoint is saved: the previous checkpoint, whole (`save` writes a
  temporary file beside it and renames it over); the next start removes the
  temporary;
- after a save, before the older checkpoint is removed: both; the newest wins.
A day's outputs are on disk before any checkpoint that has learned it.

A day file that comes after a checkpoint of a later day cannot join the
stream: the bank has learned later dates, and its clock refuses a step back in
time. Each run names such a file and learns the others (it tells them from the
days learned by their outputs: every day a checkpoint learned has its outputs
file). To learn a late day in its place, run again with an empty state
directory: every day is fed afresh in date order, and each day's outputs file
is written again (those from the late day on change). Or move it out of the
data directory, to be learned apart or not at all.

Never feed a bank again what its checkpoint has learned. A date clock does not
catch the last day fed twice (its dates equal the last ones seen: not
backwards), so it is learned a second time without a word; a larger overlap is
refused as a clock going backwards. Hence the position kept with the state.

    python examples/resume_pipeline.py --make-data data --days 30
    python examples/resume_pipeline.py --data data --state state --out out --every 5

It needs the module and Polars only.
"""

import argparse
import datetime
import json
import os
import pathlib
import random
import re

import polars as pl

from kestrune import _kestrune as kr

SPECS = [
    {"name": "beta", "model": {"type": "ew_ridge"}, "features": ["x"], "targets": ["y"],
     "halflife": "5d", "clock": "date", "max_dclock": "3d", "group": "sym"},
    {"name": "vol", "model": {"type": "ew_cov", "stats": ["mean", "var"]}, "features": ["y"],
     "halflife": "2d", "clock": "date", "max_dclock": "3d", "group": "sym"},
]

DAY_FILE = re.compile(r"day-(\d{4}-\d{2}-\d{2})\.parquet")
CHECKPOINT = re.compile(r"bank-(\d{4}-\d{2}-\d{2})\.kst")


def make_data(directory: pathlib.Path, days: int, rows: int, seed: int = 0,
              symbols: int = 8) -> None:
    """Writes `days` day files from 2026-01-05 on: `rows` rows each of
    `symbols` symbols, a date column and y = beta * x + noise."""
    directory.mkdir(parents=True, exist_ok=True)
    rng = random.Random(seed)
    names = [f"S{i:02d}" for i in range(symbols)]
    for d in range(days):
        day = datetime.date(2026, 1, 5) + datetime.timedelta(days=d)
        x = [rng.gauss(0, 1) for _ in range(rows)]
        pl.DataFrame({
            "date": [day] * rows,
            "sym": rng.choices(names, k=rows),
            "x": x,
            "y": [0.5 * v + rng.gauss(0, 1) for v in x],
        }).write_parquet(directory / f"day-{day}.parquet")


def sync_directory(directory: pathlib.Path) -> None:
    fd = os.open(directory, os.O_RDONLY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def write_atomically(frame: pl.DataFrame, path: pathlib.Path) -> None:
    """The whole file at `path` or the one that was there: written beside it,
    forced to the device, renamed over it, and the rename forced too."""
    temporary = path.with_name(f".{path.name}.tmp")
    frame.write_parquet(temporary)
    with open(temporary, "rb") as f:
        os.fsync(f.fileno())
    os.replace(temporary, path)
    sync_directory(path.parent)


def checkpoints(state: pathlib.Path) -> list[tuple[str, pathlib.Path]]:
    """The complete checkpoints in `state`, oldest first, as (day, path)."""
    found = [(m[1], p) for p in state.iterdir() if (m := CHECKPOINT.fullmatch(p.name))]
    return sorted(found)


def resume(state: pathlib.Path, specs_json: str) -> tuple[kr.ModelBank, str | None]:
    """The bank of the newest checkpoint and the last day it learned, or a new
    bank and None. Removes what a save killed on the way left behind."""
    for leftover in state.glob(".bank-*.kst.tmp*"):
        leftover.unlink()
    found = checkpoints(state)
    if not found:
        return kr.ModelBank(specs_json), None
    day, path = found[-1]
    try:
        # Naming the specs refuses a checkpoint saved by another pipeline.
        return kr.ModelBank.load_bytes(path.read_bytes(), specs_json), day
    except ValueError as e:
        raise ValueError(f"{path}: {e}") from None


def save_checkpoint(bank: kr.ModelBank, state: pathlib.Path, day: str) -> None:
    bank.save(str(state / f"bank-{day}.kst"))
    for _, old in checkpoints(state)[:-1]:
        old.unlink()


def run(data: pathlib.Path, state: pathlib.Path, out: pathlib.Path,
        every: int) -> tuple[int, list[str]]:
    """Feeds the day files in `data` that the newest checkpoint in `state` has
    not learned; writes each day's outputs to `out` and a checkpoint every
    `every` days and after the last. Returns the number of days fed and the
    names of the late day files, which were not learned."""
    state.mkdir(parents=True, exist_ok=True)
    out.mkdir(parents=True, exist_ok=True)
    days = sorted((m[1], p) for p in data.iterdir() if (m := DAY_FILE.fullmatch(p.name)))
    bank, learned = resume(state, json.dumps(SPECS))
    fed, late = 0, []
    for position, (day, path) in enumerate(days, 1):
        if learned is not None and day <= learned:
            # Every day a checkpoint learned has its outputs on disk: one
            # without came after the checkpoint.
            if not (out / f"out-{day}.parquet").exists():
                late.append(path.name)
            continue
        # rows_seen counts every row learned, across saves: errors name the input's row.
        outputs = bank.fit_predict(pl.read_parquet(path), row_base=bank.rows_seen())
        write_atomically(pl.DataFrame(outputs), out / f"out-{day}.parquet")
        fed += 1
        if position % every == 0 or position == len(days):
            save_checkpoint(bank, state, day)
    return fed, late


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--make-data", type=pathlib.Path, metavar="DIR",
                        help="write day files to DIR and stop")
    parser.add_argument("--days", type=int, default=30, help="with --make-data: how many days")
    parser.add_argument("--rows", type=int, default=2000, help="with --make-data: rows per day")
    parser.add_argument("--seed", type=int, default=0, help="with --make-data: random seed")
    parser.add_argument("--data", type=pathlib.Path, help="directory of day-YYYY-MM-DD.parquet files")
    parser.add_argument("--state", type=pathlib.Path, help="directory of checkpoints")
    parser.add_argument("--out", type=pathlib.Path, help="directory of each day's outputs")
    parser.add_argument("--every", type=int, default=5, help="checkpoint every N days")
    args = parser.parse_args()
    if args.make_data:
        make_data(args.make_data, args.days, args.rows, args.seed)
        return
    if not (args.data and args.state and args.out):
        parser.error("--data, --state and --out are needed (or --make-data)")
    if args.every < 1:
        parser.error("--every must be at least 1")
    fed, late = run(args.data, args.state, args.out, args.every)
    learned = checkpoints(args.state)[-1][0] if late else None
    for name in late:
        print(f"{name}: not learned; it came after the checkpoint of {learned}, and a bank that "
              "has learned later days refuses it as a step back in time. To learn it in date "
              "order, run again with an empty --state; or move it out of --data")
    print(f"{fed} days fed; checkpoints in {args.state}")


if __name__ == "__main__":
    main()
