"""What a MemoryError says: a call whose allocation fails raises MemoryError
naming what it was allocating, never the bare "out of memory (an allocation
failed)"; a call that had not begun to learn leaves the bank as it was, and a
save writes nothing. The module's own allocations are made to fail one at a
time by an operator new preloaded into a child process (tests/support/
failing_new_preload.cpp): the interpreter and Polars allocate without it."""

import json
import os
import pathlib
import subprocess
import sys

import pytest

import kestrune._kestrune as kr

SANITIZED = bool(os.environ.get("KESTRUNE_SANITIZED"))
pytestmark = pytest.mark.skipif(SANITIZED, reason="the sanitizer's operator new cannot be preloaded over")

# Built beside the module's package (build/pkg) by the tests' build.
LIBRARY = pathlib.Path(kr.__file__).resolve().parents[2] / "test-support" / "libks_failing_new.so"

# For each call: its allocations counted, then the call made again on a
# fresh bank once per allocation with that one failing. A try gives its
# MemoryError's text (None when the call got past the failure), the bank
# afterwards ("as it was", "stopped" or "changed") and whether the folder
# still holds the old file alone, as it was.
CHILD = r"""
import ctypes, json, os, pickle, sys, tempfile
import numpy as np
import polars as pl
import kestrune._kestrune as kr

failing = ctypes.CDLL(os.environ["LD_PRELOAD"])
failing.ks_fail_new.argtypes = [ctypes.c_int64, ctypes.c_int64]
failing.ks_fail_new_stop.restype = ctypes.c_uint64

n = 300
rng = np.random.default_rng(5)
DF = pl.DataFrame({"g": np.arange(n) % 6, "a": rng.normal(size=n), "y": rng.normal(size=n)})
SPECS = json.dumps([{"name": "r", "model": {"type": "ew_ridge"}, "features": ["a"], "targets": ["y"],
                     "halflife": 8, "group": "g"}])
first = kr.ModelBank(SPECS)
first.fit_predict(DF)
STATE = first.save_bytes()
folder = tempfile.mkdtemp()
path = os.path.join(folder, "bank.kst")

CALLS = {
    "fit_predict": lambda b: b.fit_predict(DF, row_base=n),
    "fit_predict_arrow": lambda b: b.fit_predict_arrow(DF),
    "predict": lambda b: b.predict(DF),
    "predict_arrow": lambda b: b.predict_arrow(DF),
    "last_row": lambda b: b.last_row(0),
    "save_bytes": lambda b: b.save_bytes(),
    "save": lambda b: b.save(path),
    "pickle": lambda b: pickle.dumps(b),
}

def fail_at(call, k):
    b = kr.ModelBank.load_bytes(STATE)
    with open(path, "wb") as f:
        f.write(b"old")
    failing.ks_fail_new(k, 0)
    try:
        CALLS[call](b)
        text = None
    except MemoryError as e:
        text = str(e)
    finally:
        made = failing.ks_fail_new_stop()
    with open(path, "rb") as f:
        untouched = os.listdir(folder) == ["bank.kst"] and f.read() == b"old"
    try:
        bank = "as it was" if b.save_bytes() == STATE else "changed"
    except ValueError:
        bank = "stopped"
    return [text, bank, untouched], made

out = {}
for call in json.loads(sys.argv[1]):
    _, count = fail_at(call, 1 << 62)
    out[call] = [fail_at(call, k)[0] for k in range(count)]
print(json.dumps(out))
"""

SAVED = "out of memory while allocating the bank's saved state"
# Each call, and a text some of its failures must give: the input's
# conversion before a run, a query, the saves.
CASES = {
    "fit_predict": "out of memory while allocating the input columns of fit_predict",
    "fit_predict_arrow": "out of memory while allocating the input columns of fit_predict_arrow",
    "predict": "out of memory while allocating the input columns of predict",
    "predict_arrow": "out of memory while allocating the input columns of predict_arrow",
    "last_row": "out of memory while allocating the rows of ModelBank.last_row",
    "save_bytes": SAVED,
    "save": SAVED,
    "pickle": SAVED,
}
SAVES = {"save_bytes", "save", "pickle"}


def test_every_failed_allocation_is_a_memory_error_naming_what_it_was_for():
    assert LIBRARY.exists(), f"{LIBRARY} is built with the tests (target ks_failing_new)"
    env = dict(os.environ, LD_PRELOAD=str(LIBRARY))
    proc = subprocess.run([sys.executable, "-c", CHILD, json.dumps(list(CASES))], env=env, text=True,
                          capture_output=True, timeout=600)
    assert proc.returncode == 0, proc.stderr[-3000:]
    got = json.loads(proc.stdout.strip().splitlines()[-1])
    for call, tries in got.items():
        failed = [(text, bank, untouched) for text, bank, untouched in tries if text is not None]
        assert CASES[call] in {text for text, _, _ in failed}, (call, tries)
        for text, bank, untouched in failed:
            assert text.startswith("out of memory while "), (call, text)
            # Only a learning run that had begun to learn may leave the bank
            # otherwise, and then stopped.
            assert bank == "as it was" or (bank == "stopped" and call.startswith("fit_")), (call, text, bank)
            assert untouched, (call, text)
        if call in SAVES:
            assert {text for text, _, _ in failed} == {SAVED}, (call, failed)
        # A failure converting the input comes before anything is learned.
        assert all(bank == "as it was" for text, bank, _ in failed if "input columns" in text), (call, failed)
