#!/usr/bin/env bash
# Serving benchmarks. Builds a Release tree in build-bench, starts the agent and Debian's
# zabbix-agent (installed with apt-get when absent) on 127.0.0.1, runs bench_load and
# bench_idle, stops everything it started and prints the figures. Only loopback addresses
# are used; the whole run takes about three minutes at most, most of it the build.
#
#   BENCH_CONNS     connection counts of the load runs (default 1,16,64)
#   BENCH_DURATION  seconds measured per load run (default 5)
#   BENCH_IDLE      idle connections held (default 500), BENCH_HOLD seconds (default 10)
set -euo pipefail
cd "$(dirname "$0")/.."
top=$(pwd)
conns=${BENCH_CONNS:-1,16,64}
duration=${BENCH_DURATION:-5}
idle_conns=${BENCH_IDLE:-500}
hold=${BENCH_HOLD:-10}
jobs=$( (nproc || sysctl -n hw.ncpu) 2>/dev/null || echo 2)
build=$top/build-bench

echo "== building the Release tree in build-bench"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DZIB_BENCH=ON -DZIB_TESTS=OFF >/dev/null
cmake --build "$build" -j"$jobs" --target zib zib-query bench_load bench_idle >/dev/null

tmp=$(mktemp -d "${TMPDIR:-/tmp}/zib-bench.XXXXXX")
peerdir=
pids=()
# Stops only the processes this script started, by their ids.
stop_pid() {
    local pid=$1 i
    kill "$pid" 2>/dev/null || return 0
    for i in $(seq 50); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
    done
    kill -9 "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
}
# Waits up to five seconds for a process of ours to end by itself.
wait_exit() {
    local pid=$1 i
    for i in $(seq 50); do
        kill -0 "$pid" 2>/dev/null || return 0
        sleep 0.1
    done
    return 1
}
cleanup() {
    local pid
    for pid in "${pids[@]}"; do stop_pid "$pid"; done
    rm -rf "$tmp"
    [ -n "$peerdir" ] && rm -rf "$peerdir"
    return 0
}
trap cleanup EXIT

# ---- the peer: Debian's zabbix-agent ----
peer_bin=
for c in /usr/sbin/zabbix_agentd "$(command -v zabbix_agentd || true)"; do
    if [ -n "$c" ] && [ -x "$c" ]; then peer_bin=$c; break; fi
done
if [ -z "$peer_bin" ] && [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null; then
    echo "== installing zabbix-agent with apt-get"
    export DEBIAN_FRONTEND=noninteractive
    apt-get install -y -qq zabbix-agent >/dev/null 2>&1 ||
        { apt-get update -qq >/dev/null 2>&1 && apt-get install -y -qq zabbix-agent >/dev/null 2>&1; } ||
        true
    [ -x /usr/sbin/zabbix_agentd ] && peer_bin=/usr/sbin/zabbix_agentd
fi

{ read -r zport; read -r pport; read -r iport; } < <("$build/bench/bench_load" --free-ports 3)
max_conns=$(echo "$conns" | tr ',' '\n' | sort -n | tail -1)
peer_agents=$max_conns
if [ "$peer_agents" -gt 100 ]; then
    echo "== the peer serves at most 100 connections at once (StartAgents); more will queue"
    peer_agents=100
fi

peer_args=()
peer_version=
if [ -n "$peer_bin" ]; then
    peer_src=/etc/zabbix/zabbix_agentd.conf
    [ -f "$peer_src" ] || peer_src=/usr/share/zabbix-agent/zabbix_agentd.conf
    # Run as root, the peer drops to its own user: its pid and log files need a folder
    # that user may write.
    peerdir=$(mktemp -d "${TMPDIR:-/tmp}/zib-bench-peer.XXXXXX")
    chmod 755 "$peerdir"
    if [ "$(id -u)" = 0 ] && id zabbix >/dev/null 2>&1; then chown zabbix "$peerdir"; fi
    # The packaged settings, but for where it listens, how many connections it serves at
    # once, its own files, and no active checks (no server to send them to here).
    awk -v port="$pport" -v agents="$peer_agents" -v dir="$peerdir" '
        /^[ \t]*(PidFile|LogFile|ListenPort|ListenIP|StartAgents|ServerActive|Include)[ \t]*=/ { next }
        { print }
        END { print "PidFile=" dir "/zabbix_agentd.pid"; print "LogFile=" dir "/zabbix_agentd.log";
              print "ListenIP=127.0.0.1"; print "ListenPort=" port; print "StartAgents=" agents }
    ' "$peer_src" > "$peerdir/zabbix_agentd.conf"
    chmod 644 "$peerdir/zabbix_agentd.conf"
    "$peer_bin" -f -c "$peerdir/zabbix_agentd.conf" >"$peerdir/stdout.log" 2>&1 &
    pids+=($!)
    peer_args=(--peer-port "$pport" --peer-pid "$!")
    peer_version=$("$peer_bin" -V 2>/dev/null | head -1 || true)
else
    echo "== zabbix-agent is not available: measuring the agent alone"
fi

# ---- our agent ----
umask 077
od -An -N16 -tx1 /dev/urandom | tr -d ' \n' > "$tmp/password"
password=$(cat "$tmp/password")
write_cfg() {  # file port
    cat > "$1" <<EOF
# Benchmark settings: loopback only, idle time-out above the idle hold time.
zibpath=$build/zib
host=127.0.0.1
port=$2
password=$password
timeout=20000
tmpdir=$tmp
pidfile=
allowmanage=1
manageaddr=127.0.0.1
allowupdates=0
EOF
}
write_cfg "$tmp/load.cfg" "$zport"
write_cfg "$tmp/idle.cfg" "$iport"

echo "== machine: $(uname -sm), $jobs cores${peer_version:+; peer: $peer_version}"
# Other work on the machine moves the figures: say how busy it was.
echo "== load average before the run: $(uptime | sed 's/.*load averages*: *//')"
# The console log goes where a detached agent's goes: nowhere.
"$build/zib" -i "$tmp/load.cfg" >/dev/null 2>"$tmp/load.err" &
zib_pid=$!
pids+=("$zib_pid")

# Share of the machine's CPU time that the hypervisor gave to others (Linux "steal").
cpu_ticks() { [ -r /proc/stat ] && awk '/^cpu /{t=0; for (i=2; i<=NF; i++) t+=$i; print t, $9}' /proc/stat; }
steal_since() {  # "total steal" from cpu_ticks
    local now
    now=$(cpu_ticks) || return 0
    [ -n "$1" ] && [ -n "$now" ] || return 0
    echo "$1 $now" | awk '{d=$3-$1; if (d>0) printf "== hypervisor steal during the load runs: %.0f%% of CPU time\n", 100*($4-$2)/d}'
}

rc=0
echo "== load"
ticks_before=$(cpu_ticks || true)
"$build/bench/bench_load" --zib-port "$zport" --zib-pid "$zib_pid" "${peer_args[@]}" --password-file "$tmp/password" \
    --conns "$conns" --duration "$duration" || {
    rc=1
    tail -n 3 "$tmp/load.err" >&2 || true
    [ -n "$peerdir" ] && tail -n 3 "$peerdir/stdout.log" "$peerdir/zabbix_agentd.log" >&2 || true
}
"$build/zib-query" -p "$zport" --password-file "$tmp/password" QUIT >/dev/null 2>&1 || true
wait_exit "$zib_pid" || echo "the agent did not end after QUIT" >&2
steal_since "$ticks_before"
stop_pid "$zib_pid"

echo "== idle"
"$build/bench/bench_idle" --zib "$build/zib" --config "$tmp/idle.cfg" --port "$iport" \
    --password-file "$tmp/password" --conns "$idle_conns" --hold "$hold" \
    --log "$tmp/idle.log" || { rc=1; tail -n 5 "$tmp/idle.log" >&2 || true; }
exit $rc
