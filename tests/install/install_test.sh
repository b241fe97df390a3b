#!/usr/bin/env bash
# install_test.sh BUILD_DIR CONSUMER_DIR C_COMPILER C_FLAGS LINK_FLAGS MAKE_PROGRAM QUICKSTART_C
#                 TESTSERVER
# Installs BUILD_DIR into a temporary prefix, checks the installed tree, and builds the
# quickstart example with pkg-config and with find_package, running each against the test
# server.
set -euo pipefail
build=$1 consumer=$2 cc=$3 cflags=$4 ldflags=$5 make_program=$6 quickstart=$7 testserver=$8
work=$(mktemp -d)
server_pid=""
cleanup() {
  [ -z "$server_pid" ] || { kill "$server_pid" 2>/dev/null; wait "$server_pid" 2>/dev/null || true; }
  rm -rf "$work"
}
trap cleanup EXIT
prefix=$work/prefix

mkfifo "$work/ready"
"$testserver" --tcp-port 0 --quic-port 0 --cert-dir "$work" >"$work/ready" &
server_pid=$!
read -r line <"$work/ready"
for field in $line; do
  case "$field" in
    quic_port=*) address="127.0.0.1:${field#quic_port=}" ;;
    ca=*) ca=${field#ca=} ;;
  esac
done

cmake --install "$build" --prefix "$prefix" >"$work/install.log" ||
  { cat "$work/install.log"; echo "FAIL: cmake --install"; exit 1; }

pc=$(find "$prefix" -name quorvelin-client.pc)
[ -n "$pc" ] || { echo "FAIL: no quorvelin-client.pc installed"; exit 1; }
libdir=$(dirname "$(dirname "$pc")")
[ -f "$prefix/include/quorvelin/quorvelin_client.h" ] || { echo "FAIL: header not installed"; exit 1; }
[ -L "$libdir/libquorvelin_client.so" ] || { echo "FAIL: no development link libquorvelin_client.so"; exit 1; }
soname=$(readelf -d "$libdir/libquorvelin_client.so" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[ "$soname" = libquorvelin_client.so.1 ] || { echo "FAIL: SONAME is '$soname'"; exit 1; }
[ -e "$libdir/$soname" ] || { echo "FAIL: $soname not installed"; exit 1; }

# pkg-config, as a Makefile would use it.
export PKG_CONFIG_PATH=$(dirname "$pc")
# shellcheck disable=SC2046,SC2086
"$cc" $cflags "$quickstart" -o "$work/quickstart-pkg-config" \
  $(pkg-config --cflags --libs quorvelin-client) $ldflags -Wl,-rpath,"$libdir"
"$work/quickstart-pkg-config" "$address" "$ca" >"$work/run.log" ||
  { cat "$work/run.log"; echo "FAIL: quickstart built with pkg-config"; exit 1; }

# find_package, as a CMake project would use it.
cmake -S "$consumer" -B "$work/cmake-build" -G Ninja -DCMAKE_MAKE_PROGRAM="$make_program" \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_C_FLAGS="$cflags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags" \
  -DCMAKE_PREFIX_PATH="$prefix" -DQUICKSTART_SOURCE="$quickstart" >"$work/configure.log" ||
  { cat "$work/configure.log"; echo "FAIL: consumer configure with find_package"; exit 1; }
cmake --build "$work/cmake-build" >"$work/build.log" ||
  { cat "$work/build.log"; echo "FAIL: consumer build with find_package"; exit 1; }
"$work/cmake-build/quickstart" "$address" "$ca" >"$work/run.log" ||
  { cat "$work/run.log"; echo "FAIL: quickstart built with find_package"; exit 1; }
echo "install: both ways passed"
