"""The JSON export: every kind's ordinary state (warming up, ready, windowed,
closed groups) exports in both layouts, the layouts differ only in
whitespace, every option a spec may set exports at its extremes, a stopped
bank still exports, and a state holding a value JSON cannot carry is refused
with the loss or mismatch text instead of a lossy text. (That the export
reads back as the state file's bytes is checked in C++, where the reader is;
the export itself refuses a text that does not.)"""

import json
import math
import re
import struct

import numpy as np
import polars as pl
import pytest

import kestrune._kestrune as kr
from conftest import FEATURES, KIND_SPECS, bank, heavy_frame, output_bits, refusal, ridge

CLOSING = [
    {"name": "close_pca", "model": {"type": "ew_cov", "pca": 2}, "features": ["f0", "f1", "f2"],
     "halflife": 40, "group": "s", "group_close": "monotone"},
    {"name": "close_ridge", "model": {"type": "ew_ridge"}, "features": ["f0", "f1"],
     "targets": ["y"], "halflife": 30, "group": "s", "group_close": "monotone"},
]
ROWS = {**KIND_SPECS, "closing": CLOSING}

LOSS = "the JSON export dropped a value the state holds ("
MISMATCH = ("the JSON export did not read back as the state it came from; a field's "
            "human-readable encoding does not round-trip")


def built(specs):
    try:
        bank(*specs)
    except ValueError as e:
        return "not available in this build" not in str(e)
    return True


@pytest.fixture(scope="module")
def heavy():
    return heavy_frame(3000)


@pytest.fixture(params=[pytest.param(k, marks=pytest.mark.skipif(not built(v), reason="not built"))
                        for k, v in ROWS.items()])
def row(request):
    return request.param


def without_blanks(text):
    """`text` with the whitespace outside strings removed."""
    out, in_str, esc = [], False, False
    for c in text:
        if in_str:
            out.append(c)
            if esc:
                esc = False
            elif c == "\\":
                esc = True
            elif c == '"':
                in_str = False
        elif c == '"':
            in_str = True
            out.append(c)
        elif c not in " \n\t\r":
            out.append(c)
    return "".join(out)


# Before any row, early in warm-up, and after windows filled and groups closed.
@pytest.mark.parametrize("cut", [0, 40, 2500])
def test_every_kind_exports_in_both_layouts(row, heavy, cut):
    b = bank(*ROWS[row])
    if cut:
        b.fit_predict(heavy.slice(0, cut))
    pretty = b.save_json_string()
    compact = b.save_json_string(pretty=False)
    assert b.save_json_string(pretty=True) == pretty
    assert "\n" not in compact
    assert pretty.startswith('{\n  "magic": "kestrune-bank",\n  "format_version": ')
    assert not pretty.endswith("\n")
    assert without_blanks(pretty) == compact
    doc = json.loads(pretty)
    assert json.loads(compact) == doc
    assert doc["rows_fed"] == cut
    assert len(doc["states"]) == len(ROWS[row])
    if cut == 0:
        assert list(doc) == ["magic", "format_version", "schema_version", "package_version",
                             "specs", "states", "rows_fed"]
    if row == "closing" and cut == 2500:
        assert doc["closed"] and "high_water" in doc


# ---- option values at their extremes -------------------------------------------------------

INF = "inf"


def at_extremes(kind, spec_at=0, **changes):
    """The kind table's spec `spec_at` of `kind` with `changes`: a key "model__x" sets model
    option x, any other key the spec's own."""
    spec = json.loads(json.dumps(KIND_SPECS[kind][spec_at]))
    for key, value in changes.items():
        if key.startswith("model__"):
            spec["model"][key[len("model__"):]] = value
        else:
            spec[key] = value
    return spec


# Each kind with its options at the ends of their ranges: infinite where the
# spec takes an infinity, else huge or tiny finite values (a huge eps or link
# makes an infinite square). Each row names the saved fields that then hold
# an infinity, which the export writes as a tag. Settings whose learned state
# overflows are no row here: such a state is refused with the loss text.
EXTREMES = {
    "ew_ridge": (at_extremes("ew_ridge", 2, min_periods=INF, max_error_inflation=INF, average_eta=INF,
                             model__ridge=[1e300, 5e-324]), ["min_periods", "inflation"]),
    "ew_ridge_inf_halflife": (at_extremes("ew_ridge", 4, halflife=[INF, 5e-324]), ["Halflife"]),
    "ew_ridge_slow_twin": (at_extremes("ew_ridge", 6, model__long_halflife=INF), ["long_halflife"]),
    "ew_cov": (at_extremes("ew_cov", min_periods=INF, model__precision_prior=1e300,
                           model__window_budget={"thin": INF}), ["min_periods"]),
    "ew_cov_tiny": (at_extremes("ew_cov", 1, model__precision_prior=5e-324, halflife=1e300), []),
    "lasso": (at_extremes("lasso", min_periods=INF, model__select_halflife=INF, model__l1_ratio=5e-324,
                          model__lasso_path=[1e300, 5e-324]), ["min_periods", "select_halflife"]),
    "kalman": (at_extremes("kalman", min_periods=INF, model__coef_halflife=INF, model__revert_halflife=INF,
                           model__p0=1e300), ["min_periods", "halflife", "revert_halflife"]),
    "rls": (at_extremes("rls", min_periods=INF, model__ridge=1e300), ["min_periods"]),
    "huber": (at_extremes("huber", min_periods=INF, model__huber_delta=INF, model__ridge=5e-324),
              ["min_periods", "delta"]),
    "quantile": (at_extremes("quantile", min_periods=INF, model__quantile=5e-324, model__quantile_eps=5e-324),
                 ["min_periods"]),
    "ftrl": (at_extremes("ftrl", min_periods=INF, model__l1=1e300, model__l2=1e300, model__beta=1e300),
             ["min_periods"]),
    "sgd": (at_extremes("sgd", 1, min_periods=INF, model__huber_delta=INF, model__clip_gradient=INF,
                        model__learning_rate=5e-324), ["min_periods", "delta", "clip_gradient"]),
    # Unbounded coefficients keep no bounds.
    "sgd_bounds": (at_extremes("sgd", 1, model__coef_min="-inf", model__coef_max=INF), []),
    "pa": (at_extremes("pa", min_periods=INF, model__c=INF, model__coef_max=INF, model__coef_min="-inf",
                       model__eps=1e300), ["min_periods", "c"]),
    "holt": (at_extremes("holt", halflife=None, min_periods=INF, model__level_halflife=INF,
                         model__trend_halflife=INF), ["min_periods", "level_halflife", "trend_halflife"]),
    "kmeans": (at_extremes("kmeans", min_periods=INF, model__split_merge=1e300, model__dead_frac=5e-324,
                           model__scale_floor=1e300), ["min_periods"]),
    "micro": (at_extremes("micro", min_periods=INF, model__eps=1e300, model__macro_link=1e300,
                          model__beta_mu=1e300), ["min_periods", "eps2", "link2"]),
    "micro_tiny": (at_extremes("micro", 1, model__eps=5e-324, model__scale_floor=5e-324), []),
    "ew_class": (at_extremes("ew_class", min_periods=INF, model__precision_prior=1e300), ["min_periods"]),
    "seqtest": (at_extremes("seqtest", min_periods=INF), ["min_periods"]),
    "marginal": (at_extremes("marginal", min_periods=INF, model__bin_budget=INF), ["min_periods", "budget_mib"]),
    "deco": (at_extremes("deco", 1, min_periods=INF, model__alpha=5e-324, model__beta=5e-324,
                         model__dynamics="linear"), ["min_periods"]),
    "rcov": (at_extremes("rcov", model__theta=1e300), []),
    "hmm": (at_extremes("hmm", min_periods=INF, model__precision_prior=1e300, model__transition_prior=1e300),
            ["min_periods"]),
    "corrchange": (at_extremes("corrchange", 2, model__alpha=5e-324, model__crit=1e300,
                               model__boundary_gamma=5e-324), []),
    "bocpd": (at_extremes("bocpd", min_periods=INF, model__hazard=1e300, model__prior_kappa=1e300,
                          model__prune_below=5e-324), ["min_periods"]),
}


@pytest.mark.parametrize("row", list(EXTREMES))
def test_options_at_their_extremes_export_and_come_back(row, heavy):
    spec, tagged = EXTREMES[row]
    if not built([spec]):
        pytest.skip("not built")
    b = bank(spec)
    b.fit_predict(heavy.slice(0, 600))
    pretty = b.save_json_string()
    compact = b.save_json_string(pretty=False)
    assert without_blanks(pretty) == compact
    states = json.dumps(json.loads(compact)["states"], separators=(",", ":"))
    for key in tagged:
        assert re.search(f'"{key}":\\[?"inf"', states), key
    # The state file keeps the same: a bank loaded from it goes on with the same bits.
    again = kr.ModelBank.load_bytes(b.save_bytes())
    assert again.save_json_string(pretty=False) == compact
    later = heavy.slice(600, 400)
    assert output_bits(again.fit_predict(later, row_base=600)) == output_bits(b.fit_predict(later, row_base=600))
    assert again.save_bytes() == b.save_bytes()


# ---- every option at its extremes, as the spec reader lists them --------------------------

# What the sweep sets each option to: the non-finite texts a spec may give, the ends of the
# finite range, and 0 and 1 (the ends of the unit interval).
SWEEP_VALUES = ["inf", "-inf", "nan", 1e300, -1e300, 5e-324, 0, 1]

# Settings under which the learned state itself overflows in a few rows: an infinite learned
# float is no setting, and the export refuses it with the loss text (kind, option) -> the
# learned field that overflows.
OVERFLOWS = {
    ("kalman", "coef_halflife"): "p",
    ("ftrl", "alpha"): "zz",
    ("sgd", "coef_min"): "resid_var",
    ("sgd", "coef_max"): "resid_var",
    ("sgd", "coef_sum"): "resid_var",
    ("holt", "max_dclock"): "trend",
}


def reader_refusal(kind, key, model, value):
    """The spec reader's refusal of `value` for option `key` (a model option when `model`)."""
    spec = {"name": "m", "model": {"type": kind}, "features": ["x"], "targets": ["y"]}
    (spec["model"] if model else spec)[key] = value
    return refusal(lambda: kr.validate_spec(json.dumps(spec)))


def listed(text):
    """The names a refusal lists after "expected": `a`, `b` or `c`."""
    return re.findall(r"`([^`]+)`", text.split("expected", 1)[1]) if "expected" in text else []


def model_options(kind):
    return listed(reader_refusal(kind, "?", True, 0))


def spec_options():
    return [k for k in listed(reader_refusal("ew_ridge", "?", False, 0)) if k not in ("name", "model")]


def variants(kind, key, model):
    """The variant names of an option given as a one-key map, else none."""
    text = reader_refusal(kind, key, model, {"?": 0})
    return listed(text) if "unknown variant" in text else []


def takes_inf(kind, key, model):
    """Whether the reader's words for the option's value (or a variant's payload) allow "inf"."""
    texts = [reader_refusal(kind, key, model, {})]
    texts += [reader_refusal(kind, key, model, {v: {}}) for v in variants(kind, key, model)]
    return any('"inf"' in t for t in texts)


def with_leaves(value, x):
    """`value` with every number in it replaced by `x`."""
    if isinstance(value, list):
        return [with_leaves(v, x) for v in value]
    if isinstance(value, dict):
        return {k: with_leaves(v, x) for k, v in value.items()}
    return x if isinstance(value, (int, float)) and not isinstance(value, bool) else value


def sweep_values(kind, key, model):
    """Each sweep value as the option alone, in a list, as a variant's payload, and in place of
    the numbers of each value the kind table gives the option."""
    shapes = [lambda x: x, lambda x: [x]]
    shapes += [lambda x, v=v: {v: x} for v in variants(kind, key, model)]
    for spec in KIND_SPECS[kind]:
        given = (spec["model"] if model else spec).get(key)
        if isinstance(given, (list, dict)):
            shapes.append(lambda x, given=given: with_leaves(given, x))
    return [shape(x) for shape in shapes for x in SWEEP_VALUES]


def set_option(spec, key, model, value):
    spec = json.loads(json.dumps(spec))
    (spec["model"] if model else spec)[key] = value
    return spec


@pytest.mark.parametrize("kind", [k for k in KIND_SPECS if k != "together"])
def test_every_option_at_its_extremes_exports(kind, heavy):
    """Every option of the kind (and of the spec) at each sweep value, on the first spec of the
    kind table that the bank then takes (those that set the option first, their companions
    with them): a bank that takes it and learns a chunk exports and reads back as its state."""
    if not built(KIND_SPECS[kind][:1]):
        pytest.skip("not built")
    chunk = heavy.slice(0, 60)
    options = [(k, True) for k in model_options(kind)] + [(k, False) for k in spec_options()]
    failures, reached, overflowed = [], set(), set()
    for key, model in options:
        bases = sorted(KIND_SPECS[kind], key=lambda s: key not in (s["model"] if model else s))
        for value in sweep_values(kind, key, model):
            for base in bases:
                try:
                    b = bank(set_option(base, key, model, value))
                except ValueError:
                    continue
                try:
                    b.fit_predict(chunk)
                except ValueError:
                    break
                reached.add((key, model))
                state = b.save_bytes()
                try:
                    b.save_json_string()
                    b.save_json_string(pretty=False)
                except ValueError as e:
                    text = str(e)
                    field = OVERFLOWS.get((kind, key))
                    if field and text.startswith(LOSS) and f'"{field}"' in text:
                        overflowed.add(key)
                    else:
                        failures.append(f"{base['name']} with {key} = {json.dumps(value)}: {text[:200]}")
                assert b.save_bytes() == state
                break
    assert failures == []
    assert overflowed == {key for k, key in OVERFLOWS if k == kind}
    # The reader's words say which options a spec may make infinite; the kind table must let
    # the sweep set each of them, or the sweep would pass them by.
    unreached = [k for k, model in options
                 if model and (k, model) not in reached and takes_inf(kind, k, model)]
    assert unreached == [], "add a spec that sets them to the kind table"


def monitoring_of(doc):
    """The monitoring cycle of the one stream of the one spec, as exported."""
    ((_, stream),) = doc["states"][0]
    (state,) = stream["models"]
    return state["model"]["CorrChange"]["monitoring"]


# A sequential cycle's history fixes each pair's level (NaN for a constant
# column) and scale (NaN where not positive: a constant column, or two
# proportional ones). Both export as "nan"; the C++ tests read them back.
RISING = np.arange(12, dtype=float)
WAVY = np.sin(0.7 * RISING) + 0.1 * RISING
NAN_CYCLES = {
    "constant over the history": (np.full(12, 3.0), RISING, ["nan"], ["nan"]),
    "proportional": (WAVY, 2 * WAVY, None, ["nan"]),
}


@pytest.mark.parametrize("case", list(NAN_CYCLES))
def test_a_monitoring_cycle_holding_nan_exports(case):
    a, b, level, scale = NAN_CYCLES[case]
    spec = {"name": "c", "model": {"type": "corrchange", "kind": "sequential", "span_rows": 8},
            "features": ["a", "b"]}
    bk = bank(spec)
    bk.fit_predict(pl.DataFrame({"a": a, "b": b}))
    before = bk.save_bytes()
    pretty = bk.save_json_string()
    compact = bk.save_json_string(pretty=False)
    assert without_blanks(pretty) == compact
    monitoring = monitoring_of(json.loads(compact))
    assert monitoring["scale"] == scale
    if level:
        assert monitoring["level"] == level
    assert bk.save_bytes() == before
    assert kr.ModelBank.load_bytes(before).save_json_string() == pretty


def test_exporting_changes_nothing(heavy):
    b = bank(*KIND_SPECS["ew_ridge"])
    b.fit_predict(heavy.slice(0, 500))
    before = b.save_bytes()
    b.save_json_string()
    b.save_json_string(pretty=False)
    assert b.save_bytes() == before


def test_a_stopped_bank_still_exports():
    from test_save import stopped_bank
    b, _ = stopped_bank()
    doc = json.loads(b.save_json_string())
    assert doc["specs"][0]["name"] == "w"
    assert without_blanks(b.save_json_string()) == b.save_json_string(pretty=False)


@pytest.mark.parametrize("pretty", [1, 0, None, "yes"])
def test_pretty_must_be_a_bool(pretty):
    b = bank(ridge())
    with pytest.raises(TypeError) as info:
        b.save_json_string(pretty=pretty)
    assert "expected bool" in str(info.value)
    assert info.value.__notes__ == ["while processing 'pretty'"]


def test_the_signature():
    assert kr.ModelBank.save_json_string.__text_signature__ == "($self, pretty=True)"


# ---- refusals, through crafted states -----------------------------------------------------

def with_float(data, key, value):
    """The state bytes with the float under the first map key `key` set to `value`."""
    name = key.encode()
    at = data.index(bytes([0xA0 | len(name)]) + name + b"\xcb")
    at += 1 + len(name)
    return data[:at + 1] + struct.pack(">d", value) + data[at + 9:]


@pytest.fixture(scope="module")
def conformal_state():
    spec = ridge("c", features=["a"], halflife=20, conformal=0.9)
    b = bank(spec)
    rng = np.random.default_rng(1)
    b.fit_predict(pl.DataFrame({"a": rng.normal(size=200), "y": rng.normal(size=200)}))
    return b.save_bytes()


@pytest.mark.parametrize("pretty", [True, False])
def test_an_infinity_in_a_plain_float_is_the_loss_refusal(conformal_state, pretty):
    b = kr.ModelBank.load_bytes(with_float(conformal_state, "cov", math.inf))
    with pytest.raises(ValueError) as info:
        b.save_json_string(pretty=pretty)
    text = str(info.value)
    m = re.match(r"the JSON export dropped a value the state holds \(invalid type: null, "
                 r"expected f64 at line (\d+) column (\d+)\), at:\n", text)
    assert m, text
    line = int(m.group(1))
    context, hint = text[m.end():].split(". ", 1)
    lines = context.split("\n")
    assert all(l.startswith("  ") for l in lines)
    assert [l[2] for l in lines] == [" "] * (len(lines) - 1) + [">"]
    if pretty:
        assert len(lines) == 4 and line > 4
        assert lines[-1].endswith('"cov": null,')
    else:
        assert line == 1 and len(lines) == 1 and '"cov":null' in lines[0]
    assert "tagged-float" in hint and "null" in hint
    # The state itself is kept: its bytes still hold the infinity.
    assert b.save_bytes() == with_float(conformal_state, "cov", math.inf)


def test_an_infinity_where_null_means_not_available_is_the_mismatch_refusal(conformal_state):
    # The conformal quantile is NaN until known, and JSON null reads back as
    # NaN there; an infinity would come back as NaN, so it is refused.
    b = kr.ModelBank.load_bytes(with_float(conformal_state, "q", -math.inf))
    with pytest.raises(ValueError) as info:
        b.save_json_string()
    assert type(info.value) is ValueError
    assert str(info.value) == MISMATCH
    # A NaN there exports (as null), whatever its sign bit.
    neg_nan = struct.unpack(">d", bytes.fromhex("fff8000000000000"))[0]
    b = kr.ModelBank.load_bytes(with_float(conformal_state, "q", neg_nan))
    assert '"q": null' in b.save_json_string()


# ---- coefficients a slot does not fit ------------------------------------------------------

def target_pause(df):
    """`df` with y2 missing over rows 200 to 499: longer than a 50-row window."""
    y2 = df["y2"].to_numpy().copy()
    y2[200:500] = np.nan
    return df.with_columns(y2=pl.Series(y2))


# (spec, frame change, the null positions found among the coefficient rows;
# six coefficients a row, the intercept first)
NOT_FITTED = {
    # A slot of set "lo" fits no f2..f4.
    "feature_sets": ({"name": "sets", "model": {"type": "ew_ridge",
                                                "feature_sets": [["lo", ["f0", "f1"]], ["all", FEATURES]]},
                      "features": FEATURES, "targets": ["y", "y2"], "halflife": [20, 200], "group": "g"},
                     lambda df: df, [(), (3, 4, 5)]),
    # y2 has no weight left in the window: its rows are NaN throughout.
    "ridge_window": ({"name": "rw", "model": {"type": "ew_ridge", "window": 50}, "features": FEATURES,
                      "targets": ["y", "y2"], "halflife": 20}, target_pause, [(), (0, 1, 2, 3, 4, 5)]),
    "lasso_window": ({"name": "lw", "model": {"type": "lasso", "lasso_path": [0.1, 0.01], "window": 50},
                      "features": FEATURES, "targets": ["y", "y2"], "halflife": 20}, target_pause,
                     [(), (0, 1, 2, 3, 4, 5)]),
}


def beta_rows(doc):
    """Every coefficient row of every saved model, as read from the export."""
    rows = []
    for per_spec in doc["states"]:
        for _, stream in per_spec:
            for state in stream["models"]:
                (record,) = state["model"].values()
                for b in record["beta"] or []:
                    rows.extend(b if b and isinstance(b[0], list) else [b])
    return rows


@pytest.mark.parametrize("case", list(NOT_FITTED))
def test_coefficients_a_slot_does_not_fit_export_as_null(heavy, case):
    spec, change, nulls = NOT_FITTED[case]
    df = change(heavy.slice(0, 600))
    b = bank(spec)
    for lo in range(0, 400, 100):
        b.fit_predict(df.slice(lo, 100))
    before = b.save_bytes()
    pretty = b.save_json_string()
    compact = b.save_json_string(pretty=False)
    assert json.loads(pretty) == json.loads(compact)
    assert b.save_bytes() == before
    rows = beta_rows(json.loads(compact))
    assert sorted({tuple(i for i, v in enumerate(r) if v is None) for r in rows}) == nulls
    assert all(v is None or math.isfinite(v) for r in rows for v in r)


def test_a_loss_in_the_compact_layout_quotes_200_characters_around_it():
    # Thousands of groups make the one compact line megabytes long.
    n = 6000
    rng = np.random.default_rng(2)
    b = bank(ridge("c", features=["a"], halflife=20, conformal=0.9, group="g"))
    b.fit_predict(pl.DataFrame({"a": rng.normal(size=n), "y": rng.normal(size=n),
                                "g": [f"group-{i % 3000}" for i in range(n)]}))
    b = kr.ModelBank.load_bytes(with_float(b.save_bytes(), "cov", math.inf))
    assert len(b.save_bytes()) > 500_000
    text = refusal(lambda: b.save_json_string(pretty=False))
    m = re.match(r"the JSON export dropped a value the state holds \(invalid type: null, expected f64 "
                 r"at line 1 column (\d+)\), at:\n  > \u2026(.*)\u2026\. A float field", text)
    assert m, text[:2000]
    assert int(m.group(1)) > 1000
    line = m.group(2)
    # The value that failed ends at the column, halfway.
    assert len(line) == 200 and line[:100].endswith('"cov":null')
    assert len(text) < 700
