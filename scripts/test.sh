#!/usr/bin/env bash
# Builds (through setup.sh) and runs every C++ test, then the Python tests
# under the newest Polars 1.x and the newest 2.x side by side, then builds the
# release wheel and tests it installed (scripts/test_wheel.sh).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/setup.sh"
cd "$root"
jobs="${KESTRUNE_TEST_JOBS:-$(nproc)}"
ctest --test-dir build --output-on-failure -j "$jobs"
# The Python tests once per supported major of Polars, both at once, each
# split over half the jobs; both run even when one fails.
shards=$(( jobs / 2 ))
[ "$shards" -ge 1 ] || shards=1
out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT
venvs=(.venv .venv-polars2)
pids=()
for venv in "${venvs[@]}"; do
  python="$root/$venv/bin/python"
  { echo "pytest under Polars $("$python" -c 'import polars; print(polars.__version__)') ($venv)"
    PYTHONPATH="$root/build/pkg" bash "$root/scripts/pytest_shards.sh" "$shards" "$python" -m pytest -q tests/python
  } >"$out/$venv" 2>&1 &
  pids+=($!)
done
status=0
for i in "${!venvs[@]}"; do
  wait "${pids[i]}" || status=1
  cat "$out/${venvs[i]}"
done
# The release wheel, installed as a user installs it (the script says what runs).
bash "$root/scripts/test_wheel.sh" || status=1
exit $status
