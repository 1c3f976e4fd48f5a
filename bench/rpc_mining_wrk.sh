#!/usr/bin/env bash
# Queries against a mining node: bench/rpc_wrk.sh at 10,000 and 100,000
# blocks, each with the node sync-only (idle) and mining, one wrk thread and
# four connections per route. A mining node should answer as a idle one does
# (its search holds no lock), and a long chain as a short one (every route is
# answered from the index).
#   bench/rpc_mining_wrk.sh [build-dir] [seconds per route]   (default: build 10)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
seconds=${2:-10}
for blocks in 10000 100000; do
  for mining in 0 1; do
    echo "== $blocks blocks, $([[ $mining == 1 ]] && echo mining || echo idle)"
    BLOCKS=$blocks MINING=$mining bench/rpc_wrk.sh "$build" -t1 -c4 "-d${seconds}s" --timeout 30s
  done
done
