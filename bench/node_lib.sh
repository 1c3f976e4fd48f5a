# Sourced by the benchmark scripts that run zeltad: a temporary folder $work,
# free loopback ports, nodes started in the background with their output in
# $work, and everything removed or stopped when the script exits.
#   zeltad=<path of the binary>; source bench/node_lib.sh

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# A loopback port nothing answers on.
free_port() {
  local port
  while true; do
    port=$((20000 + RANDOM % 12000))  # below the ephemeral range, which clients take from
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null || { echo "$port"; return; }
  done
}

# start_node NAME ARGUMENTS...: zeltad in the background, its standard output
# in $work/NAME.log and its standard error in $work/NAME.err; its PID goes
# last into pids.
start_node() {
  local name=$1
  shift
  "$zeltad" "$@" >"$work/$name.log" 2>"$work/$name.err" &
  pids+=($!)
}

# stop_node PID: SIGTERM, then waits for it to end.
stop_node() {
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

# wait_line NAME TEXT SECONDS: waits until NAME's standard output has a line
# holding TEXT; prints the time it was seen (seconds since the epoch).
wait_line() {
  local deadline=$((SECONDS + $3))
  until grep -qF -- "$2" "$work/$1.log"; do
    ((SECONDS < deadline)) || { echo "no '$2' from $1 within $3 s" >&2; tail -3 "$work/$1.err" >&2; exit 1; }
    sleep 0.02
  done
  date +%s.%N
}
