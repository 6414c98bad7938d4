#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite.
# Arguments go to CMake's configure step (see scripts/build.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
# Every check: a missing tool is an error here, not a check left out.
scripts/build.sh -DLARKSPIN_REQUIRE_CHECKS=ON "$@"
ctest --test-dir build --output-on-failure -j "$(nproc)"
