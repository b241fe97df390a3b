#!/usr/bin/env bash
# Runs the examples against a server: by default the loopback test server (QUIC and TLS over
# TCP, certificates made for the run), started here and stopped at the end.
#
#   demo.sh --build DIR [--server HOST:PORT --ca FILE]
#
# Exit status 0 only when every example succeeded.
set -euo pipefail

build="" server="" ca=""
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build=$2; shift 2 ;;
    --server) server=$2; shift 2 ;;
    --ca) ca=$2; shift 2 ;;
    *) echo "usage: demo.sh --build DIR [--server HOST:PORT --ca FILE]" >&2; exit 2 ;;
  esac
done
[ -n "$build" ] || { echo "demo.sh: --build DIR is required" >&2; exit 2; }
if [ -n "$server" ] && [ -z "$ca" ]; then
  echo "demo.sh: --server needs --ca FILE (the server's certificate authority)" >&2
  exit 2
fi
examples=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
say() { printf '[demo] %s\n' "$*"; }

work=$(mktemp -d)
server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

if [ -z "$server" ]; then
  say "starting the loopback test server, with a certificate authority and server certificate made for this run"
  mkfifo "$work/ready"
  "$build/testserver/quorvelin-testserver" --tcp-port 0 --quic-port 0 --cert-dir "$work" \
    >"$work/ready" &
  server_pid=$!
  # The server prints "tcp_port=N quic_port=N ca=PATH" once it listens.
  read -r line <"$work/ready" || { echo "demo.sh: the test server did not start" >&2; exit 1; }
  for field in $line; do
    case "$field" in
      quic_port=*) server="127.0.0.1:${field#quic_port=}" ;;
      tcp_port=*) tcp_port=${field#tcp_port=} ;;
      ca=*) ca=${field#ca=} ;;
    esac
  done
  say "test server on 127.0.0.1: QUIC port ${server##*:}, TLS-over-TCP port $tcp_port"
fi

status=0
step() {
  local name=$1; shift
  say "$name"
  if "$@"; then say "$name: passed"; else say "$name: FAILED"; status=1; fi
}
# The Python example imports the package from the checkout, with the library of this build.
step "quickstart.py — the quorvelin package" \
  env PYTHONPATH="$examples/../python" QUORVELIN_LIBRARY="$build/libquorvelin_client.so" \
  ${QUORVELIN_PYTHON_PRELOAD:+LD_PRELOAD="$QUORVELIN_PYTHON_PRELOAD"} \
  python3 "$examples/quickstart.py" "$server" "$ca"
step "quickstart.c — QUIC with a custom CA" "$build/examples/quickstart" "$server" "$ca"
step "protected.c — keyring, Robust and Compact" "$build/examples/protected" "$server" "$ca"
step "event_loop.c — one thread, epoll, 1,000 requests in flight" \
  "$build/examples/event_loop" "$server" "$ca"
if [ "$status" = 0 ]; then say "every example passed"; else say "some examples failed"; fi
exit "$status"
