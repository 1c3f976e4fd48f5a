#!/usr/bin/env bash
# Lets clang prove the lock discipline: every source of the core and the node
# is checked with -Wthread-safety as an error (syntax and analysis only, no
# code is generated, so it takes seconds). Needs clang-19: older clangs
# cannot read libstdc++ 12's <expected>. Headers that the build generates
# come from a configured build folder (build/ unless named).
#   scripts/check-thread-safety.sh [build-dir]
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=${1:-build}
[[ -f "$build_dir/zlt-node/generated/program/version.hpp" ]] || cmake -S . -B "$build_dir" >/dev/null

clang=${CLANG:-clang++-19}
flags=(-std=c++23 -fsyntax-only -Wthread-safety -Werror
       -Izlt-core/include -Izlt-node -I"$build_dir/zlt-node/generated")

printf '%s\0' zlt-core/src/*.cpp zlt-node/*/*.cpp |
  xargs -0 -n 1 -P "$(nproc)" "$clang" "${flags[@]}"
echo "thread-safety analysis: no findings"
