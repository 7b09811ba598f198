"""Banks beyond one machine, on dask.distributed.

The groups are split into partitions by a stable hash of their key, and each
partition gets a bank of its own, held by an actor on one of the workers. The
ordered stream is cut into chunks; each chunk is split by partition and each
partition's piece goes to its bank, in chunk order. Every few chunks each bank
is saved by its worker to storage that every worker and a restarted driver can
read (a shared directory here), never kept in the driver's memory, where a lost
driver would lose them all. When a worker is lost, the banks it held are
rebuilt from their last checkpoint on the workers left and the pieces fed since
are fed again. The outputs of all partitions together are those of one bank fed
the same chunks.

What keeps it right:
- A stable hash: Python's own `hash` of a str changes from process to process.
- Order: calls to an actor sent back to back may arrive out of order, so each
  piece waits for the previous one's result, and each carries its number so an
  actor refuses a piece that is not the next (a bank rebuilt behind our back
  would refuse it too). The specs have a clock: a bank refuses a chunk that
  goes back in time instead of learning it.
- Threads: every worker process has a bank pool of its own, sized to its share
  of the cores by KESTRUNE_MAX_THREADS.
- Checkpoints: `ModelBank.save` writes a file whole or not at all, and its name
  says the partition and the piece its bank takes next, so a restarted driver
  can tell where each partition stands and feed it the chunks from there.

Run it with `python examples/distributed_banks.py --checkpoints DIR` where dask
and distributed are installed.
"""

import argparse
import json
import os
import random
import re
import zlib

import polars as pl

from kestrune import _kestrune as kr

SPECS = [
    {"name": "beta", "model": {"type": "ew_ridge"}, "features": ["x"], "targets": ["y"],
     "halflife": 50, "clock": "t", "max_dclock": 100, "group": "sym"},
    {"name": "vol", "model": {"type": "ew_cov", "stats": ["mean", "var"]}, "features": ["y"],
     "halflife": 20, "clock": "t", "max_dclock": 100, "group": "sym"},
]


def partition_of(key, partitions):
    """A group's partition: CRC-32 of its key's text, the same in every
    process and every run (the null key goes to partition 0)."""
    if key is None:
        return 0
    return zlib.crc32(str(key).encode()) % partitions


def with_partition(df, group, partitions):
    keys = df[group].unique().to_list()
    table = {k: partition_of(k, partitions) for k in keys if k is not None}
    return df.with_columns(
        pl.col(group).replace_strict(table, default=0, return_dtype=pl.UInt32).alias("_part"))


# A checkpoint's name: its partition and the piece its bank takes next.
CHECKPOINT = re.compile(r"part(\d+)-next(\d+)\.kst")


# What a call to an actor raises once its worker is lost: the actor's own
# "Worker holding Actor was lost" (RuntimeError), or OSError when the worker
# cannot be reached. A bank's refusals are ValueErrors and go through.
LOST = (OSError, RuntimeError)


class BankActor:
    """One partition's bank on a worker. `feed` takes the pieces in order,
    numbered from 0, and refuses any other number: calls to an actor sent
    back to back may arrive in another order. Built from the path of a
    checkpoint, it goes on from there."""

    def __init__(self, specs_json, checkpoint=None):
        if checkpoint is None:
            self.bank, self.next_piece = kr.ModelBank(specs_json), 0
        else:
            with open(checkpoint, "rb") as f:
                # Naming the specs refuses a checkpoint saved with others.
                self.bank = kr.ModelBank.load_bytes(f.read(), specs_json)
            self.next_piece = int(CHECKPOINT.fullmatch(os.path.basename(checkpoint))[2])

    def feed(self, number, piece):
        if number != self.next_piece:
            raise ValueError(f"piece {number} arrived where piece {self.next_piece} was due")
        out = self.bank.fit_predict(piece.drop("_row"))
        self.next_piece += 1
        return pl.DataFrame(out).with_columns(piece["_row"])

    def checkpoint(self, directory, partition):
        """Saves the bank in `directory`, named by its partition and the piece
        it takes next; returns the file's path."""
        path = os.path.join(directory, f"part{partition:03d}-next{self.next_piece:06d}.kst")
        self.bank.save(path)
        return path


class Partition:
    """The driver's side of one partition: its actor, the path of its last
    checkpoint and the pieces fed since, to feed again after a loss."""

    def __init__(self, client, specs_json, directory, number):
        self.client, self.specs_json = client, specs_json
        self.directory, self.number = str(directory), number
        self.checkpoint, self.since = None, []
        self.actor = self._start()
        self.rebuilt = 0

    def _start(self):
        return self.client.submit(BankActor, self.specs_json, self.checkpoint, actor=True,
                                  pure=False).result()

    def send(self, number, piece):
        """The call's future, or None when the actor is lost already."""
        self.since.append((number, piece))
        try:
            return self.actor.feed(number, piece)
        except LOST:
            return None

    def result(self, number, future, done):
        """Waits for the piece's output and files it in `done` (by number);
        after a loss, rebuilds the bank from its last checkpoint on a worker
        that is left, feeds it again the pieces sent since (a piece fed twice
        must come out the same) and files theirs."""
        try:
            if future is None:
                raise RuntimeError("the actor was lost")
            done[number] = future.result()
            return
        except LOST:
            pass
        self.actor = self._start()
        self.rebuilt += 1
        for n, piece in self.since:
            out = self.actor.feed(n, piece).result()
            assert n not in done or out.equals(done[n]), "a piece fed again came out otherwise"
            done[n] = out

    def save(self):
        """A new checkpoint; the one before goes once the new one is whole."""
        old = self.checkpoint
        self.checkpoint = self.actor.checkpoint(self.directory, self.number).result()
        self.since = []
        if old is not None and old != self.checkpoint:
            os.remove(old)


def run(client, df, checkpoints, partitions=4, chunk_rows=500, checkpoint_every=3,
        lose_after=None):
    """Feeds `df` in chunks of `chunk_rows` to one bank per partition,
    checkpointing them in the directory `checkpoints` (which the workers must
    reach by the same path); returns the outputs in row order and how many
    banks were rebuilt. With `lose_after`, the worker holding partition 0's
    bank is restarted after that many chunks: the banks it held are lost."""
    specs_json = json.dumps(SPECS)
    df = with_partition(df.with_row_index("_row"), "sym", partitions)
    parts = [Partition(client, specs_json, checkpoints, p) for p in range(partitions)]
    done = [{} for _ in range(partitions)]
    for c, start in enumerate(range(0, df.height, chunk_rows)):
        chunk = df.slice(start, chunk_rows)
        if c == lose_after:
            holder = client.who_has()[parts[0].actor.key][0]
            client.restart_workers([holder])
        # The partitions' pieces of a chunk are in flight together; a
        # partition's next piece is sent only once this one's output is back.
        sent = [part.send(c, chunk.filter(pl.col("_part") == p).drop("_part"))
                for p, part in enumerate(parts)]
        for part, future, outputs in zip(parts, sent, done):
            part.result(c, future, outputs)
        if (c + 1) % checkpoint_every == 0:
            for part in parts:
                part.save()
    joined = pl.concat([out for outputs in done for out in outputs.values()])
    return joined.sort("_row").drop("_row"), sum(part.rebuilt for part in parts)


def one_bank(df, chunk_rows=500):
    """The outputs of one bank fed the same chunks (coefficients are reported
    on each group's last row of a chunk, so the chunks must be the same)."""
    bank = kr.ModelBank(json.dumps(SPECS))
    return pl.concat([pl.DataFrame(bank.fit_predict(df.slice(start, chunk_rows), row_base=start))
                      for start in range(0, df.height, chunk_rows)])


def demo_frame(n=6000, symbols=40, seed=0):
    """Rows of `symbols` groups in random order on a clock t, y = x / 2 + noise."""
    rng = random.Random(seed)
    sym = [f"S{rng.randrange(symbols):03d}" for _ in range(n)]
    x = [rng.gauss(0, 1) for _ in range(n)]
    y = [0.5 * v + rng.gauss(0, 1) for v in x]
    return pl.DataFrame({"sym": sym, "t": [float(i) for i in range(n)], "x": x, "y": y})


def main():
    from dask.distributed import Client, LocalCluster

    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--checkpoints", required=True, metavar="DIR",
                        help="directory for the banks' checkpoints, one the workers can write")
    args = parser.parse_args()
    os.makedirs(args.checkpoints, exist_ok=True)
    workers = 2
    share = max(1, len(os.sched_getaffinity(0)) // workers)
    with LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                      env={"KESTRUNE_MAX_THREADS": str(share)}, dashboard_address=None) as cluster, \
            Client(cluster) as client:
        df = demo_frame()
        got, rebuilt = run(client, df, args.checkpoints, lose_after=4)
        assert got.equals(one_bank(df))
        print(f"{df.height} rows, {len(SPECS)} specs: the partitions' banks give what one bank "
              f"gives; {rebuilt} of them rebuilt after a lost worker")


if __name__ == "__main__":
    main()
