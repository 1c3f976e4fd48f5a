#!/usr/bin/env bash
# Syncing on top of a long chain, next to the same sync on a short one, in one
# run on loopback:
#  - long: node B loads a 100,000-block chain and pulls the 200 blocks that
#    node A holds on top of it (A's chain: the same 100,000 blocks and 200
#    mined ones, whose nonces are in tests/fixtures/long_chain_top_nonces.txt;
#    the 100,000 below are never checked, so they carry no proof of work);
#  - short: node D starts fresh and pulls the 200-block fixture chain from C.
# Each is timed from B's (D's) line for its first block to the line for its
# last, 199 blocks, read off its log every 20 ms. The machine may be shared,
# so the two take turns, ROUNDS times (default 2), each on fresh copies of the
# chains. Prints blocks per second of both and their ratio, with the load
# average before.
#   [ROUNDS=N] bench/long_chain_sync.sh [build-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
zeltad="$build/zlt-node/zeltad"
make_chain="$build/tests/make_fixture_chain"
for tool in "$zeltad" "$make_chain"; do
  [[ -x $tool ]] || { echo "missing $tool (build first)" >&2; exit 1; }
done

source bench/node_lib.sh

base=100000
top=200
rounds=${ROUNDS:-2}
# The fixture tool's defaults (genesis time, address) are those the nonces were found with.
"$make_chain" --blocks $((base + top)) --mined-from $((base + 1)) \
  --nonces tests/fixtures/long_chain_top_nonces.txt --out "$work/long_served.json" 2>/dev/null
"$make_chain" --blocks "$base" --skip-pow --out "$work/long_local.json" 2>/dev/null

# fresh_dirs: the four data directories as each round starts them.
fresh_dirs() {
  rm -rf "$work/a" "$work/b" "$work/c" "$work/d"
  mkdir -p "$work/a" "$work/b" "$work/c" "$work/d"
  cp "$work/long_served.json" "$work/a/chain.json"
  cp "$work/long_local.json" "$work/b/chain.json"
  cp tests/fixtures/chain_200.json "$work/c/chain.json"
}

# timed_sync SERVING FOLLOWER FIRST LAST: starts both nodes on their data
# directories, sets took to the seconds from FIRST to LAST, stops both.
timed_sync() {
  local serving=$1 follower=$2 first=$3 last=$4 p2p
  p2p=$(free_port)
  start_node "$serving" --no-mining --data-dir "$work/$serving" --p2p-bind "127.0.0.1:$p2p" \
    --rpc-bind "127.0.0.1:$(free_port)"
  wait_line "$serving" "P2P server listening" 300 >/dev/null
  start_node "$follower" --no-mining --data-dir "$work/$follower" --p2p-bind "127.0.0.1:$(free_port)" \
    --rpc-bind "127.0.0.1:$(free_port)" --peer "127.0.0.1:$p2p"
  local start end
  start=$(wait_line "$follower" "imported block #$first " 600)
  end=$(wait_line "$follower" "imported block #$last " 3600)
  stop_node "${pids[-1]}"
  stop_node "${pids[-2]}"
  pids=("${pids[@]:0:${#pids[@]}-2}")
  took=$(awk -v start="$start" -v end="$end" 'BEGIN { printf "%.3f", end - start }')
}

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
long=0
short=0
for ((round = 1; round <= rounds; round++)); do
  fresh_dirs
  timed_sync a b $((base + 1)) $((base + top))
  long=$(awk -v sum="$long" -v took="$took" 'BEGIN { print sum + took }')
  timed_sync c d 1 "$top"
  short=$(awk -v sum="$short" -v took="$took" 'BEGIN { print sum + took }')
done
blocks=$((rounds * (top - 1)))
awk -v blocks="$blocks" -v long="$long" -v short="$short" -v base="$base" -v top="$top" 'BEGIN {
  printf "blocks %d..%d on a %d-block chain: %.1f blocks/s\n", base + 2, base + top, base, blocks / long
  printf "blocks 2..%d on a fresh chain: %.1f blocks/s\n", top, blocks / short
  printf "long/short = %.2f\n", short / long
}'
