#!/usr/bin/env bash
# PostgreSQL 15 for the tests: a throwaway cluster in <dir>/data on 127.0.0.1 and a free port.
#   postgres.sh start <dir>   prints export lines (VANTREL_TEST_PG_URL, the TLS URL and its CA file)
#   postgres.sh stop <dir>
# Trust authentication and a throwaway CA: for local test use only, never for a real deployment.
# The server also speaks TLS with a certificate for localhost and 127.0.0.1 issued by that CA.
set -euo pipefail
cmd=${1:-}
dir=${2:-}
[ -n "$cmd" ] && [ -n "$dir" ] || { echo "usage: postgres.sh start|stop <dir>" >&2; exit 2; }

bin=${VANTREL_PG_BIN:-/usr/lib/postgresql/15/bin}
data="$dir/data"
tls="$dir/tls"

as_pg() {
  if [ "$(id -u)" -eq 0 ]; then
    runuser -u postgres -- "$@"
  else
    "$@"
  fi
}

running() {
  [ -f "$data/postmaster.pid" ] && as_pg "$bin/pg_ctl" -D "$data" status >/dev/null 2>&1
}

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

make_tls() {
  mkdir -p "$tls"
  (
    cd "$tls"
    openssl req -x509 -newkey rsa:2048 -nodes -days 3650 -subj "/CN=vantrel test CA" \
      -keyout ca.key -out ca.crt -addext "basicConstraints=critical,CA:TRUE" \
      -addext "keyUsage=critical,keyCertSign,cRLSign" >/dev/null 2>&1
    openssl req -newkey rsa:2048 -nodes -subj "/CN=localhost" \
      -keyout server.key -out server.csr >/dev/null 2>&1
    printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' >server.ext
    openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 3650 \
      -extfile server.ext -out server.crt >/dev/null 2>&1
    rm -f server.csr server.ext ca.srl
  )
  chmod 644 "$tls/ca.crt" "$tls/server.crt"
  chmod 600 "$tls/server.key" "$tls/ca.key"
  [ "$(id -u)" -eq 0 ] && chown postgres "$tls/server.key" "$tls/server.crt"
  return 0
}

start() {
  mkdir -p "$dir"
  [ "$(id -u)" -eq 0 ] && chown postgres "$dir"
  chmod 755 "$dir"
  as_pg test -w "$dir" || { echo "postgres.sh: $dir is not writable by the postgres user" >&2; exit 1; }
  if ! running; then
    rm -rf "$data" "$tls"
    make_tls
    as_pg "$bin/initdb" -D "$data" --auth=trust --username=postgres --locale=C --encoding=UTF8 \
      >"$dir/initdb.log" 2>&1 || { cat "$dir/initdb.log" >&2; exit 1; }
    port=$(free_port)
    cat >>"$data/postgresql.conf" <<EOF
listen_addresses = '127.0.0.1'
port = $port
unix_socket_directories = ''
max_connections = 200
fsync = off
synchronous_commit = off
full_page_writes = off
ssl = on
ssl_cert_file = '$tls/server.crt'
ssl_key_file = '$tls/server.key'
EOF
    echo "$port" >"$dir/port"
    as_pg "$bin/pg_ctl" -D "$data" -l "$dir/server.log" -w -t 60 start >/dev/null \
      || { cat "$dir/server.log" >&2; exit 1; }
  fi
  port=$(cat "$dir/port")
  for _ in $(seq 1 100); do
    "$bin/pg_isready" -q -h 127.0.0.1 -p "$port" && break
    sleep 0.1
  done
  "$bin/pg_isready" -q -h 127.0.0.1 -p "$port" || { echo "postgres did not become ready" >&2; exit 1; }
  echo "export VANTREL_TEST_PG_URL='postgresql://postgres@127.0.0.1:$port/postgres?sslmode=disable'"
  echo "export VANTREL_TEST_PG_TLS_URL='postgresql://postgres@localhost:$port/postgres?sslmode=verify-full'"
  echo "export VANTREL_TEST_PG_CA_FILE='$tls/ca.crt'"
}

stop() {
  if [ -f "$data/postmaster.pid" ]; then
    as_pg "$bin/pg_ctl" -D "$data" -m immediate -w stop >/dev/null 2>&1 || true
  fi
}

case "$cmd" in
  start) start ;;
  stop) stop ;;
  *) echo "usage: postgres.sh start|stop <dir>" >&2; exit 2 ;;
esac
