"""Banks in a pool of processes on one machine, one bank per worker.

The groups are split into partitions by a stable hash of their key, and each
partition gets a worker process holding a bank of its own for the whole
stream. Each chunk is split by partition; each worker is sent its piece, in
chunk order, through a queue of its own (one sender, one receiver: pieces
arrive in the order sent). The pieces' outputs are joined back in the chunk's
row order. The outputs of all partitions together are those of one bank fed
the same chunks.

What keeps it right:
- A stable hash: CRC-32 of the key's text. Python's own `hash` of a str
  changes from process to process.
- "forkserver" (or "spawn"), not the default fork: Polars' thread pool does not
  survive a fork, so a child forked after the parent used Polars can hang
  forever in its first Polars call. A forkserver child is forked from a clean
  process that has run no Polars; a spawned one starts afresh.
- Threads: every worker process starts a bank pool of its own at its first run,
  sized by KESTRUNE_MAX_THREADS; each gets its share of the cores.

Run it with `python examples/process_pool.py`.
"""

import json
import multiprocessing
import os
import queue
import random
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


def worker(specs_json, threads, inbox, outbox):
    """One partition's bank: learns each piece from `inbox` in turn and sends
    back its outputs (or the error that refused it); None ends it, and its
    bank goes back pickled."""
    # Before the first run, which starts the bank pool.
    os.environ["KESTRUNE_MAX_THREADS"] = str(threads)
    bank = kr.ModelBank(specs_json)
    outbox.put(kr.thread_pool_size())
    while (piece := inbox.get()) is not None:
        try:
            out = pl.DataFrame(bank.fit_predict(piece.drop("_row"))).with_columns(piece["_row"])
        except Exception as e:  # noqa: BLE001 - the driver raises it
            out = e
        outbox.put(out)
    outbox.put(bank)


class BankPool:
    """A worker process per partition, each holding one bank; `feed` takes the
    chunks of one stream in order. Use it as a context manager."""

    def __init__(self, specs, partitions, group, method="forkserver"):
        self.partitions, self.group = partitions, group
        context = multiprocessing.get_context(method)
        share = max(1, len(os.sched_getaffinity(0)) // partitions)
        # A bounded inbox holds back a driver that runs ahead of its workers.
        self.inboxes = [context.Queue(maxsize=2) for _ in range(partitions)]
        self.outboxes = [context.Queue() for _ in range(partitions)]
        self.workers = [context.Process(target=worker, args=(json.dumps(specs), share, i, o),
                                        daemon=True)
                        for i, o in zip(self.inboxes, self.outboxes)]
        for w in self.workers:
            w.start()
        self.threads = [self._receive(p) for p in range(partitions)]

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        for inbox in self.inboxes:
            inbox.cancel_join_thread()  # a lost worker's pieces are dropped at exit
        for w in self.workers:
            w.kill()
            w.join()

    def _receive(self, p):
        while True:
            try:
                return self.outboxes[p].get(timeout=1)
            except queue.Empty:
                if not self.workers[p].is_alive():
                    raise RuntimeError(f"partition {p}'s worker ended "
                                       f"(exit code {self.workers[p].exitcode})") from None

    def feed(self, chunk):
        """The chunk's outputs, one struct column per spec, in its row order."""
        keys = chunk[self.group].unique().to_list()
        table = {k: partition_of(k, self.partitions) for k in keys if k is not None}
        part = pl.col(self.group).replace_strict(table, default=0, return_dtype=pl.UInt32)
        chunk = chunk.with_row_index("_row").with_columns(part.alias("_part"))
        # All pieces in flight together, then all outputs back.
        for p, inbox in enumerate(self.inboxes):
            inbox.put(chunk.filter(pl.col("_part") == p).drop("_part"))
        outs = [self._receive(p) for p in range(self.partitions)]
        for out in outs:
            if isinstance(out, Exception):
                raise out
        return pl.concat(outs).sort("_row").drop("_row")

    def close(self):
        """Ends the workers; gives back each partition's bank, to save or go on."""
        for inbox in self.inboxes:
            inbox.put(None)
        banks = [self._receive(p) for p in range(self.partitions)]
        for w in self.workers:
            w.join()
        return banks


def demo_frame(n=20_000, symbols=40, seed=0):
    """Rows of `symbols` groups in random order on a clock t, y = x / 2 + noise."""
    rng = random.Random(seed)
    x = [rng.gauss(0, 1) for _ in range(n)]
    return pl.DataFrame({"sym": [f"S{rng.randrange(symbols):03d}" for _ in range(n)],
                         "t": [float(i) for i in range(n)], "x": x,
                         "y": [0.5 * v + rng.gauss(0, 1) for v in x]})


def main():
    df, chunk_rows = demo_frame(), 2_000
    chunks = [df.slice(start, chunk_rows) for start in range(0, df.height, chunk_rows)]
    with BankPool(SPECS, partitions=4, group="sym") as pool:
        got = pl.concat([pool.feed(chunk) for chunk in chunks])
        banks = pool.close()
    one = kr.ModelBank(json.dumps(SPECS))
    want = pl.concat([pl.DataFrame(one.fit_predict(chunk)) for chunk in chunks])
    assert got.equals(want)
    print(f"{df.height} rows, {len(banks)} worker processes of {pool.threads[0]} bank threads each: "
          f"what one bank gives")


if __name__ == "__main__":
    main()
