#!/usr/bin/env bash
# Tells whether one libFuzzer run found a fault, from libFuzzer's own
# verdict only: its exit status, and the file it writes for an input that
# crashed, leaked, timed out or ran out of memory (crash-*, leak-*,
# timeout-*, oom-*, in the folder the run was started in). What else the
# run printed does not count: a sanitizer's warning that is no fault (an
# external symbolizer of another LLVM version, say) passes.
#   scripts/fuzz-verdict.sh RUN_DIR EXIT_STATUS
# Prints "no fault" and exits 0, or prints what failed and exits 1.
set -euo pipefail
run_dir=$1
exit_status=$2

shopt -s nullglob
artifacts=("$run_dir"/crash-* "$run_dir"/leak-* "$run_dir"/timeout-* "$run_dir"/oom-*)
if [[ $exit_status == 0 ]] && ((${#artifacts[@]} == 0)); then
  echo "no fault"
  exit 0
fi
verdict="FAILED: exit status $exit_status"
((${#artifacts[@]} == 0)) || verdict+="; kept: ${artifacts[*]}"
echo "$verdict"
exit 1
