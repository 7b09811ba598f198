"""Loading a bank from its state bytes: a loaded bank goes on exactly as the
saved one would have, pickling and deep copies go through the same bytes,
and foreign, newer, mismatched or damaged bytes are refused with a
ValueError in the order the checks run, never a crash."""

import copy
import pickle
import random
import re
import struct
import time

import pytest

import kestrune._kestrune as kr
from conftest import (FEATURES, KIND_SPECS, assert_outputs_equal, bank, heavy_frame, output_bits,
                      refusal, ridge, specs_text)


@pytest.fixture(scope="module")
def heavy():
    return heavy_frame(6000)


# Closed groups that carry grams, principal-component bases per spec and per
# group, high-water keys and an integer key column, all in one file.
CLOSING = [
    {"name": "close_pca", "model": {"type": "ew_cov", "pca": 2}, "features": ["f0", "f1", "f2"],
     "halflife": 40, "group": "s", "group_close": "monotone"},
    {"name": "close_pca_session", "model": {"type": "ew_cov", "pca": 2},
     "features": ["f0", "f1", "f2"], "halflife": 40, "group": "g", "session": "s",
     "group_close": "session"},
    {"name": "close_ridge", "model": {"type": "ew_ridge"}, "features": ["f0", "f1"],
     "targets": ["y"], "halflife": 30, "group": "s", "group_close": "monotone"},
]

ROWS = {**{k: v for k, v in KIND_SPECS.items()}, "closing": CLOSING}


def kind_ok(specs):
    try:
        bank(*specs)
    except ValueError as e:
        return "not available in this build" not in str(e)
    return True


@pytest.fixture(params=[pytest.param(k, marks=pytest.mark.skipif(not kind_ok(v), reason="not built"))
                        for k, v in ROWS.items()])
def row(request):
    return request.param


def resumed_the_same(saved, loaded, never, rest, row_base):
    """`loaded` came from `saved`'s bytes: from here on all three agree."""
    data = saved.save_bytes()
    assert loaded.save_bytes() == data
    assert loaded.specs_json() == saved.specs_json()
    assert loaded.rows_seen() == saved.rows_seen()
    got = loaded.fit_predict(rest, row_base=row_base)
    assert_outputs_equal(got, never.fit_predict(rest, row_base=row_base))
    assert loaded.save_bytes() == never.save_bytes()


# A cut early in warm-up, and one late, after groups closed and windows filled.
@pytest.mark.parametrize("cut", [40, 2500])
def test_a_loaded_bank_goes_on_as_the_saved_one(row, heavy, cut):
    specs = ROWS[row]
    saver, never = bank(*specs), bank(*specs)
    first, rest = heavy.slice(0, cut), heavy.slice(cut, 1500)
    saver.fit_predict(first)
    never.fit_predict(first)
    data = saver.save_bytes()
    loaded = kr.ModelBank.load_bytes(data)
    assert type(loaded) is kr.ModelBank
    resumed_the_same(saver, loaded, never, rest, cut)
    # The same specs given back match, in any text form.
    again = kr.ModelBank.load_bytes(data, specs_json=specs_text(*specs))
    assert again.save_bytes() == data


def test_the_closing_row_reaches_every_bank_list(heavy):
    b = bank(*CLOSING)
    b.fit_predict(heavy.slice(0, 3000))
    data = b.save_bytes()
    for name in (b"closed", b"high_water", b"pca_prev", b"pca_prev_by_group", b"key_integer"):
        assert bytes([0xA0 + len(name)]) + name in data, name


@pytest.mark.parametrize("how", ["pickle", "deepcopy"])
def test_pickling_and_deep_copies(heavy, how):
    specs = KIND_SPECS["together"]

    class Sub(kr.ModelBank):
        pass

    for cls in (kr.ModelBank, Sub):
        saver, never = cls(specs_text(*specs)), bank(*specs)
        saver.fit_predict(heavy.slice(0, 1200))
        never.fit_predict(heavy.slice(0, 1200))
        twin = pickle.loads(pickle.dumps(saver)) if how == "pickle" else copy.deepcopy(saver)
        assert type(twin) is kr.ModelBank
        resumed_the_same(saver, twin, never, heavy.slice(1200, 800), 1200)


def test_load_bytes_surface():
    assert kr.ModelBank.load_bytes.__text_signature__ == "(bytes, specs_json=None)"
    assert kr.ModelBank.__reduce__.__text_signature__ == "($self)"
    names = [n for n in vars(kr.ModelBank) if not n.startswith("__") or n == "__reduce__"]
    at = names.index("save_bytes")
    assert names[at - 1: at + 4] == ["save", "save_bytes", "save_json_string", "load_bytes", "__reduce__"]
    data = bank(ridge()).save_bytes()

    class Sub(kr.ModelBank):
        pass

    assert type(Sub.load_bytes(data)) is kr.ModelBank
    assert type(kr.ModelBank.load_bytes(bytes=data, specs_json=None)) is kr.ModelBank
    with pytest.raises(TypeError, match="bytes"):
        kr.ModelBank.load_bytes(bytearray(data))
    with pytest.raises(TypeError):
        kr.ModelBank.load_bytes(memoryview(data))
    with pytest.raises(TypeError):
        kr.ModelBank.load_bytes(data, specs_json=b"[]")
    assert refusal(lambda: kr.ModelBank.load_bytes(b"not a bank")).startswith(
        "not a kestrune bank state file (")
    assert refusal(lambda: kr.ModelBank.load_bytes(data, specs_json="[")).startswith("invalid spec: ")


MISMATCH = "saved specs do not match the bank's specs; refusing to load"


def test_specs_json_must_name_the_saved_specs():
    a, b = ridge("a"), ridge("b", halflife=20)
    data = bank(a, b).save_bytes()
    load = kr.ModelBank.load_bytes
    assert load(data, specs_json=specs_text(a, b)).save_bytes() == data
    for other in [(b, a), (a,), (a, b, ridge("c")), (a, ridge("b", halflife=21)),
                  (a, ridge("b", halflife="20s", clock="t"))]:
        assert refusal(lambda: load(data, specs_json=specs_text(*other))) == MISMATCH
    # Defaults written out or left implicit compare the same.
    cov = {"name": "c", "model": {"type": "ew_cov"}, "features": ["a", "b"], "halflife": 9}
    data = bank(cov).save_bytes()
    load(data, specs_json=specs_text({**cov, "targets": ["a"]}))
    # Duration texts compare as text.
    timed = ridge("t", clock="t", halflife="10m", max_dclock="1h")
    data = bank(timed).save_bytes()
    load(data, specs_json=specs_text(timed))
    assert refusal(lambda: load(data, specs_json=specs_text({**timed, "halflife": "600s"}))) == MISMATCH
    # A marginal spec's shards are not compared; the caller's are taken.
    marg = {"name": "m", "model": {"type": "marginal", "shards": 2}, "features": ["a", "b"],
            "targets": ["y"], "halflife": 9}
    data = bank(marg).save_bytes()
    mine = {**marg, "model": {"type": "marginal", "shards": 3}}
    assert '"shards":3' in load(data, specs_json=specs_text(mine)).specs_json()


# ---- a small MessagePack reader and writer, to edit saved files ------------------------

class F64(float):
    pass


class F32(float):
    pass


def sized_head(n, fix, codes):
    if n < 16 and fix is not None:
        return bytes([fix + n])
    for code, fmt, top in zip(codes, (">B", ">H", ">I"), (2**8, 2**16, 2**32)):
        if code is not None and n < top:
            return bytes([code]) + struct.pack(fmt, n)
    raise ValueError(n)


def mp_decode(data):
    def at(i):
        b = data[i]
        i += 1
        if b <= 0x7F:
            return b, i
        if b >= 0xE0:
            return b - 256, i
        if 0xA0 <= b <= 0xBF:
            n = b & 0x1F
            return data[i:i + n].decode(), i + n
        if 0x90 <= b <= 0x9F:
            return seq(i, b & 0x0F)
        if 0x80 <= b <= 0x8F:
            return table(i, b & 0x0F)
        simple = {0xC0: None, 0xC2: False, 0xC3: True}
        if b in simple:
            return simple[b], i
        ints = {0xCC: ">B", 0xCD: ">H", 0xCE: ">I", 0xCF: ">Q", 0xD0: ">b", 0xD1: ">h", 0xD2: ">i",
                0xD3: ">q", 0xCA: ">f", 0xCB: ">d"}
        if b in ints:
            fmt = ints[b]
            v = struct.unpack_from(fmt, data, i)[0]
            kind = {0xCB: F64, 0xCA: F32}.get(b, lambda x: x)
            return kind(v), i + struct.calcsize(fmt)
        sized = {0xD9: (">B", "s"), 0xDA: (">H", "s"), 0xDB: (">I", "s"), 0xC4: (">B", "b"),
                 0xC5: (">H", "b"), 0xC6: (">I", "b"), 0xDC: (">H", "a"), 0xDD: (">I", "a"),
                 0xDE: (">H", "m"), 0xDF: (">I", "m")}
        fmt, what = sized[b]
        n = struct.unpack_from(fmt, data, i)[0]
        i += struct.calcsize(fmt)
        if what == "s":
            return data[i:i + n].decode(), i + n
        if what == "b":
            return bytes(data[i:i + n]), i + n
        return seq(i, n) if what == "a" else table(i, n)

    def seq(i, n):
        out = []
        for _ in range(n):
            v, i = at(i)
            out.append(v)
        return out, i

    def table(i, n):
        out = {}
        for _ in range(n):
            k, i = at(i)
            v, i = at(i)
            out[k] = v
        return out, i

    return at(0)[0]


def mp_encode(v):
    if v is None:
        return b"\xc0"
    if v is True:
        return b"\xc3"
    if v is False:
        return b"\xc2"
    if isinstance(v, F32):
        return b"\xca" + struct.pack(">f", v)
    if isinstance(v, float):
        return b"\xcb" + struct.pack(">d", v)
    if isinstance(v, int):
        if 0 <= v < 128:
            return bytes([v])
        if -32 <= v < 0:
            return struct.pack(">b", v)
        for code, fmt, lo, hi in [(0xCC, ">B", 0, 2**8), (0xCD, ">H", 0, 2**16), (0xCE, ">I", 0, 2**32),
                                  (0xCF, ">Q", 0, 2**64), (0xD0, ">b", -2**7, 2**7),
                                  (0xD1, ">h", -2**15, 2**15), (0xD2, ">i", -2**31, 2**31),
                                  (0xD3, ">q", -2**63, 2**63)]:
            if lo <= v < hi:
                return bytes([code]) + struct.pack(fmt, v)
    if isinstance(v, str):
        b = v.encode()
        if len(b) < 32:
            return bytes([0xA0 + len(b)]) + b
        return sized_head(len(b), None, (0xD9, 0xDA, 0xDB)) + b
    if isinstance(v, bytes):
        return sized_head(len(v), None, (0xC4, 0xC5, 0xC6)) + v
    if isinstance(v, list):
        return sized_head(len(v), 0x90, (None, 0xDC, 0xDD)) + b"".join(map(mp_encode, v))
    if isinstance(v, dict):
        head = sized_head(len(v), 0x80, (None, 0xDE, 0xDF))
        return head + b"".join(mp_encode(k) + mp_encode(x) for k, x in v.items())
    raise TypeError(type(v))


def fed_file(*specs, rows=300):
    b = bank(*specs)
    if rows:
        b.fit_predict(heavy_frame(rows))
    return mp_decode(b.save_bytes())


def load(doc, specs_json=None):
    data = doc if isinstance(doc, bytes) else mp_encode(doc)
    return kr.ModelBank.load_bytes(data, specs_json=specs_json)


def test_the_editing_helpers_round_trip(heavy):
    b = bank(*KIND_SPECS["together"])
    b.fit_predict(heavy.slice(0, 500))
    assert mp_encode(mp_decode(b.save_bytes())) == b.save_bytes()


NOT_A_BANK = "not a kestrune bank state file"
SCHEMA = ("state schema version {} not supported (this build loads 19..=20); a bank saved before "
          "schema 19 names clock settings that no longer exist, so refit it from its input")


def edited(**changes):
    doc = fed_file(ridge("m", features=["f0"]))
    for k, v in changes.items():
        if v is KeyError:
            del doc[k]
        else:
            doc[k] = v
    return doc


# The checks run in this order: the header read, the magic, the format
# version, the schema version, the whole record.
HEADER_CASES = [
    ("empty", b"", NOT_A_BANK + " (IO error while reading marker: failed to fill whole buffer)"),
    ("no magic", edited(magic=KeyError), NOT_A_BANK + " (missing field `magic`)"),
    ("no schema", edited(schema_version=KeyError), NOT_A_BANK + " (missing field `schema_version`)"),
    ("magic twice", b"\x83" + mp_encode("magic") + mp_encode("kestrune-bank") + mp_encode("magic")
     + mp_encode("kestrune-bank") + mp_encode("schema_version") + b"\x14",
     NOT_A_BANK + " (duplicate field `magic`)"),
    ("wrong magic", edited(magic="kestrune-bank "), NOT_A_BANK),
    ("wrong magic before format", edited(magic="x", format_version=9), NOT_A_BANK),
    ("format 4", edited(format_version=4),
     "bank state file format version 4 is newer than this build supports (3)"),
    ("format before schema", edited(format_version=4, schema_version=3),
     "bank state file format version 4 is newer than this build supports (3)"),
    ("schema 18", edited(schema_version=18), SCHEMA.format(18)),
    ("schema 21", edited(schema_version=21), SCHEMA.format(21)),
    ("schema before the record", edited(schema_version=21, states=KeyError), SCHEMA.format(21)),
    ("no states", edited(states=KeyError), NOT_A_BANK + " (missing field `states`)"),
    ("no specs", edited(specs=KeyError), NOT_A_BANK + " (missing field `specs`)"),
    ("no package version", edited(package_version=KeyError),
     NOT_A_BANK + " (missing field `package_version`)"),
    ("array form", mp_encode(list(edited().values())),
     NOT_A_BANK + " (array had incorrect length, expected 3)"),
    ("short array", mp_encode(["kestrune-bank", 2]),
     NOT_A_BANK + " (invalid length 2, expected struct BankHeader with 3 elements)"),
    ("three-element array", mp_encode(["kestrune-bank", 2, 20]), None),
    ("no specs at all", edited(specs=[], states=[]), "at least one spec is required"),
    ("twice the name", edited(specs=[edited()["specs"][0]] * 2, states=[]), 'duplicate spec name "m"'),
]


@pytest.mark.parametrize("data, text", [c[1:] for c in HEADER_CASES], ids=[c[0] for c in HEADER_CASES])
def test_refusals_in_order(data, text):
    got = refusal(lambda: load(data))
    if text is None:  # only the header read passes; the whole record cannot
        assert got.startswith(NOT_A_BANK + " (")
    else:
        assert got == text


@pytest.mark.parametrize("fmt", [None, 0, 1, 3])
def test_accepted_versions(fmt):
    doc = edited(format_version=KeyError) if fmt is None else edited(format_version=fmt)
    assert load(doc).rows_seen() == 300
    for schema in (19, 20):
        load(edited(schema_version=schema))
    doc = edited(extra_key=[1, {"x": None}])
    load(doc)


def test_bank_lists_on_loading():
    spec = ridge("m", features=["f0"], group="g")
    doc = fed_file(spec)
    streams = doc["states"][0]
    assert len(streams) > 3
    # rows_fed 0 is made up from the first spec's streams.
    doc["rows_fed"] = 0
    assert load(doc).rows_seen() == sum(s[1]["rows_seen"] for s in streams)
    # A later pair under one key replaces the earlier.
    doc["states"][0] = streams + [streams[0]]
    twice = load(doc)
    doc["states"][0] = streams[1:] + [streams[0]]
    assert twice.save_bytes() == load(doc).save_bytes()
    # Fewer lists than specs: the rest start empty. Extra empty lists load.
    doc["states"] = []
    assert load(doc).groups() == load(mp_encode(fed_file(spec, rows=0))).groups()
    doc["states"] = [streams, [], []]
    load(doc)
    # An extra list that holds streams is refused, never dropped.
    doc["states"] = [streams, [streams[0]]]
    assert refusal(lambda: load(doc)) == (
        NOT_A_BANK + " (streams saved for spec 1, but the file has 1 specs)")
    # high_water and key_integer entries past the specs are ignored; pca
    # bases of any index stay.
    doc = fed_file(spec)
    doc["high_water"] = [[1, "x"]]
    doc["key_integer"] = [[1, True]]
    doc["pca_prev"] = [[7, "@h8", {"eig": [1.0], "trace": 1.0, "loadings": [1.0]}]]
    back = mp_decode(load(doc).save_bytes())
    assert "high_water" not in back and "key_integer" not in back
    assert back["pca_prev"] == doc["pca_prev"]


def stream_fault(state, kind):
    if kind == "read":
        state["rows_seen"] = -1
    elif kind == "models":
        state["models"] = state["models"] * 2
    else:
        state["resid_var"] = []


MODELS_FAULT = "saved state has a different number of model instances"
RESID_FAULT = "saved state's residual variances do not fit this spec"
# (faults by stream position, the message): every read refusal comes before
# any stream is restored, and of two restore refusals the earlier stream's
# is named, wherever the streams are read.
SEVERAL_FAULTS = [
    ("read after restore", {0: "models", -1: "read"},
     NOT_A_BANK + " (invalid value: integer `-1`, expected u64)"),
    ("models first", {1: "models", -2: "resid"}, MODELS_FAULT),
    ("resid first", {1: "resid", -2: "models"}, RESID_FAULT),
    ("last only", {-1: "resid"}, RESID_FAULT),
]


@pytest.mark.parametrize("faults, text", [c[1:] for c in SEVERAL_FAULTS], ids=[c[0] for c in SEVERAL_FAULTS])
@pytest.mark.parametrize("layout", ["saved", "states first"])
def test_the_first_refusal_among_several_streams_is_named(faults, text, layout):
    doc = fed_file(ridge("m", features=["f0"], group="g"))
    streams = doc["states"][0]
    assert len(streams) > 16
    for at, kind in faults.items():
        stream_fault(streams[at][1], kind)
    if layout == "states first":
        doc = {"states": doc.pop("states"), **doc}
    assert refusal(lambda: load(doc)) == text


def test_a_file_laid_out_in_another_order_loads_the_same():
    doc = fed_file(ridge("m", features=["f0"], group="g"))
    saved = mp_encode(doc)
    for order in (reversed(list(doc)), ["states", "rows_fed", *doc]):
        moved = {k: doc[k] for k in order}
        assert load(moved).save_bytes() == saved


def test_closed_rows_that_do_not_fit_the_bank_are_refused(heavy):
    b = bank(*CLOSING)
    b.fit_predict(heavy.slice(0, 3000))
    doc = mp_decode(b.save_bytes())
    rows = doc["closed"]
    assert rows
    assert load(doc).closed_groups(drop=False).height == len(rows)
    with_gram = next(i for i, r in enumerate(rows) if r.get("gram"))
    for edit, text in [
        (lambda r: r.__setitem__("spec", 3), "closed row {i} names spec 3, but the bank has 3 specs"),
        (lambda r: r["gram"].__setitem__("k", 4), "closed row {i}: a gram of 4 columns holds 9 comoments"),
        (lambda r: r["gram"].__setitem__("k", 2**40), "closed row {i}: a gram of 1099511627776 columns "
                                                      "holds 9 comoments"),
        (lambda r: r["gram"].__setitem__("targets", [9]),
         "closed row {i}: gram target 9 is past the spec's 1 targets"),
    ]:
        doc = mp_decode(b.save_bytes())
        edit(doc["closed"][with_gram])
        assert refusal(lambda: load(doc)) == f"{NOT_A_BANK} ({text.format(i=with_gram)})"


# ---- a saved configuration is the one its spec builds ----------------------------------

SHAPE = "saved state's model {} is not this spec's shape"


def first_streams(*specs, rows=300):
    """A fed file holding the first stream of each spec only: the same checks, read faster."""
    doc = fed_file(*specs, rows=rows)
    doc["states"] = [streams[:1] for streams in doc["states"]]
    return doc


def saved_configs(doc):
    """The configuration record of every model saved in the file."""
    return [next(iter(m["model"].values()))["cfg"]
            for streams in doc["states"] for _, stream in streams for m in stream["models"]]


def other_numbers(old):
    """Values of a saved number that differ from it."""
    if isinstance(old, float):
        return [v for v in (F64("nan"), F64(old * 2 + 1), F64(1.5)) if v != old][:2]
    return [old + 1, 0 if old else 2]


# Every number of every saved configuration, edited alone, is refused: by its
# reader, by the check a spec's configuration gets, or as a configuration no
# spec of the file builds. A saved solve share that passes the check is the
# one exception: the spec's is taken.
@pytest.mark.parametrize("kind", [k for k in KIND_SPECS if k != "together"])
def test_every_edit_of_a_saved_configuration_is_refused(kind):
    specs = KIND_SPECS[kind]
    if not kind_ok(specs):
        pytest.skip("not built")
    doc = first_streams(*specs)
    as_saved = load(doc).save_bytes()
    shape = re.compile(r'saved state\'s model ".*" is not this spec\'s shape')
    edits = 0
    for cfg in saved_configs(doc):
        for at, key in saved_numbers(cfg, []):
            old = at[key]
            for new in other_numbers(old):
                at[key] = new
                edits += 1
                if key == "solve_share" and new == new:
                    assert load(doc).save_bytes() == as_saved
                else:
                    got = refusal(lambda: load(doc))
                    assert shape.fullmatch(got) or got.startswith(("invalid state: ", NOT_A_BANK)), (key, new, got)
                at[key] = old
    assert edits


def cfg_edit(kind, key, value):
    def edit(doc):
        doc["states"][0][0][1]["models"][0]["model"][kind]["cfg"][key] = value
    return edit


HOLT = KIND_SPECS["holt"][1]
CONFIG_EDITS = [
    # A learning rate no spec takes once ran, while the specs said otherwise.
    ("sgd rate no spec takes", KIND_SPECS["sgd"][1], cfg_edit("Sgd", "learning_rate", F64(-1.0)),
     "invalid state: sgd: learning_rate must be > 0"),
    ("sgd rate of another spec", KIND_SPECS["sgd"][1], cfg_edit("Sgd", "learning_rate", F64(0.02)),
     SHAPE.format('"sgd"')),
    # A jitter of 0 made the bank's next save unloadable.
    ("rcov jitter 0", KIND_SPECS["rcov"][0], cfg_edit("Rcov", "jitter", 0),
     "invalid state: rcov: jitter must be >= 1 (1 is no jitter at all)"),
    ("rcov jitter of another spec", KIND_SPECS["rcov"][0], cfg_edit("Rcov", "jitter", 3), SHAPE.format('"rcov"')),
    ("holt slope half-life 0", HOLT, cfg_edit("Holt", "trend_halflife", F64(0.0)),
     "invalid state: holt: trend_halflife must be > 0 (inf forgets no slope)"),
    ("bocpd hazard of 1 row", KIND_SPECS["bocpd"][1], cfg_edit("Bocpd", "hazard", F64(1.0)),
     "invalid state: bocpd: hazard is the expected rows between changepoints and must be finite and > 1"),
    ("hmm coefficient of another spec", KIND_SPECS["hmm"][1],
     lambda doc: doc["states"][0][0][1]["models"][0]["model"]["Hmm"]["cfg"]["tvtp"][0].__setitem__(0, F64(3.0)),
     SHAPE.format('"hmm"')),
]


@pytest.mark.parametrize("what, spec, edit, text", CONFIG_EDITS, ids=[c[0] for c in CONFIG_EDITS])
def test_saved_configurations_no_spec_builds_are_refused(what, spec, edit, text):
    doc = first_streams(spec)
    load(doc)
    edit(doc)
    assert refusal(lambda: load(doc)) == text


def with_model(name, **model):
    return {"name": name, "model": model, "features": FEATURES, "targets": ["y"], "halflife": 100}


KALMAN_Q = with_model("m", type="kalman", coef_halflife=50, q=[0.01] * 6)
KALMAN = with_model("m", type="kalman", coef_halflife=50)
# Pairs of specs of one name, kind and shape whose models differ in a setting.
SWAPPED = [
    ("a huber state under a quantile spec", with_model("m", type="huber"),
     with_model("m", type="quantile", quantile=0.3)),
    ("a kalman state with q under a spec without", KALMAN_Q, KALMAN),
    ("a kalman state without q under a spec with", KALMAN, KALMAN_Q),
    ("a squared sgd state under a huber spec", with_model("m", type="sgd"),
     with_model("m", type="sgd", loss="huber")),
    ("a ridge state under another ridge", with_model("m", type="ew_ridge"),
     with_model("m", type="ew_ridge", ridge=0.5)),
]


@pytest.mark.parametrize("saved, other", [c[1:] for c in SWAPPED], ids=[c[0] for c in SWAPPED])
def test_a_state_under_another_banks_specs_is_refused(saved, other):
    doc = first_streams(saved)
    doc["specs"] = fed_file(other, rows=0)["specs"]
    # Named by the type word of the bank's spec, the one its single model is held against.
    assert refusal(lambda: load(doc)) == SHAPE.format(f'"{other["model"]["type"]}"')
    # Given as the caller's specs, they are refused before any state is read.
    assert refusal(lambda: load(first_streams(saved), specs_json=specs_text(other))) == MISMATCH


# ---- a spec read from a state file passes the checks of spec text --------------------

def spec_edit(*path_and_value):
    *path, value = path_and_value

    def edit(spec):
        at = spec
        for k in path[:-1]:
            at = at[k]
        at[path[-1]] = value
    return edit


SGD_ALL = with_model("sg", type="sgd", loss="quantile", quantile=0.3, schedule="inv_scaling", power=0.5,
                     eps=0.1, l2=0.01)
HMM_TVTP = KIND_SPECS["hmm"][1]
# Plain numbers no spec text can give; the kind's own checks do not read them all.
SPEC_NUMBERS = [
    (HMM_TVTP, spec_edit("model", "tvtp_coef", 1, 2, F64("nan")), 'tvtp_coef must be finite (got NaN)'),
    (HMM_TVTP, spec_edit("model", "tvtp_coef", 0, 0, F64("-inf")), 'tvtp_coef must be finite (got -inf)'),
    (SGD_ALL, spec_edit("model", "eps", F64("inf")), "eps must be finite (got inf)"),
    (SGD_ALL, spec_edit("model", "power", F64("nan")), "power must be finite (got NaN)"),
    (SGD_ALL, spec_edit("model", "quantile", F64("inf")), "quantile must be finite (got inf)"),
    (SGD_ALL, spec_edit("model", "l2", F64("inf")), "l2 must be finite (got inf)"),
    (with_model("sg", type="sgd"), spec_edit("model", "l2", F64("nan")), "l2 must be finite (got NaN)"),
    # What the spec's own checks refuse keeps their text.
    (SGD_ALL, spec_edit("model", "learning_rate", F64("nan")), "learning_rate must be finite and > 0"),
]


@pytest.mark.parametrize("spec, edit, text", SPEC_NUMBERS)
def test_spec_numbers_spec_text_cannot_give_are_refused(spec, edit, text):
    doc = fed_file(spec)
    edit(doc["specs"][0])
    assert refusal(lambda: load(doc)) == f'spec "{spec["name"]}": {text}'


# Whatever loads has specs that read back from their JSON: every number of
# every saved spec, replaced by one no run writes.
def test_every_loaded_banks_specs_json_builds_a_bank(heavy):
    loaded = 0
    for data in fuzz_seeds(heavy):
        doc = mp_decode(data)
        doc["states"] = []
        for at, key in saved_numbers(doc["specs"], []):
            old = at[key]
            for new in ODD_NUMBERS:
                at[key] = new
                try:
                    b = load(doc)
                except ValueError:
                    continue
                loaded += 1
                assert kr.ModelBank(b.specs_json()).specs_json() == b.specs_json()
            at[key] = old
    assert loaded > 50


def test_a_loaded_bank_starts_free_and_unstopped(heavy):
    b = bank(ridge("m", features=["f0"]))
    b.fit_predict(heavy.slice(0, 100))
    loaded = kr.ModelBank.load_bytes(b.save_bytes())
    assert loaded.take_notices() == []
    pickle.dumps(loaded)


def fuzz_seeds(heavy):
    """A state file of every kind, the closing row's, and one of every row
    of the optional-record table, each cut where its records are held."""
    from test_load_optional import ROWS as OPTIONAL, with_instants
    heavy = with_instants(heavy)
    rows = [(specs, 700) for name, specs in KIND_SPECS.items() if name != "together"]
    rows += [(CLOSING, 2500)] + [(specs, cuts[-1]) for _, specs, cuts, _, _ in OPTIONAL]
    seeds = []
    for specs, cut in rows:
        if kind_ok(specs):
            b = bank(*specs)
            b.fit_predict(heavy.slice(0, cut))
            seeds.append(b.save_bytes())
    return seeds


def saved_numbers(v, out):
    """(container, key) of every number in `v`, to put another in its place."""
    items = v.items() if isinstance(v, dict) else enumerate(v) if isinstance(v, list) else ()
    for k, x in items:
        if isinstance(x, (int, float)) and not isinstance(x, bool):
            out.append((v, k))
        else:
            saved_numbers(x, out)
    return out


# Numbers no run writes: not finite, negative, huge counts.
ODD_NUMBERS = [F64("nan"), F64("inf"), F64("-inf"), F64(-1.0), F64(0.0), F64(1e300), 2**40, -1, 0]


def stopped_by_a_nul_name(error):
    """True when `error` refuses saving a bank that loaded stopped: a NUL put
    into a name that only names an output loads so, as a state an earlier
    build saved under such a name does."""
    text = str(error)
    return text.startswith("this bank cannot go on: ") and "which holds a NUL character" in text


# Damaged files of every kind: every failure a ValueError, never a crash or a
# hang (bounded by a count and a deadline, not a timing assertion). Beside
# damaged bytes, well-formed files with one saved number replaced reach the
# checks each restore makes of the values it is given.
def test_mutated_and_truncated_files_are_refused_cleanly(heavy):
    from test_load_optional import with_instants
    heavy = with_instants(heavy)
    rng = random.Random(11)
    seeds = fuzz_seeds(heavy)
    docs = [mp_decode(s) for s in seeds]
    numbers = [saved_numbers(d["states"], []) for d in docs]
    deadline = time.monotonic() + 4
    tries = 0
    while time.monotonic() < deadline and tries < 3000:
        tries += 1
        data = bytearray(rng.choice(seeds))
        how = rng.randrange(5)
        if how == 4:
            i = rng.randrange(len(docs))
            if not numbers[i]:
                continue
            at, key = rng.choice(numbers[i])
            old, at[key] = at[key], rng.choice(ODD_NUMBERS)
            data = mp_encode(docs[i])
            at[key] = old
        elif how == 0:
            data = data[:rng.randrange(len(data))]
        else:
            for _ in range(rng.randint(1, 4)):
                at = rng.randrange(len(data))
                if how == 1:
                    data[at] = rng.randrange(256)
                elif how == 2:
                    data[at] = rng.choice([0xCF, 0xDD, 0xDF, 0xDB, 0xC6, 0xFF, 0x00, 0xC0])
                else:
                    data[at:at] = bytes(rng.randrange(256) for _ in range(rng.randint(1, 9)))
        try:
            loaded = kr.ModelBank.load_bytes(bytes(data))
        except ValueError:
            continue
        # Whatever loads must save, load back the same, and run; or be stopped.
        try:
            again = loaded.save_bytes()
        except ValueError as e:
            assert stopped_by_a_nul_name(e), str(e)
            continue
        assert kr.ModelBank.load_bytes(again).save_bytes() == again
        try:
            loaded.fit_predict(heavy.slice(2500, 50), row_base=2500)
        except ValueError:
            pass
    assert tries > 50


def test_a_stopped_bank_is_not_pickled():
    from test_save import STOPPED, stopped_bank
    b, reason = stopped_bank()
    for call in (lambda: pickle.dumps(b), lambda: copy.deepcopy(b)):
        assert refusal(call) == STOPPED + reason


def test_pickling_is_refused_while_a_learning_run_holds_the_bank():
    import threading

    import numpy as np
    import polars as pl
    b = bank(*[ridge(f"m{i}", features=["a", "b", "t"], halflife=[5, 10, 20, 40]) for i in range(4)])
    rng = np.random.default_rng(0)
    n = 300_000
    big = pl.DataFrame({"t": np.arange(n, dtype=np.float64), "a": rng.normal(size=n),
                        "b": rng.normal(size=n), "y": rng.normal(size=n)})
    done = threading.Event()

    def learn():
        try:
            b.fit_predict(big)
        finally:
            done.set()

    runner = threading.Thread(target=learn)
    runner.start()
    seen = None
    while seen is None and not done.is_set():
        try:
            pickle.dumps(b)
        except RuntimeError as e:
            seen = str(e)
        time.sleep(0.005)
    runner.join(120)
    if seen is None:
        pytest.skip("the learning run ended before pickling was refused")
    assert seen.startswith("ModelBank.pickle: the bank is in use on another thread")
    assert pickle.loads(pickle.dumps(b)).save_bytes() == b.save_bytes()
