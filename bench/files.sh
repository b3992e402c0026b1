#!/usr/bin/env bash
# File test benchmarks: builds the Release tree in build-bench and runs bench_files, which
# times the agent's folder size, file count, checksum and listing beside du -sb,
# find | wc -l, zlib's crc32 and ls -laU on the same generated files (about 1.2 GiB in a
# temporary folder, removed at the end). zlib's headers are installed with apt-get when
# absent (as root). Extra arguments go to bench_files (--rounds, --files, --folders,
# --crc-mib, --list, --dir).
set -euo pipefail
cd "$(dirname "$0")/.."
top=$(pwd)
jobs=$( (nproc || sysctl -n hw.ncpu) 2>/dev/null || echo 2)
[ "$jobs" -gt 6 ] && jobs=6
if [ ! -f /usr/include/zlib.h ] && [ "$(id -u)" = 0 ]; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends zlib1g-dev >/dev/null
fi
build=$top/build-bench
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DZIB_BENCH=ON -DZIB_TESTS=OFF >/dev/null
cmake --build "$build" -j"$jobs" --target zib bench_files >/dev/null
exec "$build/bench/bench_files" --zib "$build/zib" --dir "${TMPDIR:-/tmp}" "$@"
