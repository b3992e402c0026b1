#!/bin/sh
# zib helper: prints the share of CPU time spent outside the idle state over the next second,
# in percent (0 to 100, one decimal), as one number.
#
# Linux: /proc/stat. NetBSD: the kern.cp_time counters (no /proc/stat there by default).
# Elsewhere, or when those cannot be read: the idle column of vmstat.
interval=1

# Prints "busy total" from the cumulative counters of all CPUs.
counters() {
    case $(uname -s) in
    Linux)
        # user nice system idle iowait irq softirq steal (guest time is counted in user)
        [ -r /proc/stat ] || return 1
        awk '$1 == "cpu" {
                 busy = $2 + $3 + $4 + $7 + $8 + $9
                 print busy, busy + $5 + $6
                 found = 1; exit
             }
             END { if (!found) exit 1 }' /proc/stat
        ;;
    NetBSD)
        # "user = 1, nice = 2, sys = 3, intr = 4, idle = 5"
        sysctl -n kern.cp_time 2>/dev/null | awk '{
                 gsub(/,/, " ")
                 for (i = 1; i + 2 <= NF; i++)
                     if ($(i + 1) == "=") v[$i] = $(i + 2)
                 # Without the names: the order of <sys/sched.h>, CP_USER to CP_IDLE.
                 if (!("idle" in v) && NF == 5) {
                     v["user"] = $1; v["nice"] = $2; v["sys"] = $3; v["intr"] = $4; v["idle"] = $5
                 }
             }
             END {
                 if (!("idle" in v)) exit 1
                 busy = v["user"] + v["nice"] + v["sys"] + v["intr"]
                 print busy, busy + v["idle"]
             }'
        ;;
    *) return 1 ;;
    esac
}

if first=$(counters) && sleep "$interval" && second=$(counters); then
    echo "$first $second" | awk '{
        busy = $3 - $1; total = $4 - $2
        usage = total > 0 ? 100 * busy / total : 0
        if (usage < 0) usage = 0
        if (usage > 100) usage = 100
        printf "%.1f\n", usage
    }'
    exit 0
fi

# vmstat: the last report's "id" column, found by its header. NetBSD's vmstat(1) takes the
# wait and the count as options (its operands name disks); elsewhere they are operands.
case $(uname -s) in
NetBSD) vmstat -w "$interval" -c 2 ;;
*) vmstat "$interval" 2 ;;
esac | awk '
    { for (i = 1; i <= NF; i++) if ($i == "id") col = i }
    $1 ~ /^[0-9]+$/ && col { idle = $col; have = 1 }
    END {
        if (!have) exit 1
        usage = 100 - idle
        if (usage < 0) usage = 0
        printf "%.1f\n", usage
    }'
