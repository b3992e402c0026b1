#!/usr/bin/env bash
# Serving benchmarks. Builds a Release tree in build-bench, starts the agent and the peers on
# 127.0.0.1 (Debian's zabbix-agent in plaintext and with TLS PSK, Debian's NRPE over TLS;
# installed with apt-get when absent and the script runs as root), runs bench_load and
# bench_idle, stops everything it started by its pid and prints the figures. Only loopback
# addresses are used.
#
#   BENCH_CONNS     connection counts of the load runs (default 1,16,64)
#   BENCH_DURATION  seconds measured per agent and load run (default 5)
#   BENCH_IDLE      idle connections held (default 500), BENCH_HOLD seconds (default 10)
#   BENCH_ZIB       another agent executable to measure (default: the one built here)
#   BENCH_PEERS     "all" (default), or "none" to measure the agent alone
#   BENCH_OTHER     a second agent executable measured beside the first (say, the code
#                   before a change), from the same settings on its own port
#   BENCH_PLOT      where the SVG plot of throughput against N goes
#                   (default build-bench/throughput.svg)
#   BENCH_LOAD_ARGS more arguments of bench_load (say, --library-client)
#   BENCH_AGENT_CPUS cores (a taskset list, say 0-3) the agents and peers run on, and
#   BENCH_LOAD_CPUS  the cores of the load generators (say 4-7): both given, the clients do
#                   not compete with the agent for its cores (Linux, with taskset)
#   BENCH_ZIB_MODE, BENCH_OTHER_MODE
#                   "-d" (default: detached, as in production) or "-i": in the foreground
#                   with its console into a pipe that a reader drains, as a container's
#                   runtime or a service manager reads it
set -euo pipefail
cd "$(dirname "$0")/.."
top=$(pwd)
conns=${BENCH_CONNS:-1,16,64}
duration=${BENCH_DURATION:-5}
idle_conns=${BENCH_IDLE:-500}
hold=${BENCH_HOLD:-10}
peers=${BENCH_PEERS:-all}
jobs=$( (nproc || sysctl -n hw.ncpu) 2>/dev/null || echo 2)
build=$top/build-bench
plot=${BENCH_PLOT:-$build/throughput.svg}
# Pinning: a prefix for the agents and peers, one for the load generators.
on_agent_cpus=(); on_load_cpus=()
if [ -n "${BENCH_AGENT_CPUS:-}" ] || [ -n "${BENCH_LOAD_CPUS:-}" ]; then
    if [ -z "${BENCH_AGENT_CPUS:-}" ] || [ -z "${BENCH_LOAD_CPUS:-}" ]; then
        echo "BENCH_AGENT_CPUS and BENCH_LOAD_CPUS go together" >&2
        exit 2
    fi
    command -v taskset >/dev/null || { echo "pinning needs taskset" >&2; exit 2; }
    on_agent_cpus=(taskset -c "$BENCH_AGENT_CPUS")
    on_load_cpus=(taskset -c "$BENCH_LOAD_CPUS")
fi

echo "== building the Release tree in build-bench"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DZIB_BENCH=ON -DZIB_TESTS=OFF >/dev/null
cmake --build "$build" -j"$jobs" --target zib zib-query bench_load bench_idle >/dev/null
zib_bin=${BENCH_ZIB:-$build/zib}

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
    local d
    for d in $peerdir; do rm -rf "$d"; done
    return 0
}
trap cleanup EXIT

# ---- the peers: Debian's zabbix-agent and NRPE ----
find_bin() {  # candidates...; prints the first executable one
    local c
    for c in "$@"; do
        if [ -n "$c" ] && [ -x "$c" ]; then echo "$c"; return 0; fi
    done
    return 1
}
install_pkg() {  # package
    [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null || return 0
    echo "== installing $1 with apt-get"
    export DEBIAN_FRONTEND=noninteractive
    apt-get install -y -qq "$1" >/dev/null 2>&1 ||
        { apt-get update -qq >/dev/null 2>&1 && apt-get install -y -qq "$1" >/dev/null 2>&1; } ||
        true
}
zbx_bin=; nrpe_bin=
if [ "$peers" != none ]; then
    zbx_bin=$(find_bin /usr/sbin/zabbix_agentd "$(command -v zabbix_agentd || true)") ||
        { install_pkg zabbix-agent; zbx_bin=$(find_bin /usr/sbin/zabbix_agentd) || true; }
    nrpe_bin=$(find_bin /usr/sbin/nrpe "$(command -v nrpe || true)") ||
        { install_pkg nagios-nrpe-server; nrpe_bin=$(find_bin /usr/sbin/nrpe) || true; }
fi

{ read -r zport; read -r pport; read -r iport; read -r nport; read -r oport; } < <("$build/bench/bench_load" --free-ports 5)
max_conns=$(echo "$conns" | tr ',' '\n' | sort -n | tail -1)
peer_agents=$max_conns
if [ "$peer_agents" -gt 100 ]; then
    echo "== the Zabbix agent serves at most 100 connections at once (StartAgents); more will queue"
    peer_agents=100
fi

# Run as root, a peer drops to its own user: its pid and log files need a folder that user
# may write, and it must be able to read its settings and key.
peer_folder() {  # user
    local d
    d=$(mktemp -d "${TMPDIR:-/tmp}/zib-bench-peer.XXXXXX")
    chmod 755 "$d"
    if [ "$(id -u)" = 0 ] && id "$1" >/dev/null 2>&1; then chown "$1" "$d"; fi
    echo "$d"
}

load_args=()
peer_versions=
if [ -n "$zbx_bin" ]; then
    zbxdir=$(peer_folder zabbix)
    peerdir="$peerdir $zbxdir"
    od -An -N32 -tx1 /dev/urandom | tr -d ' \n' > "$zbxdir/psk"
    chmod 600 "$zbxdir/psk"
    if [ "$(id -u)" = 0 ] && id zabbix >/dev/null 2>&1; then chown zabbix "$zbxdir/psk"; fi
    zsrc=/etc/zabbix/zabbix_agentd.conf
    [ -f "$zsrc" ] || zsrc=/usr/share/zabbix-agent/zabbix_agentd.conf
    # The packaged settings, but for where it listens, how many connections it serves at
    # once, its own files, no active checks (no server here), and both plaintext and PSK
    # accepted, so that one agent serves the three Zabbix rows.
    awk -v port="$pport" -v agents="$peer_agents" -v dir="$zbxdir" '
        /^[ \t]*(PidFile|LogFile|ListenPort|ListenIP|StartAgents|ServerActive|Include|TLS[A-Za-z]*)[ \t]*=/ { next }
        { print }
        END { print "PidFile=" dir "/zabbix_agentd.pid"; print "LogFile=" dir "/zabbix_agentd.log";
              print "ListenIP=127.0.0.1"; print "ListenPort=" port; print "StartAgents=" agents;
              print "TLSConnect=psk"; print "TLSAccept=unencrypted,psk";
              print "TLSPSKIdentity=zib-bench"; print "TLSPSKFile=" dir "/psk" }
    ' "$zsrc" > "$zbxdir/zabbix_agentd.conf"
    chmod 644 "$zbxdir/zabbix_agentd.conf"
    "${on_agent_cpus[@]}" "$zbx_bin" -f -c "$zbxdir/zabbix_agentd.conf" >"$zbxdir/stdout.log" 2>&1 &
    pids+=($!)
    load_args+=(--zbx-port "$pport" --zbx-pid "$!" --zbx-tls --psk-identity zib-bench --psk-file "$zbxdir/psk")
    peer_versions="$("$zbx_bin" -V 2>/dev/null | head -1 || true)"
elif [ "$peers" != none ]; then
    echo "== zabbix-agent is not available: its rows are left out"
fi
if [ -n "$nrpe_bin" ]; then
    nrpedir=$(peer_folder nagios)
    peerdir="$peerdir $nrpedir"
    # A private configuration: loopback only, an anonymous key exchange as Debian's check_nrpe
    # uses it (the client offers anonymous ECDH), one command.
    printf '%s\n' "log_facility=daemon" "debug=0" "pid_file=$nrpedir/nrpe.pid" \
        "server_port=$nport" "server_address=127.0.0.1" "nrpe_user=nagios" "nrpe_group=nagios" \
        "allowed_hosts=127.0.0.1" "dont_blame_nrpe=0" "allow_bash_command_substitution=0" \
        "command_timeout=60" "connection_timeout=300" "ssl_version=TLSv1.2+" "ssl_use_adh=1" \
        "command[true]=/bin/true" > "$nrpedir/nrpe.cfg"
    chmod 644 "$nrpedir/nrpe.cfg"
    "${on_agent_cpus[@]}" "$nrpe_bin" -c "$nrpedir/nrpe.cfg" -f >"$nrpedir/stdout.log" 2>&1 &
    pids+=($!)
    load_args+=(--nrpe-port "$nport" --nrpe-pid "$!")
    peer_versions="$peer_versions${peer_versions:+; }NRPE $("$nrpe_bin" -V 2>/dev/null | grep -m1 -io 'version: *[0-9.]*' || true)"
elif [ "$peers" != none ]; then
    echo "== nagios-nrpe-server is not available: its row is left out"
fi

# ---- our agent ----
umask 077
od -An -N16 -tx1 /dev/urandom | tr -d ' \n' > "$tmp/password"
password=$(cat "$tmp/password")
# The sample settings as shipped (their logging included), but for where the agent is,
# where it listens, its password, an idle time-out above the idle hold time, and its own
# pid file and temporary folder.
write_cfg() {  # file port
    awk -v zib="$zib_bin" -v port="$2" -v pw="$password" -v dir="$tmp" '
        /^[ \t]*(zibpath|host|port|password|timeout|tmpdir|pidfile|manageaddr|allowmanage)[ \t]*=/ { next }
        { print }
        END { print "zibpath=" zib; print "host=127.0.0.1"; print "port=" port;
              print "password=" pw; print "timeout=20000"; print "tmpdir=" dir;
              print "pidfile=" dir "/zib-" port ".pid"; print "allowmanage=1";
              print "manageaddr=127.0.0.1" }
    ' "$top/dist/zib.cfg" > "$1"
}
write_cfg "$tmp/load.cfg" "$zport"
write_cfg "$tmp/idle.cfg" "$iport"
# The idle run holds more connections than the default session cap.
echo "maxsessions=$((idle_conns + 16))" >> "$tmp/idle.cfg"
write_cfg "$tmp/other.cfg" "$oport"

echo "== machine: $(uname -sm), $jobs cores${peer_versions:+; peers: $peer_versions}"
[ ${#on_agent_cpus[@]} -eq 0 ] ||
    echo "== agents and peers on cores $BENCH_AGENT_CPUS, load generators on $BENCH_LOAD_CPUS"
# Other work on the machine moves the figures: say how busy it was.
echo "== load average before the run: $(uptime | sed 's/.*load averages*: *//')"
# Detached, as in production: the daemon writes its pid file, by which it is stopped. In the
# foreground (-i) its console goes into a pipe drained by a reader, and $! is its pid.
start_agent() {  # binary config port mode errfile; sets agent_pid
    local i
    agent_pid=
    if [ "$4" = -i ]; then
        # No pid file in the foreground: it is ours, and ready once it answers.
        "${on_agent_cpus[@]}" "$1" -i "$2" > >(cat >/dev/null) 2>"$5" &
        agent_pid=$!
        pids+=("$agent_pid")
        for i in $(seq 50); do
            "$build/zib-query" -p "$3" --password-file "$tmp/password" GetInfo >/dev/null 2>&1 && return 0
            sleep 0.1
        done
        agent_pid=
        return 0
    fi
    "${on_agent_cpus[@]}" "$1" -d "$2" >/dev/null 2>"$5"
    for i in $(seq 50); do
        agent_pid=$(cat "$tmp/zib-$3.pid" 2>/dev/null || true)
        [ -n "$agent_pid" ] && break
        sleep 0.1
    done
}
start_agent "$zib_bin" "$tmp/load.cfg" "$zport" "${BENCH_ZIB_MODE:--d}" "$tmp/load.err"
zib_pid=$agent_pid
[ -n "$zib_pid" ] || { echo "the agent did not start" >&2; exit 1; }
pids+=("$zib_pid")
if [ -n "${BENCH_OTHER:-}" ]; then
    start_agent "$BENCH_OTHER" "$tmp/other.cfg" "$oport" "${BENCH_OTHER_MODE:--d}" "$tmp/other.err"
    other_pid=$agent_pid
    [ -n "$other_pid" ] || { echo "the other agent did not start" >&2; exit 1; }
    pids+=("$other_pid")
    load_args+=(--other-port "$oport" --other-pid "$other_pid")
fi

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
"${on_load_cpus[@]}" "$build/bench/bench_load" --zib-port "$zport" --zib-pid "$zib_pid" "${load_args[@]}" --password-file "$tmp/password" \
    --conns "$conns" --duration "$duration" --timeout 20000 --floor ${BENCH_LOAD_ARGS:-} | tee "$tmp/load.txt" || {
    rc=1
    tail -n 3 "$tmp/load.err" >&2 || true
    for d in $peerdir; do tail -n 3 "$d"/*.log >&2 || true; done
}
# The plot of throughput against N, from the figures just printed.
awk -f "$top/bench/throughput-svg.awk" "$tmp/load.txt" > "$plot" && echo "== plot: $plot" || true
"$build/zib-query" -p "$zport" --password-file "$tmp/password" QUIT >/dev/null 2>&1 || true
wait_exit "$zib_pid" || echo "the agent did not end after QUIT" >&2
steal_since "$ticks_before"
stop_pid "$zib_pid"

echo "== idle"
"$build/bench/bench_idle" --zib "$zib_bin" --config "$tmp/idle.cfg" --port "$iport" \
    --password-file "$tmp/password" --conns "$idle_conns" --hold "$hold" \
    --log "$tmp/idle.log" || { rc=1; tail -n 5 "$tmp/idle.log" >&2 || true; }
exit $rc
