#!/usr/bin/env bash
# Installs what the build and tests need, then builds. Safe to run again:
# each step checks first and does nothing when already done.
#
#   bash scripts/setup.sh          # everything the tests need
#   bash scripts/setup.sh --demo   # the module and the spec printer only, with Polars
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
demo=0
if [ "${1:-}" = "--demo" ]; then
  demo=1
elif [ $# -gt 0 ]; then
  echo "usage: setup.sh [--demo]" >&2
  exit 2
fi

apt_pkgs=(g++ ccache libeigen3-dev libtbb-dev libfmt-dev libgtest-dev libbenchmark-dev)
# The tests check that the fuzz harnesses still compile under clang (the fuzz
# build's compiler; scripts/fuzz.sh adds libFuzzer to build them).
((demo)) || apt_pkgs+=(clang-14)
. "$root/scripts/debian_packages.sh"
debian_packages setup "${apt_pkgs[@]}"

# Two venvs of the same Python, one per supported major of Polars: the
# module is built once (against the stable ABI) and tested in both.
make_venv() {
  local venv="$root/$1" constraints="$2"
  if [ ! -x "$venv/bin/python" ]; then
    python3 -m venv "$venv"
  fi
  local stamp="$venv/.requirements.sha" want
  want="$(cat requirements-dev.txt "$constraints" | sha256sum | cut -d' ' -f1)"
  if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$want" ]; then
    "$venv/bin/pip" install -q --upgrade pip
    "$venv/bin/pip" install -q -r requirements-dev.txt -c "$constraints"
    echo "$want" > "$stamp"
  fi
}
# The demo needs Polars and the build tools only; the full set comes with the
# tests (its stamp is written only then, so a later full run still installs it).
demo_venv() {
  local venv="$root/.venv"
  if [ ! -x "$venv/bin/python" ]; then
    python3 -m venv "$venv"
  fi
  if [ -f "$venv/.requirements.sha" ] || "$venv/bin/python" -c 'import polars, cmake, ninja' 2>/dev/null; then
    return
  fi
  "$venv/bin/pip" install -q --upgrade pip
  "$venv/bin/pip" install -q polars cmake ninja -c requirements-polars1.txt -c <(grep -E '^(polars|cmake|ninja)' requirements-dev.txt)
}
if ((demo)); then
  demo_venv
else
  make_venv .venv requirements-polars1.txt
  make_venv .venv-polars2 requirements-polars2.txt
fi
venv="$root/.venv"

export PATH="$venv/bin:$PATH"
# One compiler job per core, but no more than memory holds: the record
# codec's translation units take up to ~2 GB each.
mem_kb=$(awk '/^MemTotal:/ {print $2}' /proc/meminfo)
mem_jobs=$(( mem_kb / (3 * 1024 * 1024) ))
[ "$mem_jobs" -ge 1 ] || mem_jobs=1
cores=$(nproc)
jobs="${KESTRUNE_BUILD_JOBS:-$(( cores < mem_jobs ? cores : mem_jobs ))}"
if [ ! -f build/build.ninja ]; then
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DPython_EXECUTABLE="$venv/bin/python" -DKESTRUNE_BUILD_BENCH="${KESTRUNE_BUILD_BENCH:-ON}"
fi
if ((demo)); then
  cmake --build build -j "$jobs" --target _kestrune --target kestrune_spec_echo
else
  cmake --build build -j "$jobs"
fi
