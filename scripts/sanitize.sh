#!/usr/bin/env bash
# Builds and runs the whole test suite under AddressSanitizer with
# UndefinedBehaviorSanitizer (leaks fail the run), then under
# ThreadSanitizer, each in its own build folder; then, in each, the tests
# of the library's threads and signals again on one CPU and on two
# (scripts/test-narrowed.sh).
# Arguments go to CMake's configure step (see scripts/build.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

root=$PWD
options=("$@")
# GLib's slice allocator would hide leaks and reuse memory behind ASan's back.
export G_SLICE=always-malloc G_DEBUG=gc-friendly
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS="suppressions=$root/tests/tsan.supp:halt_on_error=1:second_deadlock_stack=1"

run() {
  local dir=$1 flags=$2
  echo "== $dir: $flags"
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Debug -DLARKSPIN_BUILD_BENCHMARKS=OFF \
    -DLARKSPIN_BUILD_DOCS=OFF "${options[@]}" \
    -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
    -DCMAKE_EXE_LINKER_FLAGS="$flags" -DCMAKE_SHARED_LINKER_FLAGS="$flags"
  cmake --build "$dir" --parallel "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
  ctest --test-dir "$dir" --output-on-failure -j "$(nproc)"
  scripts/test-narrowed.sh "$dir"
}

run build-asan "-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
run build-tsan "-fsanitize=thread"
