#!/usr/bin/env bash
# Load benchmark of the serving frame, with nginx on the same cores as the
# reference:
#   - wrk against "/health" and an application route ("/app", answered 404
#     by the application) of sso-server, and against an nginx that answers
#     the same bytes;
#   - requests/s, CPU microseconds per request (the server's own user+system
#     time), p50/p99 latency, ratios to nginx;
#   - 10,000 idle kept-alive connections: memory per connection, threads;
#   - resident memory of an idle server, time from start to first answer.
# Loopback only; every run is bounded. Builds a Release binary in
# build-release/. Settings: DURATION (s), CONNS, SERVER_CORE, WRK_CORES,
# IDLE_CONNS.
set -euo pipefail
cd "$(dirname "$0")/.."

DURATION=${DURATION:-10}
CONNS=${CONNS:-64}
SERVER_CORE=${SERVER_CORE:-2}
WRK_CORES=${WRK_CORES:-4,5}
IDLE_CONNS=${IDLE_CONNS:-10000}
BUILD=${BUILD:-build-release}

state=$(mktemp -d /tmp/sso-bench.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$state"
}
trap cleanup EXIT

scripts/bootstrap
if ! { cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DSSO_SANITIZE=OFF &&
       cmake --build "$BUILD" --target sso-server sso-keygen -j "${JOBS:-6}"; } >"$state/build.log" 2>&1; then
  cat "$state/build.log" >&2
  exit 1
fi

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
ticks_of() { awk '{ s = $0; sub(/^.*\) /, "", s); split(s, f, " "); print f[12] + f[13] }' "/proc/$1/stat"; }
status_field() { awk -v k="$2:" '$1 == k { print $2 }' "/proc/$1/status"; }
clk_tck=$(getconf CLK_TCK)

# --- sso-server -----------------------------------------------------------
"$BUILD/bin/sso-keygen" -secret-key "$state/secret.key" -public-key "$state/public.key" >/dev/null
cat >"$state/server.yml" <<EOF
secret_key_file: $state/secret.key
public_key_file: $state/public.key
domain: bench.example.com
allowed_services: ["^bench\\\\.example\\\\.com/"]
auth_service: login.bench
EOF
sso_port=$(free_port)
startup=$(python3 bench/conn_helper.py startup 127.0.0.1 "$sso_port" 10 -- \
  taskset -c "$SERVER_CORE" "$BUILD/bin/sso-server" -addr "127.0.0.1:$sso_port" \
  -config "$state/server.yml" -auth-socket "$state/auth.sock" 2>"$state/server.log")
sso_pid=$(awk '$1 == "pid" { print $2 }' <<<"$startup")
startup_ms=$(awk '$1 == "startup_ms" { print $2 }' <<<"$startup")
pids+=("$sso_pid")
sleep 1
idle_rss_kib=$(status_field "$sso_pid" VmRSS)
idle_threads=$(status_field "$sso_pid" Threads)

# --- nginx answering the same bytes ----------------------------------------
nginx_port=$(free_port)
mkdir -p "$state/nginx"
cat >"$state/nginx/nginx.conf" <<EOF
daemon off;
master_process off;
worker_processes 1;
error_log $state/nginx/error.log warn;
pid $state/nginx/nginx.pid;
events { worker_connections 4096; }
http {
  access_log off;
  server_tokens off;
  keepalive_requests 100000000;
  keepalive_timeout 600s;
  client_body_temp_path $state/nginx/body;
  proxy_temp_path $state/nginx/proxy;
  fastcgi_temp_path $state/nginx/fastcgi;
  uwsgi_temp_path $state/nginx/uwsgi;
  scgi_temp_path $state/nginx/scgi;
  server {
    listen 127.0.0.1:$nginx_port;
    default_type "text/plain; charset=utf-8";
    location = /health { return 200 "OK"; }
    location / {
      add_header X-Content-Type-Options nosniff always;
      return 404 "404 page not found\n";
    }
  }
}
EOF
taskset -c "$SERVER_CORE" nginx -p "$state/nginx" -c "$state/nginx/nginx.conf" -e "$state/nginx/error.log" &
nginx_pid=$!
pids+=("$nginx_pid")
for _ in $(seq 100); do
  curl -fs "http://127.0.0.1:$nginx_port/health" >/dev/null && break
  sleep 0.05
done

# --- throughput ------------------------------------------------------------
to_us() {  # wrk latency "123.45us" / "1.23ms" / "1.00s" -> microseconds
  awk -v v="$1" 'BEGIN {
    n = v + 0
    if (v ~ /us$/) print n; else if (v ~ /ms$/) print n * 1000; else if (v ~ /s$/) print n * 1e6; else print n }'
}
declare -A rps cpu p50 p99
run() {  # name pid url
  local name=$1 pid=$2 url=$3 out before after requests
  # Warm up, then measure.
  taskset -c "$WRK_CORES" wrk -t2 -c"$CONNS" -d2s "$url" >/dev/null
  before=$(ticks_of "$pid")
  out=$(taskset -c "$WRK_CORES" wrk -t2 -c"$CONNS" -d"${DURATION}s" --latency "$url")
  after=$(ticks_of "$pid")
  # The application route answers 404 on purpose; socket errors matter.
  if grep -q "Socket errors" <<<"$out"; then
    grep "Socket errors" <<<"$out" | sed "s/^/  $name: /" >&2
  fi
  requests=$(awk '/requests in/ { print $1 }' <<<"$out")
  rps[$name]=$(awk '/^Requests\/sec/ { print $2 }' <<<"$out")
  p50[$name]=$(to_us "$(awk '$1 == "50%" { print $2 }' <<<"$out")")
  p99[$name]=$(to_us "$(awk '$1 == "99%" { print $2 }' <<<"$out")")
  cpu[$name]=$(awk -v t=$((after - before)) -v hz="$clk_tck" -v n="$requests" \
    'BEGIN { printf "%.2f", t / hz * 1e6 / n }')
}
run sso-health "$sso_pid" "http://127.0.0.1:$sso_port/health"
run nginx-health "$nginx_pid" "http://127.0.0.1:$nginx_port/health"
run sso-app "$sso_pid" "http://127.0.0.1:$sso_port/app"
run nginx-app "$nginx_pid" "http://127.0.0.1:$nginx_port/app"

echo
echo "wrk -t2 -c$CONNS -d${DURATION}s; servers on core $SERVER_CORE, wrk on cores $WRK_CORES"
printf '%-14s %12s %12s %10s %10s\n' target "requests/s" "CPU us/req" "p50 us" "p99 us"
for n in sso-health nginx-health sso-app nginx-app; do
  printf '%-14s %12s %12s %10s %10s\n' "$n" "${rps[$n]}" "${cpu[$n]}" "${p50[$n]}" "${p99[$n]}"
done
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }
for t in health app; do
  echo "ratio sso/nginx ($t): requests/s $(ratio "${rps[sso-$t]}" "${rps[nginx-$t]}")," \
    "CPU per request $(ratio "${cpu[sso-$t]}" "${cpu[nginx-$t]}")," \
    "p99 $(ratio "${p99[sso-$t]}" "${p99[nginx-$t]}")"
done

# --- ticket issuing: a logged-in browser at the home page ------------------
# A second sso-server on TICKET_CORES with the demo auth server behind it;
# one login (password only) gives the "_auth" cookie, then wrk asks the home
# page for tickets: 302 with a fresh ticket and a rewritten cookie. nginx
# answers a 302 with the same headers on the same cores. Settings:
# TICKET_CORES (default 2,3).
TICKET_CORES=${TICKET_CORES:-2,3}
ticket_ncores=$(awk -F, '{ print NF }' <<<"$TICKET_CORES")
if ! cmake --build "$BUILD" --target sso-demo-auth ticket_bench -j "${JOBS:-6}" >>"$state/build.log" 2>&1; then
  cat "$state/build.log" >&2
  exit 1
fi
hash=$(printf 'bench-password' | "$BUILD/bin/sso-demo-auth" hash)
cat >"$state/users.yml" <<EOF
users:
  - name: bench
    password_hash: "$hash"
    groups: [users]
EOF
"$BUILD/bin/sso-demo-auth" -socket "$state/ticket-auth.sock" -users "$state/users.yml" 2>"$state/auth.log" &
pids+=("$!")
cat >"$state/ticket.yml" <<EOF
secret_key_file: $state/secret.key
public_key_file: $state/public.key
domain: bench.example.com
allowed_services: ["^bench\\\\.example\\\\.com/"]
auth_service: login.bench
session_secrets: [0123456789abcdef0123456789abcdef, fedcba9876543210fedcba9876543210]
EOF
for _ in $(seq 100); do [[ -S "$state/ticket-auth.sock" ]] && break; sleep 0.05; done
ticket_port=$(free_port)
taskset -c "$TICKET_CORES" "$BUILD/bin/sso-server" -addr "127.0.0.1:$ticket_port" \
  -config "$state/ticket.yml" -auth-socket "$state/ticket-auth.sock" 2>"$state/ticket-server.log" &
ticket_pid=$!
pids+=("$ticket_pid")
for _ in $(seq 100); do
  curl -fs "http://127.0.0.1:$ticket_port/health" >/dev/null && break
  sleep 0.05
done
cookie_of() { grep -i "^set-cookie: $1=" "$2" | sed 's/^[^:]*: //; s/;.*//' | tail -n 1; }
curl -s -D "$state/login1.h" -o /dev/null "http://127.0.0.1:$ticket_port/login?r=%2F"
curl -s -D "$state/login2.h" -o /dev/null -H "Cookie: $(cookie_of _login "$state/login1.h")" \
  --data 'username=bench&password=bench-password' "http://127.0.0.1:$ticket_port/login"
auth_cookie=$(cookie_of _auth "$state/login2.h")
[[ -n "$auth_cookie" ]] || { echo "login for the ticket benchmark failed" >&2; cat "$state/ticket-server.log" >&2; exit 1; }
ticket_url="http://127.0.0.1:$ticket_port/?s=bench.example.com%2F&d=https%3A%2F%2Fbench.example.com%2Fpage&n=bench-nonce"
curl -s -D "$state/ticket.h" -o "$state/ticket.body" -H "Cookie: $auth_cookie" "$ticket_url"
grep -q '^HTTP/1.1 302' "$state/ticket.h" && grep -qi '^location: https://bench.example.com/sso_login?d=' "$state/ticket.h" ||
  { echo "home page did not issue a ticket:" >&2; cat "$state/ticket.h" >&2; exit 1; }
sso_ticket_bytes=$(( $(wc -c <"$state/ticket.h") + $(wc -c <"$state/ticket.body") ))

# nginx: the same 302, headers copied from the server's answer.
header_of() { grep -i "^$1:" "$state/ticket.h" | head -n 1 | sed 's/^[^:]*: //; s/\r$//'; }
nginx2_port=$(free_port)
mkdir -p "$state/nginx2"
{
  echo "daemon off; master_process on; worker_processes $ticket_ncores;"
  echo "error_log $state/nginx2/error.log warn; pid $state/nginx2/nginx.pid;"
  echo "events { worker_connections 4096; }"
  echo "http { access_log off; server_tokens off; keepalive_requests 100000000; keepalive_timeout 600s;"
  for d in client_body proxy fastcgi uwsgi scgi; do echo "  ${d}_temp_path $state/nginx2/$d;"; done
  echo "  server { listen 127.0.0.1:$nginx2_port; location / {"
  for h in Set-Cookie Cache-Control Pragma Expires X-Frame-Options X-XSS-Protection X-Content-Type-Options \
           Content-Security-Policy; do
    echo "    add_header $h \"$(header_of "$h")\" always;"
  done
  echo "    return 302 \"$(header_of Location)\"; } } }"
} >"$state/nginx2/nginx.conf"
taskset -c "$TICKET_CORES" nginx -p "$state/nginx2" -c "$state/nginx2/nginx.conf" -e "$state/nginx2/error.log" &
pids+=("$!")
for _ in $(seq 100); do
  curl -s -o /dev/null "http://127.0.0.1:$nginx2_port/" && break
  sleep 0.05
done
curl -s -D "$state/nginx2.h" -o "$state/nginx2.body" "http://127.0.0.1:$nginx2_port/"
nginx_ticket_bytes=$(( $(wc -c <"$state/nginx2.h") + $(wc -c <"$state/nginx2.body") ))
nginx2_pids="$(cat "$state/nginx2/nginx.pid"),$(pgrep -d, -P "$(cat "$state/nginx2/nginx.pid")" || true)"

ticks_of_all() {  # CPU ticks of a comma-separated pid list
  local t=0 p
  for p in ${1//,/ }; do t=$((t + $(ticks_of "$p"))); done
  echo "$t"
}
run_ticket() {  # name pids url conns
  local name=$1 pids_=$2 url=$3 conns=$4 threads out before after requests
  threads=$(( conns < 2 ? 1 : 2 ))
  taskset -c "$WRK_CORES" wrk -t"$threads" -c"$conns" -d2s -H "Cookie: $auth_cookie" "$url" >/dev/null
  before=$(ticks_of_all "$pids_")
  out=$(taskset -c "$WRK_CORES" wrk -t"$threads" -c"$conns" -d"${DURATION}s" --latency \
    -H "Cookie: $auth_cookie" "$url")
  after=$(ticks_of_all "$pids_")
  grep "Socket errors" <<<"$out" | sed "s/^/  $name: /" >&2 || true
  requests=$(awk '/requests in/ { print $1 }' <<<"$out")
  rps[$name]=$(awk '/^Requests\/sec/ { print $2 }' <<<"$out")
  p50[$name]=$(to_us "$(awk '$1 == "50%" { print $2 }' <<<"$out")")
  p99[$name]=$(to_us "$(awk '$1 == "99%" { print $2 }' <<<"$out")")
  cpu[$name]=$(awk -v t=$((after - before)) -v hz="$clk_tck" -v n="$requests" \
    'BEGIN { printf "%.2f", t / hz * 1e6 / n }')
}
run_ticket sso-ticket "$ticket_pid" "$ticket_url" "$CONNS"
run_ticket nginx-302 "$nginx2_pids" "http://127.0.0.1:$nginx2_port/" "$CONNS"
run_ticket sso-ticket-c1 "$ticket_pid" "$ticket_url" 1
run_ticket nginx-302-c1 "$nginx2_pids" "http://127.0.0.1:$nginx2_port/" 1
raw_sign=$(taskset -c "${TICKET_CORES%%,*}" "$BUILD/bin/ticket_bench" --benchmark_filter='BM_RawSign$' \
  --benchmark_format=csv 2>/dev/null | awk -F, '$1 ~ /BM_RawSign/ { printf "%.2f", $4 }')
ticket_rss_kib=$(status_field "$ticket_pid" VmRSS)

echo
echo "ticket issuing: GET / with a valid \"_auth\" cookie -> 302, fresh ticket, rewritten cookie"
echo "servers on cores $TICKET_CORES, wrk on cores $WRK_CORES; response bytes: sso $sso_ticket_bytes, nginx $nginx_ticket_bytes"
printf '%-14s %12s %12s %10s %10s\n' target "requests/s" "CPU us/req" "p50 us" "p99 us"
for n in sso-ticket nginx-302 sso-ticket-c1 nginx-302-c1; do
  printf '%-14s %12s %12s %10s %10s\n' "$n" "${rps[$n]}" "${cpu[$n]}" "${p50[$n]}" "${p99[$n]}"
done
echo "raw Ed25519 signature (libsodium, one core): ${raw_sign} us"
echo "ratio sso/nginx (ticket): requests/s $(ratio "${rps[sso-ticket]}" "${rps[nginx-302]}")," \
  "CPU per request $(ratio "${cpu[sso-ticket]}" "${cpu[nginx-302]}")"
echo "ticket server RSS after the runs: ${ticket_rss_kib} KiB"
kill -TERM "$ticket_pid" 2>/dev/null || true

# --- idle connections ------------------------------------------------------
before_kib=$(status_field "$sso_pid" VmRSS)
before_threads=$(status_field "$sso_pid" Threads)
coproc IDLE { taskset -c "$WRK_CORES" python3 bench/conn_helper.py idle 127.0.0.1 "$sso_port" "$IDLE_CONNS"; }
idle_pid=$IDLE_PID
read -r -t 120 ready count <&"${IDLE[0]}"
[[ "$ready" == ready ]] || { echo "idle helper failed" >&2; exit 1; }
sleep 1
after_kib=$(status_field "$sso_pid" VmRSS)
after_threads=$(status_field "$sso_pid" Threads)
health_during=$(curl -s -o /dev/null -w '%{http_code} %{time_total}' "http://127.0.0.1:$sso_port/health")
# Handler threads started for the burst of first requests exit when idle.
sleep 12
later_threads=$(status_field "$sso_pid" Threads)
later_kib=$(status_field "$sso_pid" VmRSS)
exec {IDLE[1]}>&-
wait "$idle_pid" 2>/dev/null || true

echo
echo "idle connections: $count kept alive"
echo "  RSS before ${before_kib} KiB, after ${after_kib} KiB:" \
  "$(awk -v a="$after_kib" -v b="$before_kib" -v n="$count" 'BEGIN { printf "%.2f", (a - b) / n }') KiB per connection"
echo "  threads before $before_threads, after $after_threads, 12 s later $later_threads (RSS then ${later_kib} KiB)"
echo "  /health while they are open: status and seconds $health_during"
echo
echo "idle server: RSS ${idle_rss_kib} KiB, $idle_threads threads"
echo "start to first answered request: ${startup_ms} ms"

kill -TERM "$sso_pid"
for _ in $(seq 50); do kill -0 "$sso_pid" 2>/dev/null || break; sleep 0.1; done
grep -q '^exiting$' "$state/server.log" && echo "server: exiting after SIGTERM"
