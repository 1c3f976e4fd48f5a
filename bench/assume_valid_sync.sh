#!/usr/bin/env bash
# Joining with a list of trusted block hashes, next to joining without one,
# in one run on loopback:
#  - listed: node B starts fresh with --assume-valid and pulls BLOCKS blocks
#    (default 100,000, made with --skip-pow: no proof of work is valid) from
#    node A, whose list export-hashes wrote;
#  - floor: node D starts fresh and pulls the 200-block fixture chain from C,
#    every proof of work computed: the verification floor a sync runs at.
# Each is timed from the line for block 1 (2 for the floor: block 1 carries
# the RandomX start-up) to the line for the last block, read off the log
# every 20 ms. Then `verify` of A's chain with the list, next to `info` on
# the same data directory (the bare read of the chain file).
# VERIFY_ONLY=1 leaves the two syncs out (for a chain too long to sync here).
#   [BLOCKS=N] [VERIFY_ONLY=1] bench/assume_valid_sync.sh [build-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
zeltad="$build/zlt-node/zeltad"
make_chain="$build/tests/make_fixture_chain"
for tool in "$zeltad" "$make_chain"; do
  [[ -x $tool ]] || { echo "missing $tool (build first)" >&2; exit 1; }
done

source bench/node_lib.sh

blocks=${BLOCKS:-100000}
mkdir -p "$work/a" "$work/b" "$work/c" "$work/d"
"$make_chain" --blocks "$blocks" --skip-pow --pretty --out "$work/a/chain.json" 2>/dev/null
cp tests/fixtures/chain_200.json "$work/c/chain.json"
"$zeltad" --data-dir "$work/a" export-hashes "$work/hashes.txt" >/dev/null

# timed_sync SERVING FOLLOWER FIRST LAST [OPTIONS...]: starts both nodes,
# sets took to the seconds from FIRST to LAST, stops both.
timed_sync() {
  local serving=$1 follower=$2 first=$3 last=$4 p2p
  shift 4
  p2p=$(free_port)
  start_node "$serving" --no-mining --data-dir "$work/$serving" --p2p-bind "127.0.0.1:$p2p" \
    --rpc-bind "127.0.0.1:$(free_port)"
  wait_line "$serving" "P2P server listening" 600 >/dev/null
  start_node "$follower" --no-mining --data-dir "$work/$follower" --p2p-bind "127.0.0.1:$(free_port)" \
    --rpc-bind "127.0.0.1:$(free_port)" --peer "127.0.0.1:$p2p" "$@"
  local start end
  start=$(wait_line "$follower" "imported block #$first " 600)
  end=$(wait_line "$follower" "imported block #$last " 3600)
  stop_node "${pids[-1]}"
  stop_node "${pids[-2]}"
  pids=("${pids[@]:0:${#pids[@]}-2}")
  took=$(awk -v start="$start" -v end="$end" 'BEGIN { printf "%.3f", end - start }')
}

# timed RESULT-VAR COMMAND...: runs COMMAND, its output thrown away, and
# sets RESULT-VAR to the seconds it took.
timed() {
  local var=$1 start end
  shift
  start=$(date +%s.%N)
  "$@" >/dev/null 2>&1
  end=$(date +%s.%N)
  printf -v "$var" '%s' "$(awk -v start="$start" -v end="$end" 'BEGIN { printf "%.3f", end - start }')"
}

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
if [[ ${VERIFY_ONLY:-0} != 1 ]]; then
  timed_sync c d 2 200
  floor=$took
  timed_sync a b 1 "$blocks" --assume-valid "$work/hashes.txt"
  listed=$took
  awk -v blocks="$blocks" -v listed="$listed" -v floor="$floor" 'BEGIN {
    printf "sync with the list, blocks 2..%d: %.1f blocks/s\n", blocks, (blocks - 1) / listed
    printf "sync at the verification floor, blocks 3..200: %.1f blocks/s\n", 198 / floor
    printf "listed/floor = %.1f\n", ((blocks - 1) / listed) / (198 / floor)
  }'
fi
timed verify_time "$zeltad" --data-dir "$work/a" --assume-valid "$work/hashes.txt" verify
timed read_time "$zeltad" --data-dir "$work/a" info
awk -v blocks="$blocks" -v verify="$verify_time" -v read="$read_time" 'BEGIN {
  printf "verify of %d blocks with the list: %.2f s; info (the bare read): %.2f s; verify/read = %.2f\n", blocks, verify, read, verify / read
}'
