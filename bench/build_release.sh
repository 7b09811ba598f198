#!/usr/bin/env bash
# Builds the extension the way `pip install .` does (Release, -O2, NDEBUG: the
# kernels' assertions compiled out) into build-release/, next to the developer
# build/. The module lands in build-release/pkg; the C++ micro-benchmarks in
# build-release/ are built from the same objects, so both measure one build.
#
#   bash bench/build_release.sh            # module + micro-benchmarks
#   PYTHON=/path/to/python bash bench/build_release.sh
#
# Needs the packages scripts/setup.sh installs (Google Benchmark included).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
python="${PYTHON:-$root/.venv/bin/python}"
jobs="${JOBS:-3}"
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$root}"
cmake -S "$root" -B "$root/build-release" -G Ninja \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS=-DNDEBUG \
  -DKESTRUNE_BUILD_TESTS=OFF -DKESTRUNE_BUILD_BENCH=ON \
  -DPython_EXECUTABLE="$python"
cmake --build "$root/build-release" -j"$jobs"
echo "module: $root/build-release/pkg (PYTHONPATH=$root/build-release/pkg)"
