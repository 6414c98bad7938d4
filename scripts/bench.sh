#!/usr/bin/env bash
# Installs what is missing, builds the benchmarks in release mode in
# build-bench/, runs them with repetitions and prints a table of medians.
# Extra arguments go to the benchmark binary (e.g. --benchmark_filter=Async).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh python3
jobs=$(nproc)
[ "$jobs" -gt 8 ] && jobs=8
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DLARKSPIN_BUILD_BENCHMARKS=ON \
  -DLARKSPIN_BUILD_TESTS=OFF -DLARKSPIN_BUILD_EXAMPLES=OFF >/dev/null
cmake --build build-bench -j "$jobs" --target larkspin_bench
build-bench/bench/larkspin_bench --benchmark_repetitions=7 \
  --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true \
  --benchmark_out=build-bench/bench.json --benchmark_out_format=json "$@" >&2
python3 scripts/bench_report.py build-bench/bench.json
