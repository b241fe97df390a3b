#!/usr/bin/env bash
# The README's Python install command, as a user runs it: from a copy of the checkout (no
# build directory), into a fresh virtual environment. Then a five-line program imports the
# package, with no environment variable, and talks to the test server.
#
# usage: python_install_test.sh SOURCE_DIR TESTSERVER README ROOT_KEY TREE_DIR
# TREE_DIR receives the copy; at the same path each run, the compiler cache finds the
# library's objects of the run before.
set -euo pipefail
source_dir=$1 testserver=$2 readme=$3 root_key=$4 tree=$5

work=$(mktemp -d)
server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work" "$tree"
}
trap cleanup EXIT

# The commands of the README's first sh block in "Using it from Python", with the venv and
# the key a user chooses filled in.
awk '/^## Using it from Python/ { section = 1 } section && /^```sh$/ { inside = 1; next }
     inside && /^```$/ { exit } inside' "$readme" >"$work/install.sh"
[ -s "$work/install.sh" ] || { echo "FAIL: no install command in $readme"; exit 1; }
sed -i -e "s|~/venvs/quorvelin|$work/venv|g" -e "s|<64 hex digits>|$root_key|g" "$work/install.sh"
echo "install command:"; cat "$work/install.sh"

rm -rf "$tree"
mkdir -p "$tree"
tar -C "$source_dir" --exclude=./build --exclude='./build-*' --exclude=./.git \
  --exclude=./python/build --exclude=__pycache__ -cf - . | tar -C "$tree" -xf -
started=$SECONDS
(cd "$tree" && env -u QUORVELIN_LIBRARY -u PYTHONPATH bash -e "$work/install.sh") \
  >"$work/install.log" 2>&1 || { tail -n 40 "$work/install.log"; echo "FAIL: the install command failed"; exit 1; }
echo "installed in $((SECONDS - started)) s"

mkfifo "$work/ready"
"$testserver" --tcp-port 0 --quic-port 0 --cert-dir "$work" >"$work/ready" &
server_pid=$!
read -r line <"$work/ready"
port="" ca=""
for field in $line; do
  case "$field" in quic_port=*) port=${field#quic_port=} ;; ca=*) ca=${field#ca=} ;; esac
done

cat >"$work/five_lines.py" <<PROGRAM
import quorvelin
with quorvelin.connect("localhost:$port", ca="$ca") as cache:
    cache.set("greeting", {"hello": "world"}, serializer="json")
    print(cache.get("greeting", serializer="json"))
print(quorvelin.__file__)
PROGRAM
# Away from the tree, with no variable that points at a library or a module.
output=$(cd "$work" && env -u QUORVELIN_LIBRARY -u PYTHONPATH -u LD_PRELOAD \
  "$work/venv/bin/python" five_lines.py)
echo "$output"
[ "$(sed -n 1p <<<"$output")" = "{'hello': 'world'}" ] || { echo "FAIL: unexpected output"; exit 1; }
case "$(sed -n 2p <<<"$output")" in
  "$work/venv/"*) ;;
  *) echo "FAIL: the package was not imported from the venv"; exit 1 ;;
esac
[ -f "$work/venv/lib/python3"*/site-packages/quorvelin/libquorvelin_client.so ] ||
  { echo "FAIL: the library is not inside the installed package"; exit 1; }
echo "PASS"
