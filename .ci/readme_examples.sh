#!/bin/sh
# Runs every example command of README.md (the indented lines that call build/zib-query)
# against the sample agent, started by the README's own dist/run-sample.sh line with the most
# settings. Each must answer "200" (exit status 0; a --plugin line may also report WARNING or
# CRITICAL, 1 or 2). ZIB_PORT other than 10055 runs them on that port instead (the only change
# made to the commands), for a machine where 10055 is taken.
# Usage: .ci/readme_examples.sh
set -eu
cd "$(dirname "$0")/.."
port=${ZIB_PORT:-10055}
# The sample's password is the README's.
unset ZIB_PASSWORD
log=run/readme-examples.log
mkdir -p run

start=$(grep -E '^    dist/run-sample\.sh( |$)' README.md | awk '{ print NF "\t" $0 }' | sort -n | tail -n 1 | cut -f2-)
[ -n "$start" ] || { echo "README.md names no dist/run-sample.sh line"; exit 1; }
grep -E '^    (ZIB_PASSWORD=[^ ]+ )?build/zib-query ' README.md | sed 's/^    //' > run/readme-examples.txt
count=$(wc -l < run/readme-examples.txt)
[ "$count" -gt 0 ] || { echo "README.md has no example commands"; exit 1; }

echo "sample agent:$start"
: > "$log"  # an earlier run's "Listening..." must not count
ZIB_PORT=$port sh -c "exec $start" > "$log" 2>&1 &
agent=$!
trap 'kill "$agent" 2>/dev/null || true' EXIT
waited=0
until grep -q 'Listening\.\.\.' "$log"; do
  if ! kill -0 "$agent" 2>/dev/null; then cat "$log"; echo "the sample agent did not start"; exit 1; fi
  [ "$waited" -lt 600 ] || { cat "$log"; echo "the sample agent did not listen"; exit 1; }
  sleep 1
  waited=$((waited + 1))
done

failed=0
while IFS= read -r example; do
  cmd=$example
  if [ "$port" != 10055 ]; then cmd=$(printf '%s\n' "$example" | sed "s/10055/$port/g"); fi
  printf '$ %s\n' "$example"
  rc=0
  sh -c "$cmd" > run/readme-example.out 2>&1 </dev/null || rc=$?
  sed -n '1,4p' run/readme-example.out | cut -c1-200
  ok=0
  [ "$rc" = 0 ] && ok=1
  case $example in *--plugin*) [ "$rc" -le 2 ] && ok=1 ;; esac
  if [ "$ok" = 0 ]; then
    echo "FAILED (exit status $rc): $example"
    failed=$((failed + 1))
  fi
done < run/readme-examples.txt

ZIB_PASSWORD=zib-sample build/zib-query -p "$port" QUIT >/dev/null || true
waited=0
while kill -0 "$agent" 2>/dev/null && [ "$waited" -lt 20 ]; do sleep 1; waited=$((waited + 1)); done
if kill -0 "$agent" 2>/dev/null; then
  echo "the sample agent did not quit"
  failed=$((failed + 1))
fi
if [ "$failed" -gt 0 ]; then
  echo "$failed of $count README examples failed; the agent's log:"
  cat "$log"
  exit 1
fi
echo "all $count README examples answered"
