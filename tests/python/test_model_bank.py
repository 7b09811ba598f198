"""ModelBank: construction, runs over Polars frames, the busy guard and the lock release."""

import functools
import inspect
import json
import threading
import time

import polars as pl
import pytest
from polars.testing import assert_series_equal

import conftest
import kestrune._kestrune as kr
from conftest import expected_kinds, frame, kind_built, specs_text

ridge = functools.partial(conftest.ridge, features=["a"], halflife=10)


def seqtest(a, b):
    return {"name": "s", "model": {"type": "seqtest", "a": a, "b": b}, "targets": ["y"],
            "features": []}


needs_seqtest = pytest.mark.skipif(
    not kind_built({"name": "s", "model": {"type": "seqtest"}, "targets": ["y"], "features": []}),
    reason="seqtest is not built yet")


# ---- class and construction -----------------------------------------------------


def test_class_identity_and_signature():
    assert kr.__all__[:2] == ["ModelBank", "ArrowStruct"]
    assert kr.ModelBank.__name__ == "ModelBank"
    assert kr.ModelBank.__module__ == "kestrune._kestrune"
    assert kr.ModelBank.__qualname__ == "ModelBank"
    assert str(inspect.signature(kr.ModelBank)) == "(specs_json)"
    assert "chunk" in kr.ModelBank.__doc__
    bank = kr.ModelBank(specs_text(ridge()))
    assert type(bank) is kr.ModelBank
    # No instance dict: the class keeps its state in the native payload only.
    with pytest.raises(AttributeError):
        bank.extra = 1


@pytest.mark.parametrize(
    "text, message",
    [
        ("", "invalid spec: EOF while parsing a value"),
        ("  \n\t", "invalid spec: EOF while parsing a value"),
        ("[", "invalid spec: EOF while parsing a list"),
        ("{}", "invalid spec: invalid type: map, expected a sequence"),
        ('"x"', 'invalid spec: invalid type: string "x", expected a sequence'),
        ("x", "invalid spec: expected value"),
        ("[]", "at least one spec is required"),
        ("[" + json.dumps(ridge()) + ",]", "invalid spec: trailing comma"),
        ("[" + json.dumps(ridge()) + " 1]", "invalid spec: expected `,` or `]`"),
        # Paths count specs from 0; an error in the list itself has no path.
        (specs_text(ridge(), {"name": "b"}), "invalid spec: [1]: missing field `model`"),
        ("[\n" + json.dumps(ridge()) + ',\n {"name": 3}]',
         "invalid spec: [1].name: invalid type: integer `3`, expected a string"),
        # The message is cut at its last " at line ", not its first.
        (specs_text(ridge(model={"type": "x at line 3"})),
         "invalid spec: [0].model.type: unknown variant `x at line 3`, expected "
         + expected_kinds()),
        # Checks of one spec, then of the bank as a whole.
        (specs_text(ridge(halflife=-1)), 'spec "m": halflife must be > 0 ("inf" for no decay)'),
        (specs_text(ridge(), ridge(features=["b"])), 'duplicate spec name "m"'),
        (specs_text(ridge(targets=["y", "z_y"], emit_resid_z=True)),
         'spec "m": two outputs render to the same field name "resid_z_y"; rename a target or '
         "grid label to disambiguate"),
        pytest.param(
            specs_text(seqtest("zz", "m"), ridge()),
            'spec "s": seqtest a = "zz" is not a spec of this bank (the bank has ["s", "m"])',
            marks=needs_seqtest),
        pytest.param(
            specs_text(seqtest("m", "m2"), ridge(), ridge("m2", targets=["q"])),
            'spec "s": seqtest target "y" names no residual of b = "m2": it has no field '
            '"resid_y" (its residual fields are ["resid_q"]); a target is the part after '
            '"resid_", and b_suffix the grid part after that',
            marks=needs_seqtest),
    ],
)
def test_construction_failures(text, message):
    with pytest.raises(ValueError) as info:
        kr.ModelBank(text)
    assert type(info.value) is ValueError
    assert str(info.value) == message
    assert " at line " not in str(info.value).replace("x at line 3", "")


@pytest.mark.parametrize(
    "call, exc, note, text",
    [
        (lambda: kr.ModelBank(), TypeError, None, "missing required argument 'specs_json'"),
        (lambda: kr.ModelBank("[]", "[]"), TypeError, None, "at most 1 positional"),
        (lambda: kr.ModelBank(specs="[]"), TypeError, None, "unexpected keyword argument 'specs'"),
        (lambda: kr.ModelBank("[]", specs_json="[]"), TypeError, None,
         "multiple values for argument 'specs_json'"),
        (lambda: kr.ModelBank(b"[]"), TypeError, "while processing 'specs_json'", "bytes"),
        (lambda: kr.ModelBank([ridge()]), TypeError, "while processing 'specs_json'", "list"),
    ],
)
def test_construction_argument_errors(call, exc, note, text):
    with pytest.raises(exc) as info:
        call()
    assert type(info.value) is exc
    assert text in str(info.value)
    assert getattr(info.value, "__notes__", None) == ([note] if note else None)


@needs_seqtest
def test_construction_accepts_keyword_and_comparisons():
    bank = kr.ModelBank(specs_json=specs_text(seqtest("m", "m2"), ridge(), ridge("m2")))
    assert isinstance(bank, kr.ModelBank)


def test_subclass_construction():
    class Wrapped(kr.ModelBank):
        def __init__(self, specs_json, label=None):
            self.label = label

    class Plain(kr.ModelBank):
        pass

    text = specs_text(ridge())
    plain = Plain(text)
    assert type(plain) is Plain and isinstance(plain, kr.ModelBank)
    # A subclass's own __init__ sees the arguments; tp_new takes specs_json.
    wrapped = Wrapped(specs_json=text)
    assert type(wrapped) is Wrapped and wrapped.label is None
    wrapped.extra = [wrapped]  # a cycle through the subclass's dict
    del plain, wrapped
    import gc

    gc.collect()
    with pytest.raises(ValueError, match="at least one spec is required"):
        Plain("[]")


# ---- runs -----------------------------------------------------------------------

THREE = [
    ridge("ridge", features=["a", "b"]),
    {"name": "cov", "model": {"type": "ew_cov"}, "features": ["a", "b"], "halflife": 5},
    ridge("clocked", clock="t", max_dclock=100, halflife=[10, 20]),
]


def test_fit_predict_returns_one_named_struct_series_per_spec():
    bank = kr.ModelBank(json.dumps(THREE))
    df = frame(50)
    out = bank.fit_predict(df)
    assert type(out) is list
    assert [s.name for s in out] == ["ridge", "cov", "clocked"]
    for spec, series in zip(THREE, out):
        assert isinstance(series, pl.Series)
        assert len(series) == df.height
        assert isinstance(series.dtype, pl.Struct)
        assert [f.name for f in series.dtype.fields] == kr.spec_output_fields(json.dumps(spec))
    # The chunk comes back with one column appended per spec.
    joined = df.with_columns(out)
    assert joined.columns == ["t", "a", "b", "y", "ridge", "cov", "clocked"]
    # The regression learns the relation it was fed.
    last = out[0].struct.unnest()["coef"][-1].to_list()
    assert last == pytest.approx([0.0, 2.0, -1.0], abs=0.1)


def test_predict_scores_without_learning():
    bank = kr.ModelBank(json.dumps(THREE))
    bank.fit_predict(frame(200))
    later = frame(30, seed=1, start=200)
    first = bank.predict(later, row_base=200)
    second = bank.predict(later)
    assert [s.name for s in first] == ["ridge", "cov", "clocked"]
    assert all(len(s) == 30 for s in first)
    for x, y in zip(first, second):
        assert_series_equal(x, y)
    # Learning the same rows gives other values than scoring them.
    learned = bank.fit_predict(later, row_base=200)
    assert not learned[1].equals(first[1])


def test_state_carries_across_chunks():
    df = frame(120)
    whole = kr.ModelBank(json.dumps(THREE)).fit_predict(df)
    bank = kr.ModelBank(json.dumps(THREE))
    parts = [bank.fit_predict(df.slice(0, 50)), bank.fit_predict(df.slice(50), row_base=50)]
    for i, s in enumerate(whole):
        joined = pl.concat([parts[0][i], parts[1][i]]).struct.unnest()
        # Coefficients are written on a chunk's last row, so only they differ.
        values = [c for c in joined.columns if "coef" not in c]
        assert values
        assert joined.select(values).equals(s.struct.unnest().select(values))


def test_row_numbers_in_messages():
    bank = kr.ModelBank(json.dumps([THREE[2]]))
    df = frame(6).with_columns(t=pl.Series([1.0, 2, 3, 4, None, 6]))
    message = 'spec "clocked": clock column "t" has a null/non-finite value at row {}'
    for call, row in [
        (lambda: bank.fit_predict(df, row_base=1000), 1004),
        (lambda: bank.predict(df, 1000), 1004),
        (lambda: bank.fit_predict(df), 4),
        # The Arrow forms have no row_base and count from the chunk's first row.
        (lambda: bank.fit_predict_arrow(df), 4),
        (lambda: bank.predict_arrow(df=df), 4),
    ]:
        with pytest.raises(ValueError) as info:
            call()
        assert type(info.value) is ValueError
        assert str(info.value) == message.format(row)
    # The refused chunk changed nothing: the bank still runs.
    assert len(bank.fit_predict(frame(6))[0]) == 6


def test_run_failure_texts():
    bank = kr.ModelBank(json.dumps([THREE[0]]))
    with pytest.raises(ValueError) as info:
        bank.fit_predict(pl.DataFrame({"a": [1.0]}))
    assert str(info.value) == (
        'not found: spec "ridge": feature column "b"; the input has columns ["a"]')
    with pytest.raises(ValueError, match="leaves no room for a chunk of 2 rows"):
        bank.predict(frame(2), row_base=2**64 - 1)
    assert len(bank.predict(frame(1), row_base=2**64 - 1)[0]) == 1


def corrchange(name, **model):
    return {"name": name, "model": {"type": "corrchange", "span_rows": 20, **model},
            "features": ["a", "b"]}


def windowed(**fields):
    """An ew_cov whose window passes its refuse budget within 100 rows."""
    return {"name": "c", "model": {"type": "ew_cov", "window": 300,
                                   "window_budget": {"refuse": 0.002}},
            "features": ["a", "b"], "halflife": 50, **fields}


def built(*specs):
    return kr.ModelBank(specs_text(*specs))


def keyed(n, key):
    """frame(n) with a group column g holding `key` on every row."""
    return frame(n).with_columns(g=pl.Series([key] * n, dtype=pl.String))


def notice_opening(spec, df, opening):
    """The first notice learning `df` gives, cut to the length of `opening`."""
    b = built(spec)
    b.fit_predict(df)
    return b.take_notices()[0][:len(opening)]


WINDOW_TEXT = (": the window's snapshots hold 0.0021 MiB, past window_budget = {\"refuse\": "
               "0.002}. To allow more, set window_budget = {\"refuse\": MiB} with a larger number "
               "of MiB, or {\"refuse\": inf} for no bound (in Python, float(\"inf\")); to keep "
               "fewer snapshots, raise window_every (1 now); or to thin them rather than refuse, "
               "set window_budget = {\"thin\": MiB}.")
GATE = ridge(features=["a", "b"], halflife=3, max_error_inflation=1.05)
GATE_TEXT = ": max_error_inflation = 1.050 cannot be met: the stream is 95% settled"
RIDGE_TWICE = ('spec "m": ridge lists -0 more than once; each value is one grid slot and the two '
               "would be the same model")


def reader_float(value, shown):
    return pytest.param(
        lambda: built(ridge(model={"type": "ew_ridge", "window_every": value})),
        f"invalid spec: [0].model: invalid type: floating point `{shown}`, expected usize",
        id=f"reader float {shown}")


# Each says what it means, once: a repeated grid value (0 and -0 are one), the
# spec whose model build refused, a group part only for a group the spec has,
# a float a reader met in its shortest form that reads back, a missing column.
@pytest.mark.parametrize("call, text", [
    pytest.param(lambda: built(ridge(model={"type": "ew_ridge", "ridge": [0.0, -0.0]})),
                 RIDGE_TWICE, id="ridge 0 and -0"),
    pytest.param(lambda: built(corrchange("c1"), corrchange("c2", alpha=1.5)),
                 'spec "c2": corrchange: alpha must be strictly between 0 and 1', id="model build"),
    pytest.param(lambda: built(windowed()).fit_predict(frame(100)),
                 'spec "c"' + WINDOW_TEXT, id="window budget, no group column"),
    pytest.param(lambda: built(windowed(group="g")).fit_predict(keyed(100, None)),
                 'spec "c"' + WINDOW_TEXT, id="window budget, the null group"),
    pytest.param(lambda: built(windowed(group="g")).fit_predict(keyed(100, "")),
                 'spec "c" group ""' + WINDOW_TEXT, id="window budget, an empty key"),
    pytest.param(lambda: notice_opening(GATE, frame(200), 'spec "m"' + GATE_TEXT),
                 'spec "m"' + GATE_TEXT, id="readiness notice, no group column"),
    pytest.param(lambda: notice_opening({**GATE, "group": "g"}, keyed(200, "k"),
                                        'spec "m" group "k"' + GATE_TEXT),
                 'spec "m" group "k"' + GATE_TEXT, id="readiness notice, a group"),
    reader_float(1e23, "1e23"),
    reader_float(1e300, "1e300"),
    reader_float(-2.5e-300, "-2.5e-300"),
    reader_float(1e15, "1000000000000000.0"),
    reader_float(2.0, "2.0"),
    reader_float(0.00001, "0.00001"),
    pytest.param(lambda: built(ridge()).fit_predict(pl.DataFrame({"y": [1.0]})),
                 'not found: spec "m": feature column "a"; the input has columns ["y"]',
                 id="missing column"),
])
def test_message_texts(call, text):
    try:
        got = call()
    except ValueError as e:
        assert type(e) is ValueError
        got = str(e)
    assert got == text


@pytest.mark.parametrize(
    "kwargs, exc, note, text",
    [
        ({"row_base": -1}, OverflowError, "row_base", "not -1"),
        ({"row_base": 2**64}, OverflowError, "row_base", "not 18446744073709551616"),
        ({"row_base": None}, TypeError, "row_base", "NoneType"),
        ({"row_base": 1.5}, TypeError, "row_base", "float"),
        ({"row_base": "1"}, TypeError, "row_base", "str"),
        ({"df": {"a": [1.0]}}, TypeError, "df", "expected a polars DataFrame, got dict"),
        ({"df": frame(3).lazy()}, TypeError, "df", "LazyFrame"),
        ({"df": None}, TypeError, None, "missing required argument 'df'"),
        ({"rows": 1}, TypeError, None, "unexpected keyword argument 'rows'"),
    ],
)
def test_run_argument_errors(kwargs, exc, note, text):
    bank = kr.ModelBank(json.dumps([THREE[0]]))
    args = {"df": frame(3), **kwargs}
    if args["df"] is None:
        del args["df"]
    methods = [bank.fit_predict, bank.predict]
    if "row_base" not in kwargs:
        methods += [bank.fit_predict_arrow, bank.predict_arrow]
    for method in methods:
        with pytest.raises(exc) as info:
            method(**args)
        assert type(info.value) is exc
        assert text in str(info.value)
        expected = [f"while processing '{note}'"] if note else None
        assert getattr(info.value, "__notes__", None) == expected
    # Nothing was learned: the first learning call still sees a fresh bank.
    fresh = kr.ModelBank(json.dumps([THREE[0]]))
    assert_series_equal(bank.fit_predict(frame(3))[0], fresh.fit_predict(frame(3))[0])


def test_arrow_forms_take_no_row_base():
    bank = kr.ModelBank(json.dumps([THREE[0]]))
    for method in (bank.fit_predict_arrow, bank.predict_arrow):
        with pytest.raises(TypeError, match="at most 1 positional"):
            method(frame(3), 0)
        with pytest.raises(TypeError, match="unexpected keyword argument 'row_base'"):
            method(frame(3), row_base=0)


@pytest.mark.parametrize(
    "name, params",
    [
        ("fit_predict", [("df", None), ("row_base", 0)]),
        ("predict", [("df", None), ("row_base", 0)]),
        ("fit_predict_arrow", [("df", None)]),
        ("predict_arrow", [("df", None)]),
    ],
)
def test_run_signatures(name, params):
    method = getattr(kr.ModelBank, name)
    sig = inspect.signature(method)
    got = [(p.name, None if p.default is inspect.Parameter.empty else p.default)
           for p in sig.parameters.values()]
    assert got == [("self", None)] + params
    assert method.__doc__


def test_subclass_runs():
    class Sub(kr.ModelBank):
        pass

    out = Sub(json.dumps(THREE)).fit_predict(frame(10))
    assert [s.name for s in out] == ["ridge", "cov", "clocked"]


def test_dropping_banks_of_many_groups():
    # A bank of many groups frees its streams over the pool without the
    # interpreter lock: a plain bank, a subclass's in a reference cycle
    # (freed by the collector), and one dropped while another thread runs.
    class Sub(kr.ModelBank):
        pass

    import gc

    df = frame(600).with_columns(g=pl.int_range(0, 600) % 150)
    text = specs_text(ridge(features=["a", "b"], group="g"))
    want = kr.ModelBank(text).fit_predict(df)
    for cls in (kr.ModelBank, Sub):
        bank = cls(text)
        assert_series_equal(bank.fit_predict(df)[0], want[0])
        if cls is Sub:
            bank.me = bank
        del bank
        gc.collect()
    others = []
    busy = threading.Thread(target=lambda: others.append(kr.ModelBank(text).fit_predict(df)))
    busy.start()
    bank = kr.ModelBank(text)
    bank.fit_predict(df)
    del bank
    busy.join()
    assert_series_equal(others[0][0], want[0])


POOL_SCRIPT = """
import json, os
import polars as pl
import kestrune._kestrune as kr
spec = json.dumps([{"name": "m", "model": {"type": "ew_ridge"}, "targets": ["y"],
                    "features": ["a"], "halflife": 10}])
df = pl.DataFrame({"a": [1.0, 2.0], "y": [2.0, 4.0]})
bank = kr.ModelBank(spec)
out = []
for value in ["x", "3", "5", " -1 "]:
    os.environ["KESTRUNE_MAX_THREADS"] = value
    try:
        out.append(kr.thread_pool_size())
    except ValueError as e:
        out.append(str(e))
        try:
            bank.fit_predict(df)
        except ValueError as e:
            out.append(str(e))
print(json.dumps(out + [len(bank.fit_predict(df))]))
"""


def test_thread_pool_is_sized_once():
    import os
    import subprocess
    import sys

    env = {k: v for k, v in os.environ.items() if k != "KESTRUNE_MAX_THREADS"}
    run = subprocess.run([sys.executable, "-c", POOL_SCRIPT], env=env, capture_output=True,
                         text=True, timeout=120, check=True)
    refusal = ('KESTRUNE_MAX_THREADS="x" is not a number of threads; set a non-negative integer '
               "(0 is one thread per core) or unset it")
    # A bad value refuses the pool, and a run that needs it, until a good one
    # builds it; then the size stays, whatever the variable says.
    assert json.loads(run.stdout) == [refusal, refusal, 3, 3, 3, 1]


# Every call that starts the pool reads the variable by one rule: a value that
# is not a thread count is refused by each of them, a load's ways in included
# (it loaded on one thread without a word), until a good value builds the pool.
ENTRIES_SCRIPT = """
import copy, json, os, pickle, sys
import polars as pl
import kestrune._kestrune as kr
saved, pickled = (open(p, "rb").read() for p in sys.argv[1:3])
spec = json.dumps([{"name": "m", "model": {"type": "ew_ridge"}, "targets": ["y"], "features": ["a"],
                    "halflife": 10, "group": "g"}])
df = pl.DataFrame({"g": [1, 2], "a": [1.0, 2.0], "y": [2.0, 4.0]})
fresh = kr.ModelBank(spec)
entries = {
    "fit_predict": lambda: fresh.fit_predict(df),
    "thread_pool_size": kr.thread_pool_size,
    "load_bytes": lambda: kr.ModelBank.load_bytes(saved),
    "unpickling": lambda: pickle.loads(pickled),
    "deepcopy": lambda: copy.deepcopy(fresh),
    "save_json_string": fresh.save_json_string,
    "last_row": lambda: fresh.last_row(0),
}
out = {}
for value in sys.argv[3:]:
    os.environ["KESTRUNE_MAX_THREADS"] = value
    for name, call in entries.items():
        try:
            call()
            out[value + " " + name] = "ran"
        except ValueError as e:
            out[value + " " + name] = str(e)
os.environ["KESTRUNE_MAX_THREADS"] = "2"
print(json.dumps([out, kr.ModelBank.load_bytes(saved).save_bytes() == saved, kr.thread_pool_size()]))
"""


def test_a_bad_thread_count_is_refused_by_every_call_that_starts_the_pool(tmp_path):
    import os
    import pickle
    import subprocess
    import sys

    b = kr.ModelBank(json.dumps([{"name": "m", "model": {"type": "ew_ridge"}, "targets": ["y"],
                                  "features": ["a"], "halflife": 10, "group": "g"}]))
    b.fit_predict(pl.DataFrame({"g": [1, 2, 1], "a": [1.0, 2.0, 3.0], "y": [2.0, 4.0, 5.0]}))
    (tmp_path / "saved").write_bytes(b.save_bytes())
    (tmp_path / "pickled").write_bytes(pickle.dumps(b))
    values = ["abc", "", "-1", "8x"]
    env = {k: v for k, v in os.environ.items() if k != "KESTRUNE_MAX_THREADS"}
    run = subprocess.run([sys.executable, "-c", ENTRIES_SCRIPT, str(tmp_path / "saved"),
                          str(tmp_path / "pickled"), *values], env=env, capture_output=True, text=True,
                         timeout=120)
    assert run.returncode == 0, run.stderr
    refused, loads, threads = json.loads(run.stdout)
    for key, text in refused.items():
        value = key.rsplit(" ", 1)[0]
        assert text == (f'KESTRUNE_MAX_THREADS="{value}" is not a number of threads; set a non-negative '
                        "integer (0 is one thread per core) or unset it"), key
    assert len(refused) == 4 * 7
    assert loads and threads == 2


# ---- a stopped bank -------------------------------------------------------------


def run_refusal(call):
    with pytest.raises(ValueError) as info:
        call()
    assert type(info.value) is ValueError
    return str(info.value)


def test_a_stopped_bank_refuses_after_what_the_arrow_forms_read():
    """The DataFrame forms refuse a stopped bank before they read the frame; the Arrow
    forms read it first, so a column it lacks is reported as a column of the wrong
    dtype is, and only a frame they can read meets the stop."""
    from test_save import STOPPED, stopped_bank

    bank, reason = stopped_bank()
    stop = STOPPED + reason
    missing = 'not found: spec "w": feature column "a"; the input has columns ["y"]'
    not_numeric = ('spec "w": feature column "a" has dtype str; it must be numeric '
                   '(cast it, e.g. pl.col("a").cast(pl.Float64))')
    forms = ["fit_predict", "predict", "fit_predict_arrow", "predict_arrow"]
    table = [
        ("missing column", pl.DataFrame({"y": [1.0, 2.0]}), [stop, stop, missing, missing]),
        ("wrong dtype", pl.DataFrame({"a": ["1", "2"], "y": [1.0, 2.0]}),
         [stop, stop, not_numeric, not_numeric]),
        ("readable", pl.DataFrame({"a": [1.0, 2.0], "y": [1.0, 2.0]}), [stop] * 4),
    ]
    rows = bank.rows_seen()
    for name, df, texts in table:
        for form, text in zip(forms, texts):
            assert run_refusal(lambda: getattr(bank, form)(df)) == text, (name, form)
    assert bank.rows_seen() == rows
    assert run_refusal(bank.save_bytes) == stop


# Specs reading a column in every role, after the stopping one ("w": feature a,
# target y), and the columns they read.
ROLES = [
    ridge("r", features=["b"], targets=[{"column": "y", "relative_to": "base"}], clock="t",
          max_dclock=100, weight="wt", group="k", session="s", session_gap="reset"),
    {"name": "c", "model": {"type": "ew_class", "classes": ["p", "q"], "precision_prior": 1.0},
     "features": ["b"], "targets": ["lab"], "halflife": 50},
]


def role_columns(df):
    n = df.height
    i = pl.int_range(n, eager=True)
    return df.with_columns(b=pl.Series(range(n), dtype=pl.Float64).sin(), base=pl.lit(1.0),
                           t=i.cast(pl.Float64), wt=pl.lit(1.0), k=i % 3,
                           s=(i // 100).cast(pl.String),
                           lab=pl.when(i % 2 == 0).then(pl.lit("p")).otherwise(pl.lit("q")))


@pytest.mark.parametrize("dropped", [["a"], ["y"], ["b"], ["base"], ["t"], ["wt"], ["k"], ["s"],
                                     ["lab"], ["a", "k"], ["t", "b"], ["s", "b"], ["lab", "wt"]])
def test_a_stopped_banks_arrow_forms_report_what_its_run_would_not_find(dropped):
    """Without some of its columns, a stopped bank's Arrow forms report what an unstopped
    bank's run reports; where that run reads none of them (scoring reads no target,
    relative_to base, weight or absent session) they meet the stop."""
    from test_save import STOPPED, STOPPING, stopped_bank

    bank, reason = stopped_bank(*ROLES, columns=role_columns)
    df = role_columns(pl.DataFrame({"a": [0.5, 1.0, -1.0, 2.0], "y": [1.0, 0.0, 2.0, 1.0]}))
    df = df.drop(dropped)
    scoring_skips = not set(dropped) - {"y", "base", "wt", "s", "lab"}
    for form in ["fit_predict_arrow", "predict_arrow"]:
        unstopped = kr.ModelBank(specs_text(STOPPING, *ROLES))
        try:
            getattr(unstopped, form)(df)
            want = STOPPED + reason
        except ValueError as e:
            want = str(e)
        if form == "predict_arrow" and scoring_skips:
            assert want == STOPPED + reason
        else:
            assert want.startswith("not found: ")
        assert run_refusal(lambda: getattr(bank, form)(df)) == want, form


# ---- busy guard and lock release ------------------------------------------------

# Heavy enough per row that a run lasts a good fraction of a second.
HEAVY = json.dumps([
    ridge(f"m{i}", features=["a", "b", "t"], halflife=[5, 10, 20, 40]) for i in range(4)])
BUSY = ("ModelBank.{}: the bank is in use on another thread; a bank is one ordered stream and "
        "cannot learn from two places at once (concurrent `predict` calls are fine). Wait for "
        "the call to return, or give each thread its own bank.")


def in_thread(fn):
    box = {}

    def body():
        try:
            box["value"] = fn()
        except BaseException as e:  # noqa: BLE001 - handed to the test
            box["error"] = e

    t = threading.Thread(target=body)
    t.start()
    return t, box


def retried(call):
    """Runs `call`, again while it is refused: a probe of the test may hold the bank just as
    it starts."""
    deadline = time.monotonic() + 60
    while True:
        try:
            return call()
        except RuntimeError:
            if time.monotonic() > deadline:
                raise AssertionError("refused for a minute") from None
            time.sleep(0.001)


def refused(call):
    """The RuntimeError `call` raised, its time, or None when it ran."""
    start = time.monotonic()
    try:
        call()
    except RuntimeError as e:
        return e, time.monotonic() - start
    return None


def first_refusal(call, worker):
    """Probes with `call` until it is refused while `worker` (a thread that retries its own
    run until the bank takes it) is alive: the refusal and its time, or None. A refusal never
    waits, so probes back to back would hold the bank at nearly every retry of the worker and
    could starve it; after a probe that ran, the bank is left free for a while."""
    deadline = time.monotonic() + 60
    while worker.is_alive() and time.monotonic() < deadline:
        seen = refused(call)
        if seen is not None:
            return seen
        time.sleep(0.02)
    return None


def test_learning_run_refuses_every_other_call_and_releases_the_lock():
    bank = kr.ModelBank(HEAVY)
    big, small = frame(300_000), frame(5)
    runner, box = in_thread(lambda: retried(lambda: bank.fit_predict(big)))
    # Probe until the run holds the bank. Seeing it held at all means this
    # thread ran while the run was inside: the lock is released.
    seen = first_refusal(lambda: bank.predict(small), runner)
    assert seen is not None, "the learning run was never seen holding the bank"
    err, took = seen
    assert str(err) == BUSY.format("predict")
    assert took < 1.0  # at once, not after the run (which lasts seconds)
    # Python keeps running meanwhile.
    ticks, until = 0, time.monotonic() + 0.05
    while time.monotonic() < until:
        ticks += 1
    for name, call in [
        ("fit_predict", lambda: bank.fit_predict(small)),
        ("fit_predict_arrow", lambda: bank.fit_predict_arrow(small)),
        ("predict_arrow", lambda: bank.predict_arrow(small)),
    ]:
        got = refused(call)
        assert got is not None and str(got[0]) == BUSY.format(name)
    assert runner.is_alive(), "the run ended before the refusals were all seen; make it longer"
    # A conversion error wins over the busy refusal.
    with pytest.raises(OverflowError):
        bank.fit_predict(small, row_base=-1)
    with pytest.raises(TypeError):
        bank.predict("not a frame")
    runner.join(120)
    assert not runner.is_alive()
    assert ticks > 100
    assert "error" not in box
    assert [len(s) for s in box["value"]] == [300_000] * 4
    # The borrow was given back.
    assert len(bank.fit_predict(small)) == 4


def test_scoring_runs_share_the_bank():
    bank = kr.ModelBank(HEAVY)
    bank.fit_predict(frame(1000))
    big = frame(400_000, seed=3)
    barrier = threading.Barrier(3)
    spans = []

    def score():
        barrier.wait()
        start = time.monotonic()
        out = bank.predict(big, row_base=1000)
        spans.append((start, time.monotonic()))
        return out

    threads = [in_thread(score) for _ in range(3)]
    for t, _ in threads:
        t.join(120)
    assert all(not t.is_alive() for t, _ in threads)
    assert all("error" not in box for _, box in threads)
    # They ran at the same time, and none refused another.
    assert max(s for s, _ in spans) < min(e for _, e in spans)
    first = threads[0][1]["value"]
    for _, box in threads[1:]:
        for x, y in zip(first, box["value"]):
            assert_series_equal(x, y)


def test_learning_call_is_refused_while_scoring():
    bank = kr.ModelBank(HEAVY)
    bank.fit_predict(frame(1000))
    big, small = frame(400_000, seed=4), frame(5, start=1000)

    scorer, box = in_thread(lambda: retried(lambda: bank.predict(big)))
    seen = first_refusal(lambda: bank.fit_predict(small), scorer)
    scorer.join(120)
    assert not scorer.is_alive()
    assert "error" not in box
    assert seen is not None and str(seen[0]) == BUSY.format("fit_predict")
