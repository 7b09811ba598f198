"""Banks beyond one machine, on dask.distributed.

The groups are split into partitions by a stable hash of their key, and each
partition gets a bank of its own, held by an actor on one of the workers. The
ordered stream is cut into chunks; each chunk is split by partition and each
partition's piece goes to its bank, in chunk order. Each piece's outputs and,
every few chunks, each bank are written by its worker to storage that every
worker and a restarted driver can read (a shared directory here), never kept in
the driver's memory, where a lost driver would lose them all. When a worker is
lost, the banks it held are rebuilt from their last checkpoint on the workers
left and the pieces fed since are fed again. When the driver is lost, a new one
loads each partition's newest checkpoint and feeds on from there. The outputs of
all partitions together are those of one bank fed the same chunks.

What keeps it right:
- A stable hash: Python's own `hash` of a str changes from process to process.
- Order: calls to an actor sent back to back may arrive out of order, so each
  piece waits for the previous one's result, and each carries its number so an
  actor refuses a piece that is not the next (a bank rebuilt behind our back
  would refuse it too). The specs have a clock: a bank refuses a chunk that
  goes back in time instead of learning it.
- Threads: every worker process has a bank pool of its own, sized to its share
  of the cores by KESTRUNE_MAX_THREADS.
- Runs: each run writes in a directory of its own under --checkpoints, named by
  its run id and holding a marker (run.json) with its id, specs, partition count
  and chunk size. A driver that goes on with a run reads them there, so it cuts
  and splits the stream as the run did, refuses a run of other specs, and never
  sees another run's files. It holds the marker to the run's files first (no
  file of a partition past the count; the outputs of each chunk a checkpoint is
  past are there and hold that chunk's rows), and refuses, naming the file, a
  marker that disagrees with them or does not parse, an outputs file gone or
  damaged that no checkpoint can write again, and a checkpoint that does not
  load.
- One driver at a time: a driver holds its run by a lock on run.lock in the
  run's directory, which names it; a second driver of the run is refused at
  once, naming the holder. The lock goes with the process that held it, so a
  lost driver leaves none behind.
- Checkpoints: `ModelBank.save` writes a file whole or not at all, and its name
  says the partition and the piece its bank takes next. A piece's outputs
  (part<P>-piece<N>.parquet) are whole on storage before any checkpoint that
  learned it, and a piece fed again writes the same bits.
- A restart: the partitions may stand at different pieces (a driver lost
  during a round of saves); each is fed from its own. The new driver reads the
  same stream again: the marker fixes how it is cut and split, not what it holds.

    python examples/distributed_banks.py --checkpoints DIR
    python examples/distributed_banks.py --checkpoints DIR --stop-after 5
    python examples/distributed_banks.py --checkpoints DIR --resume RUN

The first feeds the demo stream to a new run, loses a worker on the way and
stops after 8 of 12 chunks, as a lost driver would; a new driver then goes on
from the checkpoints and checks the outputs against one bank's. The second stops
after 5 chunks; the third goes on with it in a new process. Each driver names
its run as it starts.
It needs dask and distributed (`pip install dask distributed`) besides the
module and Polars.
"""

import argparse
import fcntl
import json
import os
import random
import re
import secrets
import socket
import sys
import time
import zlib
from collections.abc import Callable
from typing import TYPE_CHECKING, Any, TextIO, cast

import polars as pl

from kestrune import _kestrune as kr

if TYPE_CHECKING:
    from distributed import Client

SPECS = [
    {"name": "beta", "model": {"type": "ew_ridge"}, "features": ["x"], "targets": ["y"],
     "halflife": 50, "clock": "t", "max_dclock": 100, "group": "sym"},
    {"name": "vol", "model": {"type": "ew_cov", "stats": ["mean", "var"]}, "features": ["y"],
     "halflife": 20, "clock": "t", "max_dclock": 100, "group": "sym"},
]


def partition_of(key: object, partitions: int) -> int:
    """A group's partition: CRC-32 of its key's text, the same in every
    process and every run (the null key goes to partition 0)."""
    if key is None:
        return 0
    return zlib.crc32(str(key).encode()) % partitions


def with_partition(df: pl.DataFrame, group: str, partitions: int) -> pl.DataFrame:
    keys = df[group].unique().to_list()
    table = {k: partition_of(k, partitions) for k in keys if k is not None}
    return df.with_columns(
        pl.col(group).replace_strict(table, default=0, return_dtype=pl.UInt32).alias("_part"))


# A checkpoint's name: its partition and the piece its bank takes next.
CHECKPOINT = re.compile(r"part(\d+)-next(\d+)\.kst")
# A piece's outputs: its partition and its number.
OUTPUT = re.compile(r"part(\d+)-piece(\d+)\.parquet")
MARKER = "run.json"
# Held by the driver that feeds the run; it says who that is.
LOCK = "run.lock"
# What each field of a marker must be.
MARKER_FIELDS: dict[str, tuple[str, Callable[[Any], bool]]] = {
    "run": ("a text", lambda v: isinstance(v, str)),
    "specs": ("a list of specs", lambda v: isinstance(v, list)),
    "partitions": ("a whole number of at least 1", lambda v: type(v) is int and v >= 1),
    "chunk_rows": ("a whole number of at least 1", lambda v: type(v) is int and v >= 1),
}


# What a call to an actor raises once its worker is lost: the actor's own
# "Worker holding Actor was lost" (RuntimeError), or OSError when the worker
# cannot be reached. A bank's refusals are ValueErrors and go through.
LOST = (OSError, RuntimeError)


def write_whole(path: str, write: Callable[[str], object]) -> None:
    """The whole file at `path` or none: `write` fills a temporary file beside
    it, which is forced to the device and renamed over it."""
    directory, name = os.path.split(path)
    temporary = os.path.join(directory, f".{name}.tmp{os.getpid()}")
    write(temporary)
    with open(temporary, "rb") as f:
        os.fsync(f.fileno())
    os.replace(temporary, path)
    fd = os.open(directory, os.O_RDONLY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


class BankActor:
    """One partition's bank on a worker. `feed` takes the pieces in order,
    numbered from 0, and refuses any other number: calls to an actor sent
    back to back may arrive in another order. Built from the path of a
    checkpoint, it goes on from there."""

    def __init__(self, specs_json: str, checkpoint: str | None = None) -> None:
        if checkpoint is None:
            self.bank, self.next_piece = kr.ModelBank(specs_json), 0
        else:
            with open(checkpoint, "rb") as f:
                try:
                    # Naming the specs refuses a checkpoint saved with others.
                    self.bank = kr.ModelBank.load_bytes(f.read(), specs_json)
                except ValueError as e:
                    raise ValueError(f"{checkpoint}: {e}") from None
            # A path newest_checkpoints gave: its name matches CHECKPOINT.
            named = cast(re.Match[str], CHECKPOINT.fullmatch(os.path.basename(checkpoint)))
            self.next_piece = int(named[2])

    def feed(self, number: int, piece: pl.DataFrame, output: str) -> int:
        """Learns the piece and writes its outputs, with its rows' numbers, to
        the file `output`; returns the number of rows."""
        if number != self.next_piece:
            raise ValueError(f"piece {number} arrived where piece {self.next_piece} was due")
        out = pl.DataFrame(self.bank.fit_predict(piece.drop("_row"))).with_columns(piece["_row"])
        write_whole(output, out.write_parquet)
        self.next_piece += 1
        return out.height

    def checkpoint(self, directory: str, partition: int) -> str:
        """Saves the bank in `directory`, named by its partition and the piece
        it takes next; returns the file's path."""
        path = os.path.join(directory, f"part{partition:03d}-next{self.next_piece:06d}.kst")
        self.bank.save(path)
        return path


def new_run(root: str, partitions: int = 4, chunk_rows: int = 500) -> str:
    """A directory of its own under `root` for a new run, with its marker;
    returns the directory. Its name is the run id: the time and random bits."""
    run_id = f"run-{time.strftime('%Y%m%d-%H%M%S')}-{secrets.token_hex(4)}"
    directory = os.path.join(root, run_id)
    os.makedirs(directory)  # never one that exists: that would be another run's
    marker = {"run": run_id, "specs": SPECS, "partitions": partitions, "chunk_rows": chunk_rows}

    def write(path: str) -> None:
        with open(path, "w") as f:
            json.dump(marker, f, indent=1)

    write_whole(os.path.join(directory, MARKER), write)
    return directory


def read_marker(directory: str, rows: int | None = None) -> dict[str, Any]:
    """The run's marker, checked: it parses, names this directory's run and
    was written with these specs; given the stream's row count, the run's
    files agree with its partition count and chunk size too (files_fault).
    A marker that fails a check is refused, naming the file."""
    path = os.path.join(directory, MARKER)
    try:
        with open(path, "rb") as f:
            marker = json.loads(f.read())
    except ValueError as e:
        raise ValueError(f"{path}: not a run marker ({e})") from None
    if not isinstance(marker, dict):
        raise ValueError(f"{path}: not a run marker (not a JSON object)")
    for key, (want, good) in MARKER_FIELDS.items():
        if key not in marker:
            raise ValueError(f'{path}: not a run marker (no "{key}")')
        if not good(marker[key]):
            raise ValueError(f'{path}: "{key}" must be {want}, not {json.dumps(marker[key])}')
    run_id = os.path.basename(os.path.normpath(directory))
    if marker["run"] != run_id:
        raise ValueError(f"{directory} holds the marker of run {marker['run']}, not of {run_id}")
    if marker["specs"] != SPECS:
        raise ValueError(f"run {run_id} was started with other specs than this driver's")
    if rows is not None and (fault := files_fault(directory, marker["partitions"],
                                                  marker["chunk_rows"], rows)):
        raise ValueError(f"{path} disagrees with the run's files: {fault}; a run keeps the partition "
                         f"count and chunk size it was started with: put those back, or start a new run")
    return marker


def files_fault(directory: str, partitions: int, chunk_rows: int, rows: int) -> str | None:
    """What in the run's files contradicts a partition count and chunk size
    for a stream of `rows` rows, or None. Every file's partition is below the
    count; and a checkpoint that takes piece N next was saved once chunks 0 to
    N-1 were learned whole, so the outputs of each of those chunks of every
    partition are there and together hold exactly that chunk's rows. An
    outputs file gone from a partition that has other files is no fault of
    the marker's: when the partition's own checkpoint is past it, nothing can
    write it again, and it is refused, naming the file; when not, the
    partition is fed its chunk again and writes it."""
    named = [(int(m[1]), int(m[2]), name) for name in sorted(os.listdir(directory))
             if (m := CHECKPOINT.fullmatch(name) or OUTPUT.fullmatch(name))]
    for p, _, name in named:
        if p >= partitions:
            return f"it gives {partitions} partitions, and {name} is of partition {p}"
    held = {p for p, _, _ in named}
    checkpoints = [(n, name) for _, n, name in named if name.endswith(".kst")]
    own = {p: (n, name) for p, n, name in named if name.endswith(".kst")}  # the newest, by name
    # The newest chunk first: a marker that cuts or splits the stream otherwise
    # shows there as well as anywhere, and that is the chunk its message names.
    for c in reversed(range(max((n for n, _ in checkpoints), default=0))):
        checkpoint = next(name for n, name in checkpoints if n > c)
        start, end = c * chunk_rows, min((c + 1) * chunk_rows, rows)
        if start >= rows:
            return (f"it gives chunks of {chunk_rows} rows, so a stream of {rows} rows has "
                    f"{-(-rows // chunk_rows)} chunks, and {checkpoint} is past chunk {c}")
        pieces = [os.path.join(directory, f"part{p:03d}-piece{c:06d}.parquet")
                  for p in range(partitions)]
        whole = True
        for p, piece in enumerate(pieces):
            if os.path.exists(piece):
                continue
            if p not in held:
                return (f"it gives {partitions} partitions, and {os.path.basename(piece)} is "
                        f"missing, though {checkpoint} is past chunk {c}")
            if own.get(p, (0, None))[0] > c:
                raise ValueError(
                    f"{piece} is missing, though {own[p][1]} is past chunk {c}: its outputs are "
                    f"lost, and the partition has no checkpoint before that chunk to learn it "
                    f"again; put the file back, or start a new run")
            whole = False
        if not whole:
            continue
        got = pl.concat([read_rows(piece) for piece in pieces])
        if not (got.len() == end - start and got.min() == start and got.max() == end - 1):
            held_rows = f"rows {got.min()!s} to {got.max()!s}" if got.len() else "no rows"
            return (f"it gives chunks of {chunk_rows} rows, so chunk {c} is rows {start} to "
                    f"{end - 1}, and the outputs of its pieces, which {checkpoint} is past, "
                    f"hold {held_rows}")
    return None


def read_rows(piece: str) -> pl.Series:
    """The row numbers of a piece's outputs file; one that does not read is
    refused, naming the file."""
    try:
        return pl.read_parquet(piece, columns=["_row"])["_row"]
    except (pl.exceptions.PolarsError, OSError) as e:
        raise ValueError(f"{piece}: not a readable outputs file ({e})") from None


def open_run(root: str, run_id: str) -> str:
    """The directory of run `run_id` under `root`, its marker checked."""
    if os.path.basename(run_id) != run_id or not run_id.startswith("run-"):
        raise ValueError(f"{run_id!r} is not a run id (run-...)")
    directory = os.path.join(root, run_id)
    if not os.path.isfile(os.path.join(directory, MARKER)):
        raise ValueError(f"no run {run_id} in {root}")
    read_marker(directory)
    return directory


def hold_run(directory: str) -> TextIO:
    """Holds the run in `directory` for this driver: two drivers feeding one
    run would each remove the checkpoints the other loads. Returns the open
    lock file, to keep for as long as the driver feeds the run; a run that
    another driver holds is refused at once, naming it and its holder.

    The lock is the kernel's, on a file in the run's directory (over NFS, a
    lock the server keeps for this client), so a lost driver lets it go however
    it ends, and a new driver can go on with the run."""
    path = os.path.join(directory, LOCK)
    lock = open(path, "a+")
    try:
        fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        lock.seek(0)
        holder = lock.read().strip() or "a driver that has not yet written who it is"
        lock.close()
        raise ValueError(f"run {os.path.basename(directory)} is held by another driver "
                         f"({holder}; {path}): wait for it to end, or stop it, before going on "
                         "with the run") from None
    lock.truncate(0)
    lock.write(f"pid {os.getpid()} on {socket.gethostname()}, "
               f"since {time.strftime('%Y-%m-%d %H:%M:%S')}\n")
    lock.flush()
    return lock


def newest_checkpoints(directory: str, partitions: int) -> list[str | None]:
    """Each partition's newest checkpoint in `directory` (None where it has
    none). Removes what a driver lost on the way left behind: older
    checkpoints (lost before it removed them) and temporary files."""
    for name in os.listdir(directory):
        if name.startswith(".") and ".tmp" in name:
            os.remove(os.path.join(directory, name))
    found = sorted((int(m[1]), int(m[2]), name) for name in os.listdir(directory)
                   if (m := CHECKPOINT.fullmatch(name)))
    newest: list[str | None] = [None] * partitions
    for partition, _, name in found:
        if (older := newest[partition]) is not None:
            os.remove(os.path.join(directory, older))
        newest[partition] = name
    return [None if name is None else os.path.join(directory, name) for name in newest]


class Partition:
    """The driver's side of one partition: its actor, the path of its last
    checkpoint and the pieces fed since, to feed again after a loss."""

    def __init__(self, client: "Client", specs_json: str, directory: str, number: int,
                 checkpoint: str | None = None) -> None:
        self.client, self.specs_json = client, specs_json
        self.directory, self.number = directory, number
        self.checkpoint = checkpoint
        self.since: list[tuple[int, pl.DataFrame]] = []
        self.actor = self._start()
        self.first = 0 if checkpoint is None else int(cast(re.Match[str], CHECKPOINT.fullmatch(
            os.path.basename(checkpoint)))[2])
        self.rebuilt = 0

    def _start(self) -> Any:
        return self.client.submit(BankActor, self.specs_json, self.checkpoint, actor=True,
                                  pure=False).result()

    def _output(self, number: int) -> str:
        return os.path.join(self.directory, f"part{self.number:03d}-piece{number:06d}.parquet")

    def send(self, number: int, piece: pl.DataFrame) -> Any:
        """The call's future, or None when the actor is lost already."""
        self.since.append((number, piece))
        try:
            return self.actor.feed(number, piece, self._output(number))
        except LOST:
            return None

    def result(self, future: Any) -> None:
        """Waits for the piece's outputs to be written; after a loss, rebuilds
        the bank from its last checkpoint on a worker that is left and feeds it
        again the pieces sent since (each writes its outputs again, the same)."""
        try:
            if future is None:
                raise RuntimeError("the actor was lost")
            future.result()
            return
        except LOST:
            pass
        self.actor = self._start()
        self.rebuilt += 1
        for n, piece in self.since:
            self.actor.feed(n, piece, self._output(n)).result()

    def save(self) -> None:
        """A new checkpoint, when pieces were fed since the last; the one
        before goes once the new one is whole."""
        if not self.since:
            return
        old = self.checkpoint
        self.checkpoint = self.actor.checkpoint(self.directory, self.number).result()
        self.since = []
        if old is not None and old != self.checkpoint:
            os.remove(old)


def run(client: "Client", df: pl.DataFrame, directory: str, checkpoint_every: int = 3,
        lose_after: int | None = None, stop_after: int | None = None) -> tuple[list[int], int]:
    """Feeds `df` to the run in `directory` (which the workers must reach by
    the same path), in the chunks and partitions its marker gives: each
    partition from its newest checkpoint there on, or from the start. Saves
    each bank every `checkpoint_every` chunks and after the last. With
    `lose_after`, the worker holding partition 0's bank is restarted after that
    chunk of the stream: the banks it held are lost. With `stop_after`, stops
    after that many chunks of the stream, as a driver lost there would.
    Returns the piece each partition stood at and the number of banks rebuilt."""
    marker = read_marker(directory, df.height)
    partitions, chunk_rows = marker["partitions"], marker["chunk_rows"]
    specs_json = json.dumps(SPECS)
    df = with_partition(df.with_row_index("_row"), "sym", partitions)
    parts = [Partition(client, specs_json, directory, p, checkpoint)
             for p, checkpoint in enumerate(newest_checkpoints(directory, partitions))]
    chunks = -(-df.height // chunk_rows)
    end = chunks if stop_after is None else min(stop_after, chunks)
    for c in range(min(part.first for part in parts), end):
        if c == lose_after:
            holder = client.who_has()[parts[0].actor.key][0]
            client.restart_workers([holder])
        chunk = df.slice(c * chunk_rows, chunk_rows)
        # The partitions' pieces of a chunk are in flight together; a
        # partition's next piece is sent only once this one's output is back.
        # A partition whose checkpoint stands past this chunk has it already.
        feeding = [(p, part) for p, part in enumerate(parts) if part.first <= c]
        sent = [part.send(c, chunk.filter(pl.col("_part") == p).drop("_part"))
                for p, part in feeding]
        for (_, part), future in zip(feeding, sent):
            part.result(future)
        if (c + 1) % checkpoint_every == 0 or c + 1 == chunks:
            for part in parts:
                part.save()
    return [part.first for part in parts], sum(part.rebuilt for part in parts)


def outputs(directory: str) -> pl.DataFrame:
    """The outputs of the run's pieces written so far, in row order."""
    files = sorted(os.path.join(directory, name) for name in os.listdir(directory)
                   if OUTPUT.fullmatch(name))
    return pl.concat([pl.read_parquet(f) for f in files]).sort("_row").drop("_row")


def one_bank(df: pl.DataFrame, chunk_rows: int = 500) -> pl.DataFrame:
    """The outputs of one bank fed the same chunks (coefficients are reported
    on each group's last row of a chunk, so the chunks must be the same)."""
    bank = kr.ModelBank(json.dumps(SPECS))
    return pl.concat([pl.DataFrame(bank.fit_predict(df.slice(start, chunk_rows), row_base=start))
                      for start in range(0, df.height, chunk_rows)])


def demo_frame(n: int = 6000, symbols: int = 40, seed: int = 0) -> pl.DataFrame:
    """Rows of `symbols` groups in random order on a clock t, y = x / 2 + noise."""
    rng = random.Random(seed)
    sym = [f"S{rng.randrange(symbols):03d}" for _ in range(n)]
    x = [rng.gauss(0, 1) for _ in range(n)]
    y = [0.5 * v + rng.gauss(0, 1) for v in x]
    return pl.DataFrame({"sym": sym, "t": [float(i) for i in range(n)], "x": x, "y": y})


def main() -> None:
    from dask.distributed import Client, LocalCluster

    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--checkpoints", required=True, metavar="DIR",
                        help="directory of the runs' checkpoints and outputs, one the workers "
                             "can write")
    parser.add_argument("--stop-after", type=int, metavar="K",
                        help="start a new run, feed it K chunks and stop")
    parser.add_argument("--resume", metavar="RUN", help="go on with the run RUN")
    args = parser.parse_args()
    if args.stop_after is not None and args.resume:
        parser.error("--stop-after starts a new run; --resume goes on with one")
    if args.stop_after is not None and args.stop_after < 1:
        parser.error("--stop-after must be at least 1")
    os.makedirs(args.checkpoints, exist_ok=True)
    df = demo_frame()
    try:
        directory = open_run(args.checkpoints, args.resume) if args.resume else \
            new_run(args.checkpoints)
        # Held until this process ends; then its marker against its files,
        # before any worker starts.
        lock = hold_run(directory)  # kept: closing it lets the run go
        read_marker(directory, df.height)
    except ValueError as e:
        sys.exit(f"{parser.prog}: {e}")
    run_id = os.path.basename(directory)
    # Named at once: a driver lost before it ends prints nothing more.
    if args.resume:
        print(f"{run_id}: going on from its checkpoints in {directory}", flush=True)
    else:
        print(f"{run_id}: a new run in {directory}; if this driver is lost, go on with "
              f"--resume {run_id}", flush=True)
    workers = 2
    share = max(1, len(os.sched_getaffinity(0)) // workers)
    with LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                      env={"KESTRUNE_MAX_THREADS": str(share)}, dashboard_address=None) as cluster, \
            Client(cluster) as client:
        try:
            if not args.resume:
                stop = 8 if args.stop_after is None else args.stop_after
                _, rebuilt = run(client, df, directory, lose_after=4, stop_after=stop)
                lost = f", rebuilt {rebuilt} banks after a lost worker," if rebuilt else ""
                print(f"{run_id}: a driver fed the first {stop} chunks{lost} and stopped")
                if args.stop_after is not None:
                    print(f"go on with --resume {run_id}")
                    return
            stood, _ = run(client, df, directory)
        except ValueError as e:  # a checkpoint or piece refused, named in the text
            sys.exit(f"{parser.prog}: {e}")
        print(f"{run_id}: a new driver found the partitions' checkpoints at pieces "
              f"{', '.join(map(str, stood))} and fed on")
        assert outputs(directory).equals(one_bank(df))
        print(f"{df.height} rows, {len(SPECS)} specs: the partitions' banks gave what one bank "
              "gives")


if __name__ == "__main__":
    main()
