#!/usr/bin/env bash
# File comparison and content search beside grep and cmp: builds the Release tree in
# build-bench and runs bench_compare, which writes its files (about 2 GiB and 1 MiB) in a
# fresh folder under $TMPDIR (or /tmp), starts the agent on 127.0.0.1, takes turns with the
# peers, stops the agent by its pid and removes the files.
#
#   BENCH_SIZE_MIB  size of the searched file (default 1024)
#   BENCH_ROUNDS    turns per comparison (default 5)
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(pwd)/build-bench
jobs=$( (nproc || sysctl -n hw.ncpu) 2>/dev/null || echo 2)
[ "$jobs" -gt 6 ] && jobs=6
for tool in grep cmp; do
    command -v "$tool" >/dev/null || { echo "bench/compare.sh: $tool is missing" >&2; exit 1; }
done
echo "== building the Release tree in build-bench"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DZIB_BENCH=ON -DZIB_TESTS=OFF >/dev/null
cmake --build "$build" -j"$jobs" --target zib bench_compare >/dev/null
echo "== machine: $(uname -sm); $(grep --version | head -1); $(cmp --version | head -1)"
echo "== load average before the run: $(uptime | sed 's/.*load averages*: *//')"
exec "$build/bench/bench_compare" --zib "$build/zib" --size-mib "${BENCH_SIZE_MIB:-1024}" \
    --rounds "${BENCH_ROUNDS:-5}"
