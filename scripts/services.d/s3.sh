#!/usr/bin/env bash
# moto's S3 server on 127.0.0.1 for the object-store tests, with one bucket.
#   s3.sh start <dir>   prints export lines;   s3.sh stop <dir>
set -euo pipefail
cmd=${1:-}
dir=${2:?usage: s3.sh start|stop <dir>}
bucket=vantrel-test

case "$cmd" in
  start)
    mkdir -p "$dir"
    if [ -f "$dir/pid" ] && kill -0 "$(cat "$dir/pid")" 2>/dev/null; then
      port=$(cat "$dir/port")
    else
      command -v moto_server >/dev/null || { echo "s3.sh: moto_server not installed" >&2; exit 1; }
      port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
      setsid moto_server -H 127.0.0.1 -p "$port" >"$dir/log" 2>&1 </dev/null &
      echo $! >"$dir/pid"
      echo "$port" >"$dir/port"
      for _ in $(seq 1 100); do
        curl -fs -o /dev/null "http://127.0.0.1:$port/" && break
        sleep 0.1
      done
      curl -fs -o /dev/null "http://127.0.0.1:$port/" || { echo "s3.sh: moto did not start" >&2; exit 1; }
      # moto accepts any signature; the bucket is created with a plain request.
      curl -fs -o /dev/null -X PUT "http://127.0.0.1:$port/$bucket"
    fi
    echo "export VANTREL_TEST_S3_ENDPOINT=http://127.0.0.1:$port"
    echo "export VANTREL_TEST_S3_BUCKET=$bucket"
    echo "export VANTREL_TEST_S3_REGION=us-east-1"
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
  *) echo "usage: s3.sh start|stop <dir>" >&2; exit 2 ;;
esac
