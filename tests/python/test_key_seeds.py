"""Every table keyed by group keys is seeded afresh in each process (each
stream map with a seed of its own), so that keys chosen to collide cannot
crowd it. Nothing anyone sees may follow a seed: two processes fed the same
chunks give the same bits in every output, saved byte, export, query answer
and notice."""
import json
import os
import subprocess
import sys

import pytest

from conftest import KIND_SPECS

HERE = os.path.dirname(os.path.abspath(__file__))

# Feeds every kind of the kind table, side by side, two chunks of rows whose
# group column holds 1,000 keys, then prints one digest of all it can see.
SCRIPT = r"""
import hashlib, json, sys
import numpy as np, polars as pl
sys.path.insert(0, sys.argv[1])
from conftest import heavy_frame, output_bits
from kestrune import _kestrune as kr

specs = json.loads(sys.argv[2])
df = heavy_frame(3000)
rng = np.random.default_rng(3)
df = df.with_columns(g=pl.Series([f"key{k}" for k in rng.integers(0, 1000, df.height)]).cast(pl.Categorical))
h = hashlib.sha256()

def seen(what, call):
    try:
        r = call()
    except Exception as e:  # a refusal is an answer too
        r = f"{type(e).__name__}: {e}"
    if isinstance(r, pl.Series):
        r = r.to_frame()
    if isinstance(r, pl.DataFrame):
        r = (r.to_dicts(), r.schema)
    h.update(what.encode() + b"\0" + repr(r).encode() + b"\0")

bank = kr.ModelBank(json.dumps(specs))
for start, stop in [(0, 1500), (1500, df.height)]:
    for d in output_bits(bank.fit_predict(df[start:stop], row_base=start)):
        h.update(d.encode())
    seen("notices", bank.take_notices)
for d in output_bits(bank.predict(df[:700], row_base=0)):
    h.update(d.encode())
h.update(bank.save_bytes())
seen("export", bank.save_json_string)
seen("groups", bank.groups)
seen("closed", bank.closed_groups)
seen("clocks", bank.last_clocks)
seen("failures", bank.solve_failures)
for i in range(len(specs)):
    for name in ["coef", "gram", "summary", "describe", "last_row", "marginal"]:
        seen(f"{name} {i}", lambda: getattr(bank, name)(i))
seen("drop", lambda: bank.drop_groups([f"key{k}" for k in range(0, 1000, 7)]))
h.update(bank.save_bytes())
print(h.hexdigest())
"""


def digest(specs):
    out = subprocess.run([sys.executable, "-c", SCRIPT, HERE, json.dumps(specs)], capture_output=True, text=True,
                         env=dict(os.environ, KESTRUNE_MAX_THREADS="3"), timeout=600)
    assert out.returncode == 0, out.stderr
    return out.stdout.strip()


def test_two_processes_give_the_same_bits_whatever_their_seeds():
    specs = [spec for spec in KIND_SPECS["together"] if spec.get("group") == "g"]
    assert len(specs) > 5
    assert digest(specs) == digest(specs)
