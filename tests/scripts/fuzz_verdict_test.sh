#!/usr/bin/env bash
# The fuzz stage's verdict on made-up runs: libFuzzer's exit status and its
# artifact files decide, never a line of its log.
#   fuzz_verdict_test.sh SOURCE_DIR
set -euo pipefail
verdict=$1/scripts/fuzz-verdict.sh
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

failures=0
# One case a line: exit status | files the run left (blank-separated) | log | expected first word
while IFS='|' read -r status files log expected; do
  run=$(mktemp -d "$work/run.XXXX")
  for file in $files; do touch "$run/$file"; done
  printf '%b\n' "$log" >"$run/fuzz.log"
  said=$("$verdict" "$run" "$status") && outcome=0 || outcome=$?
  want_status=$([[ $expected == "no" ]] && echo 0 || echo 1)
  if [[ ${said%%[: ]*} != "$expected" || $outcome != "$want_status" ]]; then
    echo "FAIL: status $status, files '$files': said '$said' (exit $outcome), wanted $expected"
    failures=$((failures + 1))
  fi
done <<'CASES'
0||==4242==WARNING: invalid path to external symbolizer!\nDone 1000 runs in 60 second(s)|no
0|corpus|INFO: seed corpus: files: 12\n==77==ERROR: nothing this verdict reads|no
0|slow-unit-0a1b|Slowest unit: 3 s|no
1|crash-5f3e|==99==ERROR: AddressSanitizer: heap-buffer-overflow|FAILED
77|leak-77aa|==99==ERROR: LeakSanitizer: detected memory leaks|FAILED
70|timeout-12ab|==99== ERROR: libFuzzer: timeout after 10 seconds|FAILED
71|oom-3c4d|==99== ERROR: libFuzzer: out-of-memory|FAILED
0|crash-5f3e|the run ended well but left a crash input|FAILED
1||the fuzzer could not start|FAILED
CASES

# What the verdict names is the file to look at.
run=$(mktemp -d "$work/run.XXXX")
touch "$run/crash-5f3e"
said=$("$verdict" "$run" 1) || true
if [[ $said != "FAILED: exit status 1; kept: $run/crash-5f3e" ]]; then
  echo "FAIL: said '$said'"
  failures=$((failures + 1))
fi

((failures == 0)) && echo "every case passed"
exit "$((failures > 0))"
