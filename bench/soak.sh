#!/bin/sh
# Soak benchmark: builds the Release tree in build-bench and runs bench_soak against the agent
# built there, from a private copy of dist/zib.cfg with the helper scripts of dist/. Extra
# arguments go to bench_soak (--conns N, --requests N, --min-seconds S, --settle S, --every S).
set -eu
cd "$(dirname "$0")/.."
top=$(pwd)
build=$top/build-bench
jobs=$( (nproc || sysctl -n hw.ncpu) 2>/dev/null || echo 2)
[ "$jobs" -gt 6 ] && jobs=6

echo "== building the Release tree in build-bench"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DZIB_BENCH=ON -DZIB_TESTS=OFF >/dev/null
cmake --build "$build" -j"$jobs" --target zib bench_soak >/dev/null

echo "== $(uname -sr), $(getconf _NPROCESSORS_ONLN 2>/dev/null || echo '?') CPUs," \
    "load $(cut -d' ' -f1-3 /proc/loadavg 2>/dev/null || uptime)"
exec "$build/bench/bench_soak" --zib "$build/zib" --sample "$top/dist/zib.cfg" --scripts "$top/dist" "$@"
