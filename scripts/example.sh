#!/usr/bin/env bash
# Installs what the library and the example need if it is missing, builds
# just those two in build-example/, and runs the example program (arguments
# go to it: --wait-sigterm).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh --library
cmake -S . -B build-example -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLARKSPIN_BUILD_TESTS=OFF \
  -DLARKSPIN_BUILD_BENCHMARKS=OFF -DLARKSPIN_BUILD_DOCS=OFF -DLARKSPIN_BUILD_EXAMPLES=ON
cmake --build build-example --parallel "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" \
  --target larkspin-example
build-example/examples/larkspin-example "$@"
