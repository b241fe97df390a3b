#!/usr/bin/env bash
# A plain CMake build, as a user or packager runs it, must not stop on a compiler warning
# (their compiler may warn where ours does not), and an unset build type is an optimised one.
# The whole plain build is `./dev build --config plain`; here the configuration and a
# representative part of the build are checked.
set -uo pipefail
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
# The one setting a build cannot do without; a deployment chooses its own.
root_key=-DSCRIPTING_HOST_ROOT_KEY=$(printf 'ab%.0s' {1..32})

if ! cmake -S "$source_dir" -B "$work/rel" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$root_key" >"$work/rel.log" 2>&1; then
  cat "$work/rel.log"
  fail "configure in RelWithDebInfo failed"
else
  grep -q -- "-Werror" "$work/rel/build.ninja" && fail "a plain build treats warnings as errors"
  grep -q -- "-Wall" "$work/rel/build.ninja" || fail "a plain build lost the project's warnings"
  cmake --build "$work/rel" --target quorvelin_protocol quorvelin_value >"$work/build.log" 2>&1 ||
    { cat "$work/build.log"; fail "plain build of the inner libraries failed"; }
fi

if cmake -S "$source_dir" -B "$work/default" -G Ninja "$root_key" >"$work/default.log" 2>&1; then
  grep -q '^CMAKE_BUILD_TYPE:STRING=Release$' "$work/default/CMakeCache.txt" ||
    fail "the default build type is not Release: $(grep '^CMAKE_BUILD_TYPE' "$work/default/CMakeCache.txt")"
else
  cat "$work/default.log"
  fail "configure without a build type failed"
fi

if cmake -S "$source_dir" -B "$work/keyless" -G Ninja >"$work/keyless.log" 2>&1; then
  fail "configure without SCRIPTING_HOST_ROOT_KEY succeeded"
else
  grep -q -- "-DSCRIPTING_HOST_ROOT_KEY=" "$work/keyless.log" ||
    { cat "$work/keyless.log"; fail "configure without the root key does not say how to set it"; }
fi

[ "$failures" -eq 0 ] && echo "plain build: all checks passed"
exit "$failures"
