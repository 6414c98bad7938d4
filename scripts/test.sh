#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite.
# Arguments go to CMake's configure step (see scripts/build.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh "$@"
ctest --test-dir build --output-on-failure -j "$(nproc)"
