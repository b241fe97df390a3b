#!/usr/bin/env bash
# `./dev demo` says what it does before each long step (the build first, with its log) and
# ends with the total time, also when a step fails; `./dev test` names each build and its
# number of tests. The build, ctest and the examples are replaced by stubs.
set -uo pipefail
dev=$(cd "$(dirname "$0")/../.." && pwd)/dev
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/examples"
printf '#!/usr/bin/env bash\necho "[demo] examples ran"\n' >"$work/examples/demo.sh"
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# Runs the demo as ./dev does, in place (no build root), with the build stubbed by $1.
demo_output() {
  (cd "$work" && bash -c "
    source '$dev'
    in_env() { shift; main \"\$@\"; }
    configure_and_build() { $1; }
    demo" 2>&1)
}
# The lines of $2 that match each pattern of $3..., in that order.
in_order() {
  local out=$1 what=$2 at=0 line; shift 2
  for pattern in "$@"; do
    line=$(grep -n -m1 -- "$pattern" <<<"$out" | cut -d: -f1)
    if [ -z "$line" ] || [ "$line" -le "$at" ]; then
      fail "$what: '$pattern' missing or out of order in:"$'\n'"$out"
      return
    fi
    at=$line
  done
}

out=$(demo_output 'echo "compiling $2"')
in_order "$out" "demo" "^\[dev\] demo: builds" \
  "^\[dev\] building the release configuration (the first run takes a few minutes; log: build/demo-build.log)" \
  "^\[dev\] built in [0-9]* s" "^\[demo\] examples ran" "^\[dev\] demo passed in [0-9]* s"
grep -q "compiling" <<<"$out" && fail "the build's own output reached the terminal: $out"
grep -q "compiling quickstart" "$work/build/demo-build.log" &&
  grep -q "compiling quorvelin-testserver" "$work/build/demo-build.log" ||
  fail "the build log lacks a target's output: $(cat "$work/build/demo-build.log")"

out=$(demo_output 'echo "error: broken"; return 1')
in_order "$out" "failed demo" "^\[dev\] building the release configuration" "error: broken" \
  "the release build failed (full log: build/demo-build.log)" "^\[dev\] demo FAILED in [0-9]* s"

out=$(cd "$work" && bash -c "
  source '$dev'
  configure_and_build() { :; }
  ctest() { case \" \$* \" in *' -N '*) echo 'Total Tests: 3' ;; *) echo 'ran the tests' ;; esac; }
  run_tests asan -L tsan" 2>&1)
in_order "$out" "tests" "^\[dev\] building build/asan" "^\[dev\] running 3 tests of build/asan" \
  "ran the tests"

[ "$failures" = 0 ] && echo "progress: passed"
exit $((failures > 0))
