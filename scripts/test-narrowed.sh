#!/usr/bin/env bash
# Runs the tests of the library's threads and signals, from the build
# folder given (default build/), again on one CPU and on two of this
# process's mask, where the scheduler interleaves their threads otherwise.
#   scripts/test-narrowed.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}
read -r -a allowed <<<"$(python3 -c 'import os; print(*sorted(os.sched_getaffinity(0)))')"
narrowed=("${allowed[0]}")
[ ${#allowed[@]} -ge 2 ] && narrowed+=("${allowed[0]},${allowed[1]}")
tests=(mainloop_churn_test mainloop_holder_test mainloop_end_test mainloop_stress_test
       commandsource_direct_test commandsource_waits_test commandsource_cycle_test
       commandsource_stress_test
       signalsource_storm_test signalsource_stress_test signalsource_inherit_test)
for cpus in "${narrowed[@]}"; do
  for test in "${tests[@]}"; do
    echo "== $dir: $test on CPU(s) $cpus"
    taskset -c "$cpus" "$dir/tests/$test" --gtest_brief=1
  done
done
