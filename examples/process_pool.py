"""Banks in a pool of processes on one machine, one bank per worker.

The groups are split into partitions by a stable hash of their key, and each
partition gets a worker process holding a bank of its own for the whole
stream. Each chunk is split by partition in one pass; each worker is sent its
piece, in chunk order, through a pipe of its own (one sender, one receiver:
pieces arrive in the order sent), as Arrow IPC bytes both ways. The pieces'
outputs are put back in the chunk's row order by one gather. The outputs of all
partitions together are those of one bank fed the same chunks.

It is the partitioned layout of a stream spread over machines, on one machine;
it is not a way to go faster there: one bank given the same cores is faster
(bench/process_pool_bench.py; docs/distributed.md has figures).

What keeps it right:
- A stable hash: CRC-32 of the key's text. Python's own `hash` of a str
  changes from process to process.
- "forkserver" (or "spawn"), not the default fork: Polars' thread pool does not
  survive a fork, so a child forked after the parent used Polars can hang
  forever in its first Polars call. A forkserver child is forked from a clean
  process that has run no Polars; a spawned one starts afresh.
- Threads: every worker process starts a bank pool of its own at its first run,
  sized by KESTRUNE_MAX_THREADS; each gets its share of the cores.

What keeps it cheap (the driver's work per chunk is the pool's overhead: the
workers wait while it splits a chunk and joins the outputs):
- CRC-32 runs once per key: later chunks map their keys through a table of
  the keys seen so far, in Polars.
- One `partition_by` makes every piece. The pieces' outputs laid end to end
  hold the rows ordered by partition, each piece's rows in chunk order, so
  the ordinal rank of a row's partition number is where its output sits, and
  one gather puts them back in row order: no row index goes to the workers,
  and the outputs are never sorted.
- Arrow IPC stream bytes through a pipe: each frame is written once and read
  once, no pickling, no feeder thread (the IPC file form costs far more on
  small frames). A lost worker ends its pipe, so the driver knows at once.

Run it with `python examples/process_pool.py`.
"""

import functools
import json
import multiprocessing
import os
import random
import re
import zlib
from collections.abc import Mapping, Sequence
from multiprocessing.connection import Connection
from typing import Any, Self

import polars as pl

from kestrune import _kestrune as kr

SPECS = [
    {"name": "beta", "model": {"type": "ew_ridge"}, "features": ["x"], "targets": ["y"],
     "halflife": 50, "clock": "t", "max_dclock": 100, "group": "sym"},
    {"name": "vol", "model": {"type": "ew_cov", "stats": ["mean", "var"]}, "features": ["y"],
     "halflife": 20, "clock": "t", "max_dclock": 100, "group": "sym"},
]


# A worker numbers its piece's rows from PIECE_ROW (`row_base` numbers the rows
# in messages and nothing else), a number nothing else in a message holds: the
# driver finds the row of the piece that a refusal names and names the chunk's
# row instead, the one the user can find.
PIECE_ROW = 10**18
PIECE_ROW_NAMED = re.compile(r"\brow (1\d{18})\b")

STOPPED = ("this pool cannot go on: a chunk was refused after some partitions had learned their "
           "pieces of it, so their banks hold rows whose output was never returned; go back to "
           "the banks' last checkpoints. The refusal was: ")


def partition_of(key: object, partitions: int) -> int:
    """A group's partition: CRC-32 of its key's text, the same in every
    process and every run (the null key goes to partition 0)."""
    if key is None:
        return 0
    return zlib.crc32(str(key).encode()) % partitions


def stopped(bank: kr.ModelBank) -> bool:
    """Whether the bank refused a run after learning some of its rows: it then
    refuses every run at once."""
    try:
        bank.predict(pl.DataFrame())
    except ValueError as e:
        return str(e).startswith("this bank cannot go on")
    return False


def worker(specs_json: str, threads: int, conn: Connection) -> None:
    """One partition's bank: learns each piece read from `conn` in turn and
    sends back its outputs (or an empty message, then the error that refused
    it and whether the bank learned part of the piece all the same); an empty
    message ends it, and its bank goes back pickled."""
    # Before the first run, which starts the bank pool.
    os.environ["KESTRUNE_MAX_THREADS"] = str(threads)
    bank = kr.ModelBank(specs_json)
    conn.send(kr.thread_pool_size())
    while piece := conn.recv_bytes():
        try:
            out = pl.DataFrame(bank.fit_predict(pl.read_ipc_stream(piece), row_base=PIECE_ROW))
            conn.send_bytes(out.write_ipc_stream(None).getbuffer())
        except Exception as e:  # noqa: BLE001 - the driver raises it
            conn.send_bytes(b"")
            conn.send((e, stopped(bank)))
    conn.send(bank)


class BankPool:
    """A worker process per partition, each holding one bank; `feed` takes the
    chunks of one stream in order. Use it as a context manager.

    A chunk refused in every partition that had rows of it leaves the pool as
    it was, as one bank is left. Refused after some partitions learned their
    pieces, it stops the pool, as a bank refused after learning some rows is
    stopped: the banks no longer stand where one bank would; the refusal says
    the pool stopped, and every later `feed` and `close` is refused with the
    same text."""

    def __init__(self, specs: Sequence[Mapping[str, object]], partitions: int, group: str,
                 method: str = "forkserver") -> None:
        self.partitions, self.group = partitions, group
        # Any: a context chosen by a name held in a str is typed as the base
        # class, which has no Process of its own (every start method's has).
        context: Any = multiprocessing.get_context(method)
        share = max(1, len(os.sched_getaffinity(0)) // partitions)
        pipes = [context.Pipe() for _ in range(partitions)]
        self.conns = [mine for mine, _ in pipes]
        self.workers = [context.Process(target=worker, args=(json.dumps(specs), share, theirs),
                                        daemon=True)
                        for _, theirs in pipes]
        for w in self.workers:
            w.start()
        # Only the worker holds its end now: its exit ends the pipe.
        for _, theirs in pipes:
            theirs.close()
        # The keys' texts seen so far and their partitions (see _partitions).
        self._seen, self._parts = pl.Enum([]), pl.Series(dtype=pl.UInt32)
        self.refusal: str | None = None  # the refusal that stopped the pool
        self.threads = [self._call(p, "recv") for p in range(partitions)]

    def __enter__(self) -> Self:
        return self

    def __exit__(self, *exc: object) -> None:
        for w in self.workers:
            w.kill()
            w.join()
        for conn in self.conns:
            conn.close()

    def _call(self, p: int, method: str, *args: object) -> Any:
        """conns[p].method(*args), a lost worker told as such."""
        try:
            return getattr(self.conns[p], method)(*args)
        except (EOFError, OSError):
            self.workers[p].join(5)
            raise RuntimeError(f"partition {p}'s worker ended "
                               f"(exit code {self.workers[p].exitcode})") from None

    def _partitions(self, keys: pl.Series) -> pl.Series:
        """Each row's partition number. CRC-32 runs once per key, the first
        time it is seen; after that Polars maps the key's text through an Enum
        of the texts seen so far, whose codes index their partitions."""
        textual = keys.dtype in (pl.String, pl.Categorical) or isinstance(keys.dtype, pl.Enum)
        # Other keys (integers, say) go by their text, one for one with them.
        text = keys if textual else keys.cast(pl.String)
        codes = text.cast(self._seen, strict=False)
        if codes.null_count() > keys.null_count():  # keys not seen before
            new = keys.filter(codes.is_null()).drop_nulls().unique(maintain_order=True)
            self._seen = pl.Enum(pl.concat([self._seen.categories, new.cast(pl.String)]))
            self._parts = pl.concat([self._parts, pl.Series(
                [partition_of(k, self.partitions) for k in new.to_list()], dtype=pl.UInt32)])
            codes = text.cast(self._seen, strict=False)
        part = self._parts.gather(codes.to_physical())
        return part.fill_null(0) if part.null_count() else part  # the null key

    def _refuse_if_stopped(self) -> None:
        if self.refusal is not None:
            raise ValueError(STOPPED + self.refusal)

    def feed(self, chunk: pl.DataFrame) -> pl.DataFrame:
        """The chunk's outputs, one struct column per spec, in its row order."""
        self._refuse_if_stopped()
        part = self._partitions(chunk.get_column(self.group))
        name = "_part"
        while name in chunk.columns:
            name += "_"
        pieces = [chunk.clear()] * self.partitions
        for piece in chunk.hstack([part.alias(name)]).partition_by(name, maintain_order=False):
            pieces[piece.drop_in_place(name)[0]] = piece
        # All pieces in flight together, then all outputs back.
        for p, piece in enumerate(pieces):
            self._call(p, "send_bytes", piece.write_ipc_stream(None).getbuffer())
        outs, error, learned = [], None, False
        for p in range(self.partitions):
            out = self._call(p, "recv_bytes")
            if out:
                outs.append(pl.read_ipc_stream(out))
                learned = learned or pieces[p].height > 0
            else:  # read every refusal, to keep each pipe in step; raise the first
                e, bank_stopped = self._call(p, "recv")
                learned = learned or bank_stopped
                error = error or self._named_in_chunk(e, (part == p).arg_true())
        if error is not None:
            if learned:
                # Said now, not first at the next call: the refusal's own text
                # speaks of one bank, which may say it was not updated.
                self.refusal = str(error)
                error = type(error)(STOPPED + self.refusal)
            raise error
        # Row i's output is at its rank among the rows ordered by partition,
        # ties kept in row order: where the pieces' outputs put it. (vstack
        # only links the outputs; the gather copies them once.)
        return functools.reduce(pl.DataFrame.vstack, outs)[part.rank("ordinal") - 1]

    @staticmethod
    def _named_in_chunk(error: Exception, rows: pl.Series) -> Exception:
        """`error` with the row of the piece that it names named as the
        chunk's row (rows[i] is the chunk's row of the piece's row i)."""
        text = PIECE_ROW_NAMED.sub(lambda m: f"row {rows[int(m[1]) - PIECE_ROW]}", str(error))
        return error if text == str(error) else type(error)(text)

    def close(self) -> list[kr.ModelBank]:
        """Ends the workers; gives back each partition's bank, to save or go on."""
        self._refuse_if_stopped()
        for p in range(self.partitions):
            self._call(p, "send_bytes", b"")
        banks = [self._call(p, "recv") for p in range(self.partitions)]
        for w in self.workers:
            w.join()
        return banks


def demo_frame(n: int = 20_000, symbols: int = 40, seed: int = 0) -> pl.DataFrame:
    """Rows of `symbols` groups in random order on a clock t, y = x / 2 + noise."""
    rng = random.Random(seed)
    x = [rng.gauss(0, 1) for _ in range(n)]
    return pl.DataFrame({"sym": [f"S{rng.randrange(symbols):03d}" for _ in range(n)],
                         "t": [float(i) for i in range(n)], "x": x,
                         "y": [0.5 * v + rng.gauss(0, 1) for v in x]})


def main() -> None:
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
