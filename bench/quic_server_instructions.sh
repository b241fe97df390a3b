#!/usr/bin/env bash
# Instructions per request of the test server's QUIC thread in one quic_transport_bench row,
# counted by callgrind: the row runs with N1 and with N2 iterations, and the count is the
# difference over the difference in requests, so setup and handshakes cancel out.
#
#     bench/quic_server_instructions.sh 'BM_Ping<QuicReadiness>' [N1 N2] [ENGINE [CLIENT]]
#
# ENGINE (openssl or ngtcp2, default ngtcp2) picks the listener, CLIENT the client's engine
# (default openssl: the client bench/README.md's counts were taken with). Needs valgrind in
# the build environment (see the header of instructions_per_call.sh).
set -euo pipefail

ROW=${1:?usage: bench/quic_server_instructions.sh ROW [N1 N2] [ENGINE [CLIENT]]}
N1=${2:-200}
N2=${3:-1200}
ENGINE=${4:-ngtcp2}
CLIENT=${5:-openssl}
BENCH=build/release/bench/quic_transport_bench
CHECKOUT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$CHECKOUT"
[ -x "$BENCH" ] || { echo "no $BENCH: build the release config first" >&2; exit 1; }

OUT=build/callgrind/server_$(echo "$ROW" | tr -c 'A-Za-z0-9\n' '_')_$ENGINE.$$
for n in "$N1" "$N2"; do
  mkdir -p "$OUT/$n"
  ./dev run -- sh -c "cd '$OUT/$n' && env QUORVELIN_TESTSERVER_QUIC_ENGINE=$ENGINE QUORVELIN_QUIC_ENGINE=$CLIENT \
    valgrind --tool=callgrind --fair-sched=yes --separate-threads=yes \
    '$CHECKOUT/$BENCH' --benchmark_filter='^$ROW/' --benchmark_min_time=${n}x \
    >bench.txt 2>valgrind.txt"
done
total() { awk '/^summary:/ { print $2; exit }' "$1"; }
# The listener is the thread whose count grew the most besides the client's; threads start
# in the same order in both runs, and the client's is named by the bench's own frames.
best=0 file2=none
for f in "$OUT/$N2"/callgrind.out.*-*; do
  thread=${f##*-}
  grep -q 'Listener::run' "$f" || continue
  small=$(total "$(ls "$OUT/$N1"/callgrind.out.*-"$thread")")
  large=$(total "$f")
  if [ $((large - small)) -gt "$best" ]; then
    best=$((large - small)) file2=$f
  fi
done
printf '%-28s %-8s server %8d instructions per request\n' "$ROW" "$ENGINE" $((best / (N2 - N1)))
echo "profile: $file2; inclusive per function:"
echo "  ./dev run -- callgrind_annotate --inclusive=yes $file2"
