#!/usr/bin/env bash
# Load benchmark of handlers that block: bench/blocking_server's "/block"
# sleeps N microseconds inside a blocking section (the cost of a login's
# round trip to the auth server), driven by wrk with CONNS connections,
# while a second wrk on one connection measures the "/health" fast path at
# the same time:
#   - for N in BLOCKS, on one and on two cores: requests/s, p99, the
#     server's CPU use, the time the host took its cores for something else
#     (steal, from /proc/stat: on a shared VM it moves every other figure),
#     "/health" p50/p99, and the loop threads afterwards;
#     then, for reference, 100 us on two cores with a loop thread per
#     connection, whose handler blocks its own loop;
#   - the CPU hog: "/health" under load while a busy loop runs on the
#     server's first core for 2 s; the loop-thread counts each second for
#     15 s after it, and requests/s and p99 before and after.
# Loopback only; every run is bounded. Builds a Release binary in
# build-release/. Settings: DURATION (s), CONNS, BLOCKS, ONE_CORE,
# TWO_CORES, WRK_CORES, HEALTH_CORE; SERVER_BIN runs another build of
# blocking_server instead (an older tree's, to compare). AWAKE=1 keeps the
# benchmark's cores from idling, with a SCHED_IDLE busy loop on each (it
# runs only when nothing else would): on a shared VM, a virtual core that
# idles waits for the host to run it again when it is woken, which shows as
# steal, and moves every figure; the busy loops take none of the server's
# time.
set -euo pipefail
cd "$(dirname "$0")/.."

DURATION=${DURATION:-10}
CONNS=${CONNS:-64}
BLOCKS=${BLOCKS:-"50 100 200"}
ONE_CORE=${ONE_CORE:-2}
TWO_CORES=${TWO_CORES:-2,3}
WRK_CORES=${WRK_CORES:-4,5}
HEALTH_CORE=${HEALTH_CORE:-6}
BUILD=${BUILD:-build-release}

state=$(mktemp -d /tmp/sso-blocking.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$state"
}
trap cleanup EXIT

if [[ ${AWAKE:-0} == 1 ]]; then
  for core in $(tr ',' ' ' <<<"$ONE_CORE,$TWO_CORES,$WRK_CORES,$HEALTH_CORE" | xargs -n1 | sort -u); do
    chrt --idle 0 taskset -c "$core" sh -c 'while :; do :; done' &
    pids+=($!)
  done
fi

if ! { cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DSSO_SANITIZE=OFF &&
       cmake --build "$BUILD" --target blocking_server -j "${JOBS:-6}"; } >"$state/build.log" 2>&1; then
  cat "$state/build.log" >&2
  exit 1
fi
server_bin=${SERVER_BIN:-$(find "$BUILD" -name blocking_server -type f -perm -u+x | head -1)}

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
ticks_of() { awk '{ s = $0; sub(/^.*\) /, "", s); split(s, f, " "); print f[12] + f[13] }' "/proc/$1/stat"; }
clk_tck=$(getconf CLK_TCK)
to_us() {  # wrk latency "123.45us" / "1.23ms" / "1.00s" -> microseconds
  awk -v v="$1" 'BEGIN {
    n = v + 0
    if (v ~ /us$/) print n; else if (v ~ /ms$/) print n * 1000; else if (v ~ /s$/) print n * 1e6; else print n }'
}
steal_of() {  # steal ticks of a comma-separated core list: time the host ran something else
  awk -v cores="$1" 'BEGIN { n = split(cores, c, ","); for (i = 1; i <= n; i++) want["cpu" c[i]] = 1 }
                     $1 in want { s += $9 } END { print s + 0 }' /proc/stat
}
stat_of() { curl -fs "http://127.0.0.1:$port/stats" | awk -v k="$1" '$1 == k { print $2 }'; }

server_pid=""
port=""
start_server() {  # cores block_us [server flags]
  port=$(free_port)
  taskset -c "$1" "$server_bin" -addr "127.0.0.1:$port" -block_us "$2" "${@:3}" >"$state/server.out" 2>&1 &
  server_pid=$!
  pids+=("$server_pid")
  for _ in $(seq 100); do
    curl -fs "http://127.0.0.1:$port/health" >/dev/null && return 0
    sleep 0.05
  done
  echo "server did not start" >&2
  exit 1
}
stop_server() {
  kill "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
}

# --- blocking handlers ------------------------------------------------------
echo "wrk -t2 -c$CONNS -d${DURATION}s on \"/block\" (cores $WRK_CORES), and wrk -t1 -c1 on \"/health\" (core $HEALTH_CORE) at the same time"
printf '%-6s %-9s %10s %10s %8s %8s %12s %12s %14s\n' cores block_us "requests/s" "p99 us" "CPU %" "steal %" "health p50" "health p99" "threads after"
blocking_case() {  # cores block_us label [server flags]
  local cores=$1 n=$2 label=$3
  start_server "$cores" "$n" "${@:4}"
  taskset -c "$WRK_CORES" wrk -t2 -c"$CONNS" -d2s "http://127.0.0.1:$port/block" >/dev/null
  local before after out rps p99 cpu h50 h99 threads health_pid steal_before steal
  before=$(ticks_of "$server_pid")
  steal_before=$(steal_of "$cores")
  taskset -c "$HEALTH_CORE" wrk -t1 -c1 -d"${DURATION}s" --latency "http://127.0.0.1:$port/health" >"$state/health.out" &
  health_pid=$!
  out=$(taskset -c "$WRK_CORES" wrk -t2 -c"$CONNS" -d"${DURATION}s" --latency "http://127.0.0.1:$port/block")
  after=$(ticks_of "$server_pid")
  steal=$(awk -v t=$(($(steal_of "$cores") - steal_before)) -v hz="$clk_tck" -v d="$DURATION" 'BEGIN { printf "%.0f", t / hz / d * 100 }')
  wait "$health_pid"
  if grep -q "Socket errors" <<<"$out"; then grep "Socket errors" <<<"$out" >&2; fi
  rps=$(awk '/^Requests\/sec/ { print $2 }' <<<"$out")
  p99=$(to_us "$(awk '$1 == "99%" { print $2 }' <<<"$out")")
  cpu=$(awk -v t=$((after - before)) -v hz="$clk_tck" -v d="$DURATION" 'BEGIN { printf "%.0f", t / hz / d * 100 }')
  h50=$(to_us "$(awk '$1 == "50%" { print $2 }' "$state/health.out")")
  h99=$(to_us "$(awk '$1 == "99%" { print $2 }' "$state/health.out")")
  sleep 1
  threads="$(stat_of running) running, $(stat_of threads) in all"
  printf '%-6s %-9s %10s %10s %8s %8s %12s %12s %14s\n' "$label" "$n" "$rps" "$p99" "$cpu" "$steal" "$h50" "$h99" "$threads"
  stop_server
}
for cores in "$ONE_CORE" "$TWO_CORES"; do
  for n in $BLOCKS; do
    blocking_case "$cores" "$n" "$(awk -F, '{ print NF }' <<<"$cores")"
  done
done
# The reference: a loop thread per connection, each blocking its own loop
# (no section, so no hand-off), as with that many threads forced.
blocking_case "$TWO_CORES" 100 "2*" -section=false -base_loop_threads "$CONNS"
echo "(2*: one loop thread per connection, each handler blocking its own loop, with no section)"

# --- CPU hog on the server's core -------------------------------------------
hog_case() {  # cores
  local cores=$1 first=${1%%,*}
  start_server "$cores" 100
  local url="http://127.0.0.1:$port/health" out before_rps before_p99 after_rps after_p99 peak=0
  taskset -c "$WRK_CORES" wrk -t2 -c"$CONNS" -d2s "$url" >/dev/null
  out=$(taskset -c "$WRK_CORES" wrk -t2 -c"$CONNS" -d5s --latency "$url")
  before_rps=$(awk '/^Requests\/sec/ { print $2 }' <<<"$out")
  before_p99=$(to_us "$(awk '$1 == "99%" { print $2 }' <<<"$out")")
  taskset -c "$WRK_CORES" wrk -t2 -c"$CONNS" -d22s "$url" >/dev/null &
  local load_pid=$!
  sleep 1
  timeout 2 taskset -c "$first" sh -c 'while :; do :; done' || true
  local counts=""
  for s in $(seq 15); do
    local t r
    t=$(stat_of threads)
    r=$(stat_of running)
    (( t > peak )) && peak=$t
    counts+=" $r/$t"
    sleep 1
  done
  wait "$load_pid" || true
  out=$(taskset -c "$WRK_CORES" wrk -t2 -c"$CONNS" -d5s --latency "$url")
  after_rps=$(awk '/^Requests\/sec/ { print $2 }' <<<"$out")
  after_p99=$(to_us "$(awk '$1 == "99%" { print $2 }' <<<"$out")")
  echo "cores $cores (base $(stat_of base)): running/all loop threads each second after the hog:$counts (peak $peak)"
  echo "  \"/health\" requests/s before $before_rps, after $after_rps; p99 us before $before_p99, after $after_p99"
  stop_server
}
echo
echo "CPU hog: a busy loop on the server's first core for 2 s, \"/health\" under wrk -c$CONNS throughout"
hog_case "$ONE_CORE"
hog_case "$TWO_CORES"
