#!/usr/bin/env bash
# A Google Cloud Storage emulator (gcp-storage-emulator, in memory) on 127.0.0.1 with one bucket.
# Clients reach it through STORAGE_EMULATOR_HOST (plain HTTP, no auth). Started through
# gcs_emulator.py, which gives it a listen queue deep enough for tests running side by side.
#   gcs.sh start <dir>   prints export lines;   gcs.sh stop <dir>
set -euo pipefail
cmd=${1:-}
dir=${2:?usage: gcs.sh start|stop <dir>}
bucket=vantrel-test
here=$(cd "$(dirname "$0")" && pwd)
python=${PYTHON:-python3}  # the interpreter scripts/bootstrap installs the emulator into

case "$cmd" in
  start)
    mkdir -p "$dir"
    if [ -f "$dir/pid" ] && kill -0 "$(cat "$dir/pid")" 2>/dev/null; then
      port=$(cat "$dir/port")
    else
      "$python" -c 'import gcp_storage_emulator' 2>/dev/null ||
        { echo "gcs.sh: gcp-storage-emulator not installed" >&2; exit 1; }
      port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
      setsid "$python" "$here/gcs_emulator.py" start --host 127.0.0.1 --port "$port" \
        --in-memory --default-bucket "$bucket" >"$dir/log" 2>&1 </dev/null &
      echo $! >"$dir/pid"
      echo "$port" >"$dir/port"
      for _ in $(seq 1 100); do
        curl -fs -o /dev/null "http://127.0.0.1:$port/storage/v1/b/$bucket" && break
        sleep 0.1
      done
      curl -fs -o /dev/null "http://127.0.0.1:$port/storage/v1/b/$bucket" ||
        { echo "gcs.sh: emulator did not start" >&2; exit 1; }
    fi
    echo "export VANTREL_TEST_GCS_EMULATOR=127.0.0.1:$port"
    echo "export VANTREL_TEST_GCS_BUCKET=$bucket"
    ;;
  stop)
    if [ -f "$dir/pid" ]; then
      pid=$(cat "$dir/pid")
      kill "$pid" 2>/dev/null || true
      for _ in $(seq 1 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
      kill -9 "$pid" 2>/dev/null || true
      rm -f "$dir/pid" "$dir/port"
    fi
    ;;
  *) echo "usage: gcs.sh start|stop <dir>" >&2; exit 2 ;;
esac
