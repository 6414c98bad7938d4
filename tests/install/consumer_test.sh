#!/usr/bin/env bash
# Builds and runs consumer.c the way a user of the library would:
#   pkg-config       against a temporary install, with `pkg-config --cflags --libs`
#   cmake            against a temporary install, with find_package(larkspin)
#   meson            against a temporary install, with dependency('larkspin')
#   fetchcontent     with the source tree built inside a CMake project
#   meson-subproject with the source tree built inside a Meson project,
#                    through Meson's CMake module
# Each mode also checks the include path that the consumer was compiled
# with: the public headers are reached only as <larkspin/NAME>.
# Usage: consumer_test.sh MODE BUILD_DIR SOURCE_DIR CC CXX [FLAGS]
# FLAGS go to the compiler and the linker (the sanitizer builds pass theirs).
# Exits with 77 (skipped) in the Meson modes where meson or ninja is missing.
set -euo pipefail
mode=$1 build=$2 source=$3 cc=$4 cxx=$5 flags=${6:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix consumer=$source/tests/install
# Every public header, by name: the build's staged folder holds them all.
headers=$(cd "$build/include/larkspin" && ls -- *.h)

install_copy() {
  cmake --install "$build" --prefix "$prefix" >/dev/null
  pcdir=$(dirname "$(find "$prefix" -name larkspin.pc)")
  libdir=$(dirname "$pcdir")
}

# The include flags (-I, -isystem) among the words of a compile command
# (all arguments but the first), as -I flags with absolute folders; a
# relative folder starts from the first argument.
include_flags() {
  local base=$1 next=false word dir
  shift
  for word in "$@"; do
    if $next; then
      dir=$word next=false
    else
      case $word in
      -I | -isystem) next=true; continue ;;
      -I*) dir=${word#-I} ;;
      -isystem*) dir=${word#-isystem} ;;
      *) continue ;;
      esac
    fi
    case $dir in /*) ;; *) dir=$base/$dir ;; esac
    echo "-I$dir"
  done
}

# consumer.c's include flags in the compile_commands.json of a build folder:
# those of the one "command" line that ends in consumer.c.
consumer_include_flags() {
  local commands=$1/compile_commands.json line
  line=$(grep -E '"command": ".* [^ ]*consumer\.c",?$' "$commands") ||
    { echo "no command compiling consumer.c in $commands"; exit 1; }
  # shellcheck disable=SC2086
  include_flags "$1" $line
}

# With the given -I flags, every public header is found as <larkspin/NAME>
# and none by its bare name: no folder holds one directly, and
# #include <NAME> fails for want of the file.
check_include_path() {
  local flag name output
  [ $# -gt 0 ] || { echo "no include flags"; exit 1; }
  for name in $headers; do
    for flag in "$@"; do
      [ ! -e "${flag#-I}/$name" ] ||
        { echo "${flag#-I}/$name: a bare header name on the include path"; exit 1; }
    done
    printf '#include <larkspin/%s>\n' "$name" |
      LC_ALL=C "$cc" -fsyntax-only -x c - "$@" ||
      { echo "#include <larkspin/$name> does not compile with $*"; exit 1; }
    if output=$(printf '#include <%s>\n' "$name" |
      LC_ALL=C "$cc" -fsyntax-only -x c - "$@" 2>&1); then
      echo "#include <$name> resolves with $*"
      exit 1
    fi
    grep -q "$name: No such file or directory" <<<"$output" ||
      { echo "#include <$name> failed otherwise than for the file: $output"; exit 1; }
  done
}

case $mode in
meson | meson-subproject)
  if ! command -v meson >/dev/null || ! command -v ninja >/dev/null; then
    echo "meson or ninja not found: $mode consumer skipped"
    exit 77
  fi
  ;;
esac

case $mode in
pkg-config)
  install_copy
  for f in "$libdir/liblarkspin.so" "$libdir/liblarkspin.so.0"; do
    [ -L "$f" ] || { echo "missing symlink $f"; exit 1; }
  done
  # The headers lie in include/larkspin-MAJOR/larkspin/, and nothing else
  # of the library's in include/.
  major=$(PKG_CONFIG_PATH=$pcdir pkg-config --modversion larkspin | cut -d. -f1)
  [ "$(ls "$prefix/include")" = "larkspin-$major" ] ||
    { echo "include/ holds $(ls "$prefix/include"), not only larkspin-$major"; exit 1; }
  headerdir=$prefix/include/larkspin-$major/larkspin
  for h in "$source"/*/*.h; do
    case "$h" in */common/*|*/tests/*|*/bench/*|*/examples/*) continue ;; esac
    base=$(basename "$h")
    # Only public headers are installed; private ones stay behind.
    grep -q "larkspin_public_header($base" "$(dirname "$h")/CMakeLists.txt" || continue
    [ -f "$headerdir/$base" ] || { echo "missing header $base"; exit 1; }
  done
  for h in larkspin.h larkspin-version.h; do
    [ -f "$headerdir/$h" ] || { echo "missing header $h"; exit 1; }
  done
  grep -q '^Requires: glib-2.0' "$pcdir/larkspin.pc"
  # The prefix the install was made to is written as it is, and
  # --define-prefix finds it again where the tree is moved to.
  pc_prefix=$(PKG_CONFIG_PATH=$pcdir pkg-config --variable=prefix larkspin)
  [ "$pc_prefix" = "$prefix" ] || { echo "larkspin.pc: prefix=$pc_prefix, not $prefix"; exit 1; }
  cp -a "$prefix" "$work/moved"
  moved_includedir=$(PKG_CONFIG_PATH=$work/moved/${pcdir#"$prefix"/} \
    pkg-config --define-prefix --variable=includedir larkspin)
  [ "$moved_includedir" = "$work/moved/include" ] ||
    { echo "--define-prefix gives includedir=$moved_includedir"; exit 1; }
  # shellcheck disable=SC2046
  check_include_path $(include_flags "$PWD" $(PKG_CONFIG_PATH=$pcdir pkg-config --cflags larkspin))
  # shellcheck disable=SC2046,SC2086
  "$cc" $flags -std=c11 -Wall -Wextra -Werror -o "$work/consumer" "$consumer/consumer.c" \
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
  cmake -S "$consumer" -B "$work/build" "${args[@]}" -DCMAKE_EXPORT_COMPILE_COMMANDS=ON \
    -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
    -DCMAKE_C_FLAGS="$flags -Wall -Wextra -Werror" -DCMAKE_CXX_FLAGS="$flags" \
    -DCMAKE_EXE_LINKER_FLAGS="$flags" -DCMAKE_SHARED_LINKER_FLAGS="$flags" >/dev/null
  cmake --build "$work/build" --parallel 2 >/dev/null
  # shellcheck disable=SC2046
  check_include_path $(consumer_include_flags "$work/build")
  # No LD_LIBRARY_PATH: CMake's run path must find the library by itself.
  "$work/build/consumer"
  ;;
meson)
  install_copy
  PKG_CONFIG_PATH=$pcdir CC=$cc CFLAGS=$flags LDFLAGS=$flags \
    meson setup "$work/build" "$consumer" >/dev/null
  meson compile -C "$work/build" >/dev/null
  # shellcheck disable=SC2046
  check_include_path $(consumer_include_flags "$work/build")
  LD_LIBRARY_PATH=$libdir "$work/build/consumer"
  ;;
meson-subproject)
  # A project of its own with the source tree as subprojects/larkspin, as a
  # user would add it (a link, so nothing is copied).
  project=$work/project
  mkdir -p "$project/subprojects"
  cp "$consumer/consumer.c" "$consumer/subproject/meson.build" "$project/"
  ln -s "$source" "$project/subprojects/larkspin"
  CC=$cc CXX=$cxx CFLAGS=$flags CXXFLAGS=$flags LDFLAGS=$flags \
    meson setup "$work/build" "$project" >/dev/null
  meson compile -C "$work/build" >/dev/null
  # The library is compiled as the C++20 its CMake project asks for.
  grep -q -- '-std=c++20' "$work/build/compile_commands.json" ||
    { echo "the library was not compiled as C++20"; exit 1; }
  # shellcheck disable=SC2046
  check_include_path $(consumer_include_flags "$work/build")
  # No LD_LIBRARY_PATH: Meson's run path must find the library by itself.
  "$work/build/consumer"
  ;;
*)
  echo "unknown mode $mode"
  exit 2
  ;;
esac
echo "$mode consumer works"
