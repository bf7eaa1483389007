#!/usr/bin/env bash
# Load benchmark of sso-gate, with nginx as the reference, loopback only:
#   - wrk straight at the verify endpoint with a valid session cookie, and
#     at an nginx answering "return 200": requests/s and CPU microseconds
#     per request of the serving process (each alone on SERVER_CORE), and
#     the CPU ratio (goal: the gate at most 2x nginx);
#   - on one connection, p50/p99 of a request that nginx proxies to an
#     application, with and without auth_request through the gate (goal: at
#     most 0.3 ms added at p50).
# Builds Release binaries in build-release/. Settings: DURATION (s), CONNS,
# SERVER_CORE, WRK_CORES, PROXY_CORES (nginx and the gate for the latency
# runs).
set -euo pipefail
cd "$(dirname "$0")/.."

DURATION=${DURATION:-10}
CONNS=${CONNS:-64}
SERVER_CORE=${SERVER_CORE:-2}
WRK_CORES=${WRK_CORES:-4,5}
PROXY_CORES=${PROXY_CORES:-2,3}
nginx=$(command -v nginx || echo /usr/sbin/nginx)

. bench/common.sh sso-gate-bench

JOBS=${JOBS:-4} build_release sso-gate sso-gate-bench-cookie sso-keygen
bin=$BUILD/bin

# wrk's latency text ("812.00us", "1.20ms") in microseconds.
micros() { awk -v t="$1" 'BEGIN { v = t + 0; if (t ~ /us$/) print v; else if (t ~ /ms$/) print v * 1000; else print v * 1000000 }'; }

gate_port=$(free_port)
ref_port=$(free_port)
app_port=$(free_port)
plain_port=$(free_port)
auth_port=$(free_port)
site=localhost:$auth_port

"$bin/sso-keygen" -force -secret-key "$state/secret.key" -public-key "$state/public.key" >/dev/null
openssl rand -hex 32 >"$state/secrets"
cat >"$state/gate.yml" <<YML
listen: 127.0.0.1:$gate_port
login_url: https://login.bench/
public_key_file: $state/public.key
domain: bench
secrets_file: $state/secrets
trusted_proxies: [127.0.0.1]
sites:
  - service: $site/
YML
cookie=$("$bin/sso-gate-bench-cookie" -config "$state/gate.yml" -secret-key "$state/secret.key")

nginx_conf() {  # name body
  mkdir -p "$state/$1"
  cat >"$state/$1/nginx.conf" <<CONF
daemon off;
master_process off;
worker_processes 1;
pid $state/$1/nginx.pid;
error_log stderr error;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $state/$1/body;
  proxy_temp_path $state/$1/proxy;
  fastcgi_temp_path $state/$1/fastcgi;
  uwsgi_temp_path $state/$1/uwsgi;
  scgi_temp_path $state/$1/scgi;
  keepalive_requests 1000000;
$2
}
CONF
}

nginx_conf ref "  server { listen 127.0.0.1:$ref_port; location / { return 200 \"\"; } }"
gate_loc='      proxy_pass http://sso_gate;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_set_header X-Forwarded-Host '"$site"';
      proxy_set_header X-Forwarded-Proto $scheme;'
nginx_conf proxy "  upstream sso_gate { server 127.0.0.1:$gate_port; keepalive 8; }
  upstream app { server 127.0.0.1:$app_port; keepalive 8; }
  server { listen 127.0.0.1:$app_port; location / { return 200 \"\"; } }
  server {
    listen 127.0.0.1:$plain_port;
    location / { proxy_pass http://app; proxy_http_version 1.1; proxy_set_header Connection \"\"; }
  }
  server {
    listen 127.0.0.1:$auth_port;
    location / {
      auth_request /_sso_gate/verify;
      auth_request_set \$sso_user \$upstream_http_x_remote_user;
      auth_request_set \$sso_groups \$upstream_http_x_remote_groups;
      error_page 401 = /_sso_gate/start;
      proxy_set_header X-Remote-User \$sso_user;
      proxy_set_header X-Remote-Groups \$sso_groups;
      proxy_pass http://app;
      proxy_http_version 1.1;
      proxy_set_header Connection \"\";
    }
    location /_sso_gate/ {
      internal;
$gate_loc
      proxy_pass_request_body off;
      proxy_set_header Content-Length \"\";
      proxy_set_header X-Original-URI \$request_uri;
    }
  }"

wait_port() {
  for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.05
  done
  echo "port $1 did not open" >&2
  exit 1
}

# wrk against URL on SERVER_CORE's process PID; prints "rps us/req".
load() {  # pid url headers...
  local pid=$1 url=$2
  shift 2
  local before after out
  before=$(ticks_of "$pid")
  out=$(taskset -c "$WRK_CORES" wrk -t2 -c"$CONNS" -d"${DURATION}s" "$@" "$url")
  after=$(ticks_of "$pid")
  local requests rps
  requests=$(awk '/requests in/ { print $1 }' <<<"$out")
  rps=$(awk '/^Requests\/sec/ { print $2 }' <<<"$out")
  if grep -q "Non-2xx" <<<"$out"; then
    echo "non-2xx answers from $url" >&2
    exit 1
  fi
  awk -v r="$rps" -v n="$requests" -v t=$((after - before)) -v hz="$clk_tck" \
    'BEGIN { printf "%.0f %.2f\n", r, t * 1000000 / hz / n }'
}

# --- CPU per verify, beside nginx's "return 200" ----------------------------
taskset -c "$SERVER_CORE" "$bin/sso-gate" -config "$state/gate.yml" 2>"$state/gate.log" &
gate_pid=$!
pids+=($gate_pid)
wait_port "$gate_port"
verify_headers=(-H "Cookie: $cookie" -H "X-Original-URI: /" -H "X-Forwarded-Host: $site")
code=$(curl -s -o /dev/null -w '%{http_code}' "${verify_headers[@]}" "http://127.0.0.1:$gate_port/_sso_gate/verify")
[[ $code == 200 ]] || { echo "verify answers $code, not 200" >&2; exit 1; }
read -r gate_rps gate_us < <(load "$gate_pid" "http://127.0.0.1:$gate_port/_sso_gate/verify" "${verify_headers[@]}")

taskset -c "$SERVER_CORE" "$nginx" -e stderr -p "$state/ref" -c "$state/ref/nginx.conf" 2>"$state/ref.log" &
ref_pid=$!
pids+=($ref_pid)
wait_port "$ref_port"
read -r ref_rps ref_us < <(load "$ref_pid" "http://127.0.0.1:$ref_port/" -H "Cookie: $cookie")
kill "$ref_pid"

printf '%-34s %10s %12s\n' "" "requests/s" "CPU us/req"
printf '%-34s %10s %12s\n' "sso-gate verify (valid cookie)" "$gate_rps" "$gate_us"
printf '%-34s %10s %12s\n' "nginx return 200" "$ref_rps" "$ref_us"
awk -v g="$gate_us" -v n="$ref_us" 'BEGIN { printf "CPU ratio gate/nginx: %.2f (goal <= 2)\n\n", g / n }'

# --- latency auth_request adds, one connection ------------------------------
kill "$gate_pid"
wait "$gate_pid" 2>/dev/null || true
taskset -c "$PROXY_CORES" "$bin/sso-gate" -config "$state/gate.yml" 2>>"$state/gate.log" &
pids+=($!)
taskset -c "$PROXY_CORES" "$nginx" -e stderr -p "$state/proxy" -c "$state/proxy/nginx.conf" 2>"$state/proxy.log" &
pids+=($!)
wait_port "$gate_port"
wait_port "$auth_port"
code=$(curl -s -o /dev/null -w '%{http_code}' -H "Cookie: $cookie" "http://127.0.0.1:$auth_port/")
[[ $code == 200 ]] || { echo "the protected location answers $code, not 200" >&2; exit 1; }

latency() {  # url headers... ; prints "p50us p99us"
  local url=$1
  shift
  local out
  out=$(taskset -c "$WRK_CORES" wrk -t1 -c1 -d"${DURATION}s" --latency "$@" "$url")
  if grep -q "Non-2xx" <<<"$out"; then
    echo "non-2xx answers from $url" >&2
    exit 1
  fi
  echo "$(micros "$(awk '$1 == "50%" { print $2 }' <<<"$out")") $(micros "$(awk '$1 == "99%" { print $2 }' <<<"$out")")"
}
read -r plain50 plain99 < <(latency "http://127.0.0.1:$plain_port/" -H "Cookie: $cookie")
read -r auth50 auth99 < <(latency "http://127.0.0.1:$auth_port/" -H "Cookie: $cookie")
printf '%-34s %10s %10s\n' "one connection" "p50 us" "p99 us"
printf '%-34s %10s %10s\n' "nginx -> application" "$plain50" "$plain99"
printf '%-34s %10s %10s\n' "nginx + auth_request -> app" "$auth50" "$auth99"
awk -v a="$auth50" -v p="$plain50" 'BEGIN { printf "added at p50: %.0f us (goal <= 300)\n", a - p }'
