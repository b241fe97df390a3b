#!/usr/bin/env bash
# install_test.sh BUILD_DIR CONSUMER_DIR C_COMPILER C_FLAGS LINK_FLAGS MAKE_PROGRAM QUICKSTART_C
#                 TESTSERVER README
# Installs BUILD_DIR into a temporary prefix, checks the installed tree (file names, SONAME and
# the version pkg-config and the CMake package give), and builds the quickstart example with
# pkg-config and with find_package, and the README's first C program with pkg-config, running
# each against the test server.
set -euo pipefail
build=$1 consumer=$2 cc=$3 cflags=$4 ldflags=$5 make_program=$6 quickstart=$7 testserver=$8
readme=$9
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

# The file's version starts with its SONAME's number, and pkg-config and the CMake package
# give the same version: libquorvelin_client.so -> .so.1 -> .so.1.MINOR.PATCH.
soname=$(readelf -d "$libdir/libquorvelin_client.so" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[ "$soname" = libquorvelin_client.so.1 ] || { echo "FAIL: SONAME is '$soname'"; exit 1; }
file=$(basename "$(readlink -f "$libdir/libquorvelin_client.so")")
version=${file#libquorvelin_client.so.}
[[ "$version" =~ ^1\.[0-9]+\.[0-9]+$ ]] ||
  { echo "FAIL: the library file is '$file', not $soname.MINOR.PATCH"; exit 1; }
installed=$(cd "$libdir" && echo libquorvelin_client.so*)
[ "$installed" = "libquorvelin_client.so $soname $file" ] ||
  { echo "FAIL: installed library files are '$installed'"; exit 1; }
[ "$(readlink "$libdir/$soname")" = "$file" ] || { echo "FAIL: $soname does not name $file"; exit 1; }
export PKG_CONFIG_PATH=$(dirname "$pc")
pc_version=$(pkg-config --modversion quorvelin-client)
[ "$pc_version" = "$version" ] || { echo "FAIL: quorvelin-client.pc has version '$pc_version', the file $version"; exit 1; }
version_file=$libdir/cmake/quorvelin_client/quorvelin_client-config-version.cmake
package_version=$(sed -n 's/^set(PACKAGE_VERSION "\(.*\)")$/\1/p' "$version_file")
[ "$package_version" = "$version" ] ||
  { echo "FAIL: the CMake package has version '$package_version', the file $version"; exit 1; }
# The README's install table gives the same version.
for text in "libquorvelin_client.so.$version\`" "pkg-config, version $version |" \
            "the CMake package, version $version "; do
  grep -qF "$text" "$readme" || { echo "FAIL: the README's install table lacks '$text'"; exit 1; }
done

# pkg-config, as a Makefile would use it.
# shellcheck disable=SC2046,SC2086
"$cc" $cflags "$quickstart" -o "$work/quickstart-pkg-config" \
  $(pkg-config --cflags --libs quorvelin-client) $ldflags -Wl,-rpath,"$libdir"
"$work/quickstart-pkg-config" "$address" "$ca" >"$work/run.log" ||
  { cat "$work/run.log"; echo "FAIL: quickstart built with pkg-config"; exit 1; }

# The README's first C program, as a reader copies it: it compiles without a warning, trusts
# the roots SSL_CERT_FILE names, and prints what the README says it prints.
awk '/^```c$/ { inside = 1; next } inside && /^```$/ { exit } inside' "$readme" >"$work/hello.c"
[ -s "$work/hello.c" ] || { echo "FAIL: no C program in $readme"; exit 1; }
# shellcheck disable=SC2046,SC2086
"$cc" $cflags -Wall -Wextra -Werror "$work/hello.c" -o "$work/hello" \
  $(pkg-config --cflags --libs quorvelin-client) $ldflags -Wl,-rpath,"$libdir" ||
  { echo "FAIL: the README's C program does not compile"; exit 1; }
SSL_CERT_FILE=$ca "$work/hello" "$address" >"$work/hello.log" ||
  { cat "$work/hello.log"; echo "FAIL: the README's C program failed"; exit 1; }
for line in "set: status 2 kind 4 category 0 " "get: status 0 kind 2 category 0 hello"; do
  grep -qxF "$line" "$work/hello.log" ||
    { cat "$work/hello.log"; echo "FAIL: the README's C program did not print '$line'"; exit 1; }
done

# find_package, as a CMake project would use it: major version 1 is found, 2 is not.
configure_consumer() {
  cmake -S "$consumer" -B "$work/cmake-build-$1" -G Ninja -DCMAKE_MAKE_PROGRAM="$make_program" \
    -DCMAKE_C_COMPILER="$cc" -DCMAKE_C_FLAGS="$cflags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags" \
    -DCMAKE_PREFIX_PATH="$prefix" -DQUICKSTART_SOURCE="$quickstart" \
    -DQUORVELIN_VERSION_WANTED="$1" >"$work/configure.log" 2>&1
}
if configure_consumer 2; then echo "FAIL: find_package(quorvelin_client 2) found version $version"; exit 1; fi
grep -q "quorvelin_client-config.cmake, version: $version" "$work/configure.log" ||
  { cat "$work/configure.log"; echo "FAIL: find_package(quorvelin_client 2) failed for another reason"; exit 1; }
configure_consumer 1 ||
  { cat "$work/configure.log"; echo "FAIL: consumer configure with find_package(quorvelin_client 1)"; exit 1; }
cmake --build "$work/cmake-build-1" >"$work/build.log" ||
  { cat "$work/build.log"; echo "FAIL: consumer build with find_package"; exit 1; }
"$work/cmake-build-1/quickstart" "$address" "$ca" >"$work/run.log" ||
  { cat "$work/run.log"; echo "FAIL: quickstart built with find_package"; exit 1; }
echo "install: both ways passed"
