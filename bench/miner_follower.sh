#!/usr/bin/env bash
# A mining node and a sync-only follower that lists it as its peer, run side
# by side on loopback for SECONDS (default 300). Afterwards: the follower's
# outbound error lines (there should be none: the miner answers while it
# searches), and whether every sync attempt of the follower ended at the
# height the miner reported to it in that attempt.
#   bench/miner_follower.sh [build-dir] [seconds]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
seconds=${2:-300}
zeltad="$build/zlt-node/zeltad"
[[ -x $zeltad ]] || { echo "missing $zeltad (build first)" >&2; exit 1; }

source bench/node_lib.sh

miner_p2p=$(free_port)
start_node miner --data-dir "$work/miner" --p2p-bind "127.0.0.1:$miner_p2p" --rpc-bind "127.0.0.1:$(free_port)"
start_node follower --no-mining --data-dir "$work/follower" --p2p-bind "127.0.0.1:$(free_port)" \
  --rpc-bind "127.0.0.1:$(free_port)" --peer "127.0.0.1:$miner_p2p"

echo "running a miner and a follower for $seconds s (load average before: $(cut -d' ' -f1-3 /proc/loadavg))"
sleep "$seconds"
# The follower goes first, so the miner never vanishes under an attempt.
stop_node "${pids[1]}"
stop_node "${pids[0]}"
pids=()

echo "blocks mined: $(grep -c '^Mined block' "$work/miner.log" || true)"
echo "follower outbound error lines: $(grep -c 'P2P outbound error' "$work/follower.err" || true)"
grep 'P2P outbound error' "$work/follower.err" | head -5 || true
# An attempt starts with the "syncing" line naming the miner's height; it ends
# at the height of its last import. The attempt cut by the end of the run is
# not judged.
awk '
  /^P2P: peer .* height [0-9]+ > local [0-9]+ / {
    if (open) judge()
    match($0, /height [0-9]+ >/); target = substr($0, RSTART + 7, RLENGTH - 9); reached = -1; open = 1; next
  }
  /^P2P: imported block #/ { n = split($0, words, " "); reached = words[n] }
  /^P2P: adopted genesis block/ { if (reached < 0) reached = 0 }
  function judge() { attempts++; if (reached != target) { missed++; print "attempt to " target " ended at " reached } }
  END { printf "follower attempts that synced: %d, ended short of the reported height: %d\n", attempts, missed + 0 }
' "$work/follower.log"
echo "follower stderr lines: $(wc -l <"$work/follower.err"), miner stderr lines: $(wc -l <"$work/miner.err")"
