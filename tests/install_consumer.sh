#!/usr/bin/env bash
# Installs the build into a temporary prefix and then moves the whole tree
# elsewhere, as a package or a relocated install does. Against the moved tree:
# every installed header compiles with only the installed headers on the
# include path, no private header is installed, the CMake package names its
# include folder once, a small host finds the library with find_package and
# with pkg-config (built with pkg-config's flags alone), and the tool runs.
set -euo pipefail
build=$1
src=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "install_consumer: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$tmp/staged" >/dev/null
mv "$tmp/staged" "$tmp/moved"
prefix=$tmp/moved
inc=$prefix/include/dccatalog

# Only public headers, and they are enough on their own.
for private in volumes/volume_internal.h buffer/BufferIo.h dc/db_guard.h dc/jrn_util.h volumes/sql_text.h; do
    [ ! -e "$inc/$private" ] || fail "private header installed: $private"
done
(cd "$inc" && find . -name '*.h' | sort | sed 's|^\./|#include "|; s|$|"|') > "$tmp/all_headers.cc"
[ -s "$tmp/all_headers.cc" ] || fail "no headers installed"
${CXX:-c++} -std=c++17 -fsyntax-only -I "$inc" "$tmp/all_headers.cc" ||
    fail "the installed headers do not compile on their own"

# The exported target lists its include folder once.
targets=$(find "$prefix" -name 'dccatalogTargets.cmake' | head -n1)
[ -n "$targets" ] || fail "no dccatalogTargets.cmake"
line=$(grep 'INTERFACE_INCLUDE_DIRECTORIES' "$targets")
[ "$(grep -o 'include/dccatalog' <<<"$line" | wc -l)" -eq 1 ] || fail "include folder not listed once: $line"

# CMake package.
cmake -S "$src" -B "$tmp/b" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$tmp/b" >/dev/null
LD_LIBRARY_PATH="$prefix/lib" "$tmp/b/consumer"
"$prefix/bin/dccatalog" --version >/dev/null

# pkg-config: the flags point into the moved tree and build the same host.
export PKG_CONFIG_PATH="$prefix/lib/pkgconfig"
flags=$(pkg-config --cflags --libs dccatalog)
grep -q -- -ldccatalog <<<"$flags" || fail "pkg-config: no -ldccatalog in: $flags"
for f in $(pkg-config --cflags-only-I --libs-only-L dccatalog); do
    d=${f#-?}
    [ -d "$d" ] || fail "pkg-config names a missing folder: $f"
    case $(cd "$d" && pwd -P) in "$(cd "$prefix" && pwd -P)"/*) ;; *) fail "pkg-config points outside the tree: $f" ;; esac
done
# shellcheck disable=SC2086
${CXX:-c++} -std=c++17 "$src/main.cc" -o "$tmp/consumer_pc" $flags
LD_LIBRARY_PATH="$prefix/lib" "$tmp/consumer_pc"
