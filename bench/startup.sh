#!/usr/bin/env bash
# Start-up and idle footprint of sso-server, beside nginx in the same run:
#   - time from the start of the process to its first answered "/health"
#     (bench/conn_helper.py startup, which polls every 0.5 ms);
#   - resident memory once idle (SETTLE seconds after that answer: the
#     user-agent parser is built and start-up's freed pages are returned),
#     with its anonymous and file-backed parts; nginx's is its master and
#     worker together.
# RUNS starts of each, alternating; medians and ranges. BASELINE_BIN, another
# sso-server binary (an older build, say), joins the rotation as a third
# row. Loopback only, every run bounded. Builds a Release binary in BUILD.
# Settings: RUNS (10), SERVER_CORES (12; one core for every server),
# CLIENT_CORE (13), SETTLE (1.5), BASELINE_BIN, BUILD, JOBS.
set -euo pipefail
cd "$(dirname "$0")/.."

RUNS=${RUNS:-10}
SERVER_CORES=${SERVER_CORES:-12}
CLIENT_CORE=${CLIENT_CORE:-13}
SETTLE=${SETTLE:-1.5}
BASELINE_BIN=${BASELINE_BIN:-}

. bench/common.sh sso-startup

scripts/bootstrap >/dev/null
build_release sso-server sso-keygen

"$BUILD/bin/sso-keygen" -secret-key "$state/secret.key" -public-key "$state/public.key" >/dev/null
cat >"$state/server.yml" <<YAML
secret_key_file: $state/secret.key
public_key_file: $state/public.key
domain: bench.example.com
allowed_services: ["^bench\\\\.example\\\\.com/"]
auth_service: login.bench
session_secrets: ["0123456789abcdef0123456789abcdef", "fedcba9876543210fedcba9876543210"]
YAML

mkdir -p "$state/nginx"
nginx_conf() {  # port
  cat <<CONF
daemon off;
master_process on;
worker_processes 1;
error_log $state/nginx/error.log warn;
pid $state/nginx/nginx.pid;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $state/nginx/body;
  proxy_temp_path $state/nginx/proxy;
  fastcgi_temp_path $state/nginx/fastcgi;
  uwsgi_temp_path $state/nginx/uwsgi;
  scgi_temp_path $state/nginx/scgi;
  server {
    listen 127.0.0.1:$1;
    location = /health { return 200 "OK"; }
  }
}
CONF
}

# One start: prints "ms rss_kib anon_kib file_kib".
start_one() {  # sso|baseline|nginx
  local port out pid ms rss anon file child bin
  port=$(free_port)
  if [[ $1 != nginx ]]; then
    bin="$BUILD/bin/sso-server"
    [[ $1 == baseline ]] && bin=$BASELINE_BIN
    out=$(taskset -c "$CLIENT_CORE" python3 bench/conn_helper.py startup 127.0.0.1 "$port" 10 -- \
      taskset -c "$SERVER_CORES" "$bin" -addr "127.0.0.1:$port" -config "$state/server.yml" \
      -auth-socket "$state/auth.sock" 2>>"$state/server.log")
  else
    nginx_conf "$port" >"$state/nginx/nginx.conf"
    out=$(taskset -c "$CLIENT_CORE" python3 bench/conn_helper.py startup 127.0.0.1 "$port" 10 -- \
      taskset -c "$SERVER_CORES" nginx -p "$state/nginx" -c "$state/nginx/nginx.conf" -e "$state/nginx/error.log")
  fi
  pid=$(awk '$1 == "pid" { print $2 }' <<<"$out")
  ms=$(awk '$1 == "startup_ms" { print $2 }' <<<"$out")
  pids+=("$pid")
  sleep "$SETTLE"
  rss=$(status_field "$pid" VmRSS)
  anon=$(status_field "$pid" RssAnon)
  file=$(status_field "$pid" RssFile)
  for child in $(pgrep -P "$pid" || true); do
    rss=$((rss + $(status_field "$child" VmRSS)))
    anon=$((anon + $(status_field "$child" RssAnon)))
    file=$((file + $(status_field "$child" RssFile)))
  done
  kill -TERM "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  echo "$ms $rss $anon $file"
}

servers=(sso nginx)
[[ -n $BASELINE_BIN ]] && servers+=(baseline)
for s in "${servers[@]}"; do : >"$state/$s.txt"; done
for _ in $(seq "$RUNS"); do
  for s in "${servers[@]}"; do start_one "$s" >>"$state/$s.txt"; done
done

summary() {  # file column
  sort -n -k"$2" "$1" | awk -v c="$2" '{ v[NR] = $c } END {
    m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
    printf "%s %s %s\n", m, v[1], v[NR] }'
}
echo "start-up and idle memory: $RUNS starts each, alternating; servers on core(s) $SERVER_CORES," \
  "client on core $CLIENT_CORE, RSS ${SETTLE} s after the first answer"
printf '%-10s %26s %26s %14s %14s\n' server "first /health ms (med min-max)" "idle RSS MB (med min-max)" \
  "anon MB (med)" "file MB (med)"
declare -A names=([sso]=sso-server [nginx]=nginx [baseline]=baseline)
for s in "${servers[@]}"; do
  read -r tm tlo thi < <(summary "$state/$s.txt" 1)
  read -r rm rlo rhi < <(summary "$state/$s.txt" 2)
  read -r am _ _ < <(summary "$state/$s.txt" 3)
  read -r fm _ _ < <(summary "$state/$s.txt" 4)
  printf '%-10s %26s %26s %14s %14s\n' "${names[$s]}" \
    "$(printf '%.1f (%.1f-%.1f)' "$tm" "$tlo" "$thi")" \
    "$(awk -v a="$rm" -v b="$rlo" -v c="$rhi" 'BEGIN { printf "%.1f (%.1f-%.1f)", a / 1024, b / 1024, c / 1024 }')" \
    "$(awk -v a="$am" 'BEGIN { printf "%.1f", a / 1024 }')" "$(awk -v a="$fm" 'BEGIN { printf "%.1f", a / 1024 }')"
  eval "${s}_t=$tm ${s}_r=$rm"
done
[[ -n $BASELINE_BIN ]] && echo "baseline/sso-server: start-up $(awk -v a="$baseline_t" -v b="$sso_t" \
  'BEGIN { printf "%.2f", a / b }')x, idle RSS $(awk -v a="$baseline_r" -v b="$sso_r" 'BEGIN { printf "%.2f", a / b }')x"
echo "sso-server/nginx: start-up $(awk -v a="$sso_t" -v b="$nginx_t" 'BEGIN { printf "%.2f", a / b }')x," \
  "idle RSS $(awk -v a="$sso_r" -v b="$nginx_r" 'BEGIN { printf "%.2f", a / b }')x"
