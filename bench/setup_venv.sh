#!/usr/bin/env bash
# Makes .venv-bench for bench/peers.py: the project venv's Python with the
# bench-only packages of bench/requirements.txt. The project venv (.venv) is
# left alone. Safe to run again.
#
#   bash bench/setup_venv.sh            # base Python taken from .venv
#   BASE_VENV=/path/to/venv bash bench/setup_venv.sh
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
base="${BASE_VENV:-$root/.venv}"
venv="$root/.venv-bench"
if [ ! -x "$venv/bin/python" ]; then
  py="$("$base/bin/python" -c 'import sys; print(sys._base_executable)')"
  "$py" -m venv "$venv"
fi
stamp="$venv/.requirements.sha"
want="$(sha256sum "$root/bench/requirements.txt" | cut -d' ' -f1)"
if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$want" ]; then
  "$venv/bin/pip" install -q -r "$root/bench/requirements.txt"
  echo "$want" > "$stamp"
fi
echo "bench venv: $venv"
