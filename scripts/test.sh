#!/usr/bin/env bash
# Builds (through setup.sh) and runs every C++ and Python test.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/setup.sh"
cd "$root"
jobs="${KESTRUNE_TEST_JOBS:-$(nproc)}"
ctest --test-dir build --output-on-failure -j "$jobs"
PYTHONPATH="$root/build/pkg" "$root/.venv/bin/python" -m pytest -q tests/python
