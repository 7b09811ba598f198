"""The typed interface: the stub beside the module says what the module is
(mypy's stubtest), and a type checker in strict mode reads the README's first
run and every example through it, and catches a misuse."""

import os
import pathlib
import re
import shutil
import site
import subprocess
import sys

import pytest

import kestrune._kestrune as kr
from test_newcomer import readme_example

# The signatures and the types are the same in the sanitized build, and mypy's
# own processes would run under the sanitizer's preload, each reporting what
# it keeps until exit.
if os.environ.get("KESTRUNE_SANITIZED"):
    pytest.skip("the type checks under the sanitizer", allow_module_level=True)

pytest.importorskip("mypy.stubtest", reason="mypy is not installed (requirements-dev.txt names it)")

EXAMPLES = pathlib.Path(__file__).resolve().parents[2] / "examples"
# The package the tests import the module from (build/pkg/kestrune, or an
# installed one): its stub and marker are what a type checker is given.
PACKAGE = pathlib.Path(kr.__file__).resolve().parent
INSTALLED = PACKAGE.parent in {pathlib.Path(p).resolve() for p in site.getsitepackages()}

# dask and distributed have no annotations of their own to check the
# distributed example's calls against: they are not read (half the run's
# time), and where they are missing that example is checked all the same.
STRICT = """\
[mypy]
strict = True
[mypy-dask.*,distributed.*]
follow_imports = skip
ignore_missing_imports = True
"""
# stubtest compares names and signatures, not what Polars' types hold:
# skipping Polars' sources keeps its run to a few seconds.
STUBTEST = """\
[mypy]
[mypy-polars.*]
follow_imports = skip
"""


def run_mypy(tmp_path, args, stubs=None):
    """mypy (`args` after `-m`) with the stub search path given or, by default,
    the tested package's: run from a directory holding no `kestrune`, so the
    runtime module comes from the path the tests import it from."""
    env = dict(os.environ)
    env.pop("MYPYPATH", None)
    if stubs is not None:
        env["MYPYPATH"] = str(stubs)
    elif not INSTALLED:  # an installed package is found as installed
        env["MYPYPATH"] = str(PACKAGE.parent)
    if not INSTALLED:
        env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(PACKAGE.parent), env.get("PYTHONPATH")]))
    done = subprocess.run([sys.executable, "-m", *args], cwd=tmp_path, env=env, capture_output=True,
                          text=True, timeout=600)
    return done.returncode, done.stdout + done.stderr


def config(tmp_path, name, text):
    path = tmp_path / name
    path.write_text(text)
    return str(path)


def stubtest(tmp_path, stubs=None):
    return run_mypy(tmp_path, ["mypy.stubtest", "kestrune._kestrune", "--concise",
                               "--mypy-config-file", config(tmp_path, "stubtest.ini", STUBTEST)], stubs)


def test_the_package_is_marked_typed():
    assert (PACKAGE / "py.typed").is_file()


def test_the_stub_matches_the_module(tmp_path):
    # Without a stub beside the module stubtest finds nothing to check, and
    # says so by passing.
    assert (PACKAGE / "_kestrune.pyi").is_file()
    code, out = stubtest(tmp_path)
    assert code == 0, out


# (what changes in the stub, the text it replaces, its replacement, the name
# stubtest must report). Each touches a name of its own, so one run shows
# every one caught.
MUTATIONS = [
    ("a method dropped", "    def rows_seen(self, /) -> int: ...\n", "", "ModelBank.rows_seen"),
    ("a function dropped", "def spec_coef_fields(spec_json: str) -> str: ...\n", "", "spec_coef_fields"),
    ("a name the module lacks", "def default_chunk_rows() -> int: ...\n",
     "def default_chunk_rows() -> int: ...\ndef default_chunk_size() -> int: ...\n", "default_chunk_size"),
    ("a parameter renamed", "df: polars.DataFrame, row_base: SupportsIndex = 0) -> list[polars.Series]: ...\n"
     "    def predict(", "df: polars.DataFrame, rowbase: SupportsIndex = 0) -> list[polars.Series]: ...\n"
     "    def predict(", "ModelBank.fit_predict"),
    ("a parameter the module lacks", "def save_bytes(self, /) -> bytes", "def save_bytes(self, /, path: str) -> bytes",
     "ModelBank.save_bytes"),
    ("made positional-only", "def parse_duration(text: str)", "def parse_duration(text: str, /)",
     "parse_duration"),
    ("made keyword-only", "df: polars.DataFrame, limit: SupportsIndex | None = None",
     "df: polars.DataFrame, *, limit: SupportsIndex | None = None", "RefreshTime.feed"),
    ("another default", "pretty: bool = True", "pretty: bool = False", "ModelBank.save_json_string"),
    ("a default dropped", "spec: SupportsIndex | None = None, drop: bool = True",
     "spec: SupportsIndex | None, drop: bool = True", "ModelBank.closed_groups"),
    ("a static method made a method", "    @staticmethod\n    def load_bytes(\n        state",
     "    def load_bytes(\n        self,\n        state", "RefreshTime.load_bytes"),
]


def test_stubtest_fails_a_stub_that_strays_from_the_module(tmp_path):
    stubs = tmp_path / "stubs"
    shutil.copytree(PACKAGE, stubs / "kestrune", ignore=shutil.ignore_patterns("*.so", "__pycache__"))
    stub = stubs / "kestrune" / "_kestrune.pyi"
    text = stub.read_text()
    for what, old, new, _ in MUTATIONS:
        assert text.count(old) == 1, f"{what}: the stub no longer holds {old!r} once"
        text = text.replace(old, new)
    stub.write_text(text)
    code, out = stubtest(tmp_path, stubs)
    assert code != 0, out
    reported = {line.split(" ", 1)[0].removeprefix("kestrune._kestrune.") for line in out.splitlines() if line}
    missed = [what for what, _, _, name in MUTATIONS if name not in reported]
    assert missed == [], out
    # Nothing else (a name dropped or added also changes what __all__ exports).
    assert reported <= {name for *_, name in MUTATIONS} | {"__all__"}, out


# (a line added to the README's first run, the error code mypy must give it).
MISUSES = [
    ("n: str = kr.thread_pool_size()", "assignment"),
    ("bank.fit_predikt(df)", "attr-defined"),
    ("frame: pl.DataFrame = out[0]", "assignment"),  # a spec's output is a struct Series
    ("bank.coef('beta')", "arg-type"),  # a spec goes by its position
    ("kr.RefreshTime(['a', 'b'], 'series', 'time', 'value', pair=True)", "call-arg"),
    ("blob: bytes = bank.save_json_string()", "assignment"),
]


def test_strict_mode_passes_the_first_run_and_the_examples_and_catches_misuse(tmp_path):
    first_run = readme_example().rstrip() + "\n"
    (tmp_path / "first_run.py").write_text(first_run)
    (tmp_path / "first_run_misused.py").write_text(first_run + "".join(f"{line}\n" for line, _ in MISUSES))
    examples = sorted(str(p) for p in EXAMPLES.glob("*.py"))
    assert len(examples) >= 4
    status, out = run_mypy(tmp_path, ["mypy", "--config-file", config(tmp_path, "strict.ini", STRICT),
                                      "--cache-dir", os.devnull, "first_run.py", "first_run_misused.py",
                                      *examples])
    errors = re.findall(r"^(\S+?):(\d+): error: .*?(?:  \[([a-z-]+)\])?$", out, re.MULTILINE)
    # The first run, the examples and the stub itself: not a word.
    assert {file for file, _, _ in errors} == {"first_run_misused.py"}, out
    first = first_run.count("\n") + 1
    assert sorted((int(line), code) for _, line, code in errors) == \
        [(first + i, code) for i, (_, code) in enumerate(MISUSES)], out
    assert status == 1, out
