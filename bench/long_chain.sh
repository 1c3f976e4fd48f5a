#!/usr/bin/env bash
# A mining node on long chains, as a user meets it: for each length, a chain
# file in the node's own layout (made up blocks, no proof of work: nothing
# checks stored blocks), a node started on it that mines one block on top
# (light mode, every CPU). Prints per length:
#   start-up     from the start of the process to its "Loaded chain" line
#   rss          resident memory once the block is mined and saved, and that
#                less the 256 MiB RandomX cache, per block of the chain
#   written      bytes the node handed to write(2) for the one block (from
#                /proc/PID/io, between its start-up and its save)
#   file         the height `info` reads from the file afterwards
#   [LENGTHS="10000 100000 1000000"] bench/long_chain.sh [build-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
zeltad="$build/zlt-node/zeltad"
for tool in "$zeltad" "$build/tests/make_fixture_chain"; do
  [[ -x $tool ]] || { echo "missing $tool (build first)" >&2; exit 1; }
done
source bench/node_lib.sh

randomx_cache_bytes=$((256 * 1024 * 1024))
wchar_of() { sed -n 's/^wchar: //p' "/proc/$1/io"; }
wait_for_line() {  # FILE TEXT TIMEOUT_SECONDS
  local deadline=$((SECONDS + $3))
  until grep -q "$2" "$1"; do
    ((SECONDS < deadline)) || { echo "no '$2' in $1" >&2; cat "$1" "${1%.log}.err" >&2; return 1; }
    sleep 0.01
  done
}

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-10s %10s %12s %12s %12s %9s\n' blocks start-up rss B/block written file
for blocks in ${LENGTHS:-10000 100000 1000000}; do
  data="$work/data-$blocks"
  mkdir -p "$data"
  "$build/tests/make_fixture_chain" --blocks "$blocks" --skip-pow --pretty --out "$data/chain.json" >/dev/null 2>&1
  started=$(date +%s.%N)
  start_node "node-$blocks" --data-dir "$data" --rpc-bind 127.0.0.1:0 --p2p-bind 127.0.0.1:0
  pid=${pids[-1]}
  log="$work/node-$blocks.log"
  wait_for_line "$log" "Loaded chain" 600
  loaded=$(date +%s.%N)
  written_before=$(wchar_of "$pid")
  wait_for_line "$log" "Mined block" 600
  # The save follows the line; the next search starts 2 s later.
  sleep 1
  written_after=$(wchar_of "$pid")
  rss_kib=$(awk '/^VmRSS:/ { print $2 }' "/proc/$pid/status")
  stop_node "$pid"
  file=$("$zeltad" --data-dir "$data" info | sed -n 's/^Current height: //p')
  per_block=$(((rss_kib * 1024 - randomx_cache_bytes) / (blocks + 1)))
  printf '%-10s %9.2fs %8d MiB %12d %12d %9s\n' "$blocks" "$(awk "BEGIN { print $loaded - $started }")" \
    $((rss_kib / 1024)) "$per_block" $((written_after - written_before)) "h=$file"
  rm -rf "$data"
done
