#!/usr/bin/env bash
# The release wheel as a user gets it: built and repaired by
# scripts/build_wheel.sh (or the wheel given), installed into a fresh venv
# outside the clone with Polars, and run from outside the clone with nothing
# of it on the import path, where the system's oneTBB libraries cannot be
# loaded: a private mount namespace with every libtbb* file of the system
# covered by an empty one (as root, with unshare; without either they stay
# visible, and what the process maps is still checked).
# There it runs
#  - the README's first run, which must print what the developer build prints;
#  - tests/wheel/bits.py, whose digests of every kind's outputs and saved
#    bytes must equal the developer build's, and which fails should the module
#    or any oneTBB library come from outside the venv;
#  - the Python tests that show the installed module is the same module:
#    every kind's outputs whatever the pool's size and the chunks' cuts
#    (test_kinds), saved bytes that follow no thread count and exact resume
#    from them, refusals word for word (test_save, test_load,
#    test_load_optional), files saved by earlier builds going on with the bits
#    those gave (test_old_files), independent references (test_model_references),
#    and what a newcomer and the examples meet in an installed environment
#    (test_newcomer, test_examples_installed).
#
#   bash scripts/test_wheel.sh [WHEEL]   # after scripts/setup.sh (build/pkg)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
tests=(test_kinds.py test_save.py test_load.py test_load_optional.py test_old_files.py
       test_model_references.py test_newcomer.py test_examples_installed.py)

if [ "${1:-}" = "--hidden" ]; then
  # In the namespace: cover the system's oneTBB, then run as a user would.
  tmp="$2"
  : >"$tmp/empty"
  dirs=(/lib /lib64 /usr/lib /usr/lib64 /usr/local/lib)
  while read -r d; do dirs+=("$d"); done < <(grep -hs '^/' /etc/ld.so.conf /etc/ld.so.conf.d/*.conf)
  mapfile -t dirs < <(for d in "${dirs[@]}"; do [ -d "$d" ] && realpath "$d"; done | sort -u)
  mapfile -t real < <(find "${dirs[@]}" -name 'libtbb*.so*' -exec realpath {} + | sort -u)
  for f in "${real[@]}"; do mount --bind "$tmp/empty" "$f"; done
  echo "test_wheel: hid ${#real[@]} files of the system's oneTBB: ${real[*]}"
  if "$tmp/venv/bin/python" -c 'import ctypes; ctypes.CDLL("libtbb.so.12")' 2>/dev/null; then
    echo "test_wheel: the system's libtbb.so.12 still loads after hiding" >&2
    exit 1
  fi
  shift 2
fi

if [ "${1:-}" = "--run" ]; then
  tmp="$2" venv="$2/venv" shards="$3"
  py="$venv/bin/python"
  mkdir -p "$tmp/work"
  cd "$tmp/work"
  unset PYTHONPATH
  status=0
  echo "test_wheel: the README's first run"
  "$py" "$tmp/first_run.py" | tee "$tmp/first_run.wheel"
  cmp -s "$tmp/first_run.dev" "$tmp/first_run.wheel" ||
    { echo "test_wheel: the first run printed otherwise than the developer build's"; status=1; }
  if ! KESTRUNE_MAX_THREADS=4 "$py" "$root/tests/wheel/bits.py" --installed "$venv" >"$tmp/bits.wheel"; then
    status=1
  elif ! cmp -s "$tmp/bits.dev" "$tmp/bits.wheel"; then
    echo "test_wheel: digests differ from the developer build's:"
    diff <(tr ',' '\n' <"$tmp/bits.dev") <(tr ',' '\n' <"$tmp/bits.wheel") | head -20 || true
    status=1
  fi
  bash "$root/scripts/pytest_shards.sh" "$shards" "$py" -m pytest -q -p no:cacheprovider \
    "${tests[@]/#/$root/tests/python/}" || status=1
  exit $status
fi

[ $# -le 1 ] || { echo "usage: test_wheel.sh [WHEEL]" >&2; exit 2; }
cd "$root"
if [ $# -eq 1 ]; then
  wheel="$(realpath "$1")"
else
  bash scripts/build_wheel.sh
  wheel="$(ls "$root"/dist/kestrune-*.whl)"
fi
dev_py="$root/.venv/bin/python"
[ -f "$root/build/pkg/kestrune/__init__.py" ] || { echo "test_wheel: no build/pkg: run scripts/setup.sh" >&2; exit 1; }

# What auditwheel says of the wheel: a manylinux tag, and no library needed
# from outside the policy's (said only when verbose).
shown="$("$root/.venv/bin/auditwheel" -v show "$wheel" 2>/dev/null | tr '\n' ' ')"
if ! grep -q 'consistent with the following platform tag: "manylinux_' <<<"$shown" ||
   ! grep -q 'requires no external shared libraries' <<<"$shown"; then
  echo "test_wheel: auditwheel -v show: $shown" >&2
  exit 1
fi

tmp="$(mktemp -d /tmp/kestrune-wheel.XXXXXX)"
trap 'rm -rf "$tmp"' EXIT
# A fresh venv of the project venv's Python, with the wheel and the versions of
# Polars and the tests' packages that venv has (pip's cache has them).
"$("$dev_py" -c 'import sys; print(sys._base_executable)')" -m venv "$tmp/venv"
pins="$("$dev_py" -c 'import importlib.metadata as m; print(*(f"{p}=={m.version(p)}" for p in ("polars", "pytest", "numpy")))')"
# shellcheck disable=SC2086
"$tmp/venv/bin/pip" install -q --disable-pip-version-check "$wheel" $pins

# What the developer build gives, to compare with.
PYTHONPATH="$root/build/pkg:$root/tests/python" "$dev_py" -c \
  'from test_newcomer import readme_example; print(readme_example())' >"$tmp/first_run.py"
(cd "$tmp" && PYTHONPATH="$root/build/pkg" "$dev_py" first_run.py >first_run.dev)
KESTRUNE_MAX_THREADS=4 PYTHONPATH="$root/build/pkg" "$dev_py" "$root/tests/wheel/bits.py" >"$tmp/bits.dev"

jobs="${KESTRUNE_TEST_JOBS:-$(nproc)}"
shards=$(( jobs < 4 ? jobs : 4 ))
if [ "$(id -u)" -eq 0 ] && command -v unshare >/dev/null && unshare -m true 2>/dev/null; then
  unshare -m --propagation private bash "$0" --hidden "$tmp" --run "$tmp" "$shards"
else
  echo "test_wheel: the system's oneTBB stays visible (hiding it needs root and unshare);" \
       "what the process maps is still checked"
  bash "$0" --run "$tmp" "$shards"
fi
