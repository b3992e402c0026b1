#!/bin/sh
# zib helper: prints the command name of every running process, one per line. This script's
# own processes are left out, and so are the process ZIB_SKIP names and its children.
#
# Linux and NetBSD; any system with a POSIX ps.
self=$$
skip=${ZIB_SKIP:-$$}

case $(uname -s) in
NetBSD) ps -ax -o pid= -o ppid= -o comm= ;;
Linux)
    if command -v ps >/dev/null 2>&1; then
        ps -A -o pid= -o ppid= -o comm=
    else
        # No procps: the kernel's own table (pid, parent and name of each process).
        for d in /proc/[0-9]*; do
            [ -r "$d/stat" ] || continue
            IFS= read -r line <"$d/stat" 2>/dev/null || continue
            pid=${line%% *}
            rest=${line##*) }
            ppid=${rest#* }
            ppid=${ppid%% *}
            name=${line#*(}
            name=${name%)*}
            printf '%s %s %s\n' "$pid" "$ppid" "$name"
        done
    fi
    ;;
*) ps -A -o pid= -o ppid= -o comm= ;;
esac | awk -v self="$self" -v skip="$skip" '
    $1 == self || $2 == self || $1 == skip || $2 == skip { next }
    {
        name = $0
        sub(/^[ \t]*[0-9]+[ \t]+[0-9]+[ \t]/, "", name)
        sub(/^[ \t]+/, "", name)
        sub(/[ \t]+$/, "", name)
        if (name != "") print name
    }'
