"""Writes the seed inputs of the fuzz harnesses (fuzz/*.cpp) from what the
tests write, one file per input named by its content's hash:

    PYTHONPATH=build/pkg .venv/bin/python tools/fuzz_seeds.py OUT_DIR

OUT_DIR/bank_load: every kind's saved state, the closing-groups state and
every row of the optional-record table (the tests' load seeds, over all their
groups and over three), and every kind fed a few rows of two groups (small
files the fuzzer mutates faster); files over MAX_BYTES are left out.
OUT_DIR/bank_json: the compact JSON export of each of those banks.
OUT_DIR/pool_load: the same states, every kind fed a few rows of each of
the frame's groups (lists of many pairs), and lists whose keys or floats
hold a state's beginning.
OUT_DIR/spec_text: the example spec lists, each spec alone and in a list,
and the spec fuzzer's seeds.
OUT_DIR/refresh_load: sampler states, grouped or not, in pairs or not, on a
numeric and a temporal clock, fresh and fed.

OUT_DIR/dict: the dictionaries: every map key and short text of the saved
states as MessagePack strings (msgpack_state.dict) and as JSON strings
(json_state.dict), every key and text of the seed specs (spec.dict), each
with the format's markers.

scripts/fuzz.sh seeds merges them into fuzz/corpus/ (keeping only inputs that
add coverage), so the repository holds a small corpus.
"""
import datetime as dt
import glob
import hashlib
import json
import os
import struct
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "python"))
sys.path.insert(0, HERE)

import polars as pl  # noqa: E402

import kestrune._kestrune as kr  # noqa: E402
from conftest import KIND_SPECS, bank, heavy_frame  # noqa: E402
from spec_fuzz import SEEDS as SPEC_SEEDS  # noqa: E402
from test_load import fuzz_seeds, kind_ok, mp_decode  # noqa: E402
from test_load_optional import with_instants  # noqa: E402


# The state harnesses run with -max_len 16384 (the parallel load's 4096): a
# longer seed would be cut.
MAX_BYTES = 16384
POOL_MAX_BYTES = 4096


def put(out, harness, data):
    if isinstance(data, str):
        data = data.encode()
    if len(data) > (POOL_MAX_BYTES if harness == "pool_load" else MAX_BYTES):
        return
    d = os.path.join(out, harness)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, hashlib.sha1(data).hexdigest()), "wb") as f:
        f.write(data)


def small_banks(frame):
    """Every kind fed 60 rows of two of its groups."""
    two = frame.filter(pl.col("g").is_in(frame["g"].unique().sort()[:2].to_list())).slice(0, 60)
    for name, specs in KIND_SPECS.items():
        if name == "together" or not kind_ok(specs):
            continue
        b = bank(*specs)
        b.fit_predict(two)
        yield b


def many_group_banks(frame):
    """Every kind fed a row of each of as many of the frame's groups as keep its
    state within POOL_MAX_BYTES (12 at most, 3 at least)."""
    groups = frame["g"].unique(maintain_order=True).to_list()
    for name, specs in KIND_SPECS.items():
        if name == "together" or not kind_ok(specs):
            continue
        for n in (12, 8, 6, 4, 3):
            b = bank(*specs)
            b.fit_predict(frame.filter(pl.col("g").is_in(groups[:n])).slice(0, n))
            if len(b.save_bytes()) <= POOL_MAX_BYTES:
                break
        yield b


def chosen_banks():
    """Keys and floats that hold the bytes a saved state begins with."""
    b = kr.ModelBank(json.dumps([{"name": "h", "model": {"type": "holt"}, "features": [], "targets": ["y"],
                                  "halflife": 20, "group": "k"}]))
    b.fit_predict(pl.DataFrame({"k": ["\u13a5clock" * 2 + str(i) for i in range(3)], "y": [1.0] * 3}))
    yield b
    x = struct.unpack(">d", b"\x8e\xa5clock\x00")[0]
    b = kr.ModelBank(json.dumps([{"name": "r", "model": {"type": "ew_ridge", "window": 2}, "features": ["x"],
                                  "targets": ["y"], "halflife": 20, "group": "k"}]))
    b.fit_predict(pl.DataFrame({"k": [f"g{i % 3}" for i in range(6)], "x": [x] * 6, "y": [x] * 6}))
    yield b


def state_of(rt):
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "state")
        rt.save(path)
        with open(path, "rb") as f:
            return f.read()


def samplers():
    names = ["a", "b", "c"]
    s = ["a", "b", "a", "c", "b", "a", "c", "c"]
    t = [1, 2, 2, 3, 5, 8, 8, 9]
    v = [1.0, 2.0, None, 4.0, float("nan"), 6.0, 7.0, 8.0]
    g = [1, 2, 1, None, 2, 1, 2, 1]
    for grouped in (False, True):
        for pairs in (False, True):
            for temporal in (False, True):
                rt = kr.RefreshTime(names, "s", "t", "v", group="g" if grouped else None, pairs=pairs)
                yield state_of(rt)
                tt = [dt.datetime(2024, 1, 1) + dt.timedelta(seconds=x) for x in t] if temporal else t
                df = pl.DataFrame({"s": s, "t": tt, "v": pl.Series(v, dtype=pl.Float64),
                                   "g": pl.Series(g, dtype=pl.Int64)})
                for cut in (3, 8):
                    rt.feed(df.slice(0, cut) if cut == 3 else df.slice(3))
                    yield state_of(rt)


def texts(v, out):
    """Every map key and every text of up to 40 characters in `v`."""
    if isinstance(v, dict):
        for k, x in v.items():
            texts(k, out)
            texts(x, out)
    elif isinstance(v, list):
        for x in v:
            texts(x, out)
    elif isinstance(v, str) and len(v) <= 40:
        out.add(v)
    return out


def mp_str(t):
    b = t.encode()
    return (bytes([0xA0 | len(b)]) if len(b) < 32 else bytes([0xD9, len(b)])) + b


def dict_line(b):
    return '"' + "".join(chr(c) if 0x20 <= c < 0x7F and c not in (0x22, 0x5C) else f"\\x{c:02x}"
                         for c in b) + '"'


# Container, length and number headers: the likeliest way for a damaged file
# to ask for more than it holds.
MSGPACK_MARKERS = [b"\xc0", b"\xc2", b"\xc3", b"\xca", b"\xcb", b"\xcc", b"\xcd", b"\xce", b"\xcf",
                   b"\xd0", b"\xd3", b"\xc4\xff", b"\xd9\xff", b"\xda\xff\xff", b"\xdb\xff\xff\xff\xff",
                   b"\xdc\xff\xff", b"\xdd\xff\xff\xff\xff", b"\xde\xff\xff", b"\xdf\xff\xff\xff\xff",
                   b"\xcb\x7f\xf8\x00\x00\x00\x00\x00\x00", b"\xcb\x7f\xf0\x00\x00\x00\x00\x00\x00",
                   b"\xcf\xff\xff\xff\xff\xff\xff\xff\xff"]
JSON_MARKERS = ["{", "}", "[", "]", ":", ",", "null", "true", "false", '"nan"', '"inf"', '"-inf"', "-0.0",
                "1e308", "1e-320", "18446744073709551615", "18446744073709551616", "-9223372036854775809",
                '"\\u0000"', '"\\ud800"', '"\\u00e9"']


def write_dict(out, name, entries):
    d = os.path.join(out, "dict")
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "w") as f:
        for e in sorted(set(entries)):
            f.write(dict_line(e) + "\n")


def write_dicts(out, states, specs):
    keys = set()
    for s in states:
        texts(mp_decode(s), keys)
    write_dict(out, "msgpack_state.dict", [mp_str(k) for k in keys] + MSGPACK_MARKERS)
    write_dict(out, "json_state.dict", [json.dumps(k).encode() for k in keys] +
               [m.encode() for m in JSON_MARKERS])
    words = set(kr.model_kinds())
    for spec in specs:
        texts(spec, words)
    write_dict(out, "spec.dict", [json.dumps(w).encode() for w in words] + [m.encode() for m in JSON_MARKERS] +
               [b'"10m"', b'"1h30m"', b'"5i"', b'"inf"'])


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    out = sys.argv[1]
    frame = heavy_frame(3000)
    # The tests' seeds over all 23 groups, and again over three of them,
    # which keeps most of their files under the length cap.
    three = frame.filter(pl.col("g").cast(pl.String).is_in(["g0", "g1", "g2"]))
    loaded = [kr.ModelBank.load_bytes(s) for s in fuzz_seeds(frame) + fuzz_seeds(three)]
    for b in loaded + list(small_banks(with_instants(frame))):
        put(out, "bank_load", b.save_bytes())
        put(out, "pool_load", b.save_bytes())
        try:
            put(out, "bank_json", b.save_json_string(pretty=False))
        except ValueError:
            pass  # an export the check refuses has no text to seed

    for b in list(many_group_banks(frame)) + list(chosen_banks()):
        put(out, "pool_load", b.save_bytes())

    for path in sorted(glob.glob(os.path.join(HERE, "..", "examples", "*.json"))):
        with open(path) as f:
            text = f.read()
        put(out, "spec_text", text)
        for spec in json.loads(text):
            put(out, "spec_text", json.dumps(spec))
    for spec in SPEC_SEEDS:
        put(out, "spec_text", json.dumps(spec))
        put(out, "spec_text", json.dumps([spec]))

    states = [b.save_bytes() for b in loaded]
    example_specs = []
    for path in sorted(glob.glob(os.path.join(HERE, "..", "examples", "*.json"))):
        with open(path) as f:
            example_specs += json.load(f)
    refresh = list(samplers())
    for state in refresh:
        put(out, "refresh_load", state)
    write_dicts(out, states + refresh, SPEC_SEEDS + example_specs)
    for h in sorted(os.listdir(out)):
        if h == "dict":
            continue
        files = os.listdir(os.path.join(out, h))
        size = sum(os.path.getsize(os.path.join(out, h, f)) for f in files)
        print(f"{h}: {len(files)} files, {size // 1024} KiB")
    return 0


if __name__ == "__main__":
    sys.exit(main())
