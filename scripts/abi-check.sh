#!/usr/bin/env bash
# Compares the ABI of the library built in BUILD_DIR (build/ by default)
# with that of the last release, stored in abi/: a removed or changed
# function or type fails; an addition is reported, and passes.
#   scripts/abi-check.sh [BUILD_DIR]
#   scripts/abi-check.sh --store [BUILD_DIR]   at a release: stores the
#                                              built library's ABI there
# Needs abidw and abidiff (abigail-tools) and a build with debug
# information (scripts/build.sh's RelWithDebInfo has it).
set -euo pipefail
cd "$(dirname "$0")/.."
store=false
if [ "${1:-}" = --store ]; then
  store=true
  shift
fi
build=${1:-build}

library=$(find "$build" -maxdepth 1 -name 'liblarkspin.so.*.*.*' -type f | head -n 1)
if [ -z "$library" ]; then
  echo "abi-check: no liblarkspin.so.X.Y.Z in $build; build it first" >&2
  exit 1
fi
if ! readelf -S "$library" | grep -q '\.debug_info'; then
  echo "abi-check: $library has no debug information; build it with -g" >&2
  exit 1
fi
# Only the types of the public headers are the library's ABI.
headers=$build/include/larkspin

if $store; then
  version=${library##*/liblarkspin.so.}
  abidw --headers-dir "$headers" --no-corpus-path --drop-undefined-syms "$library" \
    > "abi/liblarkspin-$version.abi"
  echo "abi-check: stored abi/liblarkspin-$version.abi"
  exit 0
fi

baseline=$(printf '%s\n' abi/liblarkspin-*.abi | sort -V | tail -n 1)
echo "abi-check: $library against $baseline"
compare() {
  local status=0
  abidiff --headers-dir2 "$headers" --drop-private-types "$@" "$baseline" "$library" || status=$?
  # A bit mask: 1 an error, 2 a usage error, 4 a change, 8 a change
  # abidiff knows to be incompatible (it does not count every one).
  if (( status & (1 | 2) )); then
    echo "abi-check: abidiff failed (status $status)" >&2
    exit 1
  fi
  return $(( status & (4 | 8) ))
}
# Everything but the additions must be as it was: any change left once
# they are ignored (a removal, a changed parameter, a changed type) fails.
if ! compare --no-added-syms > /dev/null; then
  compare || true
  echo "abi-check: the ABI changed incompatibly since $baseline" >&2
  exit 1
fi
if ! compare; then
  echo "abi-check: compatible additions since $baseline (listed above)"
else
  echo "abi-check: as in $baseline"
fi
