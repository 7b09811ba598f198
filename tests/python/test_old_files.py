"""State files saved by earlier builds load and go on with the bits those
builds gave. The fixtures and how each was written: fixtures/README.md."""

import json
import struct
from pathlib import Path

import polars as pl
import pytest

import kestrune._kestrune as kr

FIXTURES = Path(__file__).parent / "fixtures"


def rows(columns):
    """The fixture's input columns as a frame, floats from their bits."""
    out = {}
    for name, col in columns.items():
        if col["dtype"] == "f64":
            out[name] = pl.Series(name, [struct.unpack(">d", bytes.fromhex(v))[0] for v in col["values"]],
                                  dtype=pl.Float64)
        else:
            out[name] = pl.Series(name, col["values"], dtype=pl.Int64 if col["dtype"] == "int" else pl.String)
    return pl.DataFrame(out)


def as_record(outputs):
    """Outputs in the fixture's form: floats as the hex of their bits."""
    def bits(v):
        return None if v is None else struct.pack(">d", v).hex()

    def column(s):
        if s.dtype == pl.Float64:
            return {"dtype": "f64", "values": [bits(v) for v in s.to_list()]}
        if s.dtype == pl.List(pl.Float64):
            return {"dtype": "list_f64",
                    "values": [None if v is None else [bits(x) for x in v] for v in s.to_list()]}
        return {"dtype": "text", "values": [None if v is None else str(v) for v in s.cast(pl.String).to_list()]}

    return [{"name": s.name, "fields": {c.name: column(c) for c in s.struct.unnest().iter_columns()}}
            for s in outputs]


def saved_keys(state):
    """Each stream's saved session key: (marker byte, its 64 bits as unsigned)."""
    key = b"\xacprev_session"
    out = []
    at = state.find(key)
    while at >= 0:
        i = at + len(key)
        out.append((state[i], struct.unpack(">Q", state[i + 1:i + 9])[0]))
        at = state.find(key, i)
    return out


@pytest.fixture(scope="module")
def session_keys():
    record = json.loads((FIXTURES / "session_keys.json").read_text())
    return record, (FIXTURES / "session_keys.kestrune").read_bytes()


def test_keys_saved_signed_load_and_the_bank_goes_on_with_their_bits(session_keys):
    record, state = session_keys
    # The file holds every key as a negative int 64: their top bits are set.
    assert [m for m, _ in saved_keys(state)] == [0xD3] * 4
    assert all(k >= 2**63 for _, k in saved_keys(state))
    later = rows(record["columns"]).slice(record["save_after"])
    for loaded in (kr.ModelBank.load_bytes(state),
                   kr.ModelBank.load_bytes(state, specs_json=json.dumps(record["specs"]))):
        # The first rows after the save continue their session: a key read
        # as other bits would start a new one there, and the outputs differ.
        got = as_record(loaded.fit_predict(later, row_base=record["save_after"]))
        assert got == record["outputs"]


def test_a_bank_loaded_from_keys_saved_signed_saves_them_unsigned(session_keys):
    record, state = session_keys
    again = kr.ModelBank.load_bytes(state).save_bytes()
    # The same 64 bits, now as uint 64.
    assert saved_keys(again) == [(0xCF, k) for _, k in saved_keys(state)]
    later = rows(record["columns"]).slice(record["save_after"])
    got = as_record(kr.ModelBank.load_bytes(again).fit_predict(later, row_base=record["save_after"]))
    assert got == record["outputs"]
    # The JSON export writes them unsigned too.
    text = kr.ModelBank.load_bytes(state).save_json_string(pretty=False)
    assert sorted(int(t.split(",")[0]) for t in text.split('"prev_session":')[1:]) == sorted(
        k for _, k in saved_keys(state))
