"""Names holding a NUL character. Output field names and input column names
cross the Arrow C interface as C strings, which end at a NUL: a spec giving
such a name is refused on every road that checks specs, while a frame's
column of such a name that no spec names never crosses at all."""

import json
import os
import pickle
import subprocess
import sys

import polars as pl
import pytest

import kestrune._kestrune as kr
from conftest import KIND_SPECS, bank, frame, heavy_frame, output_bits, refusal, ridge, specs_text

HERE = os.path.dirname(os.path.abspath(__file__))

# Each spec is valid as written; its name "NUL" becomes "N\0L" (the same
# length, so a saved state can be patched in place).
TVTP = {"type": "hmm", "k": 2, "precision_prior": 1, "tvtp_coef": [[2, -2, -2, 2], [0.5, 0, 0, -0.5]]}
NAMES = [
    ("a feature", ridge(features=["x", "NUL"]), "features lists"),
    ("a target", ridge(targets=["NUL"]), "targets lists"),
    ("a target's name", ridge(targets=[{"column": "y", "name": "NUL"}]), "targets lists"),
    ("a target's base", ridge(targets=[{"column": "y", "relative_to": "NUL"}]), "targets lists"),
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
# patched: (road, call).
ROADS = [
    ("validate_spec", lambda spec: kr.validate_spec(with_nul(json.dumps(spec)))),
    ("spec_output_fields", lambda spec: kr.spec_output_fields(with_nul(json.dumps(spec)))),
    ("spec_output_index", lambda spec: kr.spec_output_index(with_nul(json.dumps(spec)))),
    ("spec_coef_fields", lambda spec: kr.spec_coef_fields(with_nul(json.dumps(spec)))),
    ("ModelBank", lambda spec: kr.ModelBank(with_nul(specs_text(spec)))),
    ("ModelBank, second spec", lambda spec: kr.ModelBank(with_nul(specs_text(ridge("first"), spec)))),
    ("load_bytes", lambda spec: kr.ModelBank.load_bytes(saved_with_nul(lambda b: b.save_bytes(), spec, b"N\0L"))),
    ("unpickling", lambda spec: pickle.loads(saved_with_nul(pickle.dumps, spec, b"N\0L"))),
]


@pytest.mark.parametrize("what, spec, says", NAMES, ids=[n[0] for n in NAMES])
@pytest.mark.parametrize("road, call", ROADS, ids=[r[0] for r in ROADS])
def test_a_name_with_a_nul_is_refused_on_every_road(what, spec, says, road, call):
    assert refusal(lambda: call(spec)) == message(says)


@pytest.mark.parametrize("what, spec, says", NAMES, ids=[n[0] for n in NAMES])
def test_the_same_states_load_with_another_character_in_its_place(what, spec, says):
    # The patching itself keeps a state sound: the NUL alone is refused.
    loaded = kr.ModelBank.load_bytes(saved_with_nul(lambda b: b.save_bytes(), spec, b"N_L"))
    assert "N_L" in loaded.specs_json()
    assert "N_L" in pickle.loads(saved_with_nul(pickle.dumps, spec, b"N_L")).specs_json()


def test_a_state_that_learned_under_such_a_name_is_refused_whole():
    # A bank of an earlier build took such names; its outputs never crossed
    # whole, so its state is refused rather than run on.
    spec = NAMES[[n[0] for n in NAMES].index("an ew_class class")][1]
    df = frame(200).rename({"a": "x"}).with_columns(y=pl.Series(["c1", "NUL"] * 100))
    learned = kr.ModelBank(specs_text(spec))
    learned.fit_predict(df)
    data = learned.save_bytes()
    assert refusal(lambda: kr.ModelBank.load_bytes(data.replace(b"NUL", b"N\0L"))) == \
        message("ew_class classes lists")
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
