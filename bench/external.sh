#!/bin/sh
# External program benchmark: "TEST-ExternalPrg" of /bin/true through zib-query beside
# Debian's NRPE server running /bin/true for check_nrpe. Builds the Release tree in
# build-bench, installs nagios-nrpe-server and nagios-nrpe-plugin with apt-get when they are
# absent (as root), and runs bench_external, which starts both servers from private settings
# on 127.0.0.1 and stops them by their pids. Extra arguments go to bench_external
# (--requests N, --clients C, --per-client M, --rounds R).
set -eu
cd "$(dirname "$0")/.."
top=$(pwd)
build=$top/build-bench
jobs=$( (nproc || sysctl -n hw.ncpu) 2>/dev/null || echo 2)

echo "== building the Release tree in build-bench"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DZIB_BENCH=ON -DZIB_TESTS=OFF >/dev/null
cmake --build "$build" -j"$jobs" --target zib zib-query bench_external >/dev/null

nrpe=/usr/sbin/nrpe
check=/usr/lib/nagios/plugins/check_nrpe
sample=/etc/nagios/nrpe.cfg
if { [ ! -x "$nrpe" ] || [ ! -x "$check" ] || [ ! -f "$sample" ]; } &&
    [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null; then
    echo "== installing nagios-nrpe-server and nagios-nrpe-plugin with apt-get"
    export DEBIAN_FRONTEND=noninteractive
    apt-get install -y -qq --no-install-recommends nagios-nrpe-server nagios-nrpe-plugin \
        >/dev/null 2>&1 ||
        { apt-get update -qq >/dev/null 2>&1 &&
            apt-get install -y -qq --no-install-recommends nagios-nrpe-server \
                nagios-nrpe-plugin >/dev/null 2>&1; } || true
fi
for f in "$nrpe" "$check" "$sample"; do
    if [ ! -e "$f" ]; then
        echo "$f is missing: install nagios-nrpe-server and nagios-nrpe-plugin" >&2
        exit 1
    fi
done

echo "== $(uname -sr), $(getconf _NPROCESSORS_ONLN 2>/dev/null || echo '?') CPUs," \
    "load $(cut -d' ' -f1-3 /proc/loadavg 2>/dev/null || uptime)"
"$build/bench/bench_external" --zib "$build/zib" --query "$build/zib-query" \
    --sample "$top/dist/zib.cfg" --nrpe "$nrpe" --check-nrpe "$check" --nrpe-sample "$sample" "$@"
