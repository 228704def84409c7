#!/usr/bin/env bash
# Runs file server stubs against a reference server of their own:
#   tests/install/run_stub.sh SERVER_BINARY STUB_BINARY...
# The server starts on a free loopback port in a new temporary directory and writes the host
# configuration there; each stub gets that file as its argument. A stub's output, the library's log
# and the server's log are shown when it fails. Exits with the first failing stub's status.
set -euo pipefail
server=$1
shift
work=$(mktemp -d "${TMPDIR:-/tmp}/iiface-stub.XXXXXX")
server_pid=
stop_server() {
  if [ -n "$server_pid" ] && kill -0 "$server_pid" 2>/dev/null; then
    kill -TERM "$server_pid"
    wait "$server_pid" || true
  fi
  server_pid=
}
finish() {
  stop_server
  rm -rf "$work"
}
trap finish EXIT

"$server" --data "$work/server" --port 0 --write-host-config "$work/host.ini" >"$work/server.out" 2>&1 </dev/null &
server_pid=$!
# It prints port=N once it listens, after writing the host configuration.
until grep -q '^port=' "$work/server.out"; do
  if ! kill -0 "$server_pid" 2>/dev/null; then
    echo "run_stub.sh: $server did not start:" >&2
    cat "$work/server.out" >&2
    exit 1
  fi
  sleep 0.05
done

for stub in "$@"; do
  name=$(basename "$stub")
  status=0
  "$stub" "$work/host.ini" "$work/index-$name" </dev/null >"$work/$name.out" 2>&1 || status=$?
  echo "run_stub.sh: $stub against the server $(grep '^listening on' "$work/server.out" | cut -d' ' -f3): $(tail -n 1 "$work/$name.out")"
  if [ "$status" -ne 0 ]; then
    cat "$work/$name.out" >&2
    echo "run_stub.sh: $stub exited with $status; the library's log:" >&2
    tail -n 40 "$work/server/library.log" >&2 || true
    echo "run_stub.sh: the server's log:" >&2
    tail -n 20 "$work/server/server.log" >&2 || true
    exit "$status"
  fi
done
