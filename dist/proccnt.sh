#!/bin/sh
# zib helper: prints how many running processes have the command name given as the only
# argument, as one decimal integer. The name is compared whole and literally; this script's
# own processes do not count. The process table comes from proclist.sh beside this script.
if [ $# -ne 1 ] || [ -z "$1" ]; then
    echo "usage: proccnt.sh NAME" >&2
    exit 2
fi
here=$(dirname -- "$0")
export ZIB_NAME="$1"
ZIB_SKIP=$$ sh "$here/proclist.sh" | awk '
    BEGIN { want = ENVIRON["ZIB_NAME"]; count = 0 }
    $0 == want { count++ }
    END { print count }'
