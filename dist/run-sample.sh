#!/bin/sh
# Builds the agent and starts it in the foreground on a ready sample configuration:
# run/zib.cfg, made from dist/zib.cfg with this build's agent path, listening on
# 127.0.0.1 port ${ZIB_PORT:-10055} with the password ${ZIB_PASSWORD:-zib-sample}.
set -eu
cd "$(dirname "$0")/.."
jobs=$( (nproc || sysctl -n hw.ncpu) 2>/dev/null || echo 2)
cmake -S . -B build >/dev/null
cmake --build build -j"$jobs" --target zib zib-query
mkdir -p run
top=$(pwd)
port=${ZIB_PORT:-10055}
password=${ZIB_PASSWORD:-zib-sample}
# Set each key in place when the sample has it, append it otherwise.
awk -v zibpath="$top/build/zib" -v port="$port" -v password="$password" -v dir="$top/run" '
  BEGIN { v["zibpath"]=zibpath; v["port"]=port; v["host"]="127.0.0.1"; v["password"]=password;
          v["pidfile"]=dir "/zib.pid"; v["tmpdir"]=dir; v["manageaddr"]="127.0.0.1" }
  {
    line=$0; sub(/\r$/, "", line)
    if (line !~ /^[#;]/ && index(line, "=") > 0) {
      key=tolower(substr(line, 1, index(line, "=") - 1)); gsub(/[ \t]/, "", key)
      if (key in v) { print key "=" v[key]; done[key]=1; next }
    }
    print line
  }
  END { for (k in v) if (!(k in done)) print k "=" v[k] }
' dist/zib.cfg > run/zib.cfg
chmod 600 run/zib.cfg
echo "Sample configuration: run/zib.cfg (port $port, password '$password')"
exec build/zib -i run/zib.cfg
