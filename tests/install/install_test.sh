#!/usr/bin/env bash
# Installs the built library into a temporary prefix, then builds and runs
# a C program against it using only pkg-config.
set -euo pipefail
build=$1 source=$2 cc=${3:-cc} cflags=${4:-}
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT

cmake --install "$build" --prefix "$prefix" >/dev/null
pcdir=$(dirname "$(find "$prefix" -name larkspin.pc)")
libdir=$(dirname "$pcdir")
for f in "$libdir/liblarkspin.so" "$libdir/liblarkspin.so.0"; do
  [ -L "$f" ] || { echo "missing symlink $f"; exit 1; }
done
for h in "$source"/*/*.h; do
  case "$h" in */common/*|*/tests/*|*/bench/*|*/examples/*) continue ;; esac
  base=$(basename "$h")
  # Only public headers are installed; private ones stay behind.
  grep -q "larkspin_public_header($base)" "$(dirname "$h")/CMakeLists.txt" || continue
  [ -f "$prefix/include/larkspin/$base" ] || { echo "missing header $base"; exit 1; }
done
grep -q '^Requires: glib-2.0' "$pcdir/larkspin.pc"

export PKG_CONFIG_PATH=$pcdir
# shellcheck disable=SC2046,SC2086
"$cc" $cflags -std=c11 -Wall -Wextra -Werror -o "$prefix/consumer" "$source/tests/install/consumer.c" \
  $(pkg-config --cflags --libs larkspin)
LD_LIBRARY_PATH=$libdir "$prefix/consumer"
echo "installed library works"
