#!/usr/bin/env bash
# Start-up of a node on a long chain with --strict-blocks, next to without:
# the same chain file (made-up blocks in the node's own layout, as the miner
# makes them: one coinbase paying the reward, a timestamp 10 s after the one
# before; no proof of work, which the start-up check does not read), the time
# from the start of the process to its "Loaded chain" line, rounds
# alternating so that both meet the same load on the machine; and the
# processor time the node used by then. Prints each round and the ratios of
# the medians.
#   [BLOCKS=1000000] [ROUNDS=3] bench/strict_startup.sh [build-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
zeltad="$build/zlt-node/zeltad"
for tool in "$zeltad" "$build/tests/make_fixture_chain"; do
  [[ -x $tool ]] || { echo "missing $tool (build first)" >&2; exit 1; }
done
source bench/node_lib.sh

blocks=${BLOCKS:-1000000}
rounds=${ROUNDS:-3}
data="$work/data"
mkdir -p "$data"
"$build/tests/make_fixture_chain" --blocks "$blocks" --skip-pow --pretty --out "$data/chain.json" >/dev/null 2>&1

# start_up NAME [OPTIONS...]: one start on the chain, to its "Loaded chain" line:
# "WALL CPU", the seconds it took and the processor seconds the node used
# (user and system, from /proc, read as the line appears; the machine may be
# shared, and the CPU time does not depend on how much of it others take).
start_up() {
  local name=$1
  shift
  local log="$work/$name.log"
  local started loaded ticks pid
  started=$(date +%s.%N)
  start_node "$name" --data-dir "$data" --no-mining --rpc-bind 127.0.0.1:0 --p2p-bind 127.0.0.1:0 "$@"
  pid=${pids[-1]}
  until [[ -f $log ]] && grep -q "Loaded chain" "$log"; do
    kill -0 "$pid" 2>/dev/null || { cat "$work/$name.err" >&2; exit 1; }
    sleep 0.01
  done
  loaded=$(date +%s.%N)
  ticks=$(awk '{ print $14 + $15 }' "/proc/$pid/stat")
  stop_node "$pid"
  awk "BEGIN { printf \"%.3f %.3f\", $loaded - $started, $ticks / $(getconf CLK_TCK) }"
}

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg); $blocks blocks, $(du -m "$data/chain.json" | cut -f1) MiB"
plain_wall=() plain_cpu=() strict_wall=() strict_cpu=()
for ((round = 1; round <= rounds; round++)); do
  read -r wall cpu <<<"$(start_up "plain-$round")"
  plain_wall+=("$wall") plain_cpu+=("$cpu")
  read -r wall cpu <<<"$(start_up "strict-$round" --strict-blocks)"
  strict_wall+=("$wall") strict_cpu+=("$cpu")
  printf 'round %d: without %ss (CPU %ss), with --strict-blocks %ss (CPU %ss)\n' "$round" \
    "${plain_wall[-1]}" "${plain_cpu[-1]}" "${strict_wall[-1]}" "${strict_cpu[-1]}"
done
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
for kind in wall cpu; do
  declare -n without="plain_$kind" with="strict_$kind"
  a=$(median "${without[@]}")
  b=$(median "${with[@]}")
  printf 'median %-4s: without %ss, with --strict-blocks %ss, ratio %.3f\n' "$kind" "$a" "$b" \
    "$(awk "BEGIN { print $b / $a }")"
  unset -n without with
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
