#!/usr/bin/env bash
# Allocator calls per GetInfo: preloads bench/alloc_count.cpp into the agent (glibc only),
# serves a number of GetInfo requests one after the other from zib-query, and prints the
# malloc, calloc, realloc and free calls the agent made per request, for each agent given.
# Only 127.0.0.1 is used; the agents are stopped by their ids.
#   bench/allocs.sh [REQUESTS] [AGENT...]   (default 200, and build-bench/zib)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
requests=${1:-200}
shift || true
agents=("$@")
[ ${#agents[@]} -gt 0 ] || agents=("$top/build-bench/zib")
query=$(dirname "${agents[0]}")/zib-query

tmp=$(mktemp -d "${TMPDIR:-/tmp}/zib-allocs.XXXXXX")
agent_pid=
cleanup() { [ -n "$agent_pid" ] && kill "$agent_pid" 2>/dev/null; rm -rf "$tmp"; }
trap cleanup EXIT
c++ -O2 -shared -fPIC -o "$tmp/alloc_count.so" "$top/bench/alloc_count.cpp"

od -An -N16 -tx1 /dev/urandom | tr -d ' \n' > "$tmp/password"
for zib in "${agents[@]}"; do
    port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
    awk -v zib="$zib" -v port="$port" -v pw="$(cat "$tmp/password")" -v dir="$tmp" '
        /^[ \t]*(zibpath|host|port|password|timeout|tmpdir|pidfile)[ \t]*=/ { next }
        { print }
        END { print "zibpath=" zib; print "host=127.0.0.1"; print "port=" port; print "password=" pw;
              print "timeout=20000"; print "tmpdir=" dir; print "pidfile=" dir "/zib.pid" }
    ' "$top/dist/zib.cfg" > "$tmp/zib.cfg"
    rm -f "$tmp/counts" "$tmp/zib.pid"
    ALLOC_COUNT_OUT="$tmp/counts" LD_PRELOAD="$tmp/alloc_count.so" "$zib" "$tmp/zib.cfg" \
        >/dev/null 2>&1
    # It detaches and writes its pid file.
    for i in $(seq 50); do
        agent_pid=$(cat "$tmp/zib.pid" 2>/dev/null || true)
        [ -n "$agent_pid" ] && break
        sleep 0.1
    done
    [ -n "$agent_pid" ] || { echo "the agent did not start" >&2; exit 1; }
    ask() { "$query" -p "$port" --password-file "$tmp/password" GetInfo >/dev/null; }
    for i in $(seq 50); do ask 2>/dev/null && break; sleep 0.1; done
    for i in $(seq 20); do ask; done  # every thread of the pool has served once
    kill -USR2 "$agent_pid"
    for i in $(seq "$requests"); do ask; done
    kill -USR2 "$agent_pid"
    sleep 0.2
    kill "$agent_pid"
    for i in $(seq 50); do kill -0 "$agent_pid" 2>/dev/null || break; sleep 0.1; done
    agent_pid=
    tail -2 "$tmp/counts" | tr ' =' '\n\n' | awk -v n="$requests" -v zib="$zib" '
        NR % 2 == 1 { name[int((NR - 1) / 2) % 4] = $0 }
        NR % 2 == 0 { v = int((NR - 2) / 2); if (v < 4) a[v] = $0; else b[v - 4] = $0 }
        END { printf "%s: per GetInfo", zib
              for (i = 0; i < 4; i++) printf "  %s %.2f", name[i], (b[i] - a[i]) / n
              printf "\n" }'
done
