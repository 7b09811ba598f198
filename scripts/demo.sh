#!/usr/bin/env bash
# Builds the module and the spec printer (through setup.sh), prints the example spec lists back in their
# written form, then runs a bank over generated chunks.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/setup.sh" --demo
cd "$root"
for f in examples/*.json; do
  echo "== $f"
  ./build/kestrune_spec_echo "$f"
done
echo "== examples/demo.py"
PYTHONPATH="$root/build/pkg" "$root/.venv/bin/python" examples/demo.py
