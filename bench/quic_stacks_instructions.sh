#!/usr/bin/env bash
# Instructions per request of the client thread and of the server thread for one cell of
# quic_stacks_bench, counted by callgrind. The cell runs twice, with one round of N1 and
# of N2 requests (each after a warm-up of a tenth), and each thread's count is the
# difference over the difference in requests: connection setup and handshakes cancel out.
#
#     bench/quic_stacks_instructions.sh "PING QUIC, ngtcp2" [N1 N2] [BENCH_BINARY]
#
# The text selects cells as --only does; give one that matches a single cell. Needs
# valgrind in the build environment (see the header of instructions_per_call.sh).
set -euo pipefail

CELL=${1:?usage: bench/quic_stacks_instructions.sh CELL [N1 N2] [BENCH_BINARY]}
N1=${2:-200}
N2=${3:-1200}
BENCH=${4:-build/release/bench/quic_stacks_bench}
CHECKOUT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$CHECKOUT"
[ -x "$BENCH" ] || { echo "no $BENCH: build the release config first" >&2; exit 1; }
./dev run -- sh -c 'command -v valgrind >/dev/null' ||
  { echo "valgrind is missing in the build environment" >&2; exit 1; }

OUT=build/callgrind/stacks_$(echo "$CELL" | tr ' ,' '__').$$
for n in "$N1" "$N2"; do
  mkdir -p "$OUT/$n"
  ./dev run -- sh -c "cd '$OUT/$n' && valgrind --tool=callgrind --fair-sched=yes \
    --separate-threads=yes '$CHECKOUT/$BENCH' --rounds 1 --requests $n --only '$CELL' \
    >bench.txt 2>valgrind.txt"
done
# Requests a run makes: the round and its warm-up (a tenth plus one); 1 MiB cells make a
# hundredth of them.
made() {
  case "$CELL" in
  *MiB*) local r=$(($1 / 100)); [ "$r" -ge 1 ] || r=1; echo $((r + r / 10 + 1)) ;;
  *) echo $(($1 + $1 / 10 + 1)) ;;
  esac
}
total() { awk '/^summary:/ { print $2; exit }' "$1"; }
# Thread 1 is the client (the main thread); of the others, the server that answered is the
# one whose count grew the most between the runs (the threads start in the same order).
client1=$(total "$(ls "$OUT/$N1"/callgrind.out.*-01)")
client2=$(total "$(ls "$OUT/$N2"/callgrind.out.*-01)")
server1=0 server2=0 file2=none
for f in "$OUT/$N2"/callgrind.out.*-*; do
  thread=${f##*-}
  [ "$thread" != 01 ] || continue
  small=$(total "$(ls "$OUT/$N1"/callgrind.out.*-"$thread")")
  large=$(total "$f")
  if [ $((large - small)) -gt $((server2 - server1)) ]; then
    server1=$small server2=$large file2=$f
  fi
done
requests=$(($(made "$N2") - $(made "$N1")))
printf '%-40s client %8d  server %8d instructions per request\n' "$CELL" \
  $(((client2 - client1) / requests)) $(((server2 - server1) / requests))
echo "profiles: $OUT/$N2 (client: *-01, server: ${file2##*/}); inclusive per function:"
echo "  ./dev run -- callgrind_annotate --inclusive=yes FILE"
