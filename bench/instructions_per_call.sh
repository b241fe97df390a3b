#!/usr/bin/env bash
# Instructions per call of each client thread for one floor row of native_cost_bench,
# counted by callgrind: repeatable to the instruction whatever else the machine does, so
# a cut of a few hundred instructions per call shows where timings drown it in noise.
# The row runs twice, --quick (3 rounds of 50 calls a side) and full (9 of 300), and each
# thread's count is (full - quick) / 2550: connection setup and handshakes cancel out.
#
#     bench/instructions_per_call.sh "TLS GET 10 floor" [BENCH_BINARY]
#
# CACHE_SIM=1 also simulates the caches and prints each thread's L1 instruction and data
# misses per call: the size of the code a call walks shows there, not in its instructions.
#
# Needs valgrind in the build environment (not part of the build):
#     ./dev run -- apt-get install -y --no-install-recommends valgrind
set -euo pipefail

ROW=${1:?usage: bench/instructions_per_call.sh ROW [BENCH_BINARY]}
BENCH=${2:-build/release/bench/native_cost_bench}
CHECKOUT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$CHECKOUT"
[ -x "$BENCH" ] || { echo "no $BENCH: build the release config first" >&2; exit 1; }
./dev run -- sh -c 'command -v valgrind >/dev/null' ||
  { echo "valgrind is missing in the build environment (see the header of $0)" >&2; exit 1; }

CACHE_SIM=${CACHE_SIM:-0}
SIM_FLAG=$([ "$CACHE_SIM" = 1 ] && echo --cache-sim=yes || true)
OUT=build/callgrind/$(echo "$ROW" | tr ' ' '_').$$
mkdir -p "$OUT/quick" "$OUT/full"
for mode in quick full; do
  flag=$([ $mode = quick ] && echo --quick || true)
  ./dev run -- sh -c "cd '$OUT/$mode' && valgrind --tool=callgrind --fair-sched=yes $SIM_FLAG \
    --separate-threads=yes '$CHECKOUT/$BENCH' $flag --only '$ROW' >bench.txt 2>valgrind.txt"
done

# Inclusive counts per function, kept beside the profile.
annotate() {
  [ -f "$1.txt" ] || ./dev run -- callgrind_annotate --threshold=100 --inclusive=yes "$1" >"$1.txt" 2>/dev/null
  cat "$1.txt"
}
# The inclusive count of the first function whose line holds the text $2.
inclusive() { annotate "$1" | awk -v fn="$2" 'index($0, fn) && !seen++ { gsub(/,/, "", $1); print $1 }'; }
total() { event "$1" Ir; }
# One event's total in a profile: the summary line lists them in the order of the events line.
event() {
  awk -v want="$2" '/^events:/ { for (i = 2; i <= NF; i++) if ($i == want) col = i }
    /^summary:/ { print (col ? $col : 0); exit }' "$1"
}
# A thread's role, from the frames it spends the most in.
role() {
  local top
  top=$(annotate "$1" | sed -n '/file:function/,$p' | sed -n 1,12p)
  case "$top" in
  *"(below main)"*) echo "caller (both sides)" ;;
  *client_worker_main* | *spawn_client_worker*) echo "C worker" ;; # the latter: inlined by LTO
  *raw_client_step* | *":serve.lto_priv"*) echo "floor worker" ;;
  *) echo "" ;;
  esac
}
per_call() { echo "($2 - $1) / 2550" | bc; }

printf '%-26s %12s %12s %10s%s\n' thread quick full per-call \
  "$([ "$CACHE_SIM" = 1 ] && echo '  I1 misses  D1 misses' || true)"
for full in "$OUT"/full/callgrind.out.*-*; do
  thread=${full##*-}
  quick=$(ls "$OUT"/quick/callgrind.out.*-"$thread")
  what=$(role "$full")
  [ -n "$what" ] || continue # the test server's threads
  misses=""
  if [ "$CACHE_SIM" = 1 ]; then
    i1=$(per_call "$(event "$quick" I1mr)" "$(event "$full" I1mr)")
    d1=$(per_call "$(($(event "$quick" D1mr) + $(event "$quick" D1mw)))" \
      "$(($(event "$full" D1mr) + $(event "$full" D1mw)))")
    misses=$(printf '  %9s  %9s' "$i1" "$d1")
  fi
  printf '%-26s %12s %12s %10s%s\n' "$thread $what" "$(total "$quick")" "$(total "$full")" \
    "$(per_call "$(total "$quick")" "$(total "$full")")" "$misses"
  if [ "$what" = "caller (both sides)" ]; then
    # A link-time optimised build inlines the export into its guard.
    call=":quorvelin_client_execute_raw "
    [ -n "$(inclusive "$full" "$call")" ] || call="guarded_export<quorvelin_client_execute_raw::"
    q=$(inclusive "$quick" "$call")
    f=$(inclusive "$full" "$call")
    printf '%-26s %12s %12s %10s\n' "   in the C call" "$q" "$f" "$(per_call "$q" "$f")"
  fi
done
echo "profiles: $OUT/{quick,full}; ./dev run -- callgrind_annotate [--inclusive=yes] [--tree=caller] FILE"
