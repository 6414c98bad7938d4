#!/usr/bin/env bash
# Configures and builds the project in build/: the library, the example, the
# tests, the benchmarks when Google Benchmark is there and the API reference
# when gtk-doc is. Arguments go to CMake's configure step, for instance
# -DLARKSPIN_WERROR=ON (README: "Build options").
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@"
cmake --build build --parallel "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
