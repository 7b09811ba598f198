#!/usr/bin/env bash
# Runs a pytest command as N processes side by side, each taking every N-th
# test (conftest's --shard), and prints each one's report once all have
# ended. Most tests wait on child processes or on one core, so N processes
# on N cores take a fraction of the time of one.
# Usage: pytest_shards.sh N COMMAND [ARGUMENTS...]   (COMMAND runs pytest)
set -uo pipefail
n="$1"
shift
if [ "$n" -le 1 ]; then
  exec "$@"
fi
out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT
pids=()
for ((i = 0; i < n; i++)); do
  "$@" --shard "$i/$n" >"$out/$i" 2>&1 &
  pids+=($!)
done
status=0
for ((i = 0; i < n; i++)); do
  rc=0
  wait "${pids[i]}" || rc=$?
  echo "-- share $((i + 1)) of $n"
  cat "$out/$i"
  # 5: a share that the arguments left without tests.
  [ "$rc" -eq 0 ] || [ "$rc" -eq 5 ] || status=1
done
exit $status
