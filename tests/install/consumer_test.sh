#!/usr/bin/env bash
# Builds and runs consumer.c the way a user of the library would:
#   pkg-config   against a temporary install, with `pkg-config --cflags --libs`
#   cmake        against a temporary install, with find_package(larkspin)
#   meson        against a temporary install, with dependency('larkspin')
#   fetchcontent with the source tree built inside a CMake project
# Usage: consumer_test.sh MODE BUILD_DIR SOURCE_DIR CC CXX [FLAGS]
# FLAGS go to the compiler and the linker (the sanitizer builds pass theirs).
set -euo pipefail
mode=$1 build=$2 source=$3 cc=$4 cxx=$5 flags=${6:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix consumer=$source/tests/install

install_copy() {
  cmake --install "$build" --prefix "$prefix" >/dev/null
  pcdir=$(dirname "$(find "$prefix" -name larkspin.pc)")
  libdir=$(dirname "$pcdir")
}

case $mode in
pkg-config)
  install_copy
  for f in "$libdir/liblarkspin.so" "$libdir/liblarkspin.so.0"; do
    [ -L "$f" ] || { echo "missing symlink $f"; exit 1; }
  done
  for h in "$source"/*/*.h; do
    case "$h" in */common/*|*/tests/*|*/bench/*|*/examples/*) continue ;; esac
    base=$(basename "$h")
    # Only public headers are installed; private ones stay behind.
    grep -q "larkspin_public_header($base" "$(dirname "$h")/CMakeLists.txt" || continue
    [ -f "$prefix/include/larkspin/$base" ] || { echo "missing header $base"; exit 1; }
  done
  for h in larkspin.h larkspin-version.h; do
    [ -f "$prefix/include/larkspin/$h" ] || { echo "missing header $h"; exit 1; }
  done
  grep -q '^Requires: glib-2.0' "$pcdir/larkspin.pc"
  # shellcheck disable=SC2046,SC2086
  "$cc" $flags -std=c11 -Wall -Wextra -Werror -o "$work/consumer" \
    "$consumer/consumer.c" "$consumer/bare_names.c" \
    $(PKG_CONFIG_PATH=$pcdir pkg-config --cflags --libs larkspin)
  LD_LIBRARY_PATH=$libdir "$work/consumer"
  ;;
cmake | fetchcontent)
  args=()
  if [ "$mode" = cmake ]; then
    install_copy
    args=(-DCMAKE_PREFIX_PATH="$prefix")
  else
    args=(-DLARKSPIN_SOURCE_DIR="$source")
  fi
  cmake -S "$consumer" -B "$work/build" "${args[@]}" \
    -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
    -DCMAKE_C_FLAGS="$flags -Wall -Wextra -Werror" -DCMAKE_CXX_FLAGS="$flags" \
    -DCMAKE_EXE_LINKER_FLAGS="$flags" -DCMAKE_SHARED_LINKER_FLAGS="$flags" >/dev/null
  cmake --build "$work/build" --parallel 2 >/dev/null
  # No LD_LIBRARY_PATH: CMake's run path must find the library by itself.
  "$work/build/consumer"
  ;;
meson)
  install_copy
  PKG_CONFIG_PATH=$pcdir CC=$cc CFLAGS=$flags LDFLAGS=$flags \
    meson setup "$work/build" "$consumer" >/dev/null
  meson compile -C "$work/build" >/dev/null
  LD_LIBRARY_PATH=$libdir "$work/build/consumer"
  ;;
*)
  echo "unknown mode $mode"
  exit 2
  ;;
esac
echo "$mode consumer works"
