"""Writes the fixture of a bank saved mid-stream by an earlier build, for the
test that later builds load it and go on with the same bits
(tests/python/test_old_files.py).

Run it with the earlier build's module on the path:

    PYTHONPATH=<old build>/pkg python tools/session_key_fixture.py tests/python/fixtures

It writes session_keys.kestrune (the state file saved after SAVE_AFTER rows)
and session_keys.json (the specs, the input rows, and the outputs the earlier
build gives for the rows after the save, floats as the hex of their bits).

The bank holds two specs, one with a text session column and one with an
integer one. Every key it uses has the top bit of its 64-bit hash set, which
the earlier build saved as a negative integer: the script checks that each
saved key is so. The rows after the save stay in their session for a while
before the next begins, so a key read back as other bits would show as a
session change (a reset) on the first row after loading."""

import json
import struct
import sys
from pathlib import Path

import polars as pl

import kestrune._kestrune as kr

SAVE_AFTER = 32
ROWS = 48

SPECS = [
    {"name": "by_text", "model": {"type": "ew_ridge"}, "features": ["a", "b"], "targets": ["y"],
     "halflife": 10, "group": "g", "session": "st", "session_gap": "reset", "emit_sigma": True},
    {"name": "by_int", "model": {"type": "ew_cov"}, "features": ["a", "b"], "halflife": 10,
     "group": "g", "session": "si", "session_gap": "reset"},
]


def frame():
    """Two groups taking turns; sessions a/3 up to row 16, x/7 up to row 40,
    then A/9. Values from a small integer recurrence, exact in any build."""
    a, b, y = [], [], []
    s = 12345
    for _ in range(ROWS):
        vals = []
        for _ in range(3):
            s = (s * 1103515245 + 12345) % 2**31
            vals.append(s / 2**31 - 0.5)
        a.append(vals[0])
        b.append(vals[1])
        y.append(2 * vals[0] - vals[1] + 0.1 * vals[2])
    session = [0 if i < 16 else 1 if i < 40 else 2 for i in range(ROWS)]
    return pl.DataFrame({
        "a": a, "b": b, "y": y,
        "g": ["p" if i % 2 == 0 else "q" for i in range(ROWS)],
        "st": [["a", "x", "A"][k] for k in session],
        "si": pl.Series([[3, 7, 9][k] for k in session], dtype=pl.Int64),
    })


def bits(v):
    return None if v is None else struct.pack(">d", v).hex()


def column_record(s):
    if s.dtype == pl.Float64:
        return {"dtype": "f64", "values": [bits(v) for v in s.to_list()]}
    if s.dtype == pl.List(pl.Float64):
        return {"dtype": "list_f64",
                "values": [None if v is None else [bits(x) for x in v] for v in s.to_list()]}
    return {"dtype": "text", "values": [None if v is None else str(v) for v in s.cast(pl.String).to_list()]}


def outputs_record(outputs):
    return [{"name": s.name, "fields": {c.name: column_record(c) for c in s.struct.unnest().iter_columns()}}
            for s in outputs]


def main(out_dir):
    out = Path(out_dir)
    df = frame()
    bank = kr.ModelBank(json.dumps(SPECS))
    bank.fit_predict(df.head(SAVE_AFTER))
    state = bank.save_bytes()
    # Every stream's key was saved signed, with its top bit set.
    key = b"\xacprev_session"
    at = [i + len(key) for i in range(len(state)) if state.startswith(key, i)]
    streams = len(SPECS) * 2
    assert len(at) == streams, at
    assert all(state[i] == 0xD3 and struct.unpack(">q", state[i + 1:i + 9])[0] < 0 for i in at)
    later = df.slice(SAVE_AFTER)
    want = outputs_record(bank.fit_predict(later, row_base=SAVE_AFTER))
    # The build agrees with itself across its own save.
    again = kr.ModelBank.load_bytes(state)
    assert outputs_record(again.fit_predict(later, row_base=SAVE_AFTER)) == want
    record = {
        "written_by": f"kestrune {kr.native_version()} (state schema {kr.schema_version()}), the build that "
                      "saved session keys as signed integers, by tools/session_key_fixture.py",
        "specs": SPECS,
        "save_after": SAVE_AFTER,
        "columns": {c.name: column_record(c) if c.dtype == pl.Float64 else
                    {"dtype": "int" if c.dtype == pl.Int64 else "text", "values": c.to_list()}
                    for c in df.iter_columns()},
        "outputs": want,
    }
    (out / "session_keys.kestrune").write_bytes(state)
    (out / "session_keys.json").write_text(json.dumps(record, indent=1) + "\n")


if __name__ == "__main__":
    main(sys.argv[1])
