#!/usr/bin/env bash
# Builds the key-file fuzz targets with clang's libFuzzer and runs each for a
# fixed time (seconds, default 30) on a copy of its corpus in fuzz/corpus.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh clang libclang-rt-dev
seconds=${1:-30}
out=build-fuzz
mkdir -p "$out"

# shellcheck disable=SC2046
for target in keyfile_decode keyfile_roundtrip; do
  clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all \
    -I. -Ikeyfileutil $(pkg-config --cflags glib-2.0) \
    "fuzz/${target}_fuzz.cpp" keyfileutil/keyfileutil.cpp \
    $(pkg-config --libs glib-2.0) -o "$out/${target}_fuzz"
  work="$out/corpus-$target"
  rm -rf "$work" && cp -r "fuzz/corpus/$target" "$work"
  echo "== fuzzing $target for ${seconds}s"
  "$out/${target}_fuzz" -max_total_time="$seconds" -max_len=4096 -print_final_stats=1 "$work"
done
