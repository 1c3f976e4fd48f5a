#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test.
#   scripts/test.sh                     normal build in build/, and clang's
#                                       thread-safety analysis of the sources
#   scripts/test.sh --sanitize=address  AddressSanitizer + UBSan in build-asan/
#   scripts/test.sh --sanitize=thread   ThreadSanitizer in build-tsan/
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=build
cmake_args=()
case "${1:-}" in
  "") ;;
  --sanitize=address) build_dir=build-asan; cmake_args=(-DZLT_SANITIZE=address -DZLT_BUILD_BENCH=OFF) ;;
  --sanitize=thread) build_dir=build-tsan; cmake_args=(-DZLT_SANITIZE=thread -DZLT_BUILD_BENCH=OFF) ;;
  *) echo "usage: scripts/test.sh [--sanitize=address|--sanitize=thread]" >&2; exit 2 ;;
esac

scripts/install-deps.sh
scripts/build.sh "$build_dir" "${cmake_args[@]}"
if [[ -z "${1:-}" ]]; then scripts/check-thread-safety.sh; fi
cd "$build_dir"
ctest --output-on-failure -j "$(nproc)"
