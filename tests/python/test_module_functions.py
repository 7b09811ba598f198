"""The module's door: registration, argument handling and the bank-free functions."""

import inspect

import pytest

import kestrune._kestrune as kr

# Every module function in registration order; `__all__` lists the classes
# first, then these.
FUNCTION_ORDER = [
    "native_version",
    "schema_version",
    "thread_pool_size",
    "model_kinds",
    "validate_spec",
    "parse_duration",
    "format_duration",
    "spec_clock_fields",
    "format_of_path",
    "default_chunk_rows",
    "spec_output_fields",
    "spec_output_index",
    "spec_coef_fields",
]
CLASS_ORDER = ["ModelBank", "ArrowStruct", "RefreshTime"]
BUILT = [
    "native_version",
    "schema_version",
    "model_kinds",
    "parse_duration",
    "format_duration",
    "spec_clock_fields",
    "format_of_path",
    "default_chunk_rows",
]

FORMAT_REFUSAL = (
    "cannot tell the format of `{}` from its extension (parquet, pq, ipc, arrow, feather, "
    "csv, ndjson, jsonl); name it with input_format / output_format"
)


def test_all_lists_registered_names_in_registration_order():
    expected = [n for n in CLASS_ORDER + FUNCTION_ORDER if hasattr(kr, n)]
    assert kr.__all__ == expected
    assert set(BUILT) <= set(kr.__all__)
    # Nothing else is public: no constants, exception types or version attribute.
    public = {n for n in dir(kr) if not n.startswith("_")}
    assert public == set(kr.__all__)


@pytest.mark.parametrize("name", BUILT)
def test_functions_are_module_builtins(name):
    fn = getattr(kr, name)
    assert fn.__name__ == name
    assert fn.__module__ == "kestrune._kestrune"
    assert fn.__self__ is kr


@pytest.mark.parametrize(
    "name, params",
    [
        ("native_version", []),
        ("model_kinds", []),
        ("parse_duration", ["text"]),
        ("format_duration", ["ns"]),
        ("format_of_path", ["path"]),
        ("spec_clock_fields", []),
    ],
)
def test_text_signatures(name, params):
    sig = inspect.signature(getattr(kr, name))
    assert [p.name for p in sig.parameters.values()] == params
    assert all(p.default is inspect.Parameter.empty for p in sig.parameters.values())


def test_constants():
    assert kr.native_version() == "0.13.0"
    assert kr.schema_version() == 20
    assert kr.default_chunk_rows() == 100000


def test_model_kinds_in_fixed_order():
    assert kr.model_kinds() == [
        "ew_ridge", "lasso", "kalman", "huber", "quantile", "ftrl", "ew_cov", "sgd", "pa",
        "holt", "rls", "kmeans", "micro", "ew_class", "seqtest", "marginal", "deco", "rcov",
        "hmm", "corrchange", "bocpd",
    ]
    # A fresh list each call: the caller may change it.
    kinds = kr.model_kinds()
    kinds.clear()
    assert len(kr.model_kinds()) == 21


def test_no_argument_functions_refuse_arguments():
    with pytest.raises(TypeError):
        kr.native_version(1)
    with pytest.raises(TypeError):
        kr.model_kinds(x=1)


# (call, exception type, note or None, text the message contains)
ARGUMENT_ERRORS = [
    (lambda: kr.parse_duration(), TypeError, None, "missing required argument 'text'"),
    (lambda: kr.format_of_path("a.csv", "b.csv"), TypeError, None, "at most 1 positional"),
    (lambda: kr.format_of_path(pathx="a.csv"), TypeError, None,
     "unexpected keyword argument 'pathx'"),
    (lambda: kr.format_of_path("a.csv", path="b.csv"), TypeError, None,
     "multiple values for argument 'path'"),
    (lambda: kr.parse_duration(10), TypeError, "while processing 'text'", "int"),
    (lambda: kr.parse_duration(text=b"10m"), TypeError, "while processing 'text'", "bytes"),
    (lambda: kr.format_of_path(None), TypeError, "while processing 'path'", "NoneType"),
    (lambda: kr.format_of_path("\ud800.csv"), UnicodeEncodeError, "while processing 'path'",
     "surrogates"),
    (lambda: kr.format_duration("10"), TypeError, "while processing 'ns'", "integer"),
    (lambda: kr.format_duration(1.5), TypeError, "while processing 'ns'", "integer"),
    (lambda: kr.format_duration(2**63), OverflowError, "while processing 'ns'", ""),
    (lambda: kr.format_duration(ns=-(2**63) - 1), OverflowError, "while processing 'ns'", ""),
]


@pytest.mark.parametrize("call, exc, note, text", ARGUMENT_ERRORS)
def test_argument_errors(call, exc, note, text):
    with pytest.raises(exc) as info:
        call()
    assert type(info.value) is exc
    assert text in str(info.value)
    assert getattr(info.value, "__notes__", None) == ([note] if note else None)


@pytest.mark.parametrize(
    "text, ns",
    [
        ("10m", 600_000_000_000),
        ("1h30m", 5_400_000_000_000),
        ("0s", 0),
        ("1w", 7 * 86_400 * 10**9),
        ("250ms", 250_000_000),
        ("1us", 1_000),
        ("7ns", 7),
    ],
)
def test_parse_duration(text, ns):
    assert kr.parse_duration(text=text) == ns


@pytest.mark.parametrize(
    "ns, text",
    [
        (0, "0s"),
        (600_000_000_000, "10m"),
        (5_400_000_000_000, "1h30m"),
        (7 * 86_400 * 10**9, "7d"),
        (-60_000_000_000, "-1m"),
        (86_400 * 10**9 + 3_600 * 10**9 + 60 * 10**9 + 10**9 + 10**6 + 10**3 + 1,
         "1d1h1m1s1ms1us1ns"),
    ],
)
def test_format_duration(ns, text):
    assert kr.format_duration(ns) == text


def test_format_duration_takes_index_objects_and_full_range():
    class Index:
        def __index__(self):
            return 90 * 60 * 10**9

    assert kr.format_duration(Index()) == "1h30m"
    for ns in (2**63 - 1, -(2**63 - 1), 1, -1):
        assert kr.parse_duration(kr.format_duration(ns)) == ns
    # The most negative count is written, but its magnitude cannot be read back.
    lowest = kr.format_duration(-(2**63))
    assert lowest == "-106751d23h47m16s854ms775us808ns"
    with pytest.raises(ValueError, match="longer than 292 years"):
        kr.parse_duration(lowest)


@pytest.mark.parametrize(
    "text, reason",
    [
        ("", "it is empty; write a number and a unit, as in \"10m\""),
        ("10", "10 has no unit; write one, as in \"10s\" or \"10m\""),
        ("1mo", "a month has no fixed length; write days, as in \"30d\""),
        ("3x", "unknown unit \"x\"; use ns, us, ms, s, m, h, d or w"),
    ],
)
def test_parse_duration_refusals_are_value_errors(text, reason):
    with pytest.raises(ValueError) as info:
        kr.parse_duration(text)
    assert type(info.value) is ValueError
    assert str(info.value) == f'"{text}" is not a duration: {reason}'
    assert getattr(info.value, "__notes__", None) is None


@pytest.mark.parametrize(
    "path, fmt",
    [
        ("data/part-0.PARQUET", "parquet"),
        ("x.pq", "parquet"),
        ("x.PQ", "parquet"),
        ("x.Feather", "ipc"),
        ("x.arrow", "ipc"),
        ("x.ipc", "ipc"),
        ("x.csv", "csv"),
        ("out/x.csv/", "csv"),
        ("events.jsonl", "ndjson"),
        ("events.ndjson", "ndjson"),
        ("d\u00e9j\u00e0/x.csv", "csv"),
    ],
)
def test_format_of_path(path, fmt):
    assert kr.format_of_path(path) == fmt


@pytest.mark.parametrize(
    "path", ["a/b.txt", "archive.csv.gz", ".csv", "data.", "data", "", "/", "a/..", "x.json",
             "f\u00fcr.c\u015bv"]
)
def test_format_of_path_refusals(path):
    with pytest.raises(ValueError) as info:
        kr.format_of_path(path)
    assert type(info.value) is ValueError
    assert str(info.value) == FORMAT_REFUSAL.format(path)


def test_spec_clock_fields():
    units, rates = kr.spec_clock_fields()
    assert units == [
        ("*", ["halflife", "max_dclock", "min_backwards_jump", "session_gap", "label_delay"]),
        ("ew_ridge", ["long_halflife", "solve_every", "window"]),
        ("lasso", ["select_halflife", "solve_every", "window"]),
        ("kalman", ["coef_halflife", "revert_halflife"]),
        ("huber", ["solve_every"]),
        ("quantile", ["solve_every"]),
        ("ew_cov", ["window"]),
        ("holt", ["level_halflife", "trend_halflife"]),
        ("ew_class", ["window"]),
        ("marginal", ["window"]),
    ]
    assert rates == [("*", ["lam"]), ("kalman", ["q"])]
    # Owned copies: changing one result does not change the next.
    units[0][1].append("x")
    assert kr.spec_clock_fields()[0][0][1][-1] == "label_delay"
