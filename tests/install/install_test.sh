#!/usr/bin/env bash
# install_test.sh BUILD_DIR CONSUMER_DIR C_COMPILER C_FLAGS LINK_FLAGS MAKE_PROGRAM
# Installs BUILD_DIR into a temporary prefix, checks the installed tree, and builds and
# runs the consumer program with pkg-config and with find_package.
set -euo pipefail
build=$1 consumer=$2 cc=$3 cflags=$4 ldflags=$5 make_program=$6
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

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
"$cc" $cflags "$consumer/consumer.c" -o "$work/consumer-pkg-config" \
  $(pkg-config --cflags --libs quorvelin-client) $ldflags -Wl,-rpath,"$libdir"
"$work/consumer-pkg-config"

# find_package, as a CMake project would use it.
cmake -S "$consumer" -B "$work/cmake-build" -G Ninja -DCMAKE_MAKE_PROGRAM="$make_program" \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_C_FLAGS="$cflags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags" \
  -DCMAKE_PREFIX_PATH="$prefix" >"$work/configure.log" ||
  { cat "$work/configure.log"; echo "FAIL: consumer configure with find_package"; exit 1; }
cmake --build "$work/cmake-build" >"$work/build.log" ||
  { cat "$work/build.log"; echo "FAIL: consumer build with find_package"; exit 1; }
"$work/cmake-build/consumer"
echo "install: both ways passed"
