#!/usr/bin/env bash
# Installs what is missing, builds the benchmarks in release mode in
# build-bench/, runs them with repetitions, prints tables of medians and
# targets, and draws the ratios against GLib into build-bench/chart/.
#   scripts/bench.sh [--update-docs] [BENCHMARK_ARGUMENT...]
# --update-docs, for a whole run only, also copies the charts to docs/,
# where the README shows them.
#
# The whole suite runs with every CPU this process may use (its affinity
# mask: taskset, cpusets and containers narrow it). The rows named by
# their CPU count (the round-trip scaling rows, the signal latency and the
# signal storm cells) then run again in processes restricted to one CPU
# and to two, when the mask holds more. Extra arguments go to every run of
# the benchmark binary (e.g. --benchmark_filter=Async); a filter that
# names none of those rows skips the restricted runs.
set -euo pipefail
cd "$(dirname "$0")/.."
update_docs=false
if [ "${1:-}" = --update-docs ]; then
  update_docs=true
  shift
  if [ $# -ne 0 ]; then
    echo "bench.sh: --update-docs takes no other arguments: the charts in docs/ are of whole runs" >&2
    exit 2
  fi
fi
tools=(python3)
command -v gnuplot >/dev/null || tools+=(gnuplot-nox)
command -v taskset >/dev/null || tools+=(util-linux)
scripts/install-deps.sh "${tools[@]}"
jobs=$(nproc)
[ "$jobs" -gt 8 ] && jobs=8
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DLARKSPIN_BUILD_BENCHMARKS=ON \
  -DLARKSPIN_BUILD_TESTS=OFF -DLARKSPIN_BUILD_EXAMPLES=OFF >/dev/null
cmake --build build-bench -j "$jobs" --target larkspin_bench >&2

bench=(build-bench/bench/larkspin_bench --benchmark_repetitions=7
       --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true
       --benchmark_out_format=json)

# The CPUs to restrict to come from this process's mask: the highest
# numbered, away from CPU 0 (which takes most interrupts) while two others
# remain, and from the low ones the full run pins its pairs of threads to.
read -r -a allowed <<<"$(python3 -c 'import os; print(*sorted(os.sched_getaffinity(0)))')"
pool=()
for cpu in "${allowed[@]}"; do
  [ "$cpu" -ne 0 ] && pool+=("$cpu")
done
[ ${#pool[@]} -ge 2 ] || pool=("${allowed[@]}")
restricted=()
last=$((${#pool[@]} - 1))
[ ${#allowed[@]} -gt 1 ] && restricted+=("${pool[last]}")
[ ${#allowed[@]} -gt 2 ] && restricted+=("${pool[last - 1]},${pool[last]}")

user_filter=
for arg in "$@"; do
  case $arg in --benchmark_filter=*) user_filter=${arg#--benchmark_filter=} ;; esac
done
scaling_filter=()
if [ -z "$user_filter" ]; then
  scaling_filter=(--benchmark_filter='Scaling|Signal_')
elif [[ $user_filter != *Scaling* && $user_filter != *Signal* ]]; then
  restricted=()
fi

rm -f build-bench/bench.json build-bench/bench-cpus*.json
results=(build-bench/bench.json)
"${bench[@]}" --benchmark_out=build-bench/bench.json "$@" >&2
for cpus in "${restricted[@]}"; do
  out=build-bench/bench-cpus${cpus//,/-}.json
  echo "== rows by CPU count restricted to CPU(s) $cpus" >&2
  taskset -c "$cpus" "${bench[@]}" --benchmark_out="$out" "$@" "${scaling_filter[@]}" >&2
  results+=("$out")
done

python3 scripts/bench_report.py --chart-data build-bench/chart "${results[@]}"
charts=build-bench/chart
rm -f "$charts"/bench-vs-glib.png "$charts"/bench-scaling.png
gnuplot -e "dir='$charts'; out='$charts'" scripts/bench_chart.gp
if $update_docs; then
  cp "$charts"/bench-vs-glib.png "$charts"/bench-scaling.png docs/
  charts=docs
fi
echo "Charts: $(ls "$charts"/bench-*.png 2>/dev/null | tr '\n' ' ')" >&2
