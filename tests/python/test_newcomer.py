"""What a newcomer meets first: the README's example and the place of its
headings, help() on every public callable, and the refusals of the usual first
mistakes."""

import inspect
import json
import pathlib
import re
import subprocess
import sys

import polars as pl
import pytest

import kestrune._kestrune as kr
from conftest import ridge

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"


def readme_example():
    """The indented code block of "Using the module" that starts with an import."""
    text = README.read_text()
    section = text[text.index("## Using the module"):]
    lines = section[section.index("\n    import "):].splitlines()[1:]
    block = []
    for line in lines:
        if line and not line.startswith("    "):
            break
        block.append(line[4:])
    return "\n".join(block)


def test_the_readme_example_needs_only_the_module_and_polars():
    # Imports of the usual companions fail in the child, as in a venv that
    # has only Polars and the module.
    script = ("import sys\n"
              "for name in ('numpy', 'pandas', 'pyarrow'):\n"
              "    sys.modules[name] = None\n" + readme_example())
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert "pred_y" in done.stdout


# A reader finds every question the front page answers within its first 1,500
# words: what grows past that moves to its page under docs/, linked.
FRONT_PAGE_WORDS = 1500


def test_every_heading_of_the_readme_stands_within_its_first_words():
    text = README.read_text()
    late = [(len(text[:m.start()].split()), m.group(1))
            for m in re.finditer(r"^(#{2,6} .*)$", text, re.M)
            if len(text[:m.start()].split()) > FRONT_PAGE_WORDS]
    assert late == [], f"headings past word {FRONT_PAGE_WORDS}: {late}"


# ---- help() -----------------------------------------------------------------------

def public_callables():
    """(name, object) of the module, its 13 functions, its classes and every
    public method and property of each class."""
    out = [("kestrune._kestrune", kr)]
    for name in kr.__all__:
        obj = getattr(kr, name)
        out.append((name, obj))
        if inspect.isclass(obj):
            for member in vars(obj):
                if not member.startswith("_") or member in ("__arrow_c_array__", "__reduce__"):
                    # Through the class, so a static method is the function, not its wrapper.
                    out.append((f"{name}.{member}", getattr(obj, member)))
    return out


def test_every_public_callable_says_what_it_does():
    found = public_callables()
    names = {n for n, _ in found}
    assert {"ModelBank.drop_groups", "ModelBank.rows_seen", "ModelBank.spec_names",
            "ModelBank.save_bytes", "ArrowStruct.name", "RefreshTime.feed", "spec_coef_fields"} <= names
    assert len([n for n in names if "." not in n and n != "kestrune._kestrune"]) == 16
    # The text beyond a signature line: what help() shows under the signature.
    missing = [n for n, obj in found if not (inspect.getdoc(obj) or "").strip()]
    assert missing == []


# ---- the usual first mistakes -----------------------------------------------------

class PandasFrame:
    """Stands in for a pandas DataFrame: the refusal reads the type's module."""


PandasFrame.__name__ = PandasFrame.__qualname__ = "DataFrame"
PandasFrame.__module__ = "pandas.core.frame"


@pytest.fixture(scope="module")
def learned():
    b = kr.ModelBank(json.dumps([ridge("beta", features=["x"], group="g")]))
    b.fit_predict(pl.DataFrame({"g": ["a", "b", "a"], "x": [1.0, 2.0, 3.0], "y": [1.0, 2.0, 2.5]}))
    return b


SPEC_TAKES = "argument 'spec' takes a spec's position in the bank (an int from 0, in the order of spec_names()"
SPECS_TAKE = "argument 'specs_json' takes the specs as JSON text (a str), not a"
ROW_BASE_TAKES = ("argument 'row_base' takes the input row number of the chunk's first row, from which messages "
                  "number its rows (an int from 0 to 2**64 - 1)")
PANDAS = ("expected a polars DataFrame, got a pandas DataFrame: convert it with pl.from_pandas(df), which needs "
          "pyarrow installed unless every column is a plain numpy one (string columns are not)")
MISTAKES = {
    # A spec named by its name rather than its position.
    "coef by name": (lambda b: b.coef("beta"), TypeError, "spec",
                     [f"ModelBank.coef: {SPEC_TAKES}), not a str",
                      "the spec named 'beta' is at bank.spec_names().index('beta')"]),
    "last_row by name": (lambda b: b.last_row(spec="beta"), TypeError, "spec",
                         ["ModelBank.last_row: argument 'spec'"]),
    "a float spec": (lambda b: b.summary(1.5), TypeError, "spec",
                     [f"ModelBank.summary: {SPEC_TAKES}), not float"]),
    "a negative spec": (lambda b: b.gram(-1), OverflowError, "spec", [f"ModelBank.gram: {SPEC_TAKES}), not -1"]),
    "an optional spec by name": (lambda b: b.closed_groups(spec="beta"), TypeError, "spec",
                                 [f"ModelBank.closed_groups: {SPEC_TAKES}, or None for every spec), not a str"]),
    "a negative optional spec": (lambda b: b.drop_groups(["a"], spec=-1), OverflowError, "spec",
                                 ["ModelBank.drop_groups: argument 'spec'"]),
    # A group named by an integer key.
    "an integer group": (lambda b: b.describe(0, group=7), TypeError, "group",
                         ["ModelBank.describe: argument 'group' takes a group key as text (str), or None for "
                          "every group, not int (the group 7 of an integer key column is the key '7')"]),
    # Specs as the Python objects they are written as, not their JSON text.
    "specs as a list": (lambda b: kr.ModelBank([ridge("beta")]), TypeError, "specs_json",
                        [f"ModelBank: {SPECS_TAKE} list: pass json.dumps(specs)"]),
    "one spec as a dict": (lambda b: kr.ModelBank(ridge("beta")), TypeError, "specs_json",
                           [f"ModelBank: {SPECS_TAKE} dict: pass json.dumps([spec]), a list of one spec"]),
    "specs to load_bytes as a list": (lambda b: kr.ModelBank.load_bytes(b.save_bytes(), [ridge("beta")]),
                                      TypeError, "specs_json",
                                      [f"ModelBank.load_bytes: {SPECS_TAKE} list: pass json.dumps(specs)"]),
    "a lone spec as a dict": (lambda b: kr.spec_output_fields(ridge("beta")), TypeError, "spec_json",
                              ["spec_output_fields: argument 'spec_json' takes a spec as JSON text (a str), "
                               "not a dict: pass json.dumps(spec)"]),
    # Row numbers outside what a chunk's first row can be.
    "a negative row_base": (lambda b: b.fit_predict(pl.DataFrame({"x": [1.0]}), row_base=-1), OverflowError,
                            "row_base", [f"ModelBank.fit_predict: {ROW_BASE_TAKES}, not -1"]),
    "a row_base past 2**64 - 1": (lambda b: b.predict(pl.DataFrame({"x": [1.0]}), row_base=2**64),
                                  OverflowError, "row_base",
                                  [f"ModelBank.predict: {ROW_BASE_TAKES}, not 18446744073709551616"]),
    "a float row_base": (lambda b: b.predict(pl.DataFrame({"x": [1.0]}), 1e3), TypeError, "row_base",
                         [f"ModelBank.predict: {ROW_BASE_TAKES}, not float"]),
    # Frames of another kind.
    "a pandas frame": (lambda b: b.fit_predict(PandasFrame()), TypeError, "df", [PANDAS]),
    "a pandas frame, arrow form": (lambda b: b.predict_arrow(PandasFrame()), TypeError, "df",
                                   ["pl.from_pandas(df)"]),
    "a pandas frame to the sampler": (lambda b: kr.RefreshTime(["a", "b"], "s", "t", "v").feed(PandasFrame()),
                                      TypeError, "df", ["got a pandas DataFrame: convert it with pl.from_pandas(df)"]),
    "a lazy frame": (lambda b: b.predict(pl.LazyFrame({"x": [1.0]})), TypeError, "df",
                     ["expected a polars DataFrame, got LazyFrame: collect it first"]),
}


@pytest.mark.parametrize("mistake", MISTAKES)
def test_a_mistaken_argument_is_told_what_is_taken(learned, mistake):
    call, error, param, fragments = MISTAKES[mistake]
    before = learned.save_bytes()
    with pytest.raises(error) as info:
        call(learned)
    assert type(info.value) is error
    for fragment in fragments:
        assert fragment in str(info.value)
    assert info.value.__notes__ == [f"while processing '{param}'"]
    assert learned.save_bytes() == before

