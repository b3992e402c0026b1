#!/bin/sh
# Builds the agent and starts it in the foreground on a ready sample configuration:
# run/zib.cfg, made from dist/zib.cfg with this build's agent path and the helper scripts of
# dist/, listening on 127.0.0.1 port ${ZIB_PORT:-10055} with the password
# ${ZIB_PASSWORD:-zib-sample}. Arguments key=value set further settings, e.g.
#   dist/run-sample.sh external=1 syslogaction=1
set -eu
cd "$(dirname "$0")/.."
for kv in "$@"; do
  case $kv in
    [A-Za-z]*=*) ;;
    *) echo "usage: dist/run-sample.sh [key=value ...]" >&2; exit 2 ;;
  esac
done
jobs=$( (nproc || sysctl -n hw.ncpu) 2>/dev/null || echo 2)
cmake -S . -B build >/dev/null
cmake --build build -j"$jobs" --target zib zib-query
mkdir -p run
top=$(pwd)
port=${ZIB_PORT:-10055}
password=${ZIB_PASSWORD:-zib-sample}
# The values of this sample, one key=value a line, then the arguments (later ones win).
{
  printf '%s\n' "zibpath=$top/build/zib" "port=$port" "host=127.0.0.1" "password=$password" \
    "pidfile=$top/run/zib.pid" "tmpdir=$top/run" "manageaddr=127.0.0.1" \
    "cpuusagescript=$top/dist/cpuusage.sh" "proclistscript=$top/dist/proclist.sh" \
    "proccntscript=$top/dist/proccnt.sh"
  for kv in "$@"; do printf '%s\n' "$kv"; done
} > run/sample.values
# Set each key in place when the sample has it, append it otherwise.
awk '
  FNR == NR {
    eq = index($0, "="); key = tolower(substr($0, 1, eq - 1))
    if (!(key in v)) order[++n] = key
    v[key] = substr($0, eq + 1); next
  }
  {
    line=$0; sub(/\r$/, "", line)
    if (line !~ /^[#;]/ && index(line, "=") > 0) {
      key=tolower(substr(line, 1, index(line, "=") - 1)); gsub(/[ \t]/, "", key)
      if (key in v) { if (!(key in done)) print key "=" v[key]; done[key]=1; next }
    }
    print line
  }
  END { for (i = 1; i <= n; i++) { k = order[i]; if (!(k in done)) print k "=" v[k] } }
' run/sample.values dist/zib.cfg > run/zib.cfg
rm -f run/sample.values
chmod 600 run/zib.cfg
echo "Sample configuration: run/zib.cfg (port $port, password '$password')"
if [ $# -gt 0 ]; then echo "Also set: $*"; fi
exec build/zib -i run/zib.cfg
