#!/usr/bin/env bash
# ./dev waits while another apt process holds apt's lock, then installs; past its wait it
# stops with a clear message. apt-get is replaced by a stub that reports the lock.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/bin"
cat >"$work/bin/apt-get" <<'STUB'
#!/usr/bin/env bash
count=$(( $(cat "$STUB_COUNT" 2>/dev/null || echo 0) + 1 ))
echo "$count" >"$STUB_COUNT"
if [ "$count" -le "$STUB_LOCKED_CALLS" ]; then
  echo "E: Could not get lock /var/lib/apt/lists/lock. It is held by process 4242 (apt-get)" >&2
  exit 100
fi
echo "apt-get $*" >>"$STUB_LOG"
STUB
chmod +x "$work/bin/apt-get"
export PATH="$work/bin:$PATH" STUB_COUNT="$work/count" STUB_LOG="$work/log"
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# The lock is released after two attempts: the install goes ahead.
export STUB_LOCKED_CALLS=2 QUORVELIN_APT_LOCK_WAIT=30
rm -f "$STUB_COUNT" "$STUB_LOG"
if out=$(bash -c "source '$here/../../dev'; install_debootstrap" 2>&1); then
  grep -q "install -y -qq debootstrap" "$STUB_LOG" || fail "debootstrap was not installed: $(cat "$STUB_LOG")"
else
  fail "install failed while the lock was released: $out"
fi

# The lock is never released: a clear failure once the wait is over.
export STUB_LOCKED_CALLS=1000000 QUORVELIN_APT_LOCK_WAIT=2
rm -f "$STUB_COUNT" "$STUB_LOG"
start=$SECONDS
if out=$(bash -c "source '$here/../../dev'; install_debootstrap" 2>&1); then
  fail "install reported success while apt was locked"
else
  grep -q "another apt process held apt's lock for more than 2 s" <<<"$out" ||
    fail "unclear message: $out"
  [ $((SECONDS - start)) -le 20 ] || fail "waited $((SECONDS - start)) s for a 2 s limit"
fi

# Any other apt failure is reported at once with apt's own output.
cat >"$work/bin/apt-get" <<'STUB'
#!/usr/bin/env bash
echo "E: Unable to locate package debootstrap" >&2
exit 100
STUB
if out=$(bash -c "source '$here/../../dev'; install_debootstrap" 2>&1); then
  fail "install reported success after an apt error"
else
  grep -q "Unable to locate package debootstrap" <<<"$out" || fail "apt's error not shown: $out"
  grep -q "could not install debootstrap" <<<"$out" || fail "no failure message: $out"
fi

[ "$failures" -eq 0 ] && echo "apt lock handling: all cases passed"
exit "$failures"
