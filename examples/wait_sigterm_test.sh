#!/bin/sh
# The example with --wait-sigterm: it waits until a SIGTERM from outside
# arrives, then finishes its run and exits 0.
#   wait_sigterm_test.sh EXAMPLE
set -eu
out=$(mktemp)
trap 'rm -f "$out"' EXIT
"$1" --wait-sigterm >"$out" 2>&1 &
pid=$!
i=0
until grep -q "Waiting for SIGTERM" "$out"; do
  i=$((i + 1))
  [ $i -le 200 ] || { echo "the example never waited:"; cat "$out"; kill $pid 2>/dev/null; exit 1; }
  sleep 0.05
done
kill -TERM $pid
status=0
wait $pid || status=$?
cat "$out"
[ $status -eq 0 ] && grep -q "signal SIGTERM" "$out" && grep -q "^Done" "$out"
