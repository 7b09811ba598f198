"""A load on a pool of several threads costs what a load on one costs, within
a small factor, whatever the saved bytes hold: here keys and floats that hold,
over and over, the bytes a saved state begins with (its map's head and first
key), which a parallel load takes for places where a state may begin. Each is
loaded whole and with its last field broken; the pool gives the bank or the
refusal one thread gives, with the memory one thread takes (the peak resident
size over the load, in a fresh process)."""

import json
import struct

import polars as pl
import pytest

import kestrune._kestrune as kr
from conftest import child

# What every saved state here begins with: a map of 14 entries, "clock" first.
STATE_HEAD = b"\x8e\xa5clock"

LOAD = """
import hashlib, json, sys
import kestrune._kestrune as kr
data = open({path!r}, "rb").read()
def status(key):
    for line in open("/proc/self/status"):
        if line.startswith(key):
            return int(line.split()[1])
# The peak from here on: the load's own.
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")
before = status("VmRSS:")
bank = None
try:
    bank = kr.ModelBank.load_bytes(data)
    out = "bank "
except ValueError as e:
    out = "refused " + str(e)
kib = status("VmHWM:") - before
if bank is not None:
    out += hashlib.sha256(bank.save_bytes()).hexdigest()
print(json.dumps({{"out": out, "kib": kib}}))
"""


def chosen_keys():
    """Holt streams of one row each, under keys that hold the state's head 200 times."""
    b = kr.ModelBank(json.dumps([{"name": "h", "model": {"type": "holt"}, "features": [], "targets": ["y"],
                                  "halflife": 20, "group": "k"}]))
    n = 2000
    b.fit_predict(pl.DataFrame({"k": ["\u13a5clock" * 200 + str(i) for i in range(n)], "y": [1.0] * n}))
    return b.save_bytes()


def chosen_floats():
    """ew_ridge windows of floats whose bytes begin with the state's head."""
    x = struct.unpack(">d", STATE_HEAD + b"\x00")[0]
    b = kr.ModelBank(json.dumps([{"name": "r", "model": {"type": "ew_ridge", "window": 1000},
                                  "features": ["x1", "x2"], "targets": ["y"], "halflife": 20, "group": "k"}]))
    groups, rows = 160, 300
    b.fit_predict(pl.DataFrame({"k": [f"g{i}" for i in range(groups)] * rows, "x1": [x] * (groups * rows),
                                "x2": [x] * (groups * rows), "y": [x] * (groups * rows)}))
    return b.save_bytes()


def last_field_broken(data):
    # rows_fed, the file's last field, as text.
    at = data.rindex(b"\xa8rows_fed")
    return data[:at + 9] + b"\xa1x"


@pytest.fixture(scope="module")
def saved():
    return {"keys": chosen_keys(), "floats": chosen_floats()}


@pytest.mark.parametrize("case", ["keys", "floats"])
@pytest.mark.parametrize("broken", [False, True])
def test_chosen_bytes_cost_a_pool_what_they_cost_one_thread(saved, tmp_path, case, broken):
    data = saved[case]
    assert data.count(STATE_HEAD) > 100_000
    if broken:
        data = last_field_broken(data)
    path = tmp_path / "state"
    path.write_bytes(data)
    one = child(LOAD.format(path=str(path)), 1)
    pool = child(LOAD.format(path=str(path)), 4)
    assert one["out"].startswith("refused " if broken else "bank ")
    assert pool["out"] == one["out"]
    # Generous against the noise of a process's own allocations; a pool that
    # kept a stream or a slot for each such place took 2 to 20 times.
    assert pool["kib"] <= 1.5 * one["kib"] + 16 * 1024, (pool["kib"], one["kib"])
