#!/bin/sh
# Soak benchmark: builds the Release tree in build-bench and runs bench_soak against the agent
# built there, started as a daemon (zib -d) from a private copy of dist/zib.cfg with the helper
# scripts of dist/, and stopped by the pid in its pid file. Extra arguments go to bench_soak
# (--conns N, --requests N, --min-seconds S, --settle S, --every S, --set key=value,
# --weight kind=N, --interactive to run the agent in the foreground with -i instead).
set -eu
cd "$(dirname "$0")/.."
top=$(pwd)
build=$top/build-bench
jobs=$( (nproc || sysctl -n hw.ncpu) 2>/dev/null || echo 2)
[ "$jobs" -gt 6 ] && jobs=6

echo "== building the Release tree in build-bench"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DZIB_BENCH=ON -DZIB_TESTS=OFF >/dev/null
cmake --build "$build" -j"$jobs" --target zib bench_soak >/dev/null

# Other work on the machine moves the figures: say how busy it was before and after.
load() { uptime | sed 's/.*load averages*: *//'; }
echo "== $(uname -sr), $(getconf _NPROCESSORS_ONLN 2>/dev/null || echo '?') CPUs, load average $(load)"
rc=0
"$build/bench/bench_soak" --zib "$build/zib" --sample "$top/dist/zib.cfg" --scripts "$top/dist" "$@" || rc=$?
echo "== load average after the run: $(load)"
exit $rc
