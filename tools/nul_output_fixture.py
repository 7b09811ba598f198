"""Writes the fixtures of banks that learned under output names holding a NUL,
saved by a build that still took such names, for the test that later builds
load them stopped, answer their queries and export them as that build did
(tests/python/test_nul_names.py).

Run it with the earlier build's module on the path:

    PYTHONPATH=<old build>/pkg python tools/nul_output_fixture.py tests/python/fixtures

For each option that names only an output field (an ew_class class, a
feature-set name, a deco block name, a target's name) it writes
nul_<option>.kestrune (the state saved after every row) and
nul_<option>.pickle (the bank pickled), and one nul_outputs.json with, per
option, the specs, the input rows and what each query and the JSON export
gave in that build (floats as the hex of their bits)."""

import json
import pickle
import struct
import sys
from pathlib import Path

import polars as pl

import kestrune._kestrune as kr

ROWS = 40
NUL = "N\0L"

SPECS = {
    "class": {"name": "m", "model": {"type": "ew_class", "classes": ["c1", NUL], "precision_prior": 1},
              "features": ["x", "z"], "targets": ["lab"], "halflife": 8, "group": "g"},
    "feature_set": {"name": "m", "model": {"type": "ew_ridge", "feature_sets": [[NUL, ["x"]], ["b", ["x", "z"]]]},
                    "features": ["x", "z"], "targets": ["y"], "halflife": 8, "group": "g"},
    "deco_block": {"name": "m", "model": {"type": "deco", "blocks": [[NUL, ["x", "z"]], ["b", ["u", "v"]]]},
                   "features": ["x", "z", "u", "v"], "halflife": 8, "group": "g"},
    "target_name": {"name": "m", "model": {"type": "ew_ridge"}, "features": ["x", "z"],
                    "targets": [{"column": "y", "name": NUL}], "halflife": 8, "group": "g"},
}


def frame():
    """Two groups taking turns; values from a small integer recurrence, exact
    in any build; labels c1 and the NUL-named class by turns of three."""
    cols = {c: [] for c in ("x", "z", "u", "v", "e")}
    s = 4242
    for _ in range(ROWS):
        for c in cols:
            s = (s * 1103515245 + 12345) % 2**31
            cols[c].append(s / 2**31 - 0.5)
    y = [2 * x - z + 0.1 * e for x, z, e in zip(cols["x"], cols["z"], cols["e"])]
    return pl.DataFrame({
        "x": cols["x"], "z": cols["z"], "u": cols["u"], "v": cols["v"], "y": y,
        "lab": ["c1" if (i // 3) % 2 == 0 else NUL for i in range(ROWS)],
        "g": ["p" if i % 2 == 0 else "q" for i in range(ROWS)],
    })


def plain(v):
    """A query's answer as JSON: floats as the hex of their bits, frames and
    series by their names and values, tuples as lists."""
    if isinstance(v, bool) or v is None or isinstance(v, (int, str)):
        return v
    if isinstance(v, float):
        return {"f64": struct.pack(">d", v).hex()}
    if isinstance(v, pl.DataFrame):
        return {"frame": v.columns, "values": [plain(c.to_list()) for c in v.iter_columns()]}
    if isinstance(v, pl.Series):
        return {"series": v.name, "values": plain(v.to_list())}
    if isinstance(v, dict):
        return {"dict": [[plain(k), plain(x)] for k, x in v.items()]}
    if isinstance(v, (list, tuple)):
        return [plain(x) for x in v]
    raise TypeError(f"no plain form for {type(v)}")


# The queries of a learned bank, by name: each reads it only.
QUERIES = {
    "spec_names": lambda b: b.spec_names(),
    "specs_json": lambda b: b.specs_json(),
    "output_fields": lambda b: b.output_fields(),
    "rows_seen": lambda b: b.rows_seen(),
    "groups": lambda b: b.groups(),
    "last_clocks": lambda b: b.last_clocks(),
    "solve_failures": lambda b: b.solve_failures(),
    "coef": lambda b: b.coef(0),
    "gram": lambda b: b.gram(0),
    "last_row": lambda b: b.last_row(0),
    "summary": lambda b: b.summary(0),
    "describe": lambda b: b.describe(0),
    "closed_groups": lambda b: b.closed_groups(drop=False),
    "export": lambda b: b.save_json_string(pretty=False),
}


def main(out_dir):
    out = Path(out_dir)
    df = frame()
    record = {
        "written_by": f"kestrune {kr.native_version()} (state schema {kr.schema_version()}), a build that took "
                      "output names holding a NUL, by tools/nul_output_fixture.py",
        "columns": {c.name: c.to_list() for c in df.iter_columns()},
        "options": {},
    }
    for option, spec in SPECS.items():
        bank = kr.ModelBank(json.dumps([spec]))
        bank.fit_predict(df)
        state = bank.save_bytes()
        answers = {}
        for name, query in QUERIES.items():
            try:
                answers[name] = {"answer": plain(query(bank))}
            except Exception as e:  # the build's own refusal is its answer too
                answers[name] = {"raises": type(e).__name__, "text": str(e)}
        # The build agrees with itself across its own save.
        again = kr.ModelBank.load_bytes(state)
        assert all(plain(q(again)) == answers[n].get("answer") for n, q in QUERIES.items() if "answer" in answers[n])
        record["options"][option] = {"specs": [spec], "answers": answers}
        (out / f"nul_{option}.kestrune").write_bytes(state)
        (out / f"nul_{option}.pickle").write_bytes(pickle.dumps(bank))
    (out / "nul_outputs.json").write_text(json.dumps(record, indent=1) + "\n")


if __name__ == "__main__":
    main(sys.argv[1])
