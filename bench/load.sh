#!/usr/bin/env bash
# Load benchmark of the serving frame, with nginx on the same cores as the
# reference:
#   - wrk against "/health" and an application route ("/app", answered 404
#     by the application) of sso-server, and against an nginx that answers
#     the same bytes;
#   - requests/s, CPU microseconds per request (the server's own user+system
#     time), p50/p99 latency, system calls and futex calls per request (when
#     perf may count them), ratios to nginx; "/health" also on one
#     connection;
#   - the same for "/health" with requests pipelined 16 deep (p50/p99 are
#     then per batch of 16, and wrk reports p99 as 0 for such runs);
#   - 10,000 idle kept-alive connections: memory per connection, threads;
#   - resident memory of an idle server, time from start to first answer.
# Loopback only; every run is bounded. Builds a Release binary in
# build-release/. Settings: DURATION (s), CONNS, SERVER_CORE, WRK_CORES,
# IDLE_CONNS.
#
# "bench/load.sh layers" measures the configurable layers instead (see the
# block below): refused against served requests with the load-shedding
# limit reached, full TLS handshakes per second with client certificates,
# and kept-alive HTTPS against plain HTTP requests. Settings: TLS_CORES
# (the server's two cores), CLIENT_CORES, HANDSHAKE_CONNS.
set -euo pipefail
cd "$(dirname "$0")/.."

DURATION=${DURATION:-10}
CONNS=${CONNS:-64}
SERVER_CORE=${SERVER_CORE:-2}
WRK_CORES=${WRK_CORES:-4,5}
IDLE_CONNS=${IDLE_CONNS:-10000}
. bench/common.sh sso-bench

scripts/bootstrap
build_release sso-server sso-keygen

# --- layers: load shedding and server TLS ------------------------------------
if [[ "${1:-}" == layers ]]; then
  TLS_CORES=${TLS_CORES:-2,3}
  CLIENT_CORES=${CLIENT_CORES:-4-7}
  HANDSHAKE_CONNS=${HANDSHAKE_CONNS:-16}
  build_release serving_bench loadshedding_bench
  bench="$BUILD/bin/serving_bench"
  (cd "$state" &&
    ec="-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes" &&
    openssl req -x509 $ec -keyout ca.key -out ca.pem -subj /CN=bench-ca -days 1 &&
    openssl req $ec -keyout server.key -out server.csr -subj /CN=localhost &&
    openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -set_serial 1 -days 1 -out server.pem &&
    openssl req $ec -keyout client.key -out client.csr -subj /CN=client1 &&
    openssl x509 -req -in client.csr -CA ca.pem -CAkey ca.key -set_serial 2 -days 1 -out client.pem) \
    >"$state/openssl.log" 2>&1 || { cat "$state/openssl.log" >&2; exit 1; }
  tls_args=(-cert "$state/server.pem" -key "$state/server.key" -ca "$state/ca.pem")
  client_args=(-cert "$state/client.pem" -key "$state/client.key")

  start_bench() {  # cores port args... ; sets bench_pid
    local cores=$1 port=$2
    shift 2
    taskset -c "$cores" "$bench" serve -addr "127.0.0.1:$port" "$@" 2>>"$state/bench-server.log" &
    bench_pid=$!
    pids+=("$bench_pid")
  }
  stop_bench() { kill -TERM "$1" 2>/dev/null || true; wait "$1" 2>/dev/null || true; }
  wait_up() {  # port [curl args]
    local port=$1
    shift
    for _ in $(seq 200); do
      curl -fsk "$@" "$(scheme_of "$@")://127.0.0.1:$port/health" >/dev/null 2>&1 && return 0
      sleep 0.05
    done
    echo "server on $port did not start" >&2
    exit 1
  }
  scheme_of() { [[ $# -gt 0 ]] && echo https || echo http; }
  wrk_run() {  # name pid url [wrk args] ; fills rps/cpu
    local name=$1 pid=$2 url=$3 out before after requests
    shift 3
    taskset -c "$WRK_CORES" wrk -t2 -c"$CONNS" -d2s "$@" "$url" >/dev/null
    before=$(ticks_of "$pid")
    out=$(taskset -c "$WRK_CORES" wrk -t2 -c"$CONNS" -d"${DURATION}s" "$@" "$url")
    after=$(ticks_of "$pid")
    requests=$(awk '/requests in/ { print $1 }' <<<"$out")
    lrps[$name]=$(awk '/^Requests\/sec/ { print $2 }' <<<"$out")
    lcpu[$name]=$(awk -v t=$((after - before)) -v hz="$clk_tck" -v n="$requests" \
      'BEGIN { printf "%.2f", t / hz * 1e6 / n }')
    lnon2xx[$name]=$(awk '/Non-2xx/ { print $5 }' <<<"$out")
  }
  declare -A lrps lcpu lnon2xx

  # Refused: limit 2, held by two requests that stay inside until their
  # clients leave; every other request gets 429 and a closed connection.
  shed_port=$(free_port)
  start_bench "$SERVER_CORE" "$shed_port" -max-inflight 2
  shed_pid=$bench_pid
  wait_up "$shed_port"
  for _ in 1 2; do
    curl -s --max-time 600 "http://127.0.0.1:$shed_port/hold" >/dev/null &
    pids+=("$!")
  done
  for _ in $(seq 200); do
    curl -s "http://127.0.0.1:$shed_port/metrics" | grep -q '^http_requests_inflight 2$' && break
    sleep 0.05
  done
  wrk_run refused "$shed_pid" "http://127.0.0.1:$shed_port/app"
  # Served: the same trivial route without a limit, kept alive and, for a
  # like-for-like comparison with the closed refusals, one per connection.
  served_port=$(free_port)
  start_bench "$SERVER_CORE" "$served_port"
  served_pid=$bench_pid
  wait_up "$served_port"
  wrk_run served "$served_pid" "http://127.0.0.1:$served_port/app"
  wrk_run served-close "$served_pid" "http://127.0.0.1:$served_port/app" -H "Connection: close"

  echo
  echo "load shedding: wrk -t2 -c$CONNS -d${DURATION}s; server on core $SERVER_CORE, wrk on cores $WRK_CORES"
  printf '%-14s %12s %12s %10s\n' run "requests/s" "CPU us/req" "non-2xx"
  for n in refused served served-close; do
    printf '%-14s %12s %12s %10s\n' "$n" "${lrps[$n]}" "${lcpu[$n]}" "${lnon2xx[$n]:-0}"
  done
  echo "refusal vs kept-alive serving: CPU per request $(awk -v a="${lcpu[served]}" -v b="${lcpu[refused]}" \
    'BEGIN { printf "%.2fx cheaper", a / b }')," \
    "vs serving one request per connection: $(awk -v a="${lcpu[served-close]}" -v b="${lcpu[refused]}" \
    'BEGIN { printf "%.2fx cheaper", a / b }')"
  stop_bench "$shed_pid"
  stop_bench "$served_pid"
  echo "the handler chain alone (no sockets), ns per request:"
  taskset -c "$SERVER_CORE" "$BUILD/bin/loadshedding_bench" 2>/dev/null | awk '/^BM_/ { print "  " $1, $4 }'

  # TLS on two server cores: full handshakes with client certificates, then
  # kept-alive HTTPS against kept-alive plain HTTP with the same client.
  tls_port=$(free_port)
  start_bench "$TLS_CORES" "$tls_port" "${tls_args[@]}"
  tls_pid=$bench_pid
  wait_up "$tls_port" --cert "$state/client.pem" --key "$state/client.key"
  plain_port=$(free_port)
  start_bench "$TLS_CORES" "$plain_port"
  plain_pid=$bench_pid
  wait_up "$plain_port"
  client_run() {  # mode port conns [args] -> "count seconds cpu_us"
    local mode=$1 port=$2 conns=$3 pid=$4 out before after
    shift 4
    before=$(ticks_of "$pid")
    out=$(taskset -c "$CLIENT_CORES" "$bench" "$mode" -addr "127.0.0.1:$port" -conns "$conns" \
      -seconds "$DURATION" "$@")
    after=$(ticks_of "$pid")
    awk -v t=$((after - before)) -v hz="$clk_tck" '{ printf "%d %.2f %.2f %d\n", $2, $4, t / hz * 1e6 / $2, $6 }' <<<"$out"
  }
  read -r hs_n hs_s hs_cpu hs_fail < <(client_run handshakes "$tls_port" "$HANDSHAKE_CONNS" "$tls_pid" "${client_args[@]}")
  read -r ka_tls_n ka_tls_s ka_tls_cpu ka_tls_fail < <(client_run keepalive "$tls_port" "$CONNS" "$tls_pid" "${client_args[@]}")
  read -r ka_plain_n ka_plain_s ka_plain_cpu ka_plain_fail < <(client_run keepalive "$plain_port" "$CONNS" "$plain_pid")
  echo
  echo "TLS (ECDSA P-256 server and client certificates): server on cores $TLS_CORES, client on $CLIENT_CORES"
  echo "  full handshakes: $(awk -v n="$hs_n" -v s="$hs_s" 'BEGIN { printf "%.0f", n / s }')/s" \
    "on $HANDSHAKE_CONNS client threads, server CPU ${hs_cpu} us each (failed $hs_fail)"
  tls_rps=$(awk -v n="$ka_tls_n" -v s="$ka_tls_s" 'BEGIN { printf "%.0f", n / s }')
  plain_rps=$(awk -v n="$ka_plain_n" -v s="$ka_plain_s" 'BEGIN { printf "%.0f", n / s }')
  echo "  kept-alive HTTPS: $tls_rps requests/s, server CPU ${ka_tls_cpu} us/req (failed $ka_tls_fail)"
  echo "  kept-alive HTTP:  $plain_rps requests/s, server CPU ${ka_plain_cpu} us/req (failed $ka_plain_fail)"
  echo "  HTTPS/HTTP: requests/s $(awk -v a="$tls_rps" -v b="$plain_rps" 'BEGIN { printf "%.2f", a / b }')"
  stop_bench "$tls_pid"
  stop_bench "$plain_pid"
  exit 0
fi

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
master_process on;
worker_processes $(awk -F, '{ print NF }' <<<"$SERVER_CORE");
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
# Sends each connection's requests in batches of `depth`, written at once.
cat >"$state/pipeline.lua" <<'EOF'
init = function(args)
  local depth = tonumber(args[1]) or 16
  local batch = {}
  for i = 1, depth do batch[i] = wrk.format() end
  req = table.concat(batch)
end
request = function() return req end
EOF
declare -A rps cpu p50 p99 sys futex
# System calls during a measurement, when perf may count them: counting
# starts in the background for DURATION seconds beside wrk.
if perf stat -e raw_syscalls:sys_enter,syscalls:sys_enter_futex -- true >/dev/null 2>&1; then
  count_syscalls=1
else
  count_syscalls=0
fi
syscalls_start() {  # comma-separated pids
  [[ $count_syscalls == 1 ]] || return 0
  perf stat -x, -e raw_syscalls:sys_enter,syscalls:sys_enter_futex -p "$1" -o "$state/perf.out" \
    -- sleep "$DURATION" >/dev/null 2>&1 &
  perf_pid=$!
}
syscalls_end() {  # name requests
  sys[$1]=-
  futex[$1]=-
  [[ $count_syscalls == 1 ]] || return 0
  wait "$perf_pid" || return 0
  sys[$1]=$(awk -F, -v n="$2" '/raw_syscalls/ { printf "%.2f", $1 / n }' "$state/perf.out")
  futex[$1]=$(awk -F, -v n="$2" '/sys_enter_futex/ { printf "%.2f", $1 / n }' "$state/perf.out")
}
run() {  # name pids url conns [wrk options...]
  local name=$1 pid=$2 url=$3 conns=$4 threads out before after requests
  shift 4
  threads=$(( conns < 2 ? 1 : 2 ))
  # Warm up, then measure.
  taskset -c "$WRK_CORES" wrk -t"$threads" -c"$conns" -d2s "$url" "$@" >/dev/null
  before=$(ticks_of_all "$pid")
  syscalls_start "$pid"
  out=$(taskset -c "$WRK_CORES" wrk -t"$threads" -c"$conns" -d"${DURATION}s" --latency "$url" "$@")
  after=$(ticks_of_all "$pid")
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
  syscalls_end "$name" "$requests"
}
# nginx's workers and master, for its CPU and system calls.
nginx_pids=$(pgrep -d, -P "$nginx_pid" || true)
nginx_pids=$nginx_pid${nginx_pids:+,$nginx_pids}
run sso-health "$sso_pid" "http://127.0.0.1:$sso_port/health" "$CONNS"
run nginx-health "$nginx_pids" "http://127.0.0.1:$nginx_port/health" "$CONNS"
run sso-health-c1 "$sso_pid" "http://127.0.0.1:$sso_port/health" 1
run nginx-health-c1 "$nginx_pids" "http://127.0.0.1:$nginx_port/health" 1
run sso-app "$sso_pid" "http://127.0.0.1:$sso_port/app" "$CONNS"
run nginx-app "$nginx_pids" "http://127.0.0.1:$nginx_port/app" "$CONNS"
run sso-pipe16 "$sso_pid" "http://127.0.0.1:$sso_port/health" "$CONNS" -s "$state/pipeline.lua" -- 16
run nginx-pipe16 "$nginx_pids" "http://127.0.0.1:$nginx_port/health" "$CONNS" -s "$state/pipeline.lua" -- 16

echo
echo "wrk -c$CONNS (-c1 for *-c1) -d${DURATION}s; servers on cores $SERVER_CORE, wrk on cores $WRK_CORES"
printf '%-16s %12s %12s %10s %10s %10s %10s\n' target "requests/s" "CPU us/req" "p50 us" "p99 us" "sys/req" "futex/req"
for n in sso-health nginx-health sso-health-c1 nginx-health-c1 sso-app nginx-app sso-pipe16 nginx-pipe16; do
  printf '%-16s %12s %12s %10s %10s %10s %10s\n' "$n" "${rps[$n]}" "${cpu[$n]}" "${p50[$n]}" "${p99[$n]}" \
    "${sys[$n]}" "${futex[$n]}"
done
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }
for t in health app pipe16; do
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
build_release sso-demo-auth ticket_bench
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

run_ticket() {  # name pids url conns
  local name=$1 pids_=$2 url=$3 conns=$4 threads out before after requests
  threads=$(( conns < 2 ? 1 : 2 ))
  taskset -c "$WRK_CORES" wrk -t"$threads" -c"$conns" -d2s -H "Cookie: $auth_cookie" "$url" >/dev/null
  before=$(ticks_of_all "$pids_")
  syscalls_start "$pids_"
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
  syscalls_end "$name" "$requests"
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
printf '%-16s %12s %12s %10s %10s %10s %10s\n' target "requests/s" "CPU us/req" "p50 us" "p99 us" "sys/req" "futex/req"
for n in sso-ticket nginx-302 sso-ticket-c1 nginx-302-c1; do
  printf '%-16s %12s %12s %10s %10s %10s %10s\n' "$n" "${rps[$n]}" "${cpu[$n]}" "${p50[$n]}" "${p99[$n]}" \
    "${sys[$n]}" "${futex[$n]}"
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
grep -qE '(^| )exiting$' "$state/server.log" && echo "server: exiting after SIGTERM"
