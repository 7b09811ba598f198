#!/usr/bin/env bash
# Builds (through setup.sh) and runs every C++ test, then the Python tests
# under the newest Polars 1.x and the newest 2.x.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/setup.sh"
cd "$root"
jobs="${KESTRUNE_TEST_JOBS:-$(nproc)}"
ctest --test-dir build --output-on-failure -j "$jobs"
# The Python tests once per supported major of Polars; both run even when
# the first fails.
status=0
for venv in .venv .venv-polars2; do
  python="$root/$venv/bin/python"
  echo "pytest under Polars $("$python" -c 'import polars; print(polars.__version__)') ($venv)"
  PYTHONPATH="$root/build/pkg" "$python" -m pytest -q tests/python || status=1
done
exit $status
