#!/usr/bin/env bash
# Coverage-guided fuzzing of the readers of outside bytes (fuzz/*.cpp) with
# libFuzzer, AddressSanitizer and UndefinedBehaviorSanitizer, built with
# clang into build-fuzz/ (the normal build and CI keep g++; the normal
# build replays each harness's corpus under ctest instead).
#
#   bash scripts/fuzz.sh build                      # installs clang-14 and libFuzzer if missing, builds
#   bash scripts/fuzz.sh run HARNESS [ARGS...]      # fuzzes; ARGS go to libFuzzer (-runs=N, -max_total_time=S)
#   bash scripts/fuzz.sh merge HARNESS DIR...       # adds to fuzz/corpus/HARNESS what in DIR adds coverage
#   bash scripts/fuzz.sh seeds                      # seeds from the tests (needs build/pkg), dictionaries, merge
#
# Harnesses: bank_load, bank_json, spec_text, refresh_load, pool_load. A run works on
# build-fuzz/corpus/HARNESS (started from fuzz/corpus/HARNESS), writes a
# finding's input to build-fuzz/findings/HARNESS/ and prints libFuzzer's
# figures (under -jobs=N, each job's log is build-fuzz/logs/HARNESS/fuzz-I.log;
# -runs counts per job); a crash, a sanitizer report, an input taking over 10 s or a
# process over 2 GiB (or one allocation over it) is a finding. Keep a mended
# finding's input: `merge` it, or copy it into fuzz/corpus/HARNESS.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
bdir="${KESTRUNE_FUZZ_BUILD_DIR:-build-fuzz}"
harnesses=(bank_load bank_json spec_text refresh_load pool_load)

usage() { sed -n '7,11p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2; }

dict_of() {
  case "$1" in
    bank_load|refresh_load|pool_load) echo msgpack_state ;;
    bank_json) echo json_state ;;
    spec_text) echo spec ;;
    *) echo "unknown harness '$1' (one of: ${harnesses[*]})" >&2; exit 2 ;;
  esac
}
# Saved states of a few groups take some KiB; specs and sampler states less;
# the parallel load's small tuning cuts a few KiB in many windows.
max_len_of() {
  case "$1" in
    bank_load|bank_json) echo 16384 ;;
    *) echo 4096 ;;
  esac
}

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_stack_use_after_return=0:strict_string_checks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
export LSAN_OPTIONS="${LSAN_OPTIONS:-suppressions=$root/scripts/lsan_tbb.supp:print_suppressions=0}"

build() {
  . "$root/scripts/debian_packages.sh"
  debian_packages fuzz clang-14 libfuzzer-14-dev
  [ -x "$root/.venv/bin/python" ] || bash "$root/scripts/setup.sh"
  if [ ! -f "$bdir/build.ninja" ]; then
    cmake -S . -B "$bdir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER=clang++-14 \
      -DKESTRUNE_FUZZ=ON -DKESTRUNE_BUILD_TESTS=OFF -DKESTRUNE_BUILD_BENCH=OFF \
      -DPython_EXECUTABLE="$root/.venv/bin/python"
  fi
  local targets=()
  for h in "${harnesses[@]}"; do targets+=(--target "fuzz_$h"); done
  cmake --build "$bdir" -j "${KESTRUNE_BUILD_JOBS:-2}" "${targets[@]}"
}

run() {
  local h="$1"; shift
  local dict; dict="$(dict_of "$h")"
  local work="$bdir/corpus/$h" findings="$bdir/findings/$h"
  # -entropic=0: over the module's hundred thousand coverage features the
  # entropic schedule's frequency bookkeeping took 97% of the time (bank_load
  # ran 40 inputs a second with it, 1,500 without).
  mkdir -p "$work" "$findings" "$bdir/logs/$h"
  local b; b="$(cd "$bdir" && pwd)"
  # Under -jobs each job writes fuzz-N.log to the working directory: one per
  # harness, so that runs side by side keep their logs apart.
  (cd "$b/logs/$h" && exec "$b/fuzz/fuzz_$h" "$b/corpus/$h" "$root/fuzz/corpus/$h" \
    -dict="$root/fuzz/dict/$dict.dict" -max_len="$(max_len_of "$h")" -rss_limit_mb=2048 -timeout=10 \
    -entropic=0 -artifact_prefix="$b/findings/$h/" -print_final_stats=1 "$@")
}

merge() {
  local h="$1"; shift
  dict_of "$h" >/dev/null
  mkdir -p "fuzz/corpus/$h"
  "$bdir/fuzz/fuzz_$h" -merge=1 "fuzz/corpus/$h" "$@" -max_len="$(max_len_of "$h")" -rss_limit_mb=2048 -timeout=10
}

seeds() {
  local out="$bdir/seeds"
  rm -rf "$out"
  PYTHONPATH="${KESTRUNE_PKG_DIR:-$root/build/pkg}" "$root/.venv/bin/python" tools/fuzz_seeds.py "$out"
  mkdir -p fuzz/dict
  cp "$out"/dict/*.dict fuzz/dict/
  for h in "${harnesses[@]}"; do merge "$h" "$out/$h"; done
}

[ $# -ge 1 ] || usage
cmd="$1"; shift
case "$cmd" in
  build) build ;;
  run) [ $# -ge 1 ] || usage; run "$@" ;;
  merge) [ $# -ge 2 ] || usage; merge "$@" ;;
  seeds) seeds ;;
  *) usage ;;
esac
