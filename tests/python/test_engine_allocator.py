"""The engine's buffers come from the running Polars' allocator when its
capsule's table passes the start-up check, and from the system allocator,
with every result the same, when it does not. Polars that is not installed
leaves the module without it; Polars that fails to import, or fails as the
check reads it, fails the module's import with its own error, and a later
import makes the choice afresh."""

import json
import os
import subprocess
import sys

import polars as pl

import kestrune._kestrune as kr
from conftest import bank, frame, output_bits

SPECS = [{"name": "ridge", "model": {"type": "ew_ridge"}, "features": ["a", "b"],
          "targets": ["y"], "halflife": [5, 20]},
         {"name": "cov", "model": {"type": "ew_cov"}, "features": ["a", "b"], "halflife": 5}]

# Run in a fresh interpreter after `patch` changed what Polars offers; prints
# the allocator the module chose and the digests of a learning and a scoring
# run (whose output buffers are engine buffers handed to Polars).
SCRIPT = """
import ctypes, json, sys
sys.path[:0] = {path!r}
import polars
binary = polars.polars
{patch}
import kestrune._kestrune as kr
import test_engine_allocator as t
from conftest import bank, frame, output_bits
b = bank(*t.SPECS)
out = [output_bits(b.fit_predict(frame(500))), output_bits(b.predict(frame(50, seed=1)))]
print(json.dumps([kr._engine_allocator(), out]))
"""

# A capsule of the right name over a table of another layout: a version word
# and sizes where the functions should be.
OTHER_LAYOUT = """
new_capsule = ctypes.pythonapi.PyCapsule_New
new_capsule.restype = ctypes.py_object
new_capsule.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
TABLE = (ctypes.c_size_t * 8)(3, 64, 1, 2, 0, 0, 0, 0)
NAME = {name!r}  # kept alive: the capsule holds a pointer to it
binary._allocator = new_capsule(ctypes.addressof(TABLE), NAME, None)
"""

TABLE_REFUSED = ("system: Polars' allocator table holds entries that are not functions of the "
                 "library that holds the table")
NO_CAPSULE = "system: Polars offers no allocator capsule"
FALLBACKS = {
    "other layout": (OTHER_LAYOUT.format(name=b"polars.polars._allocator"), TABLE_REFUSED),
    "capsule of another name": (OTHER_LAYOUT.format(name=b"polars.other"), NO_CAPSULE),
    "no capsule": ("del binary._allocator", NO_CAPSULE),
    "untested version": ("binary.__version__ = '3.0.0'",
                         "system: Polars 3.0.0 is outside 1.44 to 3.0 (excluded), the versions "
                         "whose allocator table is known"),
    "version of no number": ("binary.__version__ = 'dev'",
                             'system: Polars gives its version as "dev", which has no '
                             "major.minor"),
    "version not a string": ("binary.__version__ = (2, 2)",
                             'system: Polars gives its version as "", which has no major.minor'),
}


def in_fresh_interpreter(patch):
    script = SCRIPT.format(path=[os.path.dirname(__file__)] + sys.path, patch=patch)
    return subprocess.Popen([sys.executable, "-c", script], text=True, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)


def test_the_running_polars_allocator_is_taken():
    assert kr._engine_allocator() == "polars", pl.__version__
    assert "_engine_allocator" not in kr.__all__


def test_a_table_that_fails_the_check_falls_back_to_the_system_allocator():
    runs = {name: in_fresh_interpreter(patch) for name, (patch, _) in FALLBACKS.items()}
    runs["unpatched"] = in_fresh_interpreter("")
    results = {}
    for name, proc in runs.items():
        stdout, stderr = proc.communicate(timeout=120)
        # A table of another layout used as it is would crash the process.
        assert proc.returncode == 0, (name, stderr)
        results[name] = json.loads(stdout)
    assert results.pop("unpatched")[0] == "polars"
    want = [output_bits(bank(*SPECS).fit_predict(frame(500)))]
    b = bank(*SPECS)
    b.fit_predict(frame(500))
    want.append(output_bits(b.predict(frame(50, seed=1))))
    for name, (_, note) in FALLBACKS.items():
        assert results[name] == [note, want], name


def test_the_module_starts_without_polars():
    # Functions that need no frame work; the allocator is the system's.
    script = ("import sys; sys.modules['polars'] = None\n"
              "import kestrune._kestrune as kr\n"
              "print(kr._engine_allocator(), kr.parse_duration('1s'))")
    run = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                         timeout=120, check=True)
    assert run.stdout == "system: Polars could not be imported 1000000000\n"


# In a fresh interpreter: `patch` arranges for ERROR to be raised once, as the
# module's start-up imports Polars or reads its allocator, and `undo` takes the
# arrangement away. Prints what the first import raised (its class, its text,
# and whether it is ERROR itself), then the allocator a second import chose and
# the digest of a run.
FAILING_SCRIPT = """
import json, sys
sys.path[:0] = {path!r}
ERROR = {error}
{patch}
try:
    import kestrune._kestrune
    first = None
except BaseException as e:
    first = [type(e).__name__, str(e), e is ERROR]
undo()
import kestrune._kestrune as kr
import test_engine_allocator as t
from conftest import bank, frame, output_bits
print(json.dumps([first, kr._engine_allocator(), output_bits(bank(*t.SPECS).fit_predict(frame(500)))]))
"""

# Polars' import fails at the first module it imports after its bindings.
IN_POLARS_IMPORT = """
class FailOnce:
    def find_spec(self, name, path=None, target=None):
        if name == "polars.api" and self in sys.meta_path:
            sys.meta_path.remove(self)
            raise ERROR
FAILING = FailOnce()
sys.meta_path.insert(0, FAILING)
undo = lambda: FAILING in sys.meta_path and sys.meta_path.remove(FAILING)
"""

# The compiled module cannot be looked up.
READING_POLARS_POLARS = """
import polars
real = polars.__getattr__
def failing(name):
    if name == "polars":
        raise ERROR
    return real(name)
polars.__getattr__ = failing
undo = lambda: setattr(polars, "__getattr__", real)
"""

# One attribute of the compiled module cannot be read.
READING_BINARY = """
import polars
binary = polars.polars
class Failing:
    def __getattr__(self, name):
        if name == {name!r}:
            raise ERROR
        return getattr(binary, name)
polars.polars = Failing()
undo = lambda: delattr(polars, "polars")
"""

# (where, the error raised there): each fails the import with that very
# error; none is a fallback to the system allocator.
START_UP_FAILURES = {
    # The interpreter's own, as one failed allocation raises it: bare.
    "MemoryError importing Polars": (IN_POLARS_IMPORT, "MemoryError()"),
    "SystemError importing Polars": (IN_POLARS_IMPORT, "SystemError('error return without exception set')"),
    "a library Polars loads is missing": (IN_POLARS_IMPORT,
                                          "ImportError('libstdc++.so.6: cannot open shared object file')"),
    # A module Polars needs is missing, not Polars.
    "a module Polars needs is missing": (IN_POLARS_IMPORT,
                                         "ModuleNotFoundError(\"No module named 'numpy'\", name='numpy')"),
    "interrupted importing Polars": (IN_POLARS_IMPORT, "KeyboardInterrupt()"),
    "MemoryError reading polars.polars": (READING_POLARS_POLARS, "MemoryError()"),
    "MemoryError reading the capsule": (READING_BINARY.format(name="_allocator"), "MemoryError()"),
    "MemoryError reading the version": (READING_BINARY.format(name="__version__"), "MemoryError('version')"),
}


def test_a_failure_at_start_up_fails_the_import_with_its_own_error_and_the_next_import_tries_again():
    # The module imported, Polars' failure cleared: Polars was left
    # half-imported and the first run failed with an AttributeError or a
    # panic, naming nothing of memory.
    runs = {}
    for name, (patch, error) in START_UP_FAILURES.items():
        script = FAILING_SCRIPT.format(path=[os.path.dirname(__file__)] + sys.path, error=error, patch=patch)
        runs[name] = subprocess.Popen([sys.executable, "-c", script], text=True, stdout=subprocess.PIPE,
                                      stderr=subprocess.PIPE)
    want = output_bits(bank(*SPECS).fit_predict(frame(500)))
    for name, proc in runs.items():
        stdout, stderr = proc.communicate(timeout=120)
        assert proc.returncode == 0, (name, stderr)
        first, allocator, bits = json.loads(stdout)
        error = eval(START_UP_FAILURES[name][1])
        assert first == [type(error).__name__, str(error), True], name
        assert (allocator, bits) == ("polars", want), name
