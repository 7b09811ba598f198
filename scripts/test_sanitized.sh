#!/usr/bin/env bash
# Builds the extension and the layers' libraries with AddressSanitizer and
# UndefinedBehaviorSanitizer into build-asan/, links the C++ tests against
# them, and runs ctest and pytest (its shares side by side) on it.
# Address and leak reports are written under build-asan/sanitizer-logs/ and
# printed at the end; undefined behaviour stops the process with its report on
# standard error. Any report fails the run.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
# The normal build (setup.sh makes or updates it) compiles the C++ tests'
# own code, which this build links against its instrumented libraries.
bash "$root/scripts/setup.sh"
py="${KESTRUNE_PYTHON:-$root/.venv/bin/python}"
bdir="${KESTRUNE_ASAN_BUILD_DIR:-build-asan}"
# One compiler job per core, but no more than memory holds: the record
# codec's translation units take up to ~3 GB each under the sanitizer.
mem_kb=$(awk '/^MemTotal:/ {print $2}' /proc/meminfo)
mem_jobs=$(( mem_kb / (5 * 1024 * 1024) ))
[ "$mem_jobs" -ge 1 ] || mem_jobs=1
cores=$(nproc)
jobs="${KESTRUNE_BUILD_JOBS:-$(( cores < mem_jobs ? cores : mem_jobs ))}"
tjobs="${KESTRUNE_TEST_JOBS:-$(nproc)}"
# The Python shares are sized by memory too: a share's interpreter holds about
# 0.8 GB under the sanitizer and the child processes its tests start up to
# 2 GB more (eight shares peaked at 15.5 GB together); fifteen side by side ran
# a 24 GB machine out of memory.
share_mem=$(( mem_kb / (3 * 1024 * 1024) ))
[ "$share_mem" -ge 1 ] || share_mem=1
shares=$(( tjobs < share_mem ? tjobs : share_mem ))

cmake -S . -B "$bdir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTRUNE_SANITIZE=ON \
  -DKESTRUNE_BUILD_BENCH=OFF -DPython_EXECUTABLE="$py" -DKESTRUNE_TEST_OBJECTS="$root/build" >/dev/null
cmake --build "$bdir" -j "$jobs"

logs="$root/$bdir/sanitizer-logs"
rm -rf "$logs" && mkdir -p "$logs"
supp="$root/scripts/lsan_python.supp"
# allocator_may_return_null: an impossible allocation must reach our code as
# std::bad_alloc (the tests check the MemoryError), not stop the process.
common="allocator_may_return_null=1:detect_stack_use_after_return=0:strict_string_checks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$logs/ubsan"

status=0
ASAN_OPTIONS="$common:detect_leaks=1:log_path=$logs/ctest" \
  LSAN_OPTIONS="suppressions=$root/scripts/lsan_tbb.supp:print_suppressions=0" \
  ctest --test-dir "$bdir" --output-on-failure -j "$tjobs" || status=1

# The module is loaded into an unsanitized interpreter: libasan must come
# first, and libstdc++ with it so exceptions thrown in the module are seen by
# the sanitizer's interceptors. Leaks the interpreter and Polars keep until
# exit are suppressed by scripts/lsan_python.supp; our own are still reported.
asan_lib="$(g++ -print-file-name=libasan.so)"
cxx_lib="$(g++ -print-file-name=libstdc++.so.6)"
# -s: a fatal report of undefined behaviour goes to standard error, which
# pytest's capture would drop with the process.
# The shares run side by side (scripts/pytest_shards.sh); only the
# interpreters get the preload.
ASAN_OPTIONS="$common:detect_leaks=1:log_path=$logs/pytest" \
  LSAN_OPTIONS="suppressions=$supp:print_suppressions=0" \
  KESTRUNE_SANITIZED=1 PYTHONPATH="$root/$bdir/pkg" \
  bash "$root/scripts/pytest_shards.sh" "$shares" env LD_PRELOAD="$asan_lib $cxx_lib" \
  "$py" -m pytest -q -s -p no:cacheprovider ${KESTRUNE_SANITIZED_PYTEST:-tests/python} || status=1

if compgen -G "$logs/*" >/dev/null; then
  echo "sanitizer reports:" >&2
  for f in "$logs"/*; do echo "== $f" >&2; cat "$f" >&2; done
  status=1
fi
exit $status
