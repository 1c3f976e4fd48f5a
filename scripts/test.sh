#!/usr/bin/env bash
# Installs what is missing, builds, and runs the tests in stages:
#   plain     the normal build in build/: every test, and every committed
#             fuzz corpus file replayed as a test
#   quick     the same without the tests labelled slow, which take minutes each
#   analysis  clang's thread-safety analysis of the sources (no code made),
#             and the sources' one style (scripts/check-style.sh)
#   address   the same suite under AddressSanitizer + UBSan, in build-asan/
#   thread    the same suite under ThreadSanitizer, in build-tsan/
#             (both without the tests labelled slow: minutes of RandomX
#             hashing that the sanitizers would stretch many times over)
#   fuzz      each libFuzzer target for $ZLT_FUZZ_SECONDS (30) seconds,
#             built with clang-19 in build-fuzz/
# It ends with each stage's outcome and time, and exits non-zero when any
# stage failed.
#   scripts/test.sh          quick and analysis: what every change needs
#   scripts/test.sh --all    every stage, as CI runs them
#   scripts/test.sh --plain | --quick | --analysis | --sanitize=address | --sanitize=thread | --fuzz
#                            one stage alone
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

fuzz_seconds=${ZLT_FUZZ_SECONDS:-30}
fuzz_targets=(block_json chain_json explorer_request p2p_inbound p2p_sync_reply rpc_head)
jobs=$(nproc)

# UBSan prints where it found a fault; the one known report inside RapidJSON
# is suppressed where the build lets it be (see fuzz/ubsan.supp).
export UBSAN_OPTIONS="print_stacktrace=1:suppressions=$root/fuzz/ubsan.supp"

# Configures and builds one folder; the compiler's output goes to build.log
# in it, and to the console only when the build fails.
build_quietly() {
  local build_dir=$1
  mkdir -p "$build_dir"
  if ! scripts/build.sh "$@" >"$build_dir/build.log" 2>&1; then
    tail -n 80 "$build_dir/build.log"
    return 1
  fi
}

# Runs the suite of one build folder; the full output goes to a log in it, and
# ctest's own summary (and any failing test's output) to the console.
#   run_suite <build-dir> [ctest arguments] -- [cmake arguments]
run_suite() {
  local build_dir=$1
  shift
  local ctest_args=()
  while (($# > 0)) && [[ $1 != -- ]]; do ctest_args+=("$1"); shift; done
  (($# > 0)) && shift
  build_quietly "$build_dir" "$@" || return 1
  local log="$build_dir/ctest.log"
  local status=0
  (cd "$build_dir" && ctest --output-on-failure -j "$jobs" "${ctest_args[@]}") >"$log" 2>&1 || status=$?
  if ((status != 0)); then
    # The failing tests' output, then the summary.
    grep -v -E '^ *Start +[0-9]+:|^ *[0-9]+/[0-9]+ Test +#[0-9]+: .* Passed ' "$log" | tail -n 400
  else
    sed -n '/tests passed/,$p' "$log"
  fi
  return "$status"
}

stage_plain() { run_suite build; }
stage_quick() { run_suite build -LE slow; }
stage_analysis() { scripts/check-thread-safety.sh build && scripts/check-style.sh; }
# The browser tests look at pages, not at the node's memory or threads, which
# the other tests cover under the sanitizers: they run in the plain stages only.
stage_address() { run_suite build-asan -LE 'slow|browser' -- -DZLT_SANITIZE=address -DZLT_BUILD_BENCH=OFF; }
stage_thread() { run_suite build-tsan -LE 'slow|browser' -- -DZLT_SANITIZE=thread -DZLT_BUILD_BENCH=OFF; }

# Each target starts from its committed corpus (copied, so new inputs do not
# land in the repository) and runs two at a time on the machine's cores. An
# input that finds a fault is left in build-fuzz/runs/<target>/, and the
# target's verdict is libFuzzer's own (scripts/fuzz-verdict.sh).
stage_fuzz() {
  build_quietly build-fuzz -DCMAKE_CXX_COMPILER=clang++-19 -DZLT_FUZZ=ON \
    -DZLT_BUILD_TESTS=OFF -DZLT_BUILD_BENCH=OFF || return 1
  local runs=build-fuzz/runs
  rm -rf "$runs"
  mkdir -p "$runs"
  local pids=() targets=() status=0
  for target in "${fuzz_targets[@]}"; do
    mkdir -p "$runs/$target/corpus"
    cp fuzz/corpus/"$target"/* "$runs/$target/corpus/"
    run_fuzz_target "$target" &
    pids+=($!)
    targets+=("$target")
    if ((${#pids[@]} >= jobs)); then
      wait "${pids[0]}"
      report_fuzz "${targets[0]}" || status=1
      pids=("${pids[@]:1}")
      targets=("${targets[@]:1}")
    fi
  done
  for i in "${!pids[@]}"; do
    wait "${pids[$i]}"
    report_fuzz "${targets[$i]}" || status=1
  done
  return "$status"
}

# Runs one target in its folder of build-fuzz/runs, where libFuzzer leaves
# its artifacts; its exit status goes to the file exit_status beside them.
run_fuzz_target() {
  cd "build-fuzz/runs/$1"
  local exit_status=0
  UBSAN_OPTIONS="$UBSAN_OPTIONS:halt_on_error=1" \
    "$root/build-fuzz/fuzz/fuzz_$1" -max_total_time="$fuzz_seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 corpus >fuzz.log 2>&1 || exit_status=$?
  echo "$exit_status" >exit_status
}

report_fuzz() {
  local run=build-fuzz/runs/$1
  local runs verdict
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$run/fuzz.log")
  if verdict=$(scripts/fuzz-verdict.sh "$run" "$(cat "$run/exit_status" 2>/dev/null || echo unknown)"); then
    echo "fuzz_$1: ${runs:-?} runs in ${fuzz_seconds} s, no fault"
  else
    echo "fuzz_$1: $verdict"
    tail -n 60 "$run/fuzz.log"
    return 1
  fi
}

usage="usage: scripts/test.sh [--all|--plain|--quick|--analysis|--sanitize=address|--sanitize=thread|--fuzz]"
stages=()
case "${1:-}" in
  "") stages=(quick analysis) ;;
  --all) stages=(plain analysis address thread fuzz) ;;
  --plain) stages=(plain) ;;
  --quick) stages=(quick) ;;
  --analysis) stages=(analysis) ;;
  --sanitize=address) stages=(address) ;;
  --sanitize=thread) stages=(thread) ;;
  --fuzz) stages=(fuzz) ;;
  *) echo "$usage" >&2; exit 2 ;;
esac
(($# <= 1)) || { echo "$usage" >&2; exit 2; }

scripts/install-deps.sh

summary=()
failed=0
for stage in "${stages[@]}"; do
  echo "=== $stage"
  started=$(date +%s)
  outcome=passed
  "stage_$stage" || { outcome=FAILED; failed=1; }
  summary+=("$(printf '%-8s %-7s %4d s' "$stage" "$outcome" $(($(date +%s) - started)))")
done

echo "=== summary"
printf '%s\n' "${summary[@]}"
if (($# == 0)); then
  echo "Every stage (plain with the slow tests, analysis, address, thread, fuzz), as CI runs them:"
  echo "  scripts/test.sh --all"
fi
exit "$failed"
