#!/usr/bin/env bash
# Builds (through setup.sh) and runs the demo.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/setup.sh"
cd "$root"
for f in examples/*.json; do
  echo "== $f"
  ./build/kestrune_spec_echo "$f"
done
