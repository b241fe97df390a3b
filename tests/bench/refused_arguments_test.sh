#!/usr/bin/env bash
# refused_arguments_test.sh BENCH_DIR
# A benchmark that reads its command line refuses what it does not take: it prints its usage
# and exits with status 2 before it measures anything. A benchmark left out of the build (its
# reference library missing) is skipped.
set -uo pipefail
dir=$1
failures=0
checked=0
while read -r program args; do
  [ -x "$dir/$program" ] || continue
  checked=$((checked + 1))
  # shellcheck disable=SC2086
  output=$(timeout 60 "$dir/$program" $args 2>&1 >/dev/null)
  status=$?
  if [ "$status" != 2 ] || ! grep -q "^usage: .*$program" <<<"$output"; then
    echo "FAIL: $program $args: status $status, stderr: $output"
    failures=$((failures + 1))
  fi
done <<'CASES'
hiredis_async_loop localhost 6379 ca.pem 100
hiredis_async_loop localhost 6379 ca.pem 0 64
native_async_bench --comapre
native_async_bench 0
native_async_bench 20k
native_async_bench 100 200
native_async_bench 100 --compare extra
native_async_bench --compare --syscall-event
native_event_loop_bench --rounds
native_event_loop_bench --rounds five
native_event_loop_bench 100 200
native_cost_bench --idle-seconds
native_cost_bench --idle-seconds 1s
native_cost_bench --only
native_cost_bench PING
request_path_bench --rounds -3
request_path_bench --requests 2147483648
request_path_bench --quick extra
quic_stacks_bench --rounds 0
quic_stacks_bench --only
quic_stacks_bench PING
codec_reference_bench 5 rows more
beside_hiredis_bench --row
beside_hiredis_bench --row get-tls --port 0 --ca ca.pem
beside_hiredis_bench --row get-all --port 1 --ca ca.pem
beside_hiredis_bench --row idle-hiredis --port 1 --ca ca.pem --clients 1
codec_reference_bench --quick
bounded_json_bench --quick=yes
native_execute_bench -q
value_protection_bench quick
blake3_bench --quick
c_async_loop 127.0.0.1:1 ca.pem 0 100 64
c_async_loop 127.0.0.1:1 ca.pem 0 100 64 poll
c_async_loop 127.0.0.1:1 ca.pem 0 0 64 epoll
idle_clients_memory_bench 100
idle_clients_memory_bench --clients 0
idle_clients_memory_bench --only udp
CASES
[ "$checked" -gt 0 ] || { echo "FAIL: no benchmark found in $dir"; exit 1; }
[ "$failures" = 0 ] || exit 1
echo "refused_arguments: $checked cases passed"
