"""Checks every model kind passes, each run once per row of the kind table
(conftest.KIND_SPECS): results that depend neither on the pool's size nor on
where the input is cut into chunks, output dtypes as the output index
declares them, and empty chunks that change nothing."""

import json
import os
import re
import subprocess
import sys

import polars as pl
import pytest

import kestrune._kestrune as kr
from conftest import KIND_SPECS, assert_outputs_equal, bank, heavy_frame, output_bits

# ---- the table itself ---------------------------------------------------------------


def test_the_kind_table_has_a_row_per_kind():
    rows = [kind for kind in KIND_SPECS if kind != "together"]
    assert sorted(rows) == sorted(kr.model_kinds())
    for kind in rows:  # a row may hold specs that feed its kind's (seqtest's)
        assert kind in {spec["model"]["type"] for spec in KIND_SPECS[kind]}


# ---- thread count -----------------------------------------------------------------

POOL_SIZES = ["1", "2", "8"]
TIMED = "2"  # the pool size whose run also writes its timing lines

# The pool is sized once per process, so each size runs in its own: one bank
# per row of the table, two learning calls and a scoring call.
THREADS_SCRIPT = """
import json, sys
sys.path[:0] = {path!r}
import kestrune._kestrune as kr
from conftest import KIND_SPECS, bank, heavy_frame, output_bits
df = heavy_frame(12000)
digests = {{}}
for kind, specs in KIND_SPECS.items():
    b = bank(*specs)
    out = []
    for start, length in [(0, 5000), (5000, 7000)]:
        out.append(output_bits(b.fit_predict(df.slice(start, length), row_base=start)))
    out.append(output_bits(b.predict(df.slice(3000, 6000))))
    digests[kind] = out
print(json.dumps([kr.thread_pool_size(), digests]))
"""


@pytest.fixture(scope="module")
def pool_runs():
    """{pool size: (pool size the process reports, {kind: digests}, its standard error)}"""
    script = THREADS_SCRIPT.format(path=[os.path.dirname(__file__)] + sys.path)
    procs = {}
    for threads in POOL_SIZES:
        env = {k: v for k, v in os.environ.items() if k != "KESTRUNE_TIMING"}
        env["KESTRUNE_MAX_THREADS"] = threads
        if threads == TIMED:
            env["KESTRUNE_TIMING"] = ""  # present, even empty: timed
        procs[threads] = subprocess.Popen([sys.executable, "-c", script], env=env, text=True,
                                          stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    runs = {}
    for threads, proc in procs.items():
        stdout, stderr = proc.communicate(timeout=300)
        assert proc.returncode == 0, stderr
        size, digests = json.loads(stdout)
        runs[threads] = (size, digests, stderr)
    return runs


def test_results_are_bit_identical_for_any_pool_size(kind, pool_runs):
    assert [pool_runs[t][0] for t in POOL_SIZES] == [int(t) for t in POOL_SIZES]
    first = pool_runs[POOL_SIZES[0]][1][kind]
    for threads in POOL_SIZES[1:]:
        assert pool_runs[threads][1][kind] == first, threads


def test_learning_calls_write_their_timing_lines(pool_runs):
    # Each learning call of the timed run wrote its line; scoring writes none.
    line = (r"KESTRUNE_TIMING rows=(\d+) extract=\d+\.\dms group=\d+\.\dms process=\d+\.\dms "
            r"assemble=\d+\.\dms total=\d+\.\dms \([0-9.]+ rows/s\)\n")
    rows = [m.group(1) for m in re.finditer(line, pool_runs[TIMED][2])]
    assert rows == ["5000", "7000"] * len(KIND_SPECS)
    assert all("KESTRUNE_TIMING" not in pool_runs[t][2] for t in POOL_SIZES if t != TIMED)


# ---- chunk cut --------------------------------------------------------------------

def test_results_do_not_depend_on_where_the_input_is_cut(kind):
    # Coefficients are reported at each group's last row of a chunk, so they
    # alone depend on the cut.
    specs = KIND_SPECS[kind]
    df = heavy_frame(6000)
    cuts = [[6000], [4500, 1500], [1, 0, 2999, 1, 2999], [997] * 6 + [18]]
    digests = []
    for lengths in cuts:
        b, start, outs = bank(*specs), 0, []
        for length in lengths:
            outs.append(b.fit_predict(df.slice(start, length), row_base=start))
            start += length
        joined = [pl.concat([o[i] for o in outs]) for i in range(len(specs))]
        digests.append(output_bits(joined, skip=("coef", "support_coef")))
    # NaN and infinite inputs never reach a float field as a value but n_eff.
    for series in joined:
        for name, col in series.struct.unnest().to_dict().items():
            if col.dtype == pl.List(pl.Float64):
                col = col.explode(empty_as_null=False, keep_nulls=False)
            if col.dtype == pl.Float64 and not name.startswith("n_eff"):
                assert not (col.is_nan() | col.is_infinite()).any(), (series.name, name)
    assert all(d == digests[0] for d in digests[1:])
    # One call over a frame of many chunks is one chunk whatever its pieces.
    pieces = pl.concat([df.slice(0, 1000), df.slice(1000, 0), df.slice(1000, 5000)], rechunk=False)
    assert_outputs_equal(bank(*specs).fit_predict(pieces), bank(*specs).fit_predict(df.rechunk()))


# ---- output dtypes and empty chunks -----------------------------------------------

DTYPES = {"f64": pl.Float64, "bool": pl.Boolean, "i32": pl.Int32, "i64": pl.Int64,
          "str": pl.String, "list[f64]": pl.List(pl.Float64),
          "enum": pl.Enum(["below_min_settled_frac", "below_min_periods",
                           "above_max_error_inflation"])}


def declared_dtype(spec):
    index = json.loads(kr.spec_output_index(json.dumps(spec)))
    return pl.Struct({e["field"]: DTYPES[e["dtype"]] for e in index})


def test_output_dtypes_follow_the_output_index(kind):
    specs = KIND_SPECS[kind]
    df = heavy_frame(400)
    first, later = df.head(200), df.slice(200)  # learned in turn: the clocks go on
    b = bank(*specs)
    outs = [b.fit_predict(first), b.predict(first),
            [pl.Series(s).alias(s.name) for s in b.fit_predict_arrow(later)],
            [pl.Series(s).alias(s.name) for s in b.predict_arrow(later.head(0))]]
    for out in outs:
        assert [s.name for s in out] == [s["name"] for s in specs]
        for spec, series in zip(specs, out):
            assert series.dtype == declared_dtype(spec), spec["name"]
    # Every struct carries the same enum, so outputs of chunks concatenate.
    for learned, scored in zip(outs[0], outs[1]):
        assert pl.concat([learned, scored]).len() == 2 * first.height


def test_empty_chunks_change_nothing(kind):
    specs = KIND_SPECS[kind]
    df = heavy_frame(200)
    empty_frames = [df.head(0), pl.concat([df.head(0), df.slice(5, 0)], rechunk=False)]
    b, twin = bank(*specs), bank(*specs)
    for empty in empty_frames:
        for out in (b.fit_predict(empty, row_base=2**64 - 1), b.predict(empty)):
            assert [s.len() for s in out] == [0] * len(specs)
            assert [s.dtype for s in out] == [declared_dtype(s) for s in specs]
    # The bank has built no stream: it scores every row as a fresh bank does
    # (as rows of no stream), and learns as one.
    scored = b.predict(df)
    assert all(s.struct.unnest().null_count().row(0) == (df.height,) * len(s.dtype.fields)
               for s in scored)
    assert_outputs_equal(scored, twin.predict(df))
    assert_outputs_equal(b.fit_predict(df), twin.fit_predict(df))
    b.fit_predict(df.head(0), row_base=df.height)
    assert_outputs_equal(b.predict(df), twin.predict(df))
