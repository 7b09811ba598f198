"""Names holding a NUL character. Output field names and input column names
cross the Arrow C interface as C strings, which end at a NUL: a spec giving
such a name is refused on every road that checks specs, while a frame's
column of such a name that no spec names never crosses at all. A state an
earlier build saved under such an output name loads stopped; the sampler
refuses such input column names when it is made."""

import copy
import importlib.util
import json
import os
import pickle
import subprocess
import sys
from pathlib import Path

import polars as pl
import pytest

import kestrune._kestrune as kr
from conftest import KIND_SPECS, bank, frame, heavy_frame, output_bits, refusal, ridge, specs_text
# A bank loaded stopped for such a name refuses runs and saves with this,
# then the name's refusal, then what can be done: a saved state cannot be
# renamed, so the refusal's "rename it" gives way to that.
STOPPED = ("this bank cannot go on: its saved specs hold a name that is no longer taken, so it was loaded "
           "only to be read: its queries and save_json_string() answer, and it runs and saves nothing. "
           "The refusal was: ")
INSTEAD = (". A saved state cannot be renamed: save_json_string() exports its specs, every setting filled in, and "
           "what it learned, to be read (no bank loads it); a bank built from those specs under other names starts "
           "from nothing learned and must learn the stream again")


def stopped_text(refused):
    """The stop text of a state loaded under the name a spec check refuses
    with `refused`."""
    assert refused.endswith("; rename it"), refused
    return STOPPED + refused.removesuffix("; rename it") + INSTEAD

HERE = os.path.dirname(os.path.abspath(__file__))

# Each spec is valid as written; its name "NUL" becomes "N\0L" (the same
# length, so a saved state can be patched in place).
TVTP = {"type": "hmm", "k": 2, "precision_prior": 1, "tvtp_coef": [[2, -2, -2, 2], [0.5, 0, 0, -0.5]]}
NAMES = [
    ("a feature", ridge(features=["x", "NUL"]), "features lists"),
    ("a target", ridge(targets=["NUL"]), "targets lists"),
    ("a target's name", ridge(targets=[{"column": "y", "name": "NUL"}]), "targets lists"),
    ("a target's base", ridge(targets=[{"column": "y", "relative_to": "NUL"}]), 'target "y": relative_to names'),
    ("a seqtest target", {"name": "m", "model": {"type": "seqtest"}, "features": [], "targets": ["NUL"]},
     "targets lists"),
    ("an ew_cov feature", {"name": "m", "model": {"type": "ew_cov"}, "features": ["x", "NUL"], "halflife": 8},
     "features lists"),
    ("a bocpd feature", {"name": "m", "model": {"type": "bocpd"}, "features": ["NUL"]}, "features lists"),
    ("the clock", ridge(clock="NUL", max_dclock=3), "clock names"),
    ("the weight", ridge(weight="NUL"), "weight names"),
    ("the session", ridge(session="NUL", session_gap="reset"), "session names"),
    ("the group", ridge(group="NUL"), "group names"),
    ("hmm exog_tvtp", {"name": "m", "model": {**TVTP, "exog_tvtp": "NUL"}, "features": ["x"], "halflife": 8},
     "hmm exog_tvtp names"),
    ("bocpd hazard_col", {"name": "m", "model": {"type": "bocpd", "hazard_col": "NUL"}, "features": ["x"]},
     "bocpd hazard_col names"),
    ("an ew_class class", {"name": "m", "model": {"type": "ew_class", "classes": ["c1", "NUL"], "precision_prior": 1},
                           "features": ["x"], "targets": ["y"], "halflife": 8}, "ew_class classes lists"),
    ("a feature set", ridge(model={"type": "ew_ridge", "feature_sets": [["NUL", ["x"]], ["b", ["x", "z"]]]},
                            features=["x", "z"]), "feature_sets names"),
    ("a deco block", {"name": "m", "model": {"type": "deco", "blocks": [["NUL", ["x", "z"]], ["b", ["u", "v"]]]},
                      "features": ["x", "z", "u", "v"], "halflife": 8}, "deco blocks lists"),
]


# The names that only ever become an output field's: a state saved under one
# by an earlier build loads stopped. The rest name input columns.
OUTPUT_NAMES = {"a target's name", "an ew_class class", "a feature set", "a deco block"}


def with_nul(text):
    return text.replace("NUL", "N\\u0000L")


def message(says):
    return (f'spec "m": {says} "N\\0L", which holds a NUL character: output field and input column names cross '
            "the Arrow C interface as C strings, which end at the first NUL; rename it")


def saved_with_nul(save, spec, nul):
    """A state saved under `spec` as written, its "NUL" patched to `nul`."""
    data = save(kr.ModelBank(specs_text(spec)))
    assert data.count(b"NUL") > 0
    return data.replace(b"NUL", nul)


# Every road that checks a spec, given the spec as written with its name
# patched: (road, call). The loads refuse only the names of input columns.
ROADS = [
    ("validate_spec", lambda spec: kr.validate_spec(with_nul(json.dumps(spec)))),
    ("spec_output_fields", lambda spec: kr.spec_output_fields(with_nul(json.dumps(spec)))),
    ("spec_output_index", lambda spec: kr.spec_output_index(with_nul(json.dumps(spec)))),
    ("spec_coef_fields", lambda spec: kr.spec_coef_fields(with_nul(json.dumps(spec)))),
    ("ModelBank", lambda spec: kr.ModelBank(with_nul(specs_text(spec)))),
    ("ModelBank, second spec", lambda spec: kr.ModelBank(with_nul(specs_text(ridge("first"), spec)))),
]
LOADS = [
    ("load_bytes", lambda spec: kr.ModelBank.load_bytes(saved_with_nul(lambda b: b.save_bytes(), spec, b"N\0L"))),
    ("load_bytes with its specs", lambda spec: kr.ModelBank.load_bytes(
        saved_with_nul(lambda b: b.save_bytes(), spec, b"N\0L"), specs_json=with_nul(specs_text(spec)))),
    ("unpickling", lambda spec: pickle.loads(saved_with_nul(pickle.dumps, spec, b"N\0L"))),
]
REFUSED = [pytest.param(what, spec, says, road, call, id=f"{road}-{what}")
           for road, call in ROADS for what, spec, says in NAMES] + \
          [pytest.param(what, spec, says, road, call, id=f"{road}-{what}")
           for road, call in LOADS for what, spec, says in NAMES if what not in OUTPUT_NAMES]
KEPT = [pytest.param(what, spec, says, load, id=f"{road}-{what}")
        for road, load in LOADS for what, spec, says in NAMES if what in OUTPUT_NAMES]


@pytest.mark.parametrize("what, spec, says, road, call", REFUSED)
def test_a_name_with_a_nul_is_refused_on_every_road(what, spec, says, road, call):
    assert refusal(lambda: call(spec)) == message(says)


@pytest.mark.parametrize("what, spec, says, load", KEPT)
def test_a_state_under_an_output_name_with_a_nul_loads_stopped(what, spec, says, load):
    loaded = load(spec)
    assert "N\\u0000L" in loaded.specs_json()
    df = frame(5).rename({"a": "x"}).with_columns(z=pl.col("b"), u=pl.col("b"), v=pl.col("b"))
    assert refusal(lambda: loaded.predict(df)) == stopped_text(message(says))
    assert refusal(loaded.save_bytes) == stopped_text(message(says))


@pytest.mark.parametrize("what, spec, says", NAMES, ids=[n[0] for n in NAMES])
def test_the_same_states_load_with_another_character_in_its_place(what, spec, says):
    # The patching itself keeps a state sound: the NUL alone is refused.
    loaded = kr.ModelBank.load_bytes(saved_with_nul(lambda b: b.save_bytes(), spec, b"N_L"))
    assert "N_L" in loaded.specs_json()
    assert "N_L" in pickle.loads(saved_with_nul(pickle.dumps, spec, b"N_L")).specs_json()


def test_a_state_that_learned_under_such_a_name_loads_stopped():
    # A bank of an earlier build took such names; its outputs never crossed
    # whole, so its state is not run on, but what it learned can be read.
    spec = NAMES[[n[0] for n in NAMES].index("an ew_class class")][1]
    df = frame(200).rename({"a": "x"}).with_columns(y=pl.Series(["c1", "NUL"] * 100))
    learned = kr.ModelBank(specs_text(spec))
    learned.fit_predict(df)
    data = learned.save_bytes()
    stopped = kr.ModelBank.load_bytes(data.replace(b"NUL", b"N\0L"))
    assert stopped.rows_seen() == 200
    assert refusal(lambda: stopped.fit_predict(df)) == stopped_text(message("ew_class classes lists"))
    assert stopped.save_json_string() == learned.save_json_string().replace("NUL", "N\\u0000L")
    again = kr.ModelBank.load_bytes(data.replace(b"NUL", b"N_L"))
    assert again.rows_seen() == 200


def test_a_spec_name_keeps_its_nul():
    df = frame(50).rename({"a": "x"})
    b = bank(ridge("m\0x"))
    out = b.fit_predict(df)
    assert [s.name for s in out] == ["m\0x"]
    assert kr.ModelBank.load_bytes(b.save_bytes()).spec_names() == ["m\0x"]


# ---- columns no spec names --------------------------------------------------------

def with_unread(df, many):
    """`df` with unread columns at its start, in its middle (one of a dtype no
    reading takes) and at its end; with `many`, enough of them in the middle
    that the frame crosses without them."""
    mid = df.width // 2
    cols = df.get_columns()
    filler = [pl.Series(f"u{i}", [float(i)] * df.height) for i in range(100 if many else 0)]
    return pl.DataFrame(
        [pl.Series("first", range(df.height)), *cols[:mid], pl.Series("mid", [[1.0]] * df.height), *filler,
         *cols[mid:], pl.Series("last", ["z"] * df.height)])


UNREAD = pytest.mark.parametrize("many", [False, True], ids=["a few unread", "many unread"])


@UNREAD
def test_unread_columns_change_no_output_of_any_kind(kind, many):
    df = heavy_frame(1200)
    wide = with_unread(df, many)
    specs = KIND_SPECS[kind]
    learned, scored = bank(*specs), bank(*specs)
    for start, stop in [(0, 700), (700, 1200)]:
        assert output_bits(learned.fit_predict(wide[start:stop], row_base=start)) == \
            output_bits(scored.fit_predict(df[start:stop], row_base=start))
    assert learned.save_bytes() == scored.save_bytes()
    assert output_bits(learned.predict(wide)) == output_bits(scored.predict(df))


@UNREAD
def test_refusals_still_see_every_column_in_frame_order(many):
    df = with_unread(frame(20), many)
    listed = ", ".join(f'"{c}"' for c in df.columns)
    assert refusal(lambda: bank(ridge(features=["a", "zz"])).fit_predict(df)) == (
        f'not found: spec "m": feature column "zz"; the input has columns [{listed}]')
    assert refusal(lambda: bank(ridge("mid", features=["a"])).fit_predict(df)) == (
        'duplicate: spec "mid" has the same name as an input column; the output struct would replace it. '
        'Rename the spec.')
    assert refusal(lambda: bank(ridge(features=["a", "last"])).predict(df)) == (
        'spec "m": feature column "last" has dtype str; it must be numeric (cast it, e.g. '
        'pl.col("last").cast(pl.Float64))')


# The frame of every kind with a column whose name holds a NUL, which no spec
# names, run in a child: the DataFrame library's export of such a name ends
# the process where it cannot be caught.
CHILD = r"""
import sys
sys.path.insert(0, sys.argv[1])
import json
import polars as pl
import kestrune._kestrune as kr
from conftest import KIND_SPECS, heavy_frame, output_bits

specs = json.dumps(KIND_SPECS["together"])
df = heavy_frame(900)
odd = df.with_columns(pl.lit(1.0).alias("junk\0name")).select(["junk\0name", *df.columns, pl.lit(2).alias("\0")])
assert odd.width == df.width + 2
for runs, series in [(["fit_predict", "predict"], list),
                     (["fit_predict_arrow", "predict_arrow"], lambda out: [pl.Series(s).alias(s.name) for s in out])]:
    plain, nul = kr.ModelBank(specs), kr.ModelBank(specs)
    for run in runs:
        assert output_bits(series(getattr(nul, run)(odd))) == output_bits(series(getattr(plain, run)(df))), run
    assert nul.save_bytes() == plain.save_bytes()
missing = kr.ModelBank(json.dumps([{"name": "m", "model": {"type": "ew_ridge"}, "features": ["f0", "zz"],
                                     "targets": ["y"], "halflife": 8}]))
try:
    missing.fit_predict(odd)
    raise AssertionError("a missing column was not refused")
except ValueError as e:
    assert str(e) == ('not found: spec "m": feature column "zz"; the input has columns '
                      '["junk\\0name", "f0", "f1", "f2", "f3", "f4", "y", "y2", "g", "t", "t2", "w", "s", "\\0"]'), str(e)
named = kr.ModelBank(json.dumps([{"name": "junk\0name", "model": {"type": "ew_ridge"}, "features": ["f0"],
                                   "targets": ["y"], "halflife": 8}]))
try:
    named.fit_predict(odd)
    raise AssertionError("a spec named as an input column was not refused")
except ValueError as e:
    assert str(e).startswith('duplicate: spec "junk\\0name" has the same name as an input column'), str(e)
print("ran")
"""


def test_a_column_whose_name_holds_a_nul_runs_when_no_spec_names_it():
    done = subprocess.run([sys.executable, "-c", CHILD, HERE], capture_output=True, text=True, timeout=600)
    assert (done.returncode, done.stdout.strip()) == (0, "ran"), done.stderr


# ---- states an earlier build saved under output names with a NUL ----------------------------
# Saved by the build before such names were refused (fixtures/README.md says
# how): each loads stopped, answers every query as that build did and exports
# the same text, and refuses every run and save with the name's refusal.

FIXTURES = Path(HERE) / "fixtures"
OLD = json.loads((FIXTURES / "nul_outputs.json").read_text())
OPTIONS = sorted(OLD["options"])


def fixture_module():
    """The writer of the fixtures: its queries and their plain form are what
    the fixtures hold."""
    spec = importlib.util.spec_from_file_location(
        "nul_output_fixture", Path(HERE).parent.parent / "tools" / "nul_output_fixture.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


FIXTURE = fixture_module()


def old_bank(option, road):
    state = (FIXTURES / f"nul_{option}.kestrune").read_bytes()
    if road == "load_bytes":
        return kr.ModelBank.load_bytes(state)
    if road == "load_bytes with its specs":
        return kr.ModelBank.load_bytes(state, specs_json=json.dumps(OLD["options"][option]["specs"]))
    return pickle.loads((FIXTURES / f"nul_{option}.pickle").read_bytes())


def cut(answer):
    """A last_row answer with its field names cut at their NUL, as the earlier
    build handed them over (a later field of the same cut name winning)."""
    keys, series = answer

    def cut_row(row):
        if row is None:
            return None
        fields = {}
        for k, v in row["dict"]:
            fields[k.split("\0")[0]] = v
        return {"dict": [[k, v] for k, v in fields.items()]}

    return [keys, {"series": series["series"], "values": [cut_row(r) for r in series["values"]]}]


@pytest.mark.parametrize("road", ["load_bytes", "load_bytes with its specs", "unpickling"])
@pytest.mark.parametrize("option", OPTIONS)
def test_an_earlier_state_answers_its_queries_and_exports_as_saved(option, road):
    b = old_bank(option, road)
    answers = OLD["options"][option]["answers"]
    for name, query in FIXTURE.QUERIES.items():
        got = FIXTURE.plain(query(b))
        if name == "last_row":
            # The fields now reach Python whole.
            assert [k for k, _ in got[1]["values"][0]["dict"]] == b.output_fields()[0]
            got = cut(got)
        assert got == answers[name]["answer"], name


@pytest.mark.parametrize("option", OPTIONS)
def test_an_earlier_state_refuses_every_run_and_save_with_its_names_refusal(option, tmp_path):
    specs = json.dumps(OLD["options"][option]["specs"])
    stop = stopped_text(refusal(lambda: kr.ModelBank(specs)))
    b = old_bank(option, "load_bytes")
    export = b.save_json_string()
    df = pl.DataFrame(OLD["columns"])
    for run in ["fit_predict", "predict", "fit_predict_arrow", "predict_arrow"]:
        assert refusal(lambda: getattr(b, run)(df)) == stop, run
    assert refusal(b.save_bytes) == stop
    assert refusal(lambda: pickle.dumps(b)) == stop
    assert refusal(lambda: copy.deepcopy(b)) == stop
    target = tmp_path / "state.bin"
    with pytest.raises(OSError) as info:
        b.save(str(target))
    assert str(info.value) == f"{target}: {stop}"
    assert not target.exists()
    assert b.save_json_string() == export


@pytest.mark.parametrize("option", OPTIONS)
def test_what_the_stop_text_says_of_the_export_holds(option):
    # It said to take what the bank learned out with the export and build a
    # new bank, as if the new one would hold it.
    b = old_bank(option, "load_bytes")
    export = json.loads(b.save_json_string())
    assert export["rows_fed"] == b.rows_seen() > 0 and any(export["states"])
    specs = json.loads(json.dumps(export["specs"]).replace("\\u0000", "_"))
    new = kr.ModelBank(json.dumps(specs))
    fresh = json.loads(new.save_json_string())
    assert fresh["specs"] == specs
    assert (fresh["rows_fed"], new.rows_seen(), fresh["states"]) == (0, 0, [[] for _ in specs])


# ---- the sampler's input columns ---------------------------------------------------------

# A sampler made with a role's column name holding a NUL, in a child: were it
# made, a feed would hand that name to the DataFrame library's export, which
# ends the process under Polars 1.
SAMPLER_CHILD = r"""
import sys, tempfile, os
import polars as pl
import kestrune._kestrune as kr

role = sys.argv[1]
cols = {"series": "s", "clock": "t", "value": "v", "group": "g"}

def chunk(cols):
    return pl.DataFrame({cols["series"]: ["a", "b"], cols["clock"]: [1.0, 2.0], cols["value"]: [1.0, 2.0],
                         cols["group"]: ["p", "p"]})

plain = kr.RefreshTime(["a", "b"], "s", "t", "v", group="g")
plain.feed(chunk(cols))
cols[role] += "\0x"
df = chunk(cols)
with tempfile.TemporaryDirectory() as d:
    plain.save(os.path.join(d, "rt"))
    state = open(os.path.join(d, "rt"), "rb").read()
makers = [("new", lambda: kr.RefreshTime(["a", "b"], cols["series"], cols["clock"], cols["value"], group=cols["group"])),
          ("load_bytes", lambda: kr.RefreshTime.load_bytes(state, ["a", "b"], cols["series"], cols["clock"],
                                                           cols["value"], group=cols["group"]))]
for how, make in makers:
    try:
        rt = make()
    except ValueError as e:
        print(how, e)
        continue
    print(how, "made; fed:", rt.feed(df).height)
"""

SAMPLER_NUL = ('refresh_time: {} names "{}\\0x", which holds a NUL character: output field and input column '
               "names cross the Arrow C interface as C strings, which end at the first NUL; rename it")


@pytest.mark.parametrize("role, column", [("series", "s"), ("clock", "t"), ("value", "v"), ("group", "g")])
def test_the_sampler_refuses_an_input_column_name_with_a_nul_when_made(role, column):
    done = subprocess.run([sys.executable, "-c", SAMPLER_CHILD, role], capture_output=True, text=True, timeout=300)
    text = SAMPLER_NUL.format(role, column)
    assert (done.returncode, done.stdout.splitlines()) == (0, [f"new {text}", f"load_bytes {text}"]), done.stderr


def test_the_sampler_carries_series_names_and_keep_columns_with_a_nul_whole():
    child = r"""
import polars as pl
import kestrune._kestrune as kr
rt = kr.RefreshTime(["a\0b", "c"], "s", "t", "v", keep=["k\0x"])
out = rt.feed(pl.DataFrame({"s": ["a\0b", "c", "c", "a\0b"], "t": [1.0, 2.0, 3.0, 4.0], "v": [1.0, 2.0, 3.0, 4.0],
                            "k\0x": [10, 20, 30, 40]}))
print(out.columns == ["time_refresh", "a\0b_value", "c_value", "n_obs_a\0b", "n_obs_c", "retained_fraction", "k\0x"],
      out["k\0x"].to_list(), out["a\0b_value"].to_list())
"""
    done = subprocess.run([sys.executable, "-c", child], capture_output=True, text=True, timeout=300)
    assert (done.returncode, done.stdout.strip()) == (0, "True [20, 40] [1.0, 4.0]"), done.stderr
