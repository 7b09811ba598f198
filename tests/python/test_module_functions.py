"""The module's door: registration, argument handling and the bank-free functions."""

import inspect
import json

import pytest

import kestrune._kestrune as kr
from conftest import bank, expected_kinds, ridge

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
    "validate_spec",
    "spec_output_fields",
    "spec_output_index",
    "spec_coef_fields",
    "thread_pool_size",
]
SPEC_FUNCTIONS = ["validate_spec", "spec_output_fields", "spec_output_index", "spec_coef_fields"]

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
    ]
    + [(name, ["spec_json"]) for name in SPEC_FUNCTIONS],
)
def test_text_signatures(name, params):
    sig = inspect.signature(getattr(kr, name))
    assert [p.name for p in sig.parameters.values()] == params
    assert all(p.default is inspect.Parameter.empty for p in sig.parameters.values())


def test_constants():
    assert kr.native_version() == "0.13.0"
    assert kr.schema_version() == 20
    assert kr.default_chunk_rows() == 100000


def test_schema_version_is_the_one_saved_banks_carry():
    saved = json.loads(bank(ridge()).save_json_string())
    assert saved["schema_version"] == kr.schema_version()


def test_model_kinds_in_fixed_order():
    # The Python tests' one literal statement of the kinds and their order (a
    # saved state may name its kind by index); every other test reads
    # kr.model_kinds() or conftest.KIND_SPECS.
    fixed = [
        "ew_ridge", "lasso", "kalman", "huber", "quantile", "ftrl", "ew_cov", "sgd", "pa",
        "holt", "rls", "kmeans", "micro", "ew_class", "seqtest", "marginal", "deco", "rcov",
        "hmm", "corrchange", "bocpd",
    ]
    assert kr.model_kinds() == fixed
    # A fresh list each call: the caller may change it.
    kinds = kr.model_kinds()
    kinds.clear()
    assert kr.model_kinds() == fixed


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
    (lambda: kr.validate_spec(), TypeError, None, "missing required argument 'spec_json'"),
    (lambda: kr.spec_output_fields("{}", "{}"), TypeError, None, "at most 1 positional"),
    (lambda: kr.spec_coef_fields(spec="{}"), TypeError, None,
     "unexpected keyword argument 'spec'"),
    (lambda: kr.validate_spec({"name": "m"}), TypeError, "while processing 'spec_json'", "dict"),
    (lambda: kr.spec_output_index(spec_json=b"{}"), TypeError, "while processing 'spec_json'",
     "bytes"),
    (lambda: kr.spec_coef_fields("\ud800"), UnicodeEncodeError, "while processing 'spec_json'",
     "surrogates"),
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


# ---- spec functions ------------------------------------------------------------


def spec(model, **fields):
    """A spec named "m" as JSON text; `model` is the model object (or its type word)."""
    if isinstance(model, str):
        model = {"type": model}
    return json.dumps({"name": "m", "model": model, **fields})


RIDGE = spec("ew_ridge", targets=["y"], features=["a", "b"], halflife=10)
RIDGE_TWO_HALFLIVES = spec("ew_ridge", targets=["y"], features=["a", "b"], halflife=[10, 20])


@pytest.mark.parametrize(
    "text, message",
    [
        ("", "invalid spec: EOF while parsing a value"),
        # The reader fails before it knows the key: an unknown step.
        ("{", "invalid spec: ?: EOF while parsing an object"),
        ("{}", "invalid spec: missing field `name`"),
        (spec("ew_ridge", targets=["y"], features=["a", 3]),
         "invalid spec: features[1]: invalid type: integer `3`, expected a string"),
        (spec("ew_ridge", targets=["y", {"column": 5}], features=["a"]),
         "invalid spec: targets[1].column: invalid type: integer `5`, expected a string"),
        (spec("nope", targets=["y"], features=["a"]),
         "invalid spec: model.type: unknown variant `nope`, expected " + expected_kinds()),
    ],
)
def test_spec_reading_failures(text, message):
    for name in SPEC_FUNCTIONS:
        with pytest.raises(ValueError) as info:
            getattr(kr, name)(text)
        assert type(info.value) is ValueError
        assert str(info.value) == message
        assert getattr(info.value, "__notes__", None) is None


def test_spec_reading_failure_has_no_position():
    with pytest.raises(ValueError) as info:
        kr.validate_spec('{"name": "m",\n "bogus": 1}')
    text = str(info.value)
    assert text.startswith("invalid spec: bogus: unknown field `bogus`, expected one of `name`, ")
    assert " at line " not in text


@pytest.mark.parametrize(
    "text, message",
    [
        (spec("ew_ridge", targets=["y"], features=["a"]),
         'spec "m": one of halflife/lam is required'),
        (spec("ew_ridge", targets=["y"], features=["a"], halflife=[]),
         'spec "m": halflife lists no value; give at least one'),
        (spec("ew_ridge", targets=["y"], features=["a"], halflife=-1),
         'spec "m": halflife must be > 0 ("inf" for no decay)'),
        (spec("ew_ridge", targets=["y"], features=[], halflife=10),
         'spec "m": features must be non-empty'),
        (spec({"type": "ew_ridge", "ridge": [0.1, 0.1]}, targets=["y"], features=["a"],
              halflife=10),
         'spec "m": ridge lists 0.1 more than once; each value is one grid slot and the two '
         "would produce the same field names"),
        (spec({"type": "ew_cov", "stats": ["lagcorr"]}, features=["x"], halflife=10),
         'spec "m": ew_cov lagcorr needs `lags` (which lags to accumulate, e.g. lags = [1, 2, 5])'),
        # Only the clash check of bank construction refuses this one: the
        # residual of target z_y and the residual z-score of target y.
        (spec("ew_ridge", targets=["y", "z_y"], features=["a"], halflife=10, emit_resid_z=True),
         'spec "m": two outputs render to the same field name "resid_z_y"; rename a target or '
         "grid label to disambiguate"),
    ],
)
def test_spec_check_failures(text, message):
    for name in SPEC_FUNCTIONS:
        with pytest.raises(ValueError) as info:
            getattr(kr, name)(text)
        assert type(info.value) is ValueError
        assert str(info.value) == message


def test_validate_spec_of_valid_specs_returns_none():
    for text in (RIDGE, RIDGE_TWO_HALFLIVES,
                 spec({"type": "micro", "eps": 1}, features=["a"], halflife=10),
                 spec({"type": "kmeans", "k": 3}, features=["a", "b"], halflife=10)):
        assert kr.validate_spec(text) is None
    assert kr.validate_spec(spec_json=RIDGE) is None


def test_validate_spec_builds_as_the_bank_does():
    # A spec only the model's build refuses is refused here with the bank's own text.
    text = spec({"type": "kmeans", "k": 2**40}, features=["a"])
    with pytest.raises(ValueError) as bank_refusal:
        kr.ModelBank("[" + text + "]")
    with pytest.raises(ValueError) as info:
        kr.validate_spec(text)
    assert str(info.value) == str(bank_refusal.value)


@pytest.mark.parametrize(
    "text, fields",
    [
        (RIDGE_TWO_HALFLIVES,
         ["pred_y@h10", "resid_y@h10", "n_eff@h10", "settled_frac@h10", "withheld_reason@h10",
          "coef@h10", "support_coef@h10", "pred_y@h20", "resid_y@h20", "n_eff@h20",
          "settled_frac@h20", "withheld_reason@h20", "coef@h20", "support_coef@h20"]),
        (spec({"type": "ew_cov", "stats": ["mean", "lagcorr"], "lags": [1]}, features=["x", "z"],
              halflife=10),
         ["mean_x", "mean_z", "lagcorr_x_x_l1", "lagcorr_x_z_l1", "lagcorr_z_x_l1",
          "lagcorr_z_z_l1", "n_eff", "settled_frac", "withheld_reason"]),
        (spec({"type": "kmeans", "k": 3}, features=["a", "b"], halflife=10),
         ["cluster", "dist", "dist2", "n_eff", "settled_frac", "withheld_reason", "coef"]),
        (spec("bocpd", features=["a"]),
         ["p_change", "run_mode", "run_mean", "pred_a", "logscore", "n_eff", "settled_frac",
          "withheld_reason"]),
    ],
)
def test_spec_output_fields(text, fields):
    assert kr.spec_output_fields(text) == fields
    # The same names, in the same order, as the index.
    assert [e["field"] for e in json.loads(kr.spec_output_index(text))] == fields


INDEX_KEYS = ["field", "kind", "target", "halflife", "lam", "ridge", "feature_set", "lambda",
              "quantile", "columns", "dtype"]


def test_spec_output_index_of_ew_ridge():
    text = kr.spec_output_index(RIDGE)
    assert not any(c.isspace() for c in text)
    # Floats keep their decimal point, and small ones take the exponent form.
    assert text.startswith(
        '[{"field":"pred_y","kind":"pred","target":"y","halflife":10.0,"lam":null,'
        '"ridge":1e-6,"feature_set":null,"lambda":null,"quantile":null,"columns":null,'
        '"dtype":"f64"},'
    )
    index = json.loads(text)
    assert all(list(e) == INDEX_KEYS for e in index)
    by_field = {e["field"]: e for e in index}
    assert [(e["field"], e["kind"], e["dtype"]) for e in index] == [
        ("pred_y", "pred", "f64"),
        ("resid_y", "resid", "f64"),
        ("n_eff", "n_eff", "f64"),
        ("settled_frac", "settled_frac", "f64"),
        ("withheld_reason", "withheld_reason", "enum"),
        ("coef", "coef", "list[f64]"),
        ("support_coef", "support_coef", "list[f64]"),
    ]
    # Derived fields copy the decay and nothing else.
    assert by_field["support_coef"]["halflife"] == 10.0
    assert by_field["support_coef"]["target"] is None
    assert by_field["withheld_reason"]["ridge"] is None


def test_spec_output_index_lag_only_on_lagged_fields():
    text = spec({"type": "ew_cov", "stats": ["mean", "lagcorr"], "lags": [1, 3]},
                features=["x", "z"], halflife=10)
    index = json.loads(kr.spec_output_index(text))
    lagged = [e for e in index if e["kind"] == "lagcorr"]
    assert [(e["field"], e["lag"], e["columns"]) for e in lagged[:2]] == [
        ("lagcorr_x_x_l1", 1, ["x", "x"]),
        ("lagcorr_x_z_l1", 1, ["x", "z"]),
    ]
    assert [e["lag"] for e in lagged] == [1] * 4 + [3] * 4
    # The key sits between "quantile" and "columns"; elsewhere it is left out, never null.
    assert list(lagged[0]) == INDEX_KEYS[:9] + ["lag"] + INDEX_KEYS[9:]
    assert all("lag" not in e for e in index if e["kind"] != "lagcorr")


def test_spec_output_index_writes_an_infinite_halflife_as_null():
    index = json.loads(kr.spec_output_index(spec("bocpd", features=["a"])))
    assert [e["halflife"] for e in index] == [None] * 8
    assert index[0]["columns"] == ["a"]
    assert index[1]["dtype"] == "i64"


def test_spec_output_index_escapes_texts():
    name = 'q"\\\n\x01é'
    text = kr.spec_output_index(spec("ew_ridge", targets=[name], features=["a"], halflife=10))
    assert '"target":"q\\"\\\\\\n\\u0001é"' in text
    assert json.loads(text)[0]["target"] == name


COEF_KEYS = ["field", "position", "name", "target", "halflife", "lam", "ridge", "feature_set",
             "lambda", "term"]


def coef_rows(text):
    fields = json.loads(kr.spec_coef_fields(text))
    assert all(list(c) == COEF_KEYS for c in fields)
    return [(c["field"], c["position"], c["name"], c["target"], c["term"]) for c in fields]


def test_spec_coef_fields_restart_positions_per_decay():
    assert coef_rows(RIDGE_TWO_HALFLIVES) == [
        ("coef@h10", 0, "coef_y_intercept@h10", "y", "intercept"),
        ("coef@h10", 1, "coef_y_a@h10", "y", "a"),
        ("coef@h10", 2, "coef_y_b@h10", "y", "b"),
        ("coef@h20", 0, "coef_y_intercept@h20", "y", "intercept"),
        ("coef@h20", 1, "coef_y_a@h20", "y", "a"),
        ("coef@h20", 2, "coef_y_b@h20", "y", "b"),
    ]
    fields = json.loads(kr.spec_coef_fields(RIDGE_TWO_HALFLIVES))
    assert [(c["halflife"], c["lam"], c["ridge"]) for c in fields] == (
        [(10.0, None, 1e-6)] * 3 + [(20.0, None, 1e-6)] * 3
    )


def test_spec_coef_fields_run_target_major_over_the_grid():
    text = spec({"type": "ew_ridge", "ridge": [0.1, 1]}, targets=["y", "z"], features=["a"],
                add_intercept=False, lam=0.5)
    fields = json.loads(kr.spec_coef_fields(text))
    assert [(c["position"], c["name"], c["ridge"]) for c in fields] == [
        (0, "coef_y_a__r0.1", 0.1),
        (1, "coef_y_a__r1", 1.0),
        (2, "coef_z_a__r0.1", 0.1),
        (3, "coef_z_a__r1", 1.0),
    ]
    assert {(c["halflife"], c["lam"]) for c in fields} == {(None, 0.5)}


def test_spec_coef_fields_of_other_kinds():
    kmeans = spec({"type": "kmeans", "k": 3}, features=["a", "b"], halflife=10)
    assert coef_rows(kmeans) == [
        ("coef", i * 2 + j, f"coef_cluster{i}_{f}", f"cluster{i}", f)
        for i in range(3) for j, f in enumerate(["a", "b"])
    ]
    deco = spec("deco", features=["a", "b"], halflife=5)
    assert coef_rows(deco) == [("coef", 0, "coef_rho", "rho", "rho")]
    # Kinds without coefficients.
    for text in (spec("bocpd", features=["a"]),
                 spec({"type": "ew_cov", "stats": ["mean"]}, features=["x"], halflife=10)):
        assert kr.spec_coef_fields(text) == "[]"
